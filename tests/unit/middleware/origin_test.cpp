/*
 * Pins, through tables of literal inputs, how a Host text is judged to be loopback, how a
 * Content-Type is judged to be JSON, and how peer, Host and Origin combine into a trusted local
 * request.
 */
#include "middleware/origin.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "middleware/admin_access.hpp"

namespace corvane::middleware {
namespace {

// Any address in 127.x.x.x passes, with or without a port, but the whole text must parse: "80x" is
// no port, 256 no octet, and a loopback name followed by more labels is another host.
TEST(Origin, LoopbackHosts) {
  struct Case {
    std::string host;
    bool loopback;
  };
  const std::vector<Case> cases = {
      {"localhost", true},
      {"LOCALHOST:8080", true},
      {"127.0.0.1", true},
      {"127.0.0.1:8080", true},
      {"127.1.2.3:1", true},
      {"[::1]", true},
      {"[::1]:8080", true},
      {"", false},
      {"evil.example:8080", false},
      {"localhost.evil:8080", false},
      {"127.0.0.1.evil", false},
      {"128.0.0.1", false},
      {"127.0.0.1:80x", false},
      {"[::2]:8080", false},
      {"[::1]x", false},
      {"10.0.0.1", false},
      {"127.0.0.256", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLoopbackHost(c.host), c.loopback) << c.host;
}

// Case, surrounding blanks and parameters don't matter. A "+json" suffix counts when a type
// precedes it, and JSON named inside a parameter doesn't count.
TEST(Origin, JSONContentTypes) {
  struct Case {
    std::string type;
    bool json;
  };
  const std::vector<Case> cases = {
      {"application/json", true},
      {"Application/JSON; charset=utf-8", true},
      {" application/json ;charset=utf-8", true},
      {"application/merge-patch+json", true},
      {"", false},
      {"text/plain", false},
      {"application/x-www-form-urlencoded", false},
      {"multipart/form-data; boundary=x", false},
      {"+json", false},
      {"text/plain; a=application/json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isJSONContentType(c.type), c.json) << c.type;
}

TEST(Origin, TrustedLocalNeedsLoopbackPeerHostAndNoForeignOrigin) {
  struct Case {
    std::string peer, host, origin;  // origin "-" means none
    bool tls;
    bool trusted;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "127.0.0.1:8080", "-", false, true},
      {"::1", "[::1]:8080", "https://[::1]:8080", true, true},
      {"127.0.0.1", "127.0.0.1:8080", "http://127.0.0.1:8080", true, false},  // scheme differs
      {"127.0.0.1", "localhost:8080", "http://localhost:8080", false, true},
      {"127.0.0.1", "127.0.0.1:8080", "http://evil.example", false, false},
      {"127.0.0.1", "evil.example:8080", "-", false, false},
      {"10.0.0.2", "127.0.0.1:8080", "-", false, false},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.peer_ip = c.peer;
    req.tls = c.tls;
    req.headers.Add("Host", c.host);
    if (c.origin != "-") req.headers.Add("Origin", c.origin);
    // No session manager is given, so the answer rests on the request alone.
    EXPECT_EQ(AdminAccess(nullptr).IsTrustedLocal(req), c.trusted)
        << c.peer << " " << c.host << " " << c.origin;
  }
}

}  // namespace
}  // namespace corvane::middleware
