// The attempt scheme as one table run through every client dialect: a 429 moves on to the
// next key, a 503 is retried with the same key, a failed send ends in 502, and a model's
// per-minute limit refuses before anything is sent (where the dialect has one); then a client
// key's limits and model list. Each dialect answers in its own shape and logs its own messages.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/claude_handler.hpp"
#include "api/gemini_handler.hpp"
#include "api/openai_handler.hpp"
#include "api/responses_handler.hpp"
#include "common/metrics.hpp"
#include "db/wait.hpp"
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

// Selects the handler method that Gateway::send calls; the provider type is a separate choice, so
// one endpoint can appear with several upstream formats.
enum class Endpoint { kChat, kEmbeddings, kMessages, kResponses };

// One row of the table: a client endpoint combined with a provider type, and what both sides
// should see. The log texts are compared as the complete `msg` value, so a changed message in a
// handler has to be changed here too.
struct Dialect {
  std::string name;
  Endpoint endpoint;
  std::string provider_type;
  std::string upstream_path;  // under the provider's base path "/p"
  std::string body;           // for model "m"
  std::string ok_reply;       // an upstream answer the dialect passes on with status 200
  std::string rate_limited_log, unavailable_log, send_failed_log;
  // Whether the model's own requests per minute are enforced. Where false,
  // ModelLimitRefusesBeforeSending expects the second request to go through.
  bool has_model_limit;
  std::string send_failed_body;  // part of the 502 answer
  // Must stay above the 400 tokens per minute that KeyLimitsRefuseInTheDialectsShape allows, or
  // its second request would not be refused.
  std::string usage_reply;       // an answer of about 500 tokens
};

// These strings stand before kDialects because the table copies them while it is initialized, and
// globals in one source file are initialized from top to bottom.
const std::string kChatAnswer =
    R"({"choices":[{"index":0,"message":{"role":"assistant","content":"ok"}}]})";
const std::string kGeminiAnswer = R"({"candidates":[{"content":{"parts":[{"text":"ok"}]}}]})";
const std::string kChatUsage =
    R"({"choices":[{"index":0,"message":{"role":"assistant","content":"ok"}}],)"
    R"("usage":{"prompt_tokens":200,"completion_tokens":300,"total_tokens":500}})";
const std::string kGeminiUsage =
    R"({"candidates":[{"content":{"parts":[{"text":"ok"}]}}],)"
    R"("usageMetadata":{"promptTokenCount":200,"candidatesTokenCount":300,"totalTokenCount":500}})";

// The chat completions row has to stay first, since a later test takes kDialects[0] for the shape
// of its refusal. Gemini providers are called with the model in the path,
// `/p/models/m:generateContent`, whichever endpoint the client used, and a responses request to an
// openai provider goes out as chat completions. In the messages row the total is 50 + 150 + 300 =
// 500, which reaches the limit of 400 only with the cached tokens: without them it would be 350.
const std::vector<Dialect> kDialects = {
    {"chat completions", Endpoint::kChat, "openai", "/p/chat/completions", R"({"model":"m"})",
     kChatAnswer, "rate limited (429), switching to next key",
     "service unavailable (503), retrying", "upstream request failed", true,
     R"({"error":"upstream request failed: )", kChatUsage},
    {"embeddings", Endpoint::kEmbeddings, "openai", "/p/embeddings", R"({"model":"m","input":"x"})",
     R"({"data":[]})", "rate limited (429), switching to next key",
     "service unavailable (503), retrying", "upstream request failed", true,
     R"({"error":"upstream request failed: )",
     R"({"data":[],"usage":{"prompt_tokens":500,"total_tokens":500}})"},
    {"messages", Endpoint::kMessages, "anthropic", "/p/messages", R"({"model":"m"})",
     R"({"content":[]})", "rate limited (429), switching to next key",
     "service unavailable (503), retrying", "upstream request failed", true,
     R"({"error":"upstream request failed: )",
     // Cached prompt tokens count towards the limit like the others.
     R"({"content":[{"type":"text","text":"ok"}],"usage":{"input_tokens":50,)"
     R"("cache_read_input_tokens":150,"output_tokens":300}})"},
    {"responses", Endpoint::kResponses, "openai", "/p/chat/completions",
     R"({"model":"m","input":"hi"})", kChatAnswer,
     "responses rate limited (429), switching to next key",
     "responses service unavailable (503), retrying", "upstream request failed", false,
     R"("type":"upstream_error")", kChatUsage},
    {"gemini bridge", Endpoint::kChat, "gemini", "/p/models/m:generateContent", R"({"model":"m"})",
     kGeminiAnswer, "gemini rate limited (429), switching to next key",
     "gemini service unavailable (503), retrying", "gemini upstream request failed", false,
     R"({"error":"upstream request failed: )", kGeminiUsage},
    {"responses on gemini", Endpoint::kResponses, "gemini", "/p/models/m:generateContent",
     R"({"model":"m","input":"hi"})", kGeminiAnswer,
     "responses gemini rate limited (429), switching to next key",
     "responses gemini service unavailable (503), retrying", "gemini upstream request failed",
     false, R"("type":"upstream_error")", kGeminiUsage},
};

