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
  const std::string head =
      "POST /v1/chat/completions HTTP/1.1\r\nHost: h\r\n"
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

// What the reader makes of a request's head: the fields as sent and in order (a chunked
// body's trailer not among them), and whether the connection stays open after it.
TEST(RequestReader, FieldsAndKeepAlive) {
  struct Case {
    const char* name;
    std::string head;  // request line and fields, without the blank line
    bool keep_alive;
  };
  const std::vector<Case> cases = {
      {"1.1 by default", "GET /a HTTP/1.1\r\nHost: h", true},
      {"1.1 close", "GET /a HTTP/1.1\r\nHost: h\r\nConnection: close", false},
      {"1.1 close among tokens", "GET /a HTTP/1.1\r\nConnection: keep-alive, Close", false},
      {"1.0 by default", "GET /a HTTP/1.0\r\nHost: h", false},
      {"1.0 keep-alive", "GET /a HTTP/1.0\r\nConnection: Keep-Alive", true},
  };
  ServerOptions o;
  for (const Case& c : cases) {
    const auto got = ReadRequestsFromBytes(o, {c.head + "\r\n\r\n"});
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].keep_alive, c.keep_alive) << c.name;
  }

  const auto got = ReadRequestsFromBytes(
      o, {"POST /v1/x?y=1 HTTP/1.1\r\nHost: h\r\nX-B:  two words \r\nx-a: 1\r\n"
          "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nT: v\r\n\r\n"});
  ASSERT_EQ(got.size(), 1u);
  const Request& r = got[0].request;
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v1/x?y=1");
  EXPECT_EQ(r.version, 11);
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& f : r.headers) fields.emplace_back(f.name, f.value);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Host", "h"}, {"X-B", "two words"}, {"x-a", "1"}, {"Transfer-Encoding", "chunked"}};
  EXPECT_EQ(fields, want);
  EXPECT_EQ(r.body, "abc");
}

}  // namespace
}  // namespace corvane::http
