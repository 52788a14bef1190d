#include "middleware/admin_auth.hpp"

#include <string>
#include <utility>

#include "middleware/auth.hpp"
#include "middleware/login.hpp"
#include "models/request_facts.hpp"

namespace corvane::middleware {
namespace {

constexpr std::string_view kRemoteRefused =
    R"({"error":"authentication required for remote access"})";

bool isLocalOrPrivate(std::string_view address) {
  return isLocalhost(address) || address.starts_with("192.168.") || address.starts_with("10.");
}

}  // namespace

http::Middleware AdminAuth(db::Store& store, auth::AuthManager& auth) {
  return [&store, &auth](http::Request& req, http::RequestContext& ctx, http::ResponseWriter& w,
                         http::Next next) -> http::Awaitable<void> {
    if (const std::string_view token = extractBearerToken(req); !token.empty()) {
      auto key = co_await VerifyApiKeyAsync(store, std::string(token));
      if (key) {
        models::FactsOf(ctx).api_key = std::move(*key);
        co_await next();
        co_return;
      }
    }
    if (hasValidSession(req, auth) || isLocalOrPrivate(req.peer_ip)) {
      co_await next();
      co_return;
    }
    w.Json(401, std::string(kRemoteRefused));
  };
}

}  // namespace corvane::middleware