// Every handler over one router, forwarder and logger, the Gemini bridge attached.
class Gateway {
 public:
  Gateway()
      : logger_(
            [this](std::string_view line) {
              // Guards `logs_` against a logger call from another thread while logs() copies it.
              std::lock_guard lock(mu_);
              logs_ += line;
            },
            false),
        router_(store_),
        forwarder_(logger_, proxy::ForwarderOptions{.retry_delay = 1ms, .metrics = &metrics_}),
        openai_(forwarder_, router_, logger_, store_),
        gemini_(forwarder_, router_, logger_),
        responses_(forwarder_, router_, logger_, store_),
        claude_(forwarder_, router_, logger_) {
    // The Gemini handler is attached in two ways, as a callback here and as a pointer below. Both
    // refer to this very object, so a Gateway must stay where it was built; the mutex member
    // already rules out copying and moving it.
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
    ASSERT_TRUE(db::Wait(router_.Refresh()).has_value());
  }

  // Keeps the context next to the answer, so that a test can read the facts the handler left
  // there, such as the key index or the token counts.
  struct Outcome {
    http::RecordingResponseWriter w;
    http::RequestContext ctx;
  };

  Outcome send(Endpoint endpoint, const std::string& body,
               const std::optional<models::ApiKey>& key = std::nullopt) {
    http::Request req;
    req.method = "POST";
    req.body = body;
    // Raises the capacity by kBodyPadding but not the size, so the bytes just behind the text
    // belong to the string.
    req.body.reserve(req.body.size() + http::kBodyPadding);
    Outcome out;
    out.ctx.log_entry.emplace();
    // Set directly, as no authentication runs here. Without a value the request carries no client
    // key, and the key limits do not come into play.
    models::FactsOf(out.ctx).api_key = key;
    // The handlers get references into `out`, so each call has to run to its end before `out` is
    // returned.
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
  std::string metrics() { return metrics_.Render({}); }

 private:
  // The order of members is the order of construction: the log buffer and its mutex come before
  // the logger that writes to them, the metrics before the forwarder that keeps their address, the
  // store before the router, and the handlers last. Destruction runs the other way round, so the
  // handlers go first.
  std::mutex mu_;
  common::Metrics metrics_;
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
    // This answer is used up by the first request with `k0`. The standing rule on the next line
    // serves what follows, so the sequence is `k0` with 429, then `k1` with 200.
    up.Enqueue({.method = "POST", .path = d.upstream_path, .key = "k0"}, Reply::Json(429, "{}"));
    up.Always({.method = "POST", .path = d.upstream_path}, Reply::Json(200, d.ok_reply));
    auto out = gw.send(d.endpoint, d.body);
    EXPECT_EQ(out.w.status(), 200) << out.w.body();
    const auto reqs = up.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].key, "k0");
    EXPECT_EQ(reqs[1].key, "k1");
    // The facts name the key that got the final answer, and the forwarder keeps the new position
    // for provider 1 beyond this request.
    EXPECT_EQ(models::FactsOf(out.ctx).provider_key_index, 1);
    EXPECT_EQ(gw.forwarder().GetCurrentKeyIndex(1), 1);
    // The message and both index fields are matched as one piece of text, so their order in the
    // log line counts as well.
    EXPECT_TRUE(Has(gw.logs(),
                    R"("msg":")" + d.rate_limited_log + R"(","from_key_index":0,"to_key_index":1)"))
        << gw.logs();

    // The last key's 429 is passed on: nothing more is tried.
    up.Always({.method = "POST", .path = d.upstream_path}, Reply::Json(429, "{}"));
    out = gw.send(d.endpoint, d.body);
    EXPECT_EQ(out.w.status(), 429);
    // Two requests came from the first send. The second send may add two more, as many as the
    // provider has keys, and then has to give up: 2 + 2 = 4.
    EXPECT_EQ(up.request_count(), 4u);
  }
}

