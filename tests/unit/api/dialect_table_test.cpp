// The attempt scheme as one table run through every client dialect: a 429 moves on to the
// next key, a 503 is retried with the same key, a failed send ends in 502, and a model's
// per-minute limit refuses before anything is sent (where the dialect has one). Each dialect
// answers in its own shape and logs its own messages.

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "api/claude_handler.hpp"
#include "api/gemini_handler.hpp"
#include "api/openai_handler.hpp"
#include "api/responses_handler.hpp"
#include "dialect_test_util.hpp"
#include "fixtures/fake_upstream.hpp"
#include "fixtures/run_coroutine.hpp"
#include "http/response_writer.hpp"
#include "models/request_facts.hpp"
#include "proxy/forwarder.hpp"
#include "proxy/router.hpp"

namespace corvane::api {
namespace {

using namespace std::chrono_literals;
using dialect_test::Entry;
using dialect_test::KeyedProvider;
using dialect_test::ProviderListStore;
using fixtures::Reply;

bool Has(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

enum class Endpoint { kChat, kEmbeddings, kMessages, kResponses };

struct Dialect {
  std::string name;
  Endpoint endpoint;
  std::string provider_type;
  std::string upstream_path;  // under the provider's base path "/p"
  std::string body;           // for model "m"
  std::string ok_reply;       // an upstream answer the dialect passes on with status 200
  std::string rate_limited_log, unavailable_log, send_failed_log;
  bool has_model_limit;
  std::string send_failed_body;  // part of the 502 answer
};

const std::string kChatAnswer =
    R"({"choices":[{"index":0,"message":{"role":"assistant","content":"ok"}}]})";
const std::string kGeminiAnswer = R"({"candidates":[{"content":{"parts":[{"text":"ok"}]}}]})";

const std::vector<Dialect> kDialects = {
    {"chat completions", Endpoint::kChat, "openai", "/p/chat/completions", R"({"model":"m"})",
     kChatAnswer, "rate limited (429), switching to next key",
     "service unavailable (503), retrying", "upstream request failed", true,
     R"({"error":"upstream request failed: )"},
    {"embeddings", Endpoint::kEmbeddings, "openai", "/p/embeddings", R"({"model":"m","input":"x"})",
     R"({"data":[]})", "rate limited (429), switching to next key",
     "service unavailable (503), retrying", "upstream request failed", true,
     R"({"error":"upstream request failed: )"},
    {"messages", Endpoint::kMessages, "anthropic", "/p/messages", R"({"model":"m"})",
     R"({"content":[]})", "rate limited (429), switching to next key",
     "service unavailable (503), retrying", "upstream request failed", true,
     R"({"error":"upstream request failed: )"},
    {"responses", Endpoint::kResponses, "openai", "/p/chat/completions",
     R"({"model":"m","input":"hi"})", kChatAnswer,
     "responses rate limited (429), switching to next key",
     "responses service unavailable (503), retrying", "upstream request failed", false,
     R"("type":"upstream_error")"},
    {"gemini bridge", Endpoint::kChat, "gemini", "/p/models/m:generateContent", R"({"model":"m"})",
     kGeminiAnswer, "gemini rate limited (429), switching to next key",
     "gemini service unavailable (503), retrying", "gemini upstream request failed", false,
     R"({"error":"upstream request failed: )"},
    {"responses on gemini", Endpoint::kResponses, "gemini", "/p/models/m:generateContent",
     R"({"model":"m","input":"hi"})", kGeminiAnswer,
     "responses gemini rate limited (429), switching to next key",
     "responses gemini service unavailable (503), retrying", "gemini upstream request failed",
     false, R"("type":"upstream_error")"},
};

// Every handler over one router, forwarder and logger, the Gemini bridge attached.
class Gateway {
 public:
  Gateway()
      : logger_(
            [this](std::string_view line) {
              std::lock_guard lock(mu_);
              logs_ += line;
            },
            false),
        router_(store_),
        forwarder_(logger_, proxy::ForwarderOptions{.retry_delay = 1ms}),
        openai_(forwarder_, router_, logger_, store_),
        gemini_(forwarder_, router_, logger_),
        responses_(forwarder_, router_, logger_, store_),
        claude_(forwarder_, router_, logger_) {
    openai_.SetGeminiHandler([this](http::Request& r, http::RequestContext& c,
                                    http::ResponseWriter& w, const proxy::RequestFields& f,
                                    const std::string& m, const proxy::ProviderAdapter& a) {
      return gemini_.ChatCompletions(r, c, w, f, m, a);
    });
    responses_.SetGeminiHandler(&gemini_);
  }

  void serve(const std::string& type, const std::string& base_url, int64_t rpm) {
    models::ModelConfig m = Entry("m");
    m.rpm = rpm;
    store_.providers = {KeyedProvider(1, "p", type, base_url, {"k0", "k1"}, {m})};
    ASSERT_TRUE(router_.Refresh().has_value());
  }

  struct Outcome {
    http::RecordingResponseWriter w;
    http::RequestContext ctx;
  };

  Outcome send(Endpoint endpoint, const std::string& body) {
    http::Request req;
    req.method = "POST";
    req.body = body;
    req.body.reserve(req.body.size() + http::kBodyPadding);
    Outcome out;
    out.ctx.log_entry.emplace();
    switch (endpoint) {
      case Endpoint::kChat:
        fixtures::Run(openai_.ChatCompletions(req, out.ctx, out.w));
        break;
      case Endpoint::kEmbeddings:
        fixtures::Run(openai_.Embeddings(req, out.ctx, out.w));
        break;
      case Endpoint::kMessages:
        fixtures::Run(claude_.Messages(req, out.ctx, out.w));
        break;
      case Endpoint::kResponses:
        fixtures::Run(responses_.Responses(req, out.ctx, out.w));
        break;
    }
    return out;
  }

  std::string logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }

  proxy::Forwarder& forwarder() { return forwarder_; }

 private:
  std::mutex mu_;
  std::string logs_;
  common::Logger logger_;
  ProviderListStore store_;
  proxy::Router router_;
  proxy::Forwarder forwarder_;
  OpenAIHandler openai_;
  GeminiHandler gemini_;
  ResponsesHandler responses_;
  ClaudeHandler claude_;
};

TEST(DialectTable, RotationOn429) {
  for (const Dialect& d : kDialects) {
    SCOPED_TRACE(d.name);
    fixtures::FakeUpstream up;
    Gateway gw;
    gw.serve(d.provider_type, up.url() + "/p", 0);
    up.Enqueue({.method = "POST", .path = d.upstream_path, .key = "k0"}, Reply::Json(429, "{}"));
    up.Always({.method = "POST", .path = d.upstream_path}, Reply::Json(200, d.ok_reply));
    auto out = gw.send(d.endpoint, d.body);
    EXPECT_EQ(out.w.status(), 200) << out.w.body();
    const auto reqs = up.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].key, "k0");
    EXPECT_EQ(reqs[1].key, "k1");
    EXPECT_EQ(models::FactsOf(out.ctx).provider_key_index, 1);
    EXPECT_EQ(gw.forwarder().GetCurrentKeyIndex(1), 1);
    EXPECT_TRUE(Has(gw.logs(),
                    R"("msg":")" + d.rate_limited_log + R"(","from_key_index":0,"to_key_index":1)"))
        << gw.logs();

