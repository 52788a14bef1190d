#include "middleware/admin_access.hpp"

#include <string>

#include "middleware/origin.hpp"

namespace corvane::middleware {
namespace {

constexpr std::string_view kLoginRequired = R"({"error":"login required"})";
constexpr std::string_view kCrossOriginBody = R"({"error":"cross-origin request refused"})";
constexpr std::string_view kInvalidPath = R"({"error":"invalid path"})";

constexpr std::string_view kForwardingHeaders[] = {"Forwarded", "X-Forwarded-For",
                                                   "X-Forwarded-Host", "X-Real-IP", "Via"};

// The login page, its static files and, for the API checks, the login route.
bool isOpenPath(std::string_view path, AdminArea area) {
  return path == "/admin/login" || path.starts_with("/admin/static/") ||
         (area == AdminArea::kApi && path == "/admin/api/login");
}

bool wantsJSON(const http::Request& req) {
  return req.Header("Accept").find("application/json") != std::string_view::npos;
}

// The page that logs the browser out when it loads.
bool isLogoutPage(const http::Request& req) {
  return req.path == "/admin/logout" && (req.method == "GET" || req.method == "HEAD");
}

// A navigation that the browser says came from the gateway's own pages or from the user
// (address bar, bookmark). Browsers without Sec-Fetch-Site are judged by the Referer, which
// the console sends on same-origin navigations.
bool isSameOriginNavigation(const http::Request& req) {
  if (const auto site = req.headers.Find("Sec-Fetch-Site")) {
    return http::EqualsIgnoreCase(*site, "same-origin") || http::EqualsIgnoreCase(*site, "none");
  }
  const auto referer = req.headers.Find("Referer");
  if (!referer) return false;
  const std::string own = ownOrigin(req);
  return referer->size() > own.size() && (*referer)[own.size()] == '/' &&
         http::EqualsIgnoreCase(referer->substr(0, own.size()), own);
}

}  // namespace

bool isLocalhost(std::string_view address) { return address == "127.0.0.1" || address == "::1"; }

bool hasValidSession(const http::Request& req, auth::AuthManager& auth) {
  const auto cookie = req.Cookie("session");
  return cookie && !cookie->empty() && auth.ValidateSession(*cookie);
}

bool hasForwardingHeader(const http::Request& req) {
  for (std::string_view name : kForwardingHeaders) {
    if (req.headers.Find(name)) return true;
  }
  return false;
}

bool isAmbiguousAdminPath(std::string_view path) {
  if (!path.starts_with("/admin")) return false;
  size_t start = 1;  // after the leading '/'
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view seg = path.substr(start, end - start);
    // An empty last segment is a trailing slash, which names the same resource everywhere.
    if ((seg.empty() && end != path.size()) || seg == "." || seg == "..") return true;
    start = end + 1;
  }
  return false;
}

// HTTP/1.0 is what a reverse proxy speaks to its upstream by default (nginx's proxy_pass sends it
// with its own Host and no forwarding header); programs on this machine speak HTTP/1.1 or later.
bool AdminAccess::IsTrustedLocal(const http::Request& req) const {
  return options_.trust_loopback && req.version >= 11 && isLocalhost(req.peer_ip) &&
         isLoopbackHost(req.Header("Host")) && !hasForeignOrigin(req) && !hasForwardingHeader(req);
}

AdminDecision AdminAccess::Decide(const http::Request& req, AdminArea area) const {
  if (isAmbiguousAdminPath(req.path)) return AdminDecision::kBadPath;
  if (isChangingMethod(req.method) && hasForeignOrigin(req)) return AdminDecision::kCrossOrigin;
  if (area == AdminArea::kGuard || isOpenPath(req.path, area)) return AdminDecision::kAllow;
  if (area == AdminArea::kApi && IsTrustedLocal(req)) return AdminDecision::kAllow;
  if (auth_ != nullptr && hasValidSession(req, *auth_)) {
    if (area == AdminArea::kPage && isLogoutPage(req) && !isSameOriginNavigation(req)) {
      return AdminDecision::kCrossOrigin;
    }
    return AdminDecision::kAllow;
  }
  if (area == AdminArea::kApi && (wantsJSON(req) || req.path.starts_with("/admin/api/"))) {
    return AdminDecision::kLoginRequired;
  }
  return AdminDecision::kRedirectToLogin;
}

void AdminAccess::Refuse(AdminDecision decision, http::ResponseWriter& w) {
  switch (decision) {
    case AdminDecision::kAllow:
      return;
    case AdminDecision::kRedirectToLogin:
      w.Redirect(302, "/admin/login");
      return;
    case AdminDecision::kLoginRequired:
      w.Json(401, std::string(kLoginRequired));
      return;
    case AdminDecision::kCrossOrigin:
      w.Json(403, std::string(kCrossOriginBody));
      return;
    case AdminDecision::kBadPath:
      w.Json(400, std::string(kInvalidPath));
      return;
  }
}

}  // namespace corvane::middleware