TEST(DialectTable, RetriesOn503WithTheSameKey) {
  for (const Dialect& d : kDialects) {
    SCOPED_TRACE(d.name);
    fixtures::FakeUpstream up;
    Gateway gw;
    gw.serve(d.provider_type, up.url() + "/p", 0);
    // Two queued 503s are followed by the standing 200, which makes 1 + 2 = 3 requests. That stays
    // below the limit of three retries, so the last attempt can still succeed.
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
    // The second 503 is logged as retry 2 of 3. The key index stays 0, because an unavailable
    // service is no reason to change keys.
    EXPECT_TRUE(Has(gw.logs(), R"("msg":")" + d.unavailable_log + R"(","retry":2,"max_retries":3)"))
        << gw.logs();
  }
}

TEST(DialectTable, FailedSendIs502InTheDialectsShape) {
  for (const Dialect& d : kDialects) {
    SCOPED_TRACE(d.name);
    std::string dead;
    {
      // The inner scope destroys the server before the gateway sends, so the address is known but
      // refuses connections.
      fixtures::FakeUpstream gone;
      dead = gone.url();
    }
    Gateway gw;
    gw.serve(d.provider_type, dead + "/p", 0);
    auto out = gw.send(d.endpoint, d.body);
    EXPECT_EQ(out.w.status(), 502);
    // Only a part is compared, because the text behind it describes the connection error and can
    // differ between systems.
    EXPECT_TRUE(Has(out.w.body(), d.send_failed_body)) << out.w.body();
    // The key is in the URL for the gemini rows, so an error text that quoted the URL would
    // contain it.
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
    // With a model limit of 1 this request uses up the whole minute, and the next one shows
    // whether the dialect enforces it.
    EXPECT_EQ(gw.send(d.endpoint, d.body).w.status(), 200);
    auto second = gw.send(d.endpoint, d.body);
    if (d.has_model_limit) {
      EXPECT_EQ(second.w.status(), 429);
      EXPECT_EQ(second.w.body(), R"({"error":"rate limit exceeded","model":"m"})");
      // The count is still 1: the refusal came before the second request left. In the other branch
      // it has to be 2.
      EXPECT_EQ(up.request_count(), 1u);
    } else {
      EXPECT_EQ(second.w.status(), 200);
      EXPECT_EQ(up.request_count(), 2u);
    }
  }
}

// A client key's own limits, through every dialect: requests per minute, tokens per minute
// settled with the answer's real counts, the model list; each refusal in the dialect's shape,
// before anything is sent.
models::ApiKey clientKey(int64_t rpm, int64_t tpm, std::vector<std::string> models = {}) {
  // A limit of 0 and an empty model list mean no restriction, so a test can switch on one limit at
  // a time. The id is the same for each key made here.
  models::ApiKey k;
  k.id = 42;
  k.name = "client";
  k.rate_limit_rpm = rpm;
  k.rate_limit_tpm = tpm;
  k.allowed_models = std::move(models);
  return k;
}

void expectRefusal(const Dialect& d, const http::RecordingResponseWriter& w, int status,
                   std::string_view message) {
  EXPECT_EQ(w.status(), status);
  if (d.endpoint == Endpoint::kResponses) {
    EXPECT_TRUE(Has(
        w.body(), status == 403 ? R"("type":"permission_error")" : R"("type":"rate_limit_error")"))
        << w.body();
    EXPECT_TRUE(Has(w.body(), message)) << w.body();
  } else {
    EXPECT_EQ(w.body(), R"({"error":")" + std::string(message) + R"("})");
  }
  if (status == 429) {
    const std::string_view retry = w.headers().Get("Retry-After");
    EXPECT_FALSE(retry.empty());
    EXPECT_GE(std::atoi(std::string(retry).c_str()), 1) << retry;
  }
}

