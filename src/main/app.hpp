#pragma once
// The gateway process: builds every component once, serves until SIGINT or SIGTERM, and shuts
// down in order. Components are created in dependency order and live until Run returns.

#include <memory>
#include <string>

#include "admin/admin_handler.hpp"
#include "api/claude_handler.hpp"
#include "api/gemini_handler.hpp"
#include "api/openai_handler.hpp"
#include "api/responses_handler.hpp"
#include "auth/auth_manager.hpp"
#include "common/logger.hpp"
#include "common/metrics.hpp"
#include "config/config.hpp"
#include "db/redis.hpp"
#include "db/request_log_writer.hpp"
#include "db/shared_limits.hpp"
#include "db/store.hpp"
#include "http/engine.hpp"
#include "http/server.hpp"
#include "main/webui.hpp"
#include "middleware/budget.hpp"
#include "proxy/forwarder.hpp"
#include "proxy/router.hpp"

namespace corvane::main {

class App {
 public:
  explicit App(config::Config cfg);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Start-up, serving, and the shutdown after the first SIGINT or SIGTERM. Returns the exit
  // status; a fatal start-up failure ends the process through the logger with status 1.
  int Run();

  // "host:port" as the listener is given it.
  static std::string ListenAddress(const config::ServerConfig& server);

 private:
  void openStore();
  void followOtherInstances();
  void buildComponents();
  void buildEngine();
  void serve(const std::string& addr);
  void shutdown();
  // The figures of /metrics that live in the server and the log writer.
  common::Metrics::Gauges gauges() const;

  config::Config cfg_;
  std::unique_ptr<common::Logger> logger_;
  common::Metrics metrics_;
  std::unique_ptr<db::Store> store_;
  // Batches request-log rows into the store; drained after the server stops, before the store
  // closes.
  std::unique_ptr<db::RequestLogWriter> log_writer_;
  std::unique_ptr<proxy::Router> router_;
  // Shared limits and key rotation when redis.url is set; they outlive the forwarder.
  std::unique_ptr<db::RedisClient> redis_;
  std::unique_ptr<db::SharedLimits> shared_limits_;
  std::unique_ptr<proxy::Forwarder> forwarder_;
  std::unique_ptr<auth::AuthManager> auth_;
  std::unique_ptr<api::GeminiHandler> gemini_;
  std::unique_ptr<api::OpenAIHandler> openai_;
  std::unique_ptr<api::ResponsesHandler> responses_;
  std::unique_ptr<api::ClaudeHandler> claude_;
  std::unique_ptr<api::AdminHandler> admin_;
  std::unique_ptr<middleware::KeySpend> key_spend_;  // budgets: spend read off the reactors
  http::Engine engine_;
  // The web UI child while it runs; absent when disabled or its start failed.
  std::unique_ptr<WebUIChild> webui_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace corvane::main
