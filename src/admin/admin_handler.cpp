/*
 * Holds what the admin handlers share: reading ids from paths, writing error and message answers,
 * masking keys, and reporting store failures. It also binds each handler method to its route. A
 * request matched by the group goes through the closure made by bind into one AdminHandler method,
 * which uses these helpers and the logger, router and store given at construction. Helpers that
 * answer on failure only write the response; the calling coroutine must still return by itself.
 */
#include "admin/admin_handler.hpp"

#include <charconv>
#include <limits>
#include <utility>

#include "admin/admin_common.hpp"

namespace corvane::api {

namespace admin {

// Accepts one optional sign followed by digits up to the end of the text, within the int64_t
// range. "+7" gives 7 and "-0" gives 0, while an empty text, a lone "-", " 7" and "7a" give
// nullopt.
std::optional<int64_t> parseDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Read the magnitude unsigned, so that the most negative value parses too.
  uint64_t magnitude = 0;
  // For an unsigned target from_chars takes no sign, so "--5" fails here. It stops at the first
  // non-digit, which is why the end pointer is compared as well: "12a" parses as 12 but leaves "a"
  // unread.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t kMaxPositive = std::numeric_limits<int64_t>::max();
  if (negative) {
    // The negative range reaches one further than the positive one. A magnitude of
    // 9223372036854775808 is returned as the minimum directly, because it does not fit in int64_t
    // before negation.
    if (magnitude > kMaxPositive + 1) return std::nullopt;
    return magnitude == kMaxPositive + 1 ? std::numeric_limits<int64_t>::min()
                                         : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMaxPositive) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

// On nullopt the 400 is already written, so the caller must return without answering again.
std::optional<int64_t> pathID(const http::Request& req, http::ResponseWriter& w,
                              std::string_view name, std::string_view invalid) {
  auto id = parseDecimal(req.Param(name));
  if (!id) answerError(w, 400, invalid);
  return id;
}

void answerError(http::ResponseWriter& w, int status, std::string_view message) {
  w.Json(status, json::ErrorBody(message));
}

void answerMessage(http::ResponseWriter& w, int status, std::string_view text) {
  json::Writer out;
  out.BeginObject().Key("message").String(text).EndObject();
  w.Json(status, std::move(out.Finish()).value_or(std::string()));
}

}  // namespace admin

std::string maskAPIKey(std::string_view key) {
  // At 8 bytes the first and last four would together show the whole key; from 9 on at least one
  // byte stays hidden, as "abcdefghi" becomes "abcd****fghi".
  if (key.size() <= 8) return "****";
  std::string masked;
  masked.reserve(12);
  masked.append(key.substr(0, 4)).append("****").append(key.substr(key.size() - 4));
  return masked;
}

bool isMaskedKey(std::string_view key) { return key.find("****") != std::string_view::npos; }

AdminHandler::AdminHandler(common::Logger& logger, proxy::Router& router, db::Store& store,
                           const auth::AuthManager* auth)
    : logger_(logger), router_(router), store_(store), auth_(auth) {}

std::unique_ptr<AdminHandler> NewAdminHandler(common::Logger& logger, proxy::Router& router,
                                              db::Store& store, const auth::AuthManager* auth) {
  return std::make_unique<AdminHandler>(logger, router, store, auth);
}

void AdminHandler::storeFailure(Writer& w, std::string_view op, const Error& e) {
  logger_.Error(op, {{"error", e}});
  // A store that cannot be reached (a shared database down) is a passing condition: 503.
  admin::answerError(w, e.kind == ErrorKind::kUnavailable ? 503 : 500, e.message);
}

// The failure is not passed on, so a caller still answers success for a change that was stored.
http::Awaitable<void> AdminHandler::refreshRouter() {
  if (auto r = co_await router_.Refresh(); !r) {
    logger_.Error("refresh router", {{"error", r.error()}});
  }
}

namespace {

using Method = http::Awaitable<void> (AdminHandler::*)(http::Request&, http::RequestContext&,
                                                       http::ResponseWriter&);

// The closure keeps a reference to the handler, which must therefore outlive the registered
// routes.
http::Handler bind(AdminHandler& h, Method m) {
  return [&h, m](http::Request& req, http::RequestContext& ctx, http::ResponseWriter& w) {
    return (h.*m)(req, ctx, w);
  };
}

}  // namespace

void RegisterAdminRoutes(http::RouteGroup& group, AdminHandler& h) {
  group.GET("/providers", bind(h, &AdminHandler::ListProviders));
  group.POST("/providers", bind(h, &AdminHandler::CreateProvider));
  group.GET("/providers/export", bind(h, &AdminHandler::ExportProviders));
  group.POST("/providers/import", bind(h, &AdminHandler::ImportProviders));
  group.GET("/providers/:id", bind(h, &AdminHandler::GetProvider));
  group.PUT("/providers/:id", bind(h, &AdminHandler::UpdateProvider));
  group.DELETE("/providers/:id", bind(h, &AdminHandler::DeleteProvider));

  // The names "id" and "keyId" must match those the handlers pass to pathID.
  group.GET("/providers/:id/keys", bind(h, &AdminHandler::ListProviderKeys));
  group.POST("/providers/:id/keys", bind(h, &AdminHandler::CreateProviderKey));
  group.GET("/providers/:id/keys/:keyId", bind(h, &AdminHandler::GetProviderKey));
  group.PUT("/providers/:id/keys/:keyId", bind(h, &AdminHandler::UpdateProviderKey));
  group.DELETE("/providers/:id/keys/:keyId", bind(h, &AdminHandler::DeleteProviderKey));

  group.GET("/keys", bind(h, &AdminHandler::ListApiKeys));
  group.POST("/keys", bind(h, &AdminHandler::CreateApiKey));
  group.PUT("/keys/:id", bind(h, &AdminHandler::UpdateApiKey));
  group.DELETE("/keys/:id", bind(h, &AdminHandler::DeleteApiKey));
  group.GET("/keys/:id/usage", bind(h, &AdminHandler::GetApiKeyUsage));

  group.GET("/stats", bind(h, &AdminHandler::GetStats));
  group.GET("/logs", bind(h, &AdminHandler::GetModelLogs));

  group.POST("/providers/fetch-models", bind(h, &AdminHandler::FetchProviderModels));
  group.POST("/providers/test", bind(h, &AdminHandler::TestProvider));
  group.POST("/models/test", bind(h, &AdminHandler::TestModels));

  group.POST("/training/start", bind(h, &AdminHandler::TrainingStart));
  group.POST("/training/stop", bind(h, &AdminHandler::TrainingStop));
  group.GET("/training/stats", bind(h, &AdminHandler::TrainingStats));
  group.GET("/training/active", bind(h, &AdminHandler::TrainingActive));
}

}  // namespace corvane::api
