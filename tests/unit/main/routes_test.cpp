#include "main/routes.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "http/response_writer.hpp"
#include "fixtures/run_coroutine.hpp"

namespace corvane::main {
namespace {

class RoutesTest : public ::testing::Test {
 protected:
  RoutesTest()
      : logger_([](std::string_view) {}, false),
        log_writer_([](std::span<const models::RequestLog>) { return Ok(); }, logger_, {}) {
    cfg_.server.port = 8080;
    registerRoutes(engine_, RouteDeps{.cfg = cfg_, .logger = logger_, .log_writer = log_writer_});
    installNoRoute(engine_, cfg_, nullptr);
  }

  http::RecordingResponseWriter serve(std::string method, std::string path) {
    return serveOn(engine_, std::move(method), std::move(path));
  }

  static http::RecordingResponseWriter serveOn(http::Engine& engine, std::string method,
                                               std::string path) {
    http::Request req;
    req.method = std::move(method);
    req.path = path;
    req.target = std::move(path);
    req.peer_ip = "127.0.0.1";
    http::RequestContext ctx;
    http::RecordingResponseWriter w;
    fixtures::Run(engine.Serve(req, ctx, w));
    return w;
  }

  config::Config cfg_;
  common::Logger logger_;
  db::RequestLogWriter log_writer_;
  http::Engine engine_;
};

TEST_F(RoutesTest, MetricsWithoutChecksOnlyWhenPublic) {
  common::Metrics metrics;
  for (const bool public_metrics : {true, false}) {
    SCOPED_TRACE(public_metrics);
    config::Config cfg = cfg_;
    cfg.metrics.is_public = public_metrics;
    http::Engine engine;
    registerRoutes(
        engine, RouteDeps{.cfg = cfg,
                          .logger = logger_,
                          .log_writer = log_writer_,
                          .metrics = &metrics,
                          .gauges = [] { return common::Metrics::Gauges{.open_connections = 5}; }});
    auto w = serveOn(engine, "GET", "/metrics");
    if (!public_metrics) {
      // Without the admin checks at hand the route is not offered at all.
      EXPECT_NE(w.status(), 200);
      continue;
    }
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.headers().Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_NE(w.body().find("\ncorvane_open_connections 5\n"), std::string::npos) << w.body();
  }
}

TEST_F(RoutesTest, AnswersWithCORSHeadersAndTheRightStatus) {
  struct Case {
    std::string method, path;
    int status;
    std::string body;
    std::string location;
  };
  const Case cases[] = {
      {"GET", "/", 302, "", "/admin/dashboard"},
      {"POST", "/", 404, R"({"error":"not found"})", ""},
      {"HEAD", "/", 404, R"({"error":"not found"})", ""},
      {"GET", "/favicon.ico", 404, R"({"error":"not found"})", ""},
      {"GET", "/v1/chat/completions", 404, R"({"error":"not found"})", ""},
      // Preflights end in CORS: the root redirect does not run for OPTIONS /.
      {"OPTIONS", "/", 204, "", ""},
      {"OPTIONS", "/v1/chat/completions", 204, "", ""},
      {"OPTIONS", "/no/such/path", 204, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto w = serve(c.method, c.path);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.body);
    EXPECT_EQ(w.headers().Get("Location"), c.location);
    if (!c.body.empty()) {
      EXPECT_EQ(w.headers().Get("Content-Type"), http::kContentTypeJSON);
    }
    EXPECT_EQ(w.headers().Get("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(w.headers().Get("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
    EXPECT_EQ(w.headers().Get("Access-Control-Allow-Headers"),
              "Authorization, Content-Type, X-Request-ID");
  }
}

TEST_F(RoutesTest, AdminPagesNeedASessionExceptTheLoginPageAndStaticFiles) {
  struct Case {
    std::string method, path;
    int status;
    std::string location, body;
  };
  // No web UI port: what passes the session check finds no web UI.
  const Case cases[] = {
      {"GET", "/admin", 302, "/admin/login", ""},
      {"GET", "/admin/dashboard", 302, "/admin/login", ""},
      {"GET", "/administrator", 302, "/admin/login", ""},
      // An unrouted API path is a page too: a redirect, not a 401, even from the loopback.
      {"GET", "/admin/api/no-such-route", 302, "/admin/login", ""},
      {"POST", "/admin/api/providers/42/nothing", 302, "/admin/login", ""},
      {"GET", "/admin/login", 404, "", "web ui not available"},
      {"GET", "/admin/static/app.css", 404, "", "web ui not available"},
      {"GET", "/admi", 404, "", R"({"error":"not found"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto w = serve(c.method, c.path);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.headers().Get("Location"), c.location);
    EXPECT_EQ(w.body(), c.body);
  }
}

}  // namespace
}  // namespace corvane::main
