#include "main/app.hpp"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <utility>

#include "db/postgres_store.hpp"
#include "db/sqlite_store.hpp"
#include "db/wait.hpp"
#include "main/banner.hpp"
#include "main/bootstrap.hpp"
#include "main/cert.hpp"
#include "main/routes.hpp"

namespace corvane::main {
namespace {

constexpr auto kShutdownGrace = std::chrono::seconds(10);
constexpr size_t kAdminBodyLimit = size_t{1} << 20;

sigset_t shutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

App::App(config::Config cfg) : cfg_(std::move(cfg)) {}

App::~App() = default;

std::string App::ListenAddress(const config::ServerConfig& server) {
  return server.host + ":" + std::to_string(server.port);
}

int App::Run() {
  // Block the shutdown signals before any thread starts (the store's, the reactors'), so that
  // every thread inherits the mask and only the wait below receives them. A signal that arrives
  // during start-up waits there and starts the shutdown once serving has begun. Child processes
  // inherit the mask too and must be started with these signals unblocked.
  const sigset_t signals = shutdownSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A peer that closes its socket mid-write must not end the process.
  ::signal(SIGPIPE, SIG_IGN);

  logger_ = std::make_unique<common::Logger>();
  openStore();
  if (store_) bootstrapAdminKey(*logger_, *store_);
  buildComponents();
  if (cfg_.server.IsTLSEnabled()) ensureCert(cfg_.server.cert_file, cfg_.server.key_file, *logger_);
  buildEngine();
  if (cfg_.webui.enabled) webui_ = startFlask(cfg_, *logger_);
  installNoRoute(engine_, cfg_, auth_.get());

  const std::string addr = ListenAddress(cfg_.server);
  printStartupBanner(addr, cfg_.server.IsTLSEnabled());
  serve(addr);

  // Only the first signal counts; later ones stay blocked and pending, so they cannot cut the
  // shutdown short.
  int sig = 0;
  while (sigwait(&signals, &sig) != 0) {
  }
  shutdown();
  return 0;
}

void App::openStore() {
  if (cfg_.database.driver == config::kDriverPostgres) {
    if (cfg_.database.url.empty()) {
      logger_->Fatal("failed to init database",
                     {{"error", "database.url is required with driver postgres"}});
      return;
    }
    db::PostgresOptions opts;
    opts.url = cfg_.database.url;
    opts.pool_size = static_cast<int>(cfg_.database.pool_size);
    auto store = db::NewPostgres(opts);
    if (!store) {
      logger_->Fatal("failed to init database", {{"error", store.error()}});
      return;
    }
    logger_->Info("database: postgres", {{"url", db::pg::RedactURL(cfg_.database.url)}});
    log_writer_ = std::make_unique<db::RequestLogWriter>(db::PostgresLogSink(**store), *logger_,
                                                         db::RequestLogWriter::Options{});
    store_ = std::move(*store);
  } else {
    auto store = db::New(cfg_.database.path);
    if (!store) {
      logger_->Fatal("failed to init database", {{"error", store.error()}});
      return;
    }
    log_writer_ = std::make_unique<db::RequestLogWriter>(**store, *logger_);
    store_ = std::move(*store);
  }
  store_->StartRequestLogUpkeep(cfg_.database.retention_days,
                                [logger = logger_.get()](std::string_view what, const Error& e) {
                                  logger->Error(what, {{"error", e}});
                                });
}

// The router with its first table, the forwarder and the handlers, in dependency order.
void App::buildComponents() {
  if (!store_) return;
  router_ = proxy::NewRouter(*store_);
  if (auto loaded = db::Wait(router_->Refresh()); !loaded) {
    // Serving goes on with an empty table; the next provider change refreshes it.
    logger_->Warn("failed to refresh router", {{"error", loaded.error()}});
  }
  if (!cfg_.redis.url.empty()) {
    auto url = db::ParseRedisURL(cfg_.redis.url);
    if (!url) {
      logger_->Fatal("invalid redis url", {{"error", url.error()}});
      return;
    }
    // Connections are made by each event loop on first use; until Redis answers, requests use
    // this instance's own state.
    logger_->Info("redis: shared limits and key rotation",
                  {{"host", url->host}, {"port", int64_t{url->port}}, {"db", url->db}});
    redis_ = std::make_unique<db::RedisClient>(db::RedisOptions{
        .url = std::move(*url), .timeout = std::chrono::milliseconds(cfg_.redis.timeout_ms)});
    shared_limits_ = std::make_unique<db::SharedLimits>(*redis_);
  }
  forwarder_ = std::make_unique<proxy::Forwarder>(
      *logger_, proxy::ForwarderOptions{.metrics = &metrics_, .shared = shared_limits_.get()});
  // Shows a generated admin password on standard error at the first start.
  auth_ = auth::NewAuthManager(std::string(auth::kPasswordFile));
  openai_ = api::NewOpenAIHandler(*forwarder_, *router_, *logger_, *store_);
  gemini_ = api::NewGeminiHandler(*forwarder_, *router_, *logger_);
  openai_->SetGeminiHandler([g = gemini_.get()](http::Request& r, http::RequestContext& c,
                                                http::ResponseWriter& w,
                                                const proxy::RequestFields& f, const std::string& m,
                                                const proxy::ProviderAdapter& a) {
    return g->ChatCompletions(r, c, w, f, m, a);
  });
  responses_ = api::NewResponsesHandler(*forwarder_, *router_, *logger_, *store_);
  responses_->SetGeminiHandler(gemini_.get());
  claude_ = api::NewClaudeHandler(*forwarder_, *router_, *logger_);
  admin_ = api::NewAdminHandler(*logger_, *router_, *store_, auth_.get());
  // Budgeted keys' spend is known before the first request and re-read every 2 s after.
  key_spend_ = std::make_unique<middleware::KeySpend>(*store_, *logger_);
  key_spend_->Start();
  followOtherInstances();
}

// With a shared store, changes made through other instances reach this one: providers and keys
// by a router refresh (the store has already dropped its cached key answers), sessions into the
// AuthManager.
void App::followOtherInstances() {
  if (store_->SharesSessions()) {
    auth_->ShareSessions(
        [store = store_.get()](const models::AdminSession& s) { store->SaveSession(s); });
  }
  store_->FollowChanges(db::Store::ChangeFeed{
      .config_changed =
          [this] {
            if (auto r = db::Wait(router_->Refresh()); !r) {
              logger_->Warn("failed to refresh router", {{"error", r.error()}});
            }
          },
      .sessions =
          [auth = auth_.get()](std::vector<models::AdminSession> sessions) {
            auth->ApplySharedSessions(sessions);
          },
  });
}

void App::buildEngine() {
  registerRoutes(engine_, RouteDeps{.cfg = cfg_,
                                    .logger = *logger_,
                                    .log_writer = *log_writer_,
                                    .store = store_.get(),
                                    .openai = openai_.get(),
                                    .claude = claude_.get(),
                                    .responses = responses_.get(),
                                    .auth = auth_.get(),
                                    .admin = admin_.get(),
                                    .key_spend = key_spend_.get(),
                                    .metrics = &metrics_,
                                    .router = router_.get(),
                                    .gauges = [this] { return gauges(); }});
}

common::Metrics::Gauges App::gauges() const {
  common::Metrics::Gauges g;
  if (server_) {
    g.open_connections = static_cast<int64_t>(server_->OpenConnections());
    g.open_http2_streams = static_cast<int64_t>(server_->OpenHttp2Streams());
  }
  if (log_writer_) {
    const auto c = log_writer_->counters();
    g.log_queue_depth = c.queued;
    g.log_rows_written = c.written;
    g.log_rows_dropped = c.dropped + c.lost;
  }
  return g;
}

void App::serve(const std::string& addr) {
  const auto& s = cfg_.server;
  http::ServerOptions opts;
  opts.host = s.host;
  opts.port = static_cast<uint16_t>(s.port);
  opts.tls = s.IsTLSEnabled();
  opts.cert_file = s.cert_file;
  opts.key_file = s.key_file;
  opts.read_header_timeout = s.read_header_timeout;
  opts.idle_timeout = s.idle_timeout;
  opts.read_body_timeout = s.read_body_timeout;
  opts.write_timeout = s.write_timeout;
  opts.max_connections = static_cast<size_t>(s.max_connections);
  opts.max_body_bytes = static_cast<size_t>(s.max_body_bytes);
  opts.max_concurrent_streams = static_cast<uint32_t>(s.http2_max_concurrent_streams);
  // Login, key issue and administration bodies are small JSON documents.
  opts.body_limits_by_prefix = {{"/admin", kAdminBodyLimit}, {"/api/genToken", kAdminBodyLimit}};
  opts.workers = static_cast<unsigned>(s.workers);
  opts.read_request_timeout = s.read_request_timeout;
  opts.read_body_min_rate = static_cast<uint64_t>(s.read_body_min_rate);
  opts.max_connections_per_ip = static_cast<size_t>(s.max_connections_per_ip);
  opts.warn = [logger = logger_.get()](std::string_view text, std::string_view peer) {
    if (peer.empty()) {
      logger->Warn(text);
    } else {
      logger->Warn(text, {{"peer", peer}});
    }
  };
  server_ = std::make_unique<http::Server>(engine_, std::move(opts));

  logger_->Info(s.IsTLSEnabled() ? "server starting with TLS" : "server starting",
                {{"addr", addr}});
  if (auto started = server_->Start(); !started) {
    logger_->Fatal("server error", {{"error", started.error()}});
  }
  // The start-up lines reach the log at once: whoever waits for them (an operator, a
  // supervisor, a test) sees them before the first request is answered.
  logger_->Flush();
}

void App::shutdown() {
  logger_->Info("shutting down...");
  const auto deadline = std::chrono::steady_clock::now() + kShutdownGrace;
  // The web UI goes first: page requests still in flight then end with 502.
  if (webui_) killProcess(*webui_);
  if (server_) server_->Shutdown(deadline);
  // Every request has ended: write its row before the store goes.
  if (log_writer_) log_writer_->Close();
  if (key_spend_) key_spend_->Stop();
  if (store_) store_->Close();
  logger_->Flush();
}

}  // namespace corvane::main
