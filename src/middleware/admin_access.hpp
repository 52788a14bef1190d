#pragma once
// The one decision of who may use the administration side: the "/admin/api" group, GET /metrics
// and the console pages. Every check in front of them asks AdminAccess::Decide and answers its
// refusal with AdminAccess::Refuse, so the rules live here and nowhere else.
//
// A request gets through with a valid admin session, or, for the API and metrics only, as a
// trusted local client: a program on the gateway's machine talking to it directly. A loopback
// peer alone is not that:
//   - a web page in a browser on this machine (or a DNS-rebinding page) connects from loopback
//     too, so the Host must name a loopback address and any Origin must be the gateway's own;
//   - a reverse proxy on this machine connects from loopback on behalf of every visitor, so a
//     request carrying a forwarding header (Forwarded, X-Forwarded-For, X-Forwarded-Host,
//     X-Real-IP, Via) is never local;
//   - "admin.trust_loopback: false" turns the exemption off altogether, for hosts where other
//     local users or services must not administer the gateway.

#include <string_view>

#include "auth/auth_manager.hpp"
#include "http/engine.hpp"

namespace corvane::middleware {

// What is being asked for; it decides which exemptions apply and how a refusal reads.
enum class AdminArea {
  kApi,    // "/admin/api" routes and /metrics: a session, or a trusted local client
  kPage,   // console pages from the web UI: a session only
  kGuard,  // routes without a login (login, logout, token): only the cross-origin rule
};

enum class AdminDecision {
  kAllow,
  kRedirectToLogin,  // 302 to "/admin/login"
  kLoginRequired,    // 401 {"error":"login required"}
  kCrossOrigin,      // 403 {"error":"cross-origin request refused"}
  kBadPath,          // 400 {"error":"invalid path"}
};

struct AdminAccessOptions {
  bool trust_loopback = true;  // "admin.trust_loopback"
};

// True for exactly the loopback texts "127.0.0.1" and "::1".
bool isLocalhost(std::string_view address);

// Whether the request carries a "session" cookie naming a live session.
bool hasValidSession(const http::Request& req, auth::AuthManager& auth);

// Whether the request carries a header a proxy adds when it forwards a request.
bool hasForwardingHeader(const http::Request& req);

// A path under "/admin" that a proxy or the web UI could resolve into another path than the one
// judged: an empty segment ("//") or a "." or ".." segment. `path` is decoded, so "%2e%2e" and
// "%2f" count as the bytes they stand for.
bool isAmbiguousAdminPath(std::string_view path);

class AdminAccess {
 public:
  // `auth` null: no session is valid. It must outlive every copy.
  explicit AdminAccess(auth::AuthManager* auth, AdminAccessOptions options = {})
      : auth_(auth), options_(options) {}

  // In this order:
  //   1. a path under "/admin" with "//" or dot segments: kBadPath;
  //   2. POST, PUT or DELETE with an Origin other than the gateway's own: kCrossOrigin;
  //   3. kGuard, the login page and route, and "/admin/static/...": kAllow;
  //   4. kApi from a trusted local client: kAllow;
  //   5. a valid session: kAllow, except a GET of the logout page that is not a same-origin
  //      navigation (kCrossOrigin): another site must not log the administrator out;
  //   6. kPage: kRedirectToLogin; kApi: kLoginRequired when the request wants JSON or targets
  //      "/admin/api/", else kRedirectToLogin.
  AdminDecision Decide(const http::Request& req, AdminArea area) const;

  // A loopback peer naming a loopback Host, with no foreign Origin and no forwarding header,
  // while trust_loopback is on.
  bool IsTrustedLocal(const http::Request& req) const;

  // Writes the answer of a refusal (anything but kAllow).
  static void Refuse(AdminDecision decision, http::ResponseWriter& w);

 private:
  auth::AuthManager* auth_;
  AdminAccessOptions options_;
};

}  // namespace corvane::middleware