TEST(DialectTable, KeyLimitsRefuseInTheDialectsShape) {
  for (const Dialect& d : kDialects) {
    SCOPED_TRACE(d.name);
    fixtures::FakeUpstream up;
    Gateway gw;
    gw.serve(d.provider_type, up.url() + "/p", 0);
    up.Always({.method = "POST", .path = d.upstream_path}, Reply::Json(200, d.usage_reply));

    // Requests per minute.
    const auto per_minute = clientKey(1, 0);
    EXPECT_EQ(gw.send(d.endpoint, d.body, per_minute).w.status(), 200);
    expectRefusal(d, gw.send(d.endpoint, d.body, per_minute).w, 429,
                  "rate limit exceeded for this key: requests per minute");
    EXPECT_EQ(up.request_count(), 1u);

    // Tokens per minute: the estimate lets the first request in, its real 500 tokens fill the
    // minute.
    const auto tokens = clientKey(0, 400);
    // This step relies on the 500 tokens answered in the previous one not counting here: that key
    // had the same id but no token limit. The upstream's 200 + 300 = 500 then exceeds 400, so the
    // next request is refused.
    EXPECT_EQ(gw.send(d.endpoint, d.body, tokens).w.status(), 200);
    expectRefusal(d, gw.send(d.endpoint, d.body, tokens).w, 429,
                  "rate limit exceeded for this key: tokens per minute");
    EXPECT_EQ(up.request_count(), 2u);

    // A model the key may not use.
    expectRefusal(d, gw.send(d.endpoint, d.body, clientKey(0, 0, {"other", "p.x*"})).w, 403,
                  "model not allowed for this key");
    // An allowed model is written as provider name, dot, model, so `p.m` admits `m` of provider
    // `p`, while neither `other` nor the pattern `p.x*` does.
    EXPECT_EQ(gw.send(d.endpoint, d.body, clientKey(0, 0, {"p.m"})).w.status(), 200);
    // One request got through in each of the three steps; none of the three refusals reached the
    // upstream.
    EXPECT_EQ(up.request_count(), 3u);

    // Each kind of refusal happened once above, so each reason's counter has to stand at 1.
    // Another refusal in this test would change these numbers.
    const std::string m = gw.metrics();
    for (std::string_view reason : {"rpm", "tpm", "model"}) {
      EXPECT_TRUE(Has(m, "corvane_key_refusals_total{reason=\"" + std::string(reason) + "\"} 1"))
          << m;
    }
  }
}

// A streamed answer that uses far more than was estimated: the next request sees the settled
// count. A request that got no answer gives its estimate back.
TEST(DialectTable, StreamedUsageIsSettledAndAFailedRequestReleasesItsEstimate) {
  fixtures::FakeUpstream up;
  Gateway gw;
  gw.serve("openai", up.url() + "/p", 0);
  // The usage comes in a late chunk with an empty `choices` list, after the text, so the stream
  // has to be read to its end before the real count is known.
  up.Enqueue({.method = "POST", .path = "/p/chat/completions"},
             Reply::Sse({{R"(data: {"choices":[{"index":0,"delta":{"content":"ok"}}]})"
                          "\n\n"},
                         {R"(data: {"choices":[],"usage":{"prompt_tokens":200,)"
                          R"("completion_tokens":700,"total_tokens":900}})"
                          "\n\n"},
                         {"data: [DONE]\n\n"}}));
  const auto key = clientKey(0, 1000);
  const std::string body = R"({"model":"m","stream":true,"max_tokens":50})";
  auto first = gw.send(Endpoint::kChat, body, key);
  EXPECT_EQ(first.w.status(), 200);
  EXPECT_EQ(models::FactsOf(first.ctx).completion_tokens, 700);
  // 900 of 1000 tokens are used by now. This request's estimate includes its `max_tokens` of 200,
  // and 900 + 200 is over the limit. Had the first request stayed at its estimate of little more
  // than 50, this one would have been let in.
  auto second = gw.send(Endpoint::kChat, R"({"model":"m","max_tokens":200})", key);
  expectRefusal(kDialects[0], second.w, 429, "rate limit exceeded for this key: tokens per minute");

  // An upstream that is gone: no answer, no tokens; the estimate is given back.
  std::string dead;
  {
    fixtures::FakeUpstream gone;
    dead = gone.url();
  }
  // A separate gateway starts with no tokens counted, so the 900 from above play no part.
  Gateway quiet;
  quiet.serve("openai", dead + "/p", 0);
  const auto small = clientKey(0, 120);
  // An estimate includes the 100 of `max_tokens`, so one fits into 120 but two do not. The second
  // and third request can reach the dead upstream and get a 502 only if the one before gave its
  // estimate back; otherwise they would be refused with a 429.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(quiet.send(Endpoint::kChat, R"({"model":"m","max_tokens":100})", small).w.status(),
              502);
  }
}

}  // namespace
}  // namespace corvane::api
