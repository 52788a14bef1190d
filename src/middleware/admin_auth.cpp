/*
 * Builds a middleware that attaches a verified Bearer key to the request's facts, then lets
 * AdminAccess::Decide alone choose between a 401 and the next handler.
 */
#include "middleware/admin_auth.hpp"

#include <string>
#include <utility>

#include "middleware/auth.hpp"
#include "models/request_facts.hpp"

namespace corvane::middleware {
namespace {

constexpr std::string_view kRemoteRefused =
    R"({"error":"authentication required for remote access"})";

}  // namespace

http::Middleware AdminAuth(db::Store& store, AdminAccess access) {
  return [&store, access](http::Request& req, http::RequestContext& ctx, http::ResponseWriter& w,
                          http::Next next) -> http::Awaitable<void> {
    if (const std::string_view token = extractBearerToken(req); !token.empty()) {
      // A key that fails verification is simply not recorded; the request goes on to the access
      // decision.
      if (auto key = co_await VerifyApiKeyAsync(store, std::string(token))) {
        models::FactsOf(ctx).api_key = std::move(*key);
      }
    }
    // Whatever the refusal kind, kBadPath and kCrossOrigin included, the answer is this one body.
    if (access.Decide(req, AdminArea::kApi) != AdminDecision::kAllow) {
      w.Json(401, std::string(kRemoteRefused));
      co_return;
    }
    co_await next();
  };
}

}  // namespace corvane::middleware
