/*
 * Sends requests through an engine with the recovery and request-logging middleware and compares
 * what each one leaves behind: the response, a stored row and a log line. The logger's callback
 * appends to lines_ and the writer's callback appends to rows_; serve runs one request, flushes
 * the writer and returns just that request's share. A derived fixture adds a second engine with
 * metrics and a model-label function, to show that text chosen by clients stays bounded. Handlers
 * pass their findings to the logger through the context's log_entry and its facts.
 */
#include "middleware/request_logger.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/metrics.hpp"
#include "fixtures/run_coroutine.hpp"
#include "models/request_facts.hpp"

namespace corvane::middleware {
namespace {

using http::Awaitable;
using http::Request;
using http::RequestContext;
using http::ResponseWriter;
using models::RequestLog;

// The callbacks of logger_ and writer_ use lines_, mu_ and rows_, and writer_ is built with
// logger_. Each member is declared after the ones it uses, so it is destroyed before them;
// reordering them could let a late callback touch a dead member.
class RequestLoggerTest : public ::testing::Test {
 protected:
  RequestLoggerTest()
      : logger_([this](std::string_view line) { lines_.emplace_back(line); }, false),
        writer_(
            [this](std::span<const RequestLog> batch) -> Result<void> {
              std::lock_guard lock(mu_);
              rows_.insert(rows_.end(), batch.begin(), batch.end());
              return Ok();
            },
            logger_, {}) {
    // Recovery is registered first and so wraps the logger: an exception from a handler passes
    // through the logger, which records it, before recovery turns it into a 500.
    engine_.Use(http::Recovery());
    engine_.Use(RequestLogger(logger_, writer_));
    // The middleware runs for unmatched paths too, so a test can log a path without registering a
    // route; it is answered 404.
    engine_.NoRoute([](Request&, RequestContext&, ResponseWriter& w) -> Awaitable<void> {
      w.Json(404, R"({"error":"not found"})");
      co_return;
    });
  }

  struct Served {
    http::RecordingResponseWriter w;
    std::vector<RequestLog> rows;    // rows written for this request
    std::vector<std::string> lines;  // "request" log lines
  };

  // A null engine means engine_. The derived fixture passes its own engine and still shares the
  // logger, the writer and the collected output.
  Served serve(std::string method, std::string path, http::Headers headers = {},
               http::Engine* engine = nullptr) {
    Request req;
    req.method = std::move(method);
    req.path = req.target = std::move(path);
    req.headers = std::move(headers);
    RequestContext ctx;
    Served out;
    lines_.clear();
    fixtures::Run((engine ? *engine : engine_).Serve(req, ctx, out.w));
    // Rows reach rows_ in batches through the writer, so without this flush the row could still be
    // queued when rows_ is read below.
    writer_.Flush();
    {
      std::lock_guard lock(mu_);
      // The exchange leaves rows_ empty, so the next call starts clean and a row count of 1 means
      // one row for this request.
      out.rows = std::exchange(rows_, {});
    }
    for (const auto& l : lines_) {
      // Other messages go through the same logger, such as those of the writer, so lines are
      // picked by their message.
      if (l.find("\"msg\":\"request\"") != std::string::npos) out.lines.push_back(l);
    }
    return out;
  }

