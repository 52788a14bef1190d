#include "middleware/auth.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <utility>

#include "db/sqlite_store.hpp"

namespace corvane::middleware {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kBearer = "Bearer ";
constexpr std::string_view kMissingToken = R"({"error":"missing or invalid authorization header"})";
constexpr std::string_view kInvalidKey = R"({"error":"invalid api key"})";

using VerifySignature = void(Result<models::ApiKey>);

// Starts the store-thread check and arranges for `handler` to run on its own executor with the
// answer. The executor is marked as having work until then, so an event loop that has nothing
// else to do keeps running for the answer.
template <class Handler>
void startStoreCheck(Handler handler, db::SQLiteStore* store, std::string token) {
  auto ex = asio::prefer(asio::get_associated_executor(handler),
                         asio::execution::outstanding_work.tracked);
  auto shared = std::make_shared<Handler>(std::move(handler));
  auto resume = [ex, shared](Result<models::ApiKey> answer) {
    asio::post(ex, [shared, answer = std::move(answer)]() mutable {
      std::move (*shared)(std::move(answer));
    });
  };
  if (!store->VerifyApiKeyAsync(std::move(token), resume)) {
    resume(std::unexpected(db::ClosedError()));
  }
}

}  // namespace

std::string_view extractBearerToken(const http::Request& req) {
  const std::string_view value = req.headers.Get("Authorization");
  if (value.size() > 6 && value.starts_with(kBearer)) return value.substr(kBearer.size());
  return {};
}

http::Awaitable<Result<models::ApiKey>> VerifyApiKeyAsync(db::Store& store, std::string token) {
  auto* sqlite = dynamic_cast<db::SQLiteStore*>(&store);
  if (sqlite == nullptr) co_return store.VerifyApiKey(token);
  if (auto cached = sqlite->VerifyApiKeyCached(token)) co_return std::move(*cached);
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, VerifySignature>(
      [](auto handler, db::SQLiteStore* s, std::string t) {
        startStoreCheck(std::move(handler), s, std::move(t));
      },
      asio::use_awaitable, sqlite, std::move(token));
}

http::Middleware AuthMiddleware(db::Store& store) {
  return [&store](http::Request& req, http::RequestContext& ctx, http::ResponseWriter& w,
                  http::Next next) -> http::Awaitable<void> {
    std::string_view token = extractBearerToken(req);
    if (token.empty() && !req.headers.Has("Authorization")) {
      // What the Anthropic SDKs and tools send by default.
      token = req.Header("x-api-key");
      ctx.key_in_x_api_key = !token.empty();
    }
    if (token.empty()) {
      w.Json(401, std::string(kMissingToken));
      co_return;
    }
    auto key = co_await VerifyApiKeyAsync(store, std::string(token));
    if (!key) {
      w.Json(401, std::string(kInvalidKey));
      co_return;
    }
    ctx.api_key = std::move(*key);
    co_await next();
  };
}

}  // namespace corvane::middleware
