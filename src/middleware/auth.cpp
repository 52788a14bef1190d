#include "middleware/auth.hpp"

#include <string>
#include <utility>

#include "common/json.hpp"
#include "common/time.hpp"
#include "db/api_key_cache.hpp"
#include "models/request_facts.hpp"

namespace corvane::middleware {
namespace {

constexpr std::string_view kBearer = "Bearer ";
constexpr std::string_view kMissingToken = R"({"error":"missing or invalid authorization header"})";
constexpr std::string_view kInvalidKey = R"({"error":"invalid api key"})";

}  // namespace

std::string_view extractBearerToken(const http::Request& req) {
  const std::string_view value = req.headers.Get("Authorization");
  if (value.size() > 6 && value.starts_with(kBearer)) return value.substr(kBearer.size());
  return {};
}

namespace {

// A key past its expiry is refused exactly like an unknown one, whichever way it was found.
void refuseExpired(Result<models::ApiKey>& key) {
  if (key && key->ExpiredAt(common::Now())) key = std::unexpected(db::InvalidApiKeyError());
}

}  // namespace

http::Awaitable<Result<models::ApiKey>> VerifyApiKeyAsync(db::Store& store, std::string token) {
  auto key = store.VerifyApiKeyCached(token);
  if (!key) key.emplace(co_await store.VerifyApiKey(std::move(token)));
  refuseExpired(*key);
  co_return std::move(*key);
}

bool answerKeyFailure(const Error& error, http::ResponseWriter& w, common::Logger* logger) {
  if (error.kind == ErrorKind::kNotFound || error.kind == ErrorKind::kInvalidInput) {
    w.Json(401, std::string(kInvalidKey));
    return true;
  }
  // The store failed: the key may be perfectly good, so it is not called invalid.
  if (logger != nullptr) logger->Error("verify api key", {{"error", error}});
  w.Json(error.kind == ErrorKind::kUnavailable ? 503 : 500, json::ErrorBody(error.message));
  return true;
}

http::Middleware AuthMiddleware(db::Store& store, common::Logger* logger) {
  // Runs on the request head: a caller without a valid key never gets to send a body.
  return http::HeadCheck([&store, logger](http::Request& req, http::RequestContext& ctx,
                                          http::ResponseWriter& w,
                                          http::Next next) -> http::Awaitable<void> {
    std::string_view token = extractBearerToken(req);
    if (token.empty() && !req.headers.Has("Authorization")) {
      // What the Anthropic SDKs and tools send by default.
      token = req.Header("x-api-key");
      models::FactsOf(ctx).key_in_x_api_key = !token.empty();
    }
    if (token.empty()) {
      w.Json(401, std::string(kMissingToken));
      co_return;
    }
    // As VerifyApiKeyAsync, inline: a key answered from memory (nearly every request) then
    // costs no coroutine frame, no copy of the token and no moves of the key between frames.
    auto key = store.VerifyApiKeyCached(token);
    if (!key) key.emplace(co_await store.VerifyApiKey(std::string(token)));
    refuseExpired(*key);
    if (!*key) {
      answerKeyFailure(key->error(), w, logger);
      co_return;
    }
    models::FactsOf(ctx).api_key = std::move(**key);
    co_await next();
  });
}

}  // namespace corvane::middleware
