#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "http/request_prep.hpp"
#include "http/server.hpp"

namespace corvane::http {
namespace {

// A connection's bytes read whole and cut in two at every place (one read each side) give the
// same requests: a client may send any number of bytes per packet.
TEST(RequestReader, ChunkedBodiesCutAnywhere) {
  const std::string head = "POST /v1/chat/completions HTTP/1.1\r\nHost: h\r\n"
                           "Transfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string chunks;
    std::string body;
  };
  const std::vector<Case> cases = {
      // The last chunk at once: the bytes after "0\r\n" may come in a read of their own.
      {"empty body", "0\r\n\r\n", ""},
      {"one chunk", "5\r\nhello\r\n0\r\n\r\n", "hello"},
      {"extension and trailer", "3;x=y\r\nabc\r\n0\r\nT: v\r\n\r\n", "abc"},
  };
  ServerOptions o;
  for (const Case& c : cases) {
    const std::string bytes = head + c.chunks;
    const auto whole = ReadRequestsFromBytes(o, {bytes});
    ASSERT_EQ(whole.size(), 1u) << c.name;
    EXPECT_EQ(whole[0].status, 0) << c.name;
    EXPECT_EQ(whole[0].request.body, c.body) << c.name;
    const std::string_view all = bytes;
    for (size_t cut = 1; cut < bytes.size(); ++cut) {
      const auto split = ReadRequestsFromBytes(o, {all.substr(0, cut), all.substr(cut)});
      ASSERT_EQ(split.size(), 1u) << c.name << " cut at " << cut;
      EXPECT_EQ(split[0].request.body, c.body) << c.name << " cut at " << cut;
    }
    // A byte at a time.
    std::vector<std::string_view> bytewise;
    for (size_t i = 0; i < bytes.size(); ++i) bytewise.push_back(all.substr(i, 1));
    const auto slow = ReadRequestsFromBytes(o, bytewise);
    ASSERT_EQ(slow.size(), 1u) << c.name;
    EXPECT_EQ(slow[0].request.body, c.body) << c.name;
  }
}

}  // namespace
}  // namespace corvane::http
