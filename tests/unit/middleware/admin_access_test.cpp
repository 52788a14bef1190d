/*
 * Checks what the admin gate decides for a request and how each refusal is answered. A Row
 * describes one request as changes to a local GET that is allowed; the fixture's decide() turns it
 * into an http::Request, adds a cookie from a real AuthManager, and asks AdminAccess for a
 * decision under the row's area. The sessions are created once in SetUp(), so rows differ only in
 * the request and in trust_loopback. The policy tests need no fixture: one maps decisions to
 * status, body and Location, the other runs the gate with no AuthManager at all.
 */
#include "middleware/admin_access.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/temp_dir.hpp"

namespace corvane::middleware {
namespace {

using D = AdminDecision;
using A = AdminArea;

// kNone sends no cookie at all, while the other two choose between tokens that SetUp() really
// issued. A kRevoked row therefore tests revocation, not merely an unknown token.
enum class Session { kNone, kValid, kRevoked };

// One request: a GET /admin/api/providers/export as a program on the gateway's machine sends it
// (loopback peer and Host, no Origin), unless changed.
struct Row {
  std::string name;
  // The area sets what can admit a request. kApi takes a session or the loopback exemption, kPage
  // takes a session apart from the login page and static files, and kGuard asks for neither but
  // still refuses a cross-origin POST.
  A area = A::kApi;
  std::string peer = "127.0.0.1";
  // A loopback peer is not enough for the exemption. With Host "evil.example:8080" the same local
  // connection must log in, because a browser on this machine can be led there by DNS rebinding.
  std::string host = "127.0.0.1:8080";
  std::vector<std::string> headers = {};  // "Name: value"
  Session session = Session::kNone;
  bool trust_loopback = true;
  // The method decides how a foreign Origin is treated. On a GET it only costs the exemption,
  // giving kLoginRequired; on a POST or DELETE it gives kCrossOrigin, even with a valid session.
  std::string method = "GET";
  // For kApi the path also picks the kind of refusal. A path under /admin/api gets kLoginRequired,
  // while /metrics and /admin/dashboard get kRedirectToLogin; /metrics with "Accept:
  // application/json" goes back to kLoginRequired. kPage redirects whatever Accept says.
  std::string path = "/admin/api/providers/export";
  // Major version times ten plus minor, so 11 is HTTP/1.1. A 10 loses the exemption even with no
  // forwarding header, since a proxy may speak HTTP/1.0 without announcing itself.
  int version = 11;
  D want = D::kAllow;
};

// Holds one AuthManager with a live and a revoked session. gtest builds a new fixture for each
// test, so the tokens are not shared between tests.
class AdminAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before AuthManager is given its path.
    std::ofstream(dir_.path() / "password.txt") << "pw\n";
    auth::AuthManager::Options o;
    o.console = &console_;
    o.cleanup_interval = std::chrono::milliseconds(0);
    // The optional delays construction until the password file exists and the options are filled
    // in.
    auth_.emplace((dir_.path() / "password.txt").string(), o);
    valid_ = auth_->CreateSession(false).value();
    revoked_ = auth_->CreateSession(false).value();
    auth_->RevokeSession(revoked_);
  }

  // Builds the request afresh for each row, so headers from one row cannot leak into the next. The
  // row's own headers are added after Host and before the cookie.
  D decide(const Row& r) {
    http::Request req;
    req.method = r.method;
    req.path = req.target = r.path;
    req.peer_ip = r.peer;
    req.version = r.version;
    req.headers.Add("Host", r.host);
    for (const auto& h : r.headers) {
      const size_t colon = h.find(':');
      // Skips the colon and exactly one space: in "Origin: null" the colon is at 6, so the name is
      // the first 6 characters and the value starts at 8. Entries must keep that form.
      req.headers.Add(h.substr(0, colon), h.substr(colon + 2));
    }
    if (r.session != Session::kNone) {
      req.headers.Add("Cookie", "session=" + (r.session == Session::kValid ? valid_ : revoked_));
    }
    // A new AdminAccess per row lets trust_loopback vary while the AuthManager, and with it the
    // sessions, stays the same.
    return AdminAccess(&*auth_, {.trust_loopback = r.trust_loopback}).Decide(req, r.area);
  }

  // Declared before auth_, as is console_, so both are destroyed after the AuthManager that was
  // given the file's path and the stream's address.
  fixtures::TempDir dir_{"access"};
  std::ostringstream console_;
  std::optional<auth::AuthManager> auth_;
  std::string valid_, revoked_;
};

