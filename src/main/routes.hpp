#pragma once
// The route table: global middlewares, every route with its checks, and the handler for
// requests that match no route.

#include <functional>

#include "admin/admin_handler.hpp"
#include "api/claude_handler.hpp"
#include "api/openai_handler.hpp"
#include "api/responses_handler.hpp"
#include "auth/auth_manager.hpp"
#include "common/logger.hpp"
#include "common/metrics.hpp"
#include "config/config.hpp"
#include "db/request_log_writer.hpp"
#include "db/store.hpp"
#include "http/engine.hpp"
#include "middleware/admin_access.hpp"
#include "middleware/budget.hpp"
#include "proxy/router.hpp"

namespace corvane::main {

// What the handlers of the table reach; everything outlives the engine.
struct RouteDeps {
  const config::Config& cfg;
  common::Logger& logger;
  db::RequestLogWriter& log_writer;
  // The client API ("/v1") is registered when these are given.
  db::Store* store = nullptr;
  api::OpenAIHandler* openai = nullptr;
  api::ClaudeHandler* claude = nullptr;
  api::ResponsesHandler* responses = nullptr;
  // The login routes and the "/admin/api" group are registered when this and the store are given.
  auth::AuthManager* auth = nullptr;
  // The administration routes (in the "/admin/api" group) and "/api/genToken".
  api::AdminHandler* admin = nullptr;
  // Client keys' budgets: the client routes refuse a key whose budget is used up.
  const middleware::KeySpend* key_spend = nullptr;
  // GET /metrics, with the figures owned elsewhere read on each scrape; the router names the
  // configured model of each request (without it every request counts as model "unknown").
  common::Metrics* metrics = nullptr;
  const proxy::Router* router = nullptr;
  std::function<common::Metrics::Gauges()> gauges{};
};

// Adds the global middlewares (recovery, CORS, request logger) and registers every route.
void registerRoutes(http::Engine& engine, const RouteDeps& deps);

// The login, logout and session routes (no checks: Login verifies the password itself) and the
// "/admin/api" group, whose routes run LoginRequired and then AdminAuth before their handler.
// Returns the group for the administration routes. Everything given outlives the engine.
http::RouteGroup registerAdminAccess(http::Engine& engine, auth::AuthManager& auth,
                                     db::Store& store, common::Logger& logger,
                                     middleware::AdminAccessOptions options = {});

// The answer for requests that match no route: admin pages ("/admin" and every longer path
// with that start) from the web UI behind a session check, 404 otherwise. `cfg` and `auth`
// (null: no session is valid) outlive the engine.
void installNoRoute(http::Engine& engine, const config::Config& cfg, auth::AuthManager* auth);

}  // namespace corvane::main