  std::vector<std::string> lines_;  // only this thread logs "request" lines
  common::Logger logger_;
  std::mutex mu_;
  std::vector<RequestLog> rows_;  // guarded by mu_
  db::RequestLogWriter writer_;
  http::Engine engine_;
};

// "/v1/models" and "/" are left out by exact match and "/admin/" by prefix. That is why "/admin"
// without the slash and "/v1/models/" with one are logged.
TEST_F(RequestLoggerTest, ExcludedPathsGetNoIdNoLineNoRow) {
  for (const char* path : {"/v1/models", "/", "/admin/", "/admin/api/stats"}) {
    auto s = serve("GET", path);
    EXPECT_FALSE(s.w.headers().Has("X-Request-ID")) << path;
    EXPECT_TRUE(s.rows.empty()) << path;
    EXPECT_TRUE(s.lines.empty()) << path;
    EXPECT_EQ(s.w.status(), 404) << path;  // the answer itself is untouched
  }
  // Near misses are logged.
  for (const char* path : {"/admin", "/v1/models/", "/v1/modelsx", "/administrator"}) {
    auto s = serve("GET", path);
    EXPECT_TRUE(s.w.headers().Has("X-Request-ID")) << path;
    EXPECT_EQ(s.rows.size(), 1u) << path;
  }
}

// The type is read from words in the path, in the order embeddings, messages, responses, with
// "chat" for the rest. "/v1/responses/messages" holds two of them and becomes "message" because
// messages is tried before responses.
TEST_F(RequestLoggerTest, UnknownPathsAreStoredWithTheirTypeAndStatus) {
  struct Case {
    std::string method, path, type;
  };
  const std::vector<Case> cases = {
      {"POST", "/v1/chat/completions", "chat"},
      {"POST", "/v1/embeddings", "embedding"},
      {"POST", "/v1/messages", "message"},
      {"POST", "/v1/responses", "responses"},
      {"POST", "/x/messages/embeddings", "embedding"},  // embeddings is tested first
      {"POST", "/v1/responses/messages", "message"},
      {"POST", "/api/genToken", "chat"},
      {"GET", "/favicon.ico", "chat"},
  };
  for (const auto& c : cases) {
    auto s = serve(c.method, c.path);
    ASSERT_EQ(s.rows.size(), 1u) << c.path;
    const RequestLog& r = s.rows[0];
    EXPECT_EQ(r.request_type, c.type) << c.path;
    EXPECT_EQ(r.status_code, 404) << c.path;
    EXPECT_TRUE(r.is_error) << c.path;
    EXPECT_EQ(r.model, "") << c.path;
    // No handler ran to record a key or a provider, so the ids stay absent, which differs from
    // being 0.
    EXPECT_FALSE(r.api_key_id) << c.path;
    EXPECT_FALSE(r.provider_id) << c.path;
    EXPECT_EQ(r.provider_key_index, 0) << c.path;
  }
}

// Sets each field a handler can supply, then follows the values into the stored row and the log
// line of the same request.
TEST_F(RequestLoggerTest, RowCarriesWhatTheChainRecorded) {
  engine_.POST("/v1/chat/completions",
               [](Request&, RequestContext& ctx, ResponseWriter& w) -> Awaitable<void> {
                 // The logger creates the entry and the id before calling on, so handlers may
                 // write to log_entry without a check. Both places must hold the same id.
                 EXPECT_TRUE(ctx.log_entry);
                 EXPECT_EQ(ctx.request_id, ctx.log_entry->request_id);
                 EXPECT_TRUE(w.headers().Has("X-Request-ID"));  // before the handler runs
                 ctx.log_entry->model = "gpt-4o";
                 models::ApiKey key;
                 key.id = 42;
                 key.name = "team-a";
                 models::FactsOf(ctx).api_key = key;
                 models::FactsOf(ctx).provider_id = 7;
                 models::FactsOf(ctx).provider_key_index = 1;
                 models::FactsOf(ctx).provider_key_index = 2;  // the last value counts
                 models::FactsOf(ctx).prompt_tokens = 11;
                 models::FactsOf(ctx).completion_tokens = 22;
                 models::FactsOf(ctx).input_cache_tokens = 3;
                 models::FactsOf(ctx).prices = models::ModelPrices{2, 10, 0.5};
                 models::FactsOf(ctx).request_summary = "question";
                 models::FactsOf(ctx).response_summary = "answer";
                 // The wait suspends the handler, so the row is right only if the logger awaits it
                 // to the end. It also gives the latency a known lower bound.
                 boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                                 std::chrono::milliseconds(30));
                 co_await timer.async_wait(boost::asio::use_awaitable);
                 w.Json(201, "{}");
               });
  http::Headers h;
  // A client may send its own id; the checks below show that it is replaced with a generated one.
  h.Add("X-Request-ID", "client-chosen");
  const auto before = common::Now();
  auto s = serve("POST", "/v1/chat/completions", std::move(h));
  const auto after = common::Now();