// The rows also fix which check wins. A bad path is refused even with a valid session ("dot
// segment"), and a foreign Origin on a change is refused even with one. On logout the order is
// reversed: without a session the answer is the login redirect, though the request is cross-site.
TEST_F(AdminAccessTest, DecisionTable) {
  const std::string remote = "203.0.113.9";
  // Designated initializers must follow the order of Row's fields, so a new field belongs in the
  // same place in both. A row without .want expects kAllow.
  const std::vector<Row> rows = {
      // The loopback exemption: peer, Host, Origin, forwarding headers and the setting.
      {.name = "local program"},
      {.name = "ipv6 local program", .peer = "::1", .host = "[::1]:8080"},
      {.name = "localhost host", .host = "localhost:8080"},
      {.name = "own origin", .headers = {"Origin: http://127.0.0.1:8080"}},
      {.name = "foreign origin",
       .headers = {"Origin: http://evil.example"},
       .want = D::kLoginRequired},
      {.name = "rebinding host", .host = "evil.example:8080", .want = D::kLoginRequired},
      {.name = "other loopback peer", .peer = "127.0.0.2", .want = D::kLoginRequired},
      {.name = "private network peer", .peer = "192.168.1.20", .want = D::kLoginRequired},
      {.name = "10. peer", .peer = "10.1.2.3", .want = D::kLoginRequired},
      {.name = "X-Forwarded-For",
       .headers = {"X-Forwarded-For: 127.0.0.1"},
       .want = D::kLoginRequired},
      {.name = "Forwarded", .headers = {"Forwarded: for=127.0.0.1"}, .want = D::kLoginRequired},
      {.name = "X-Forwarded-Host",
       .headers = {"X-Forwarded-Host: gw.example"},
       .want = D::kLoginRequired},
      {.name = "X-Real-IP", .headers = {"X-Real-IP: 127.0.0.1"}, .want = D::kLoginRequired},
      {.name = "Via", .headers = {"Via: 1.1 proxy"}, .want = D::kLoginRequired},
      {.name = "forwarding header, lower case",
       .headers = {"x-forwarded-for: 10.0.0.1"},
       .want = D::kLoginRequired},
      {.name = "HTTP/1.0, as a default proxy_pass sends it",
       .version = 10,
       .want = D::kLoginRequired},
      {.name = "HTTP/2 local program", .version = 20},
      {.name = "trust_loopback off", .trust_loopback = false, .want = D::kLoginRequired},
      {.name = "metrics, trust_loopback off",
       .trust_loopback = false,
       .path = "/metrics",
       .want = D::kRedirectToLogin},
      {.name = "metrics wanting json, proxied",
       .headers = {"X-Real-IP: 1.2.3.4", "Accept: application/json"},
       .path = "/metrics",
       .want = D::kLoginRequired},

      // A session opens everything, also where the exemption does not apply.
      {.name = "remote session", .peer = remote, .session = Session::kValid},
      {.name = "proxied session",
       .headers = {"X-Forwarded-For: 198.51.100.7"},
       .session = Session::kValid},
      {.name = "session, trust_loopback off", .session = Session::kValid, .trust_loopback = false},
      {.name = "revoked session",
       .peer = remote,
       .session = Session::kRevoked,
       .want = D::kLoginRequired},
      {.name = "remote, nothing", .peer = remote, .want = D::kLoginRequired},
      {.name = "remote, key only",
       .peer = remote,
       .headers = {"Authorization: Bearer sk-x"},
       .want = D::kLoginRequired},
      {.name = "remote page path via api check",
       .peer = remote,
       .path = "/admin/dashboard",
       .want = D::kRedirectToLogin},

      // Changes from another site's page are refused whoever sends them.
      {.name = "cross-origin post with session",
       .peer = remote,
       .headers = {"Origin: http://evil.example"},
       .session = Session::kValid,
       .method = "POST",
       .path = "/admin/api/keys",
       .want = D::kCrossOrigin},
      {.name = "null origin delete, local",
       .headers = {"Origin: null"},
       .method = "DELETE",
       .path = "/admin/api/keys/1",
       .want = D::kCrossOrigin},
      {.name = "cross-origin login",
       .area = A::kGuard,
       .peer = remote,
       .headers = {"Origin: http://evil.example"},
       .method = "POST",
       .path = "/admin/api/login",
       .want = D::kCrossOrigin},
      {.name = "same-origin login",
       .area = A::kGuard,
       .peer = remote,
       .headers = {"Origin: http://127.0.0.1:8080"},
       .method = "POST",
       .path = "/admin/api/login"},
      {.name = "guard, remote get", .area = A::kGuard, .peer = remote, .path = "/api/genToken"},

      // Console pages: a session only, never the loopback exemption.
      {.name = "page, local, no session",
       .area = A::kPage,
       .path = "/admin/dashboard",
       .want = D::kRedirectToLogin},
      {.name = "page wanting json",
       .area = A::kPage,
       .peer = remote,
       .headers = {"Accept: application/json"},
       .path = "/admin/api/none",
       .want = D::kRedirectToLogin},
      {.name = "page with session",
       .area = A::kPage,
       .peer = remote,
       .session = Session::kValid,
       .path = "/admin/dashboard"},
      {.name = "login page", .area = A::kPage, .peer = remote, .path = "/admin/login"},
      {.name = "static file", .area = A::kPage, .peer = remote, .path = "/admin/static/app.js"},
      {.name = "static dir itself",
       .area = A::kPage,
       .peer = remote,
       .path = "/admin/static",
       .want = D::kRedirectToLogin},

      // Paths a proxy or the web UI could resolve into another one.
      {.name = "dot dot under static",
       .area = A::kPage,
       .peer = remote,
       .path = "/admin/static/../dashboard",
       .want = D::kBadPath},
      {.name = "empty segment",
       .area = A::kPage,
       .peer = remote,
       .path = "/admin/static//../dashboard",
       .want = D::kBadPath},
      {.name = "dot segment",
       .area = A::kPage,
       .session = Session::kValid,
       .path = "/admin/./dashboard",
       .want = D::kBadPath},
      {.name = "trailing dot dot",
       .area = A::kApi,
       .path = "/admin/api/providers/..",
       .want = D::kBadPath},
      {.name = "double slash in api",
       .area = A::kApi,
       .path = "/admin//api/keys",
       .want = D::kBadPath},
      {.name = "trailing slash is fine",
       .area = A::kPage,
       .peer = remote,
       .path = "/admin/",
       .want = D::kRedirectToLogin},
      {.name = "dots inside a name are fine",
       .area = A::kPage,
       .peer = remote,
       .path = "/admin/static/app..js"},

      // The logout page logs out on load: only a same-origin navigation may open it.
      {.name = "logout, same-origin",
       .area = A::kPage,
       .peer = remote,
       .headers = {"Sec-Fetch-Site: same-origin"},
       .session = Session::kValid,
       .path = "/admin/logout"},
      {.name = "logout, typed",
       .area = A::kPage,
       .peer = remote,
       .headers = {"Sec-Fetch-Site: none"},
       .session = Session::kValid,
       .path = "/admin/logout"},
      {.name = "logout, cross-site",
       .area = A::kPage,
       .peer = remote,
       .headers = {"Sec-Fetch-Site: cross-site"},
       .session = Session::kValid,
       .path = "/admin/logout",
       .want = D::kCrossOrigin},
      {.name = "logout, same-site",
       .area = A::kPage,
       .peer = remote,
       .headers = {"Sec-Fetch-Site: same-site", "Referer: http://127.0.0.1:8080/admin/keys"},
       .session = Session::kValid,
       .path = "/admin/logout",
       .want = D::kCrossOrigin},
      {.name = "logout, own referer",
       .area = A::kPage,
       .peer = remote,
       .headers = {"Referer: http://127.0.0.1:8080/admin/keys"},
       .session = Session::kValid,
       .path = "/admin/logout"},
      {.name = "logout, lookalike referer",
       .area = A::kPage,
       .peer = remote,
       .headers = {"Referer: http://127.0.0.1:8080.evil.example/"},
       .session = Session::kValid,
       .path = "/admin/logout",
       .want = D::kCrossOrigin},
      {.name = "logout, no signal",
       .area = A::kPage,
       .peer = remote,
       .session = Session::kValid,
       .path = "/admin/logout",
       .want = D::kCrossOrigin},
      {.name = "logout, no session",
       .area = A::kPage,
       .peer = remote,
       .headers = {"Sec-Fetch-Site: cross-site"},
       .path = "/admin/logout",
       .want = D::kRedirectToLogin},
  };
  for (const auto& r : rows) EXPECT_EQ(decide(r), r.want) << r.name;
}