    // The last key's 429 is passed on: nothing more is tried.
    up.Always({.method = "POST", .path = d.upstream_path}, Reply::Json(429, "{}"));
    out = gw.send(d.endpoint, d.body);
    EXPECT_EQ(out.w.status(), 429);
    EXPECT_EQ(up.request_count(), 4u);
  }
}

TEST(DialectTable, RetriesOn503WithTheSameKey) {
  for (const Dialect& d : kDialects) {
    SCOPED_TRACE(d.name);
    fixtures::FakeUpstream up;
    Gateway gw;
    gw.serve(d.provider_type, up.url() + "/p", 0);
    for (int i = 0; i < 2; ++i) {
      up.Enqueue({.method = "POST", .path = d.upstream_path}, Reply::Json(503, "{}"));
    }
    up.Always({.method = "POST", .path = d.upstream_path}, Reply::Json(200, d.ok_reply));
    auto out = gw.send(d.endpoint, d.body);
    EXPECT_EQ(out.w.status(), 200) << out.w.body();
    const auto reqs = up.requests();
    ASSERT_EQ(reqs.size(), 3u);
    for (const auto& r : reqs) EXPECT_EQ(r.key, "k0");
    EXPECT_EQ(models::FactsOf(out.ctx).provider_key_index, 0);
    EXPECT_TRUE(Has(gw.logs(), R"("msg":")" + d.unavailable_log + R"(","retry":2,"max_retries":3)"))
        << gw.logs();
  }
}

TEST(DialectTable, FailedSendIs502InTheDialectsShape) {
  for (const Dialect& d : kDialects) {
    SCOPED_TRACE(d.name);
    std::string dead;
    {
      fixtures::FakeUpstream gone;
      dead = gone.url();
    }
    Gateway gw;
    gw.serve(d.provider_type, dead + "/p", 0);
    auto out = gw.send(d.endpoint, d.body);
    EXPECT_EQ(out.w.status(), 502);
    EXPECT_TRUE(Has(out.w.body(), d.send_failed_body)) << out.w.body();
    EXPECT_FALSE(Has(out.w.body(), "k0"));
    EXPECT_TRUE(Has(gw.logs(), R"("msg":")" + d.send_failed_log + R"(")")) << gw.logs();
  }
}

TEST(DialectTable, ModelLimitRefusesBeforeSending) {
  for (const Dialect& d : kDialects) {
    SCOPED_TRACE(d.name);
    fixtures::FakeUpstream up;
    Gateway gw;
    gw.serve(d.provider_type, up.url() + "/p", 1);
    up.Always({.method = "POST", .path = d.upstream_path}, Reply::Json(200, d.ok_reply));
    EXPECT_EQ(gw.send(d.endpoint, d.body).w.status(), 200);
    auto second = gw.send(d.endpoint, d.body);
    if (d.has_model_limit) {
      EXPECT_EQ(second.w.status(), 429);
      EXPECT_EQ(second.w.body(), R"({"error":"rate limit exceeded","model":"m"})");
      EXPECT_EQ(up.request_count(), 1u);
    } else {
      EXPECT_EQ(second.w.status(), 200);
      EXPECT_EQ(up.request_count(), 2u);
    }
  }
}

}  // namespace
}  // namespace corvane::api
