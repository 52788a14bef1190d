#include "middleware/login.hpp"

#include <string>

#include "middleware/origin.hpp"

namespace corvane::middleware {
namespace {

constexpr std::string_view kLoginRequired = R"({"error":"login required"})";

bool isOpenPath(std::string_view path) {
  return path == "/admin/login" || path == "/admin/api/login" || path.starts_with("/admin/static/");
}

}  // namespace

bool isLocalhost(std::string_view address) { return address == "127.0.0.1" || address == "::1"; }

bool hasValidSession(const http::Request& req, auth::AuthManager& auth) {
  const auto cookie = req.Cookie("session");
  return cookie && !cookie->empty() && auth.ValidateSession(*cookie);
}

http::Middleware LoginRequired(auth::AuthManager& auth) {
  return [&auth](http::Request& req, http::RequestContext&, http::ResponseWriter& w,
                 http::Next next) -> http::Awaitable<void> {
    if (isOpenPath(req.path) || isTrustedLocal(req) || hasValidSession(req, auth)) {
      co_await next();
      co_return;
    }
    if (req.Header("Accept").find("application/json") != std::string_view::npos ||
        req.path.starts_with("/admin/api/")) {
      w.Json(401, std::string(kLoginRequired));
    } else {
      w.Redirect(302, "/admin/login");
    }
  };
}

}  // namespace corvane::middleware