TEST(AdminAccessPolicy, RefusalsAnswerAsTheClientExpects) {
  struct Case {
    D decision;
    int status;
    std::string body, location;
  };
  // kAllow has no row because it is not a refusal. Only the redirect carries a Location, and its
  // body is empty; the others send a JSON error.
  const Case cases[] = {
      {D::kRedirectToLogin, 302, "", "/admin/login"},
      {D::kLoginRequired, 401, R"({"error":"login required"})", ""},
      {D::kCrossOrigin, 403, R"({"error":"cross-origin request refused"})", ""},
      {D::kBadPath, 400, R"({"error":"invalid path"})", ""},
  };
  for (const auto& c : cases) {
    http::RecordingResponseWriter w;
    AdminAccess::Refuse(c.decision, w);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.body);
    // For the rows with an empty location this checks that no redirect target is sent along with
    // the error.
    EXPECT_EQ(w.headers().Get("Location"), c.location);
  }
}

// With a null AuthManager no cookie can count as a session, yet the loopback exemption still
// works. The same request is thus redirected as a page and allowed as an API call.
TEST(AdminAccessPolicy, NoSessionsWithoutAnAuthManager) {
  http::Request req;
  req.method = "GET";
  req.path = "/admin/dashboard";
  req.peer_ip = "127.0.0.1";
  req.headers.Add("Host", "127.0.0.1");
  req.headers.Add("Cookie", "session=abc");
  EXPECT_EQ(AdminAccess(nullptr).Decide(req, A::kPage), D::kRedirectToLogin);
  // No options are passed, so this also pins the default: the exemption is on. Host has no port
  // here, which is accepted too.
  EXPECT_EQ(AdminAccess(nullptr).Decide(req, A::kApi), D::kAllow);
}

}  // namespace
}  // namespace corvane::middleware
