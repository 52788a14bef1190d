/*
 * Builds the gateway's route table and decides which checks stand before each handler.
 * registerRoutes adds the global middlewares, then the client API, metrics and administration
 * routes, leaving out those whose dependencies are null. installNoRoute adds the fallback, which
 * sends admin pages to the web UI and answers everything else with 404. The handlers keep pointers
 * or references to objects owned elsewhere, so those must outlive the engine.
 */
#include "main/routes.hpp"

#include <memory>

#include "admin/login_handler.hpp"
#include "main/model_label.hpp"
#include "main/webui.hpp"
#include "middleware/admin_access.hpp"
#include "middleware/admin_auth.hpp"
#include "middleware/auth.hpp"
#include "middleware/cors.hpp"
#include "middleware/login.hpp"
#include "middleware/origin.hpp"
#include "middleware/request_logger.hpp"

namespace corvane::main {
namespace {

using http::Awaitable;
using http::Request;
using http::RequestContext;
using http::ResponseWriter;

constexpr std::string_view kNotFound = R"({"error":"not found"})";

// The target has no route of its own here; the fallback from installNoRoute serves it as an admin
// page.
Awaitable<void> rootRedirect(Request&, RequestContext&, ResponseWriter& w) {
  w.Redirect(302, "/admin/dashboard");
  co_return;
}

Awaitable<void> notFound(Request&, RequestContext&, ResponseWriter& w) {
  w.Json(404, std::string(kNotFound));
  co_return;
}

// The one place where the configuration becomes access options, so metrics, the admin API and
// admin pages treat loopback requests by the same setting.
middleware::AdminAccessOptions adminAccessOptions(const config::Config& cfg) {
  return {.trust_loopback = cfg.admin.trust_loopback};
}

// "/admin", everything below it, and any longer path with that start.
bool isAdminPage(std::string_view path) { return path.size() >= 6 && path.starts_with("/admin"); }

// The client API: every route behind the API-key check.
void registerClientRoutes(http::Engine& engine, const RouteDeps& deps) {
  // Without a store there is nothing to check API keys against, so no client route is registered
  // at all.
  if (deps.store == nullptr) return;
  const http::Middleware apiKey = middleware::AuthMiddleware(*deps.store, &deps.logger);
  // The model list costs nothing: a key past its budget may still read it.
  std::vector<http::Middleware> checks = {apiKey};
  // The budget check is placed after the key check, because the budget it looks up belongs to a
  // client key.
  if (deps.key_spend != nullptr) {
    checks.push_back(middleware::BudgetCheck(*deps.key_spend, deps.metrics));
  }
  // Each lambda copies the handler pointer, not `deps`, so the RouteDeps object itself may go away
  // after registration while the handler may not.
  if (api::OpenAIHandler* h = deps.openai) {
    engine.GET(
        "/v1/models",
        [h](Request& r, RequestContext& c, ResponseWriter& w) { return h->ListModels(r, c, w); },
        {apiKey});
    engine.POST(
        "/v1/chat/completions",
        [h](Request& r, RequestContext& c, ResponseWriter& w) {
          return h->ChatCompletions(r, c, w);
        },
        checks);
    engine.POST(
        "/v1/embeddings",
        [h](Request& r, RequestContext& c, ResponseWriter& w) { return h->Embeddings(r, c, w); },
        checks);
  }
  if (api::ResponsesHandler* h = deps.responses) {
    engine.POST(
        "/v1/responses",
        [h](Request& r, RequestContext& c, ResponseWriter& w) { return h->Responses(r, c, w); },
        checks);
  }
  if (api::ClaudeHandler* h = deps.claude) {
    engine.POST(
        "/v1/messages",
        [h](Request& r, RequestContext& c, ResponseWriter& w) { return h->Messages(r, c, w); },
        checks);
  }
}

// GET /metrics: behind the same checks as "/admin/api" unless metrics.public is set.
void registerMetricsRoute(http::Engine& engine, const RouteDeps& deps) {
  if (deps.metrics == nullptr) return;
  std::vector<http::Middleware> checks;
  if (!deps.cfg.metrics.is_public) {
    // When the endpoint is not public but its checks cannot be built, the route is left out rather
    // than served without them.
    if (deps.auth == nullptr || deps.store == nullptr) return;
    const middleware::AdminAccess access(deps.auth, adminAccessOptions(deps.cfg));
    checks = {middleware::AdminRequestGuard(), middleware::LoginRequired(access),
              middleware::AdminAuth(*deps.store, access)};
  }
  // An empty `checks` list means public access. This lambda is itself a coroutine and reads `m`
  // and `gauges` from its closure, so the stored handler must outlive each call.
  engine.GET(
      "/metrics",
      [m = deps.metrics, gauges = deps.gauges](Request&, RequestContext&,
                                               ResponseWriter& w) -> Awaitable<void> {
        // Calling an empty std::function would throw, so default Gauges stand in when no source
        // was given.
        w.Send(200, m->Render(gauges ? gauges() : common::Metrics::Gauges{}),
               "text/plain; version=0.0.4; charset=utf-8");
        co_return;
      },
      std::move(checks));
}

}  // namespace

http::RouteGroup registerAdminAccess(http::Engine& engine, auth::AuthManager& auth,
                                     db::Store& store, common::Logger& logger,
                                     middleware::AdminAccessOptions options) {
  // The routes hold the handler; it lives as long as the engine.
  auto login = std::make_shared<api::LoginHandler>(auth, logger);
  // The same guard protects login and logout, which change the session, and the whole group
  // returned below.
  const http::Middleware guard = middleware::AdminRequestGuard();
  engine.POST(
      "/admin/api/login",
      [login](Request& r, RequestContext& c, ResponseWriter& w) { return login->Login(r, c, w); },
      {guard});
  engine.POST(
      "/admin/api/logout",
      [login](Request& r, RequestContext& c, ResponseWriter& w) { return login->Logout(r, c, w); },
      {guard});
  // Registered without checks, so a client that is not logged in can still ask about its session.
  engine.GET("/admin/api/session", [login](Request& r, RequestContext& c, ResponseWriter& w) {
    return login->CheckSession(r, c, w);
  });
  // Both middlewares get the same access object, so they judge a request by the same session
  // manager and options.
  const middleware::AdminAccess access(&auth, options);
  // The guard comes first in the list, ahead of the login and admin checks. Routes added to the
  // returned group inherit all three.
  return engine.Group("/admin/api", {guard, middleware::LoginRequired(access),
                                     middleware::AdminAuth(store, access)});
}

// Pointers in `deps` are tested one by one, so a partly filled RouteDeps gives a smaller table
// instead of a null dereference.
void registerRoutes(http::Engine& engine, const RouteDeps& deps) {
  engine.Use(http::Recovery());
  engine.Use(middleware::CORS());
  middleware::ModelLabeler labeler;
  if (const proxy::Router* router = deps.router) {
    labeler = [router](std::optional<int64_t> provider_id, std::string_view model) {
      // The table is fetched anew for each label rather than kept. The result is a string of its
      // own, so nothing refers to the table once the call ends.
      return ConfiguredModelName(*router->Table(), provider_id, model);
    };
  }
  engine.Use(
      middleware::RequestLogger(deps.logger, deps.log_writer, deps.metrics, std::move(labeler)));

  engine.GET("/", rootRedirect);
  // No checks: GenToken verifies the admin password itself.
  if (deps.admin != nullptr) {
    api::RegisterGenTokenRoute(engine, *deps.admin, {middleware::AdminRequestGuard()});
  }
  registerClientRoutes(engine, deps);

  registerMetricsRoute(engine, deps);

  if (deps.auth != nullptr && deps.store != nullptr) {
    // Every administration route goes into this group, behind both admin checks.
    http::RouteGroup adminGroup = registerAdminAccess(engine, *deps.auth, *deps.store, deps.logger,
                                                      adminAccessOptions(deps.cfg));
    // With a null admin handler the login, logout and session routes still exist, but the group
    // stays empty.
    if (deps.admin != nullptr) api::RegisterAdminRoutes(adminGroup, *deps.admin);
  }
}

void installNoRoute(http::Engine& engine, const config::Config& cfg, auth::AuthManager* auth) {
  // `cfg` is held by reference for the port, while the loopback setting is taken once, here.
  // `access` and `client` live in the closure because serveAdminPage, a coroutine, receives them
  // by reference.
  engine.NoRoute([&cfg, access = middleware::AdminAccess(auth, adminAccessOptions(cfg)),
                  client = webUIClient()](Request& req, RequestContext& ctx,
                                          ResponseWriter& w) -> Awaitable<void> {
    // The web UI's port is read per request: its start fills it in before serving begins.
    if (isAdminPage(req.path)) return serveAdminPage(req, ctx, w, access, cfg.webui.port, client);
    // Reached for paths such as "/v1/unknown". An unmatched "/admin/api/x" or "/administrator"
    // starts with "/admin" and has gone to the page handler above.
    return notFound(req, ctx, w);
  });
}

}  // namespace corvane::main