  ASSERT_EQ(s.rows.size(), 1u);
  const RequestLog& r = s.rows[0];
  const std::string id(s.w.headers().Get("X-Request-ID"));
  // The fixed 4 is the UUID version and [89ab] the variant bits, so "client-chosen" can't match.
  EXPECT_TRUE(std::regex_match(
      id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  EXPECT_EQ(r.request_id, id);
  EXPECT_EQ(r.model, "gpt-4o");
  EXPECT_EQ(r.request_type, "chat");
  EXPECT_EQ(r.api_key_id, 42);
  EXPECT_EQ(r.api_key_name, "team-a");
  EXPECT_EQ(r.provider_id, 7);
  EXPECT_EQ(r.provider_key_index, 2);
  EXPECT_EQ(r.prompt_tokens, 11);
  EXPECT_EQ(r.completion_tokens, 22);
  EXPECT_EQ(r.input_cache_tokens, 3);
  ASSERT_TRUE(r.cost_usd);
  // The 11 prompt tokens include the 3 cached ones, leaving 8 at price 2, then 3 at 0.5 and 22 at
  // 10: 16 + 1.5 + 220 = 237.5, or 0.0002375 dollars at prices per million.
  EXPECT_DOUBLE_EQ(*r.cost_usd, (8 * 2 + 3 * 0.5 + 22 * 10) / 1e6);
  EXPECT_EQ(r.request_summary, "question");
  EXPECT_EQ(r.response_summary, "answer");
  EXPECT_EQ(r.status_code, 201);
  EXPECT_FALSE(r.is_error);
  EXPECT_GE(r.latency_ms, 30);
  EXPECT_EQ(r.created_at.offset_sec, 0);
  // created_at must lie between the two clock readings taken around the request; the zero offset
  // above means it is kept in UTC.
  EXPECT_FALSE(r.created_at.Before(before));
  EXPECT_FALSE(after.Before(r.created_at));

  ASSERT_EQ(s.lines.size(), 1u);
  const std::string& line = s.lines[0];
  EXPECT_NE(line.find("\"level\":\"info\""), std::string::npos) << line;
  size_t pos = line.find("\"msg\":\"request\"");
  for (const std::string& field :
       {"\"request_id\":\"" + id + "\"", std::string("\"method\":\"POST\""),
        std::string("\"path\":\"/v1/chat/completions\""), std::string("\"status\":201"),
        std::string("\"latency\":"), std::string("\"model\":\"gpt-4o\""),
        std::string("\"type\":\"chat\""), std::string("\"prompt_tokens\":11"),
        std::string("\"completion_tokens\":22"), std::string("\"input_cache_tokens\":3")}) {
    // Each search starts where the previous field was found, so a field that is present but out of
    // order fails as well.
    const size_t at = line.find(field, pos);
    ASSERT_NE(at, std::string::npos) << field << " in order in " << line;
    pos = at;
  }
  // A duration in seconds with a fraction: at least the handler's 30 ms (a loaded machine may
  // add any amount to it).
  EXPECT_TRUE(std::regex_search(
      line, std::regex(R"("latency":(0\.0[3-9]|0\.[1-9]|[1-9])[0-9]*\.?[0-9]*,)")))
      << line;
}

// A handler that sends nothing is recorded as a 200. One that throws is recorded as a 500, even
// though recovery has not yet written that answer when the exception passes the logger.
TEST_F(RequestLoggerTest, StatusWhenNothingWasSentOrTheHandlerFailed) {
  engine_.GET("/v1/silent",
              [](Request&, RequestContext&, ResponseWriter&) -> Awaitable<void> { co_return; });
  engine_.GET("/v1/fault", [](Request&, RequestContext& ctx, ResponseWriter&) -> Awaitable<void> {
    ctx.log_entry->model = "m";
    throw std::runtime_error("boom");
    // Never reached, but it makes the lambda a coroutine, so the exception is thrown when the
    // engine awaits the handler and not during the plain call.
    co_return;
  });
  auto silent = serve("GET", "/v1/silent");
  ASSERT_EQ(silent.rows.size(), 1u);
  EXPECT_EQ(silent.rows[0].status_code, 200);
  EXPECT_FALSE(silent.rows[0].is_error);

  auto fault = serve("GET", "/v1/fault");
  EXPECT_EQ(fault.w.status(), 500);  // recovery still answers
  ASSERT_EQ(fault.rows.size(), 1u);
  EXPECT_EQ(fault.rows[0].status_code, 500);
  EXPECT_TRUE(fault.rows[0].is_error);
  // What the handler noted before it threw is kept in the row.
  EXPECT_EQ(fault.rows[0].model, "m");
  EXPECT_EQ(fault.lines.size(), 1u);
}

TEST_F(RequestLoggerTest, EveryRequestGetsItsOwnVersion4Id) {
  const std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  constexpr int kRequests = 600;  // ids come from a buffer of random bytes that is refilled
  for (int i = 0; i < kRequests; ++i) {
    auto s = serve("POST", "/v1/chat/completions");
    const std::string id(s.w.headers().Get("X-Request-ID"));
    ASSERT_TRUE(std::regex_match(id, uuid4)) << id;
    ASSERT_EQ(s.rows.size(), 1u);
    EXPECT_EQ(s.rows[0].request_id, id);
    seen.insert(id);
  }
  // A set drops duplicates, so its size equals the request count just when no id was repeated.
  EXPECT_EQ(seen.size(), size_t{kRequests});
}

// Clients choose the path and the model text: neither may grow a log line, a row or the metrics
// without bound.
class ClientTextTest : public RequestLoggerTest {
 protected:
  ClientTextTest() {
    // The last argument picks the model label for the metrics. It keeps the client's text once a
    // provider is known and returns an empty label otherwise, which the scrape shows as "unknown".
    engine.Use(RequestLogger(logger_, writer_, &metrics,
                             [](std::optional<int64_t> provider_id, std::string_view model) {
                               return provider_id ? std::string(model) : std::string();
                             }));
    // Resolves only "gpt-4o", as the router would, recording the provider.
    engine.POST(kChat, [](Request& req, RequestContext& ctx, ResponseWriter& w) -> Awaitable<void> {
      // The model is noted before it is resolved, so rows and lines carry the client's text even
      // for a 404, and its length has to be capped there.
      ctx.log_entry->model = std::string(req.Header("X-Model"));
      auto& facts = models::FactsOf(ctx);
      if (ctx.log_entry->model == "gpt-4o") facts.provider_id = 1;
      w.Json(facts.provider_id ? 200 : 404, "{}");
      co_return;
    });
  }

  Served ask(const std::string& model, const std::string& path = kChat) {
    http::Headers h;
    if (!model.empty()) h.Add("X-Model", model);
    return serve("POST", path, std::move(h), &engine);
  }

  static constexpr const char* kChat = "/v1/chat/completions";
  common::Metrics metrics;
  http::Engine engine;
};

TEST_F(ClientTextTest, InventedModelsShareOneSeries) {
  // A thousand different unknown names must fall into one series counted 1000 times; with gpt-4o
  // that makes two.
  for (int i = 0; i < 1000; ++i) ask("invented-" + std::to_string(i));
  ask("gpt-4o");
  const std::string scrape = metrics.Render({});
  size_t series = 0;
  // The leading newline ties the match to the start of a sample line, so the metric's name inside
  // a comment line isn't counted. Moving at one past each hit lets the loop go on to the next.
  for (size_t at = 0; (at = scrape.find("\ncorvane_requests_total{", at)) != std::string::npos;
       ++at) {
    ++series;
  }
  EXPECT_EQ(series, 2u) << scrape;
  EXPECT_NE(
      scrape.find(
          R"(corvane_requests_total{dialect="openai",model="unknown",provider="",status="404"} 1000)"),
      std::string::npos)
      << scrape;
  EXPECT_NE(scrape.find(R"(model="gpt-4o")"), std::string::npos);
}

TEST_F(ClientTextTest, LongPathsAndModelsAreCutInLinesAndRows) {
  // 100 KB of model and path, in two-byte characters so that a cut could split one.
  std::string huge;
  while (huge.size() < 100 * 1024) huge += "\xC3\xA9x";
  const std::string path = kChat + huge;
  // The long path needs its own route, since the handler is what copies the model into the entry.
  engine.POST(path, [](Request& req, RequestContext& ctx, ResponseWriter& w) -> Awaitable<void> {
    ctx.log_entry->model = std::string(req.Header("X-Model"));
    w.Json(404, "{}");
    co_return;
  });
  // The first round has a long model alone, the second a long model and a long path.
  for (const std::string& p : {std::string(kChat), path}) {
    SCOPED_TRACE(p.size());
    auto s = ask(huge, p);
    ASSERT_EQ(s.rows.size(), 1u);
    ASSERT_EQ(s.lines.size(), 1u);
    const std::string& model = s.rows[0].model;
    // The limit covers the marker too, so the kept text is shorter than the limit by at least the
    // marker's length.
    EXPECT_LE(model.size(), kMaxLoggedFieldBytes);
    EXPECT_TRUE(model.ends_with(kCutMarker));
    EXPECT_TRUE(model.starts_with("\xC3\xA9x"));
    // Whole characters only: what precedes the marker does not end inside "\xC3\xA9".
    const std::string kept = model.substr(0, model.size() - kCutMarker.size());
    // 0xC3 is the first byte of the two-byte character; finding it last would mean that the cut
    // fell between 0xC3 and 0xA9.
    EXPECT_NE(static_cast<unsigned char>(kept.back()), 0xC3);
    // The line holds the capped path and model and little else.
    EXPECT_LT(s.lines[0].size(), 2 * kMaxLoggedFieldBytes + 512);
  }
  // A request refused before it names a model is logged with its capped path all the same.
  auto refused = ask("", path);
  ASSERT_EQ(refused.rows.size(), 1u);
  EXPECT_EQ(refused.rows[0].status_code, 404);
  ASSERT_EQ(refused.lines.size(), 1u);
  // With no model in the line, one capped field is allowed for instead of two.
  EXPECT_LT(refused.lines[0].size(), kMaxLoggedFieldBytes + 512);
}

}  // namespace
}  // namespace corvane::middleware
