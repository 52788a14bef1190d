#include "http/message_util.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::http {
namespace {

TEST(MessageUtil, SplitTarget) {
  struct Case {
    std::string target;
    bool ok;
    std::string path, query;
  };
  // Only the first question mark splits: "/a?b?c" gives path "/a" and query "b?c". An absolute URL
  // loses scheme and authority, and one without a path gets "/".
  const std::vector<Case> cases = {
      {"/v1/models", true, "/v1/models", ""},
      {"/v1/models?x=1&y", true, "/v1/models", "x=1&y"},
      {"/a?b?c", true, "/a", "b?c"},
      {"/?", true, "/", ""},
      {"*", true, "*", ""},
      {"http://host:8080/p?q=1", true, "/p", "q=1"},
      {"http://host", true, "/", ""},
      {"http://host?q", true, "/", "q"},
      {"", false, "", ""},
      {"v1/models", false, "", ""},
      {"://host/p", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    std::string_view path, query;
    // A rejected target ends its row here, so the table does not pin what the helper leaves in the
    // two views after a failure.
    ASSERT_EQ(SplitTarget(c.target, path, query), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(path, c.path);
    EXPECT_EQ(query, c.query);
  }
}

TEST(MessageUtil, WhichHeadersMayBeSent) {
  struct Case {
    std::string name, value;
    bool safe, framing, connection_specific;
  };
  const std::vector<Case> cases = {
      {"Content-Type", "text/plain", true, false, false},
      {"x-request-id", "a b\tc", true, false, false},
      {"X-Split", "a\r\nSet-Cookie: x", false, false, false},
      {"X-Nul", std::string("a\0b", 3), false, false, false},
      // Values longer than a word, the bad byte at either end or in the middle, and bytes
      // outside ASCII and below 14 that are allowed.
      {"X-Long", "text/event-stream; charset=utf-8 \xC3\xA9\t\x01\x0B\x0C", true, false, false},
      {"X-Long", "text/event-stream; charset=utf-8\n", false, false, false},
      {"X-Long", "\rtext/event-stream; charset=utf-8", false, false, false},
      {"X-Long", std::string("text/event-\0stream; charset", 28), false, false, false},
      {"Bad Name", "v", false, false, false},
      {"Bad:Name", "v", false, false, false},
      {"", "v", false, false, false},
      {"content-length", "5", true, true, true},
      {"Transfer-Encoding", "chunked", true, true, true},
      {"CONNECTION", "close", true, true, true},
      {"Keep-Alive", "timeout=5", true, true, true},
      {"Upgrade", "h2c", true, false, true},
      {"Proxy-Connection", "close", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsSafeHeader(c.name, c.value), c.safe);
    EXPECT_EQ(IsFramingHeader(c.name), c.framing);
    EXPECT_EQ(IsConnectionSpecificHeader(c.name), c.connection_specific);
  }
}

TEST(MessageUtil, BodyAllowed) {
  for (const auto& [status, allowed] : std::vector<std::pair<int, bool>>{
           {100, false}, {200, true}, {204, false}, {304, false}, {404, true}, {500, true}}) {
    EXPECT_EQ(BodyAllowed(status), allowed) << status;
  }
}

TEST(MessageUtil, BodyLimitFor) {
  // "/admin/api/keys" matches two entries and must get 10, the limit of the longer prefix, not 20.
  const std::vector<std::pair<std::string, size_t>> limits = {
      {"/admin/api", 10}, {"/admin", 20}, {"/big", 5000}};
  struct Case {
    std::string raw_path;
    size_t limit;
  };
  const std::vector<Case> cases = {
      {"/v1/chat/completions", 1000},
      {"/admin/api/keys", 10},
      {"/admin/login", 20},
      {"/%61dmin/api/keys", 10},  // escapes are decoded before matching
      {"/admin%2Fapi", 10},
      {"/admin/%zz", 1000},  // malformed: refused later, the server-wide limit meanwhile
      {"/big", 1000},        // a prefix limit never raises the server-wide one
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BodyLimitFor(1000, limits, c.raw_path), c.limit) << c.raw_path;
  }
  EXPECT_EQ(BodyLimitFor(1000, {}, "/admin"), 1000u);
}

TEST(MessageUtil, FormatHttpDate) {
  EXPECT_EQ(FormatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(FormatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  // The current time cannot be compared with a fixed text, so only the length of the fixed-width
  // format is checked.
  EXPECT_EQ(HttpDateNow().size(), 29u);
}

}  // namespace
}  // namespace corvane::http
