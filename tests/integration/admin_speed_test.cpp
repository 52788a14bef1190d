// The model speed test through the real server and upstream client, against the fake
// upstream: events reach the caller while the upstream is still answering, a stalled upstream
// ends at its time limit, and a caller that leaves stops the test and its upstream request.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "admin/admin_handler.hpp"
#include "common/json.hpp"
#include "common/json_reader.hpp"
#include "common/logger.hpp"
#include "db/sqlite_store.hpp"
#include "db/wait.hpp"
#include "fixtures/fake_upstream.hpp"
#include "fixtures/temp_dir.hpp"
#include "http/client.hpp"
#include "http/engine.hpp"
#include "http/server.hpp"
#include "proxy/router.hpp"

namespace corvane {
namespace {

using fixtures::Chunk;
using fixtures::FakeUpstream;
using fixtures::Reply;
using namespace std::chrono_literals;

std::string delta(std::string_view text) {
  return R"(data: {"choices":[{"delta":{"content":")" + std::string(text) + "\"}}]}\n\n";
}

// The administration routes on the real server, over a store in a temporary directory.
class AdminServer {
 public:
  AdminServer() : logger_([](std::string_view) {}, false) {
    dir_ = corvane::fixtures::MakeTempDir("speed");
    store_ = std::move(db::New(dir_ + "/corvane.db").value());
    router_ = proxy::NewRouter(*store_);
    handler_ = api::NewAdminHandler(logger_, *router_, *store_, nullptr);
    auto group = engine_.Group("/admin/api");
    // Counts the requests whose handler has returned: the point after which it does nothing more.
    group.Use([this](http::Request&, http::RequestContext&, http::ResponseWriter&,
                     http::Next next) -> http::Awaitable<void> {
      co_await next();
      ++finished_;
    });
    api::RegisterAdminRoutes(group, *handler_);
    http::ServerOptions so;
    so.host = "127.0.0.1";
    so.port = 0;
    so.workers = 1;
    server_.emplace(engine_, so);
    EXPECT_TRUE(server_->Start());
  }
  ~AdminServer() {
    server_->Shutdown(5s);
    server_.reset();
    handler_.reset();
    router_.reset();
    store_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Requests whose handler has returned.
  int finished() const { return finished_.load(); }

  void AddProvider(const std::string& base, std::vector<std::string> names) {
    models::Provider p;
    p.name = "p" + std::to_string(++providers_);
    p.provider_type = "openai";
    p.base_url = base;
    p.api_key = "sk-up";
    p.models.emplace();
    for (auto& n : names) {
      models::ModelConfig m;
      m.name = n;
      p.models->push_back(m);
    }
    ASSERT_TRUE(db::Wait(store_->CreateProvider(p)));
    ASSERT_TRUE(db::Wait(router_->Refresh()));
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

 private:
  std::string dir_;
  common::Logger logger_;
  std::unique_ptr<db::SQLiteStore> store_;
  std::unique_ptr<proxy::Router> router_;
  std::unique_ptr<api::AdminHandler> handler_;
  http::Engine engine_;
  std::optional<http::Server> server_;
  int providers_ = 0;
  std::atomic<int> finished_{0};
};

// Posts a speed test and hands each complete event to `on_event` as it arrives; reading stops
// (and the connection is dropped) when it returns false. Gives the answer's status.
int RunTest(const std::string& url, const std::string& body,
            const std::function<bool(const std::string&)>& on_event) {
  boost::asio::io_context ioc;
  int status = 0;
  auto exchange = [&]() -> boost::asio::awaitable<void> {
    const http::Client client(http::ClientOptions{.timeout = 60s});
    http::HeaderList headers;
    headers.emplace_back("Content-Type", "application/json");
    http::UpstreamRequest req("POST", url + "/admin/api/models/test", std::move(headers), body);
    auto resp = co_await client.Send(std::move(req));
    EXPECT_TRUE(resp) << resp.error().message;
    if (!resp) co_return;
    status = resp->status;
    std::string pending;
    while (true) {
      auto chunk = co_await resp->body.Read();
      if (!chunk || chunk->empty()) co_return;
      pending += *chunk;
      for (size_t end; (end = pending.find("\n\n")) != std::string::npos;) {
        const std::string ev = pending.substr(0, end);
        pending.erase(0, end + 2);
        EXPECT_TRUE(ev.starts_with("data: ")) << ev;
        if (!on_event(ev.substr(6))) co_return;  // dropping the answer closes the connection
      }
    }
  };
  boost::asio::co_spawn(ioc, exchange(), [](std::exception_ptr e) { EXPECT_FALSE(e); });
  ioc.run();
  return status;
}

json::Object parse(const std::string& ev, std::optional<json::Document>& keep) {
  keep = std::move(json::Document::Parse(ev).value());
  return keep->Root().AsObject().value();
}

TEST(AdminSpeedTest, DeltasWhileStreamingThenResultsTimeLimitAndDone) {
  FakeUpstream up;
  up.Always({.method = "POST", .path = "/fast/chat/completions"},
            Reply::Sse({{delta("first ")},
                        {delta("second"), 0ms, "go"},
                        {R"(data: {"choices":[],"usage":{"completion_tokens":20}})"
                         "\n\n",
                         200ms},
                        {"data: [DONE]\n\n"}}));
  // Sends one piece, then nothing more.
  up.Always({.method = "POST", .path = "/stall/chat/completions"},
            Reply::Sse({{delta("stuck")}, {delta("never"), 0ms, "never"}}));
  AdminServer gw;
  gw.AddProvider(up.url() + "/fast", {"fast"});
  gw.AddProvider(up.url() + "/stall", {"stall"});

  std::vector<std::string> seen;
  std::vector<std::optional<json::Document>> docs;
  const auto started = std::chrono::steady_clock::now();
  const int status = RunTest(gw.url(), R"({"models":["fast","stall"],"timeout_seconds":2})",
                             [&](const std::string& ev) {
                               seen.push_back(ev);
                               // The first delta is here while the upstream still holds the
                               // rest of its answer back.
                               if (seen.size() == 1) up.Open("go");
                               return true;
                             });
  EXPECT_EQ(status, 200);
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0], R"({"delta":"first ","model":"fast","stream":true})");
  EXPECT_EQ(seen[1], R"({"delta":"second","model":"fast","stream":true})");

  std::optional<json::Document> keep;
  const json::Object fast = parse(seen[2], keep);
  EXPECT_EQ(fast.GetBool("success").value(), true) << seen[2];
  EXPECT_EQ(fast.GetInt("completion_tokens").value(), 20);
  const int64_t latency = fast.GetInt("latency_ms").value().value();
  EXPECT_GE(latency, 200);
  EXPECT_NEAR(fast.GetDouble("tokens_per_sec").value().value(), 20000.0 / latency, 1e-9);

  EXPECT_EQ(seen[3], R"({"delta":"stuck","model":"stall","stream":true})");
  const json::Object stall = parse(seen[4], keep);
  EXPECT_EQ(stall.GetBool("success").value(), false) << seen[4];
  EXPECT_TRUE(stall.GetString("error").value()->starts_with("request failed: ")) << seen[4];
  EXPECT_EQ(stall.GetString("content").value(), "");
  const int64_t stalled = stall.GetInt("latency_ms").value().value();
  EXPECT_GE(stalled, 2000);
  EXPECT_LT(stalled, 10000);

  EXPECT_EQ(seen[5], R"({"done":true})");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

TEST(AdminSpeedTest, CallerLeavingCancelsTheUpstreamRequestAndTheRest) {
  FakeUpstream up;
  up.Always({.method = "POST", .path = "/slow/chat/completions"},
            Reply::Sse({{delta("one")}, {delta("two"), 0ms, "never"}}));
  AdminServer gw;
  gw.AddProvider(up.url() + "/slow", {"slow", "next"});

  const auto left = std::chrono::steady_clock::now();
  const int status = RunTest(gw.url(), R"({"models":["slow","next"],"timeout_seconds":120})",
                             [](const std::string&) { return false; });
  EXPECT_EQ(status, 200);
  // The upstream sees its client go well before the test's own time limit.
  EXPECT_TRUE(FakeUpstream::WaitUntil([&] { return up.client_disconnects() >= 1; }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - left, 10s);
  // And the next model is never asked: not up to the end of the handler.
  EXPECT_TRUE(FakeUpstream::WaitUntil([&] { return gw.finished() >= 1; }, 10s));
  EXPECT_EQ(up.request_count(), 1u);
}

}  // namespace
}  // namespace corvane
