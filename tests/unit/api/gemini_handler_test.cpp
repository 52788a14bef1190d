// The Gemini bridge behind the OpenAI chat handler, over the real router, forwarder key state and
// upstream client, against a fake upstream speaking Gemini's wire format on loopback.

#include "api/gemini_handler.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "api/openai_handler.hpp"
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
using fixtures::Chunk;
using fixtures::Reply;
using models::ModelConfig;
using models::Provider;

// Sends OpenAI-style chat requests through the whole chain and checks both ends: what the client
// gets, and what the upstream was asked. chat() calls openai_, which routes the model and hands
// requests for gemini providers to gemini_. The bridge translates the body, sends it with the
// forwarder's current key and translates the answer back. Providers take effect through
// setProviders(), which has to run before the chat() that needs them. Key positions, recorded
// upstream requests and log lines add up over one test, so later checks in a test count what
// earlier calls left behind.
const std::string kAnswer =
    R"({"candidates":[{"content":{"parts":[{"text":"Hello"},{"text":" there"}],"role":"model"},)"
    R"("finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":4,"candidatesTokenCount":2,)"
    R"("totalTokenCount":6}})";

// Builds one server-sent event with CRLF line ends, where the empty line closes the event. The
// overlong-line test writes its middle event with bare "\n\n", so both kinds of line end pass
// through the bridge.
std::string event(std::string_view payload) { return "data: " + std::string(payload) + "\r\n\r\n"; }

// Keeps the writer and the request context alive after the handler has finished, so that a test
// can read the answer and the recorded facts together.
struct Outcome {
  http::RecordingResponseWriter w;
  http::RequestContext ctx;
};

bool Has(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

class GeminiHandlerTest : public ::testing::Test {
 protected:
  // The bridge is attached in the body, not in the initializer list, because the callback needs
  // both openai_ and gemini_, and gemini_ is built last.
  GeminiHandlerTest()
      : logger_(
            [this](std::string_view line) {
              // logs() reads the same string, so the append and the copy take the same lock.
              std::lock_guard lock(mu_);
              logs_ += line;
            },
            false),
        router_(store_),
        forwarder_(logger_, fastRetries()),
        openai_(forwarder_, router_, logger_, store_),
        gemini_(forwarder_, router_, logger_) {
    openai_.SetGeminiHandler([this](http::Request& r, http::RequestContext& c,
                                    http::ResponseWriter& w, const proxy::RequestFields& f,
                                    const std::string& m, const proxy::ProviderAdapter& a) {
      return gemini_.ChatCompletions(r, c, w, f, m, a);
    });
    // The base URL ends in a slash on purpose: the expected paths have a single slash before
    // "models", so joining must not double it. Key index 0 is k0 and index 1 is k1.
    setProviders({KeyedProvider(1, "g", "gemini", up_.url() + "/v1beta/", {"k0", "k1"},
                                {Entry("gemini-pro", "Gem Pro")})});
  }

  // Shortens the base wait so the 503 test runs quickly. That test derives its lower bounds from
  // these 10 ms, so changing the value means changing the bounds too.
  static proxy::ForwarderOptions fastRetries() {
    proxy::ForwarderOptions o;
    o.retry_delay = 10ms;
    return o;
  }

  // Replaces the store's list and makes the router load it; setting the store alone would leave
  // the router on its earlier table. It returns void because ASSERT_TRUE leaves the function with
  // a plain return. A failure here ends this helper, not the test that called it.
  void setProviders(std::vector<Provider> providers) {
    store_.providers = std::move(providers);
    ASSERT_TRUE(db::Wait(router_.Refresh()).has_value());
  }

  // Runs one request to its end before returning, so a streamed answer is complete when the checks
  // begin.
  Outcome chat(std::string body) {
    http::Request req;
    req.method = "POST";
    req.body = std::move(body);
    // The handlers expect spare capacity behind the body. reserve changes neither size nor
    // content, and it comes after the move so that the capacity belongs to the string that is
    // handed over.
    req.body.reserve(req.body.size() + http::kBodyPadding);
    Outcome out;
    // The handler writes the model name into this entry and the tests dereference it, so it has to
    // exist before the call.
    out.ctx.log_entry.emplace();
    // Has to be set before the run, as the hook fires while the handler is writing. It is empty
    // unless a test assigns on_write_.
    out.w.on_write = on_write_;
    fixtures::Run(openai_.ChatCompletions(req, out.ctx, out.w));
    return out;
  }

  // Returns a copy, so callers can search the text without holding the lock.
  std::string logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }

  // Matched against the path without its query; the checks on `target` add the query themselves.
  // The name in it is the upstream's "gemini-pro", even when the client asked for "Gem Pro".
  static constexpr std::string_view kWholePath = "/v1beta/models/gemini-pro:generateContent";
  static constexpr std::string_view kStreamPath = "/v1beta/models/gemini-pro:streamGenerateContent";

  // Declaration order matters here: members are built from top to bottom and destroyed in reverse.
  // mu_ and logs_ come before logger_, whose callback uses them, and the handlers come after the
  // router and forwarder they refer to.
  fixtures::FakeUpstream up_;
  std::function<void(std::string_view)> on_write_;  // given to each answer's writer
  std::mutex mu_;
  std::string logs_;
  common::Logger logger_;
  ProviderListStore store_;
  proxy::Router router_;
  proxy::Forwarder forwarder_;
  OpenAIHandler openai_;
  GeminiHandler gemini_;
};

TEST_F(GeminiHandlerTest, WholeAnswerIsTranslatedAndLogged) {
  up_.Always({.method = "POST", .path = std::string(kWholePath)}, Reply::Json(200, kAnswer));
  Outcome out = chat(R"({"model":"Gem Pro","max_tokens":9,"messages":[)"
                     R"({"role":"system","content":"short"},{"role":"user","content":"hi"}]})");

  ASSERT_EQ(out.w.status(), 200) << out.w.body();
  EXPECT_EQ(out.w.headers().Get("Content-Type"), "application/json");
  // The two text parts "Hello" and " there" are joined into one message, and "STOP" becomes
  // "stop". The fields between this piece and the next are left unchecked.
  EXPECT_TRUE(Has(out.w.body(), R"({"choices":[{"finish_reason":"stop","index":0,)"
                                R"("message":{"content":"Hello there","role":"assistant"}}],)"));
  EXPECT_TRUE(Has(out.w.body(),
                  R"("model":"gemini-pro","object":"chat.completion",)"
                  R"("usage":{"completion_tokens":2,"prompt_tokens":4,"total_tokens":6}})"));

  const auto sent = up_.requests().at(0);
  EXPECT_EQ(sent.target, std::string(kWholePath) + "?key=k0");
  EXPECT_EQ(sent.Header("Content-Type"), "application/json");
  // The key travels in the query, so no bearer header may go along with it.
  EXPECT_EQ(sent.HeaderCount("Authorization"), 0u);
  // The system message leaves the list of turns and becomes systemInstruction, and max_tokens 9
  // moves into generationConfig as maxOutputTokens.
  EXPECT_EQ(sent.body, R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}],)"
                       R"("systemInstruction":{"parts":[{"text":"short"}]},)"
                       R"("generationConfig":{"maxOutputTokens":9}})");

  // The bridge logs the name it was handed: the upstream's.
  EXPECT_EQ(out.ctx.log_entry->model, "gemini-pro");
  EXPECT_EQ(models::FactsOf(out.ctx).provider_id, 1);
  EXPECT_EQ(models::FactsOf(out.ctx).provider_key_index, 0);
  EXPECT_EQ(models::FactsOf(out.ctx).prompt_tokens, 4);
  EXPECT_EQ(models::FactsOf(out.ctx).completion_tokens, 2);
  // The upstream's usage has no cached count, and 0 is what gets recorded.
  EXPECT_EQ(models::FactsOf(out.ctx).input_cache_tokens, 0);
  EXPECT_EQ(models::FactsOf(out.ctx).request_summary, "hi");
  EXPECT_EQ(models::FactsOf(out.ctx).response_summary, "Hello there");
}

TEST_F(GeminiHandlerTest, StreamIsRelayedEventByEventAndEndsWithDone) {
  up_.Always({.method = "POST", .path = std::string(kStreamPath)},
             Reply::Sse({{event(R"({"candidates":[{"content":{"parts":[{"text":"Hel"}]}}]})")},
                         {event(R"({"candidates":[{"content":{"parts":[{"text":"lo"}]},)"
                                R"("finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":3,)"
                                R"("candidatesTokenCount":2}})"),
                          0ms, "second"}}));
  // The second event leaves the upstream only once the first has reached the client.
  on_write_ = [this](std::string_view) { up_.Open("second"); };
  Outcome out =
      chat(R"({"model":"gemini-pro","stream":true,"messages":[{"role":"user","content":"hey"}]})");

  ASSERT_EQ(out.w.status(), 200);
  EXPECT_EQ(up_.requests().at(0).target, std::string(kStreamPath) + "?alt=sse&key=k0");
  EXPECT_EQ(out.w.headers().Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(out.w.headers().Get("Cache-Control"), "no-cache");
  EXPECT_TRUE(out.w.ended);
  EXPECT_FALSE(out.w.aborted());
  // The first event went out before the second one existed upstream.
  ASSERT_GE(out.w.chunks.size(), 2u);
  // Only the first delta names the role; the check on "lo" below expects a delta without it.
  EXPECT_TRUE(Has(out.w.chunks[0], R"("delta":{"content":"Hel","role":"assistant"})"));
  EXPECT_FALSE(Has(out.w.chunks[0], "lo\""));
  const std::string all = out.w.Output();
  EXPECT_TRUE(Has(all, R"("delta":{"content":"lo"},"finish_reason":"stop","index":0)"));
  // The closing brace and empty line show that the last JSON event was finished before the end
  // marker, and that nothing follows the marker.
  EXPECT_TRUE(all.ends_with("}\n\ndata: [DONE]\n\n")) << all;
  // The counts come from the second event, the only one that carries usage.
  EXPECT_EQ(models::FactsOf(out.ctx).prompt_tokens, 3);
  EXPECT_EQ(models::FactsOf(out.ctx).completion_tokens, 2);
  EXPECT_EQ(models::FactsOf(out.ctx).request_summary, "hey");
}

TEST_F(GeminiHandlerTest, BrokenStreamIsCutNotEnded) {
  const std::string first = event(R"({"candidates":[{"content":{"parts":[{"text":"Hel"}]}}]})");
  Reply broken = Reply::Sse({{first}});
  // The upstream drops the connection after the first event instead of finishing the body.
  broken.break_off = true;
  up_.Enqueue({.method = "POST", .path = std::string(kStreamPath)}, std::move(broken));
  Outcome out = chat(R"({"model":"gemini-pro","stream":true})");
  // The status had already gone out with the first event, so the break can only be shown by
  // aborting the connection. A [DONE] would make the partial text look complete.
  EXPECT_EQ(out.w.status(), 200);
  EXPECT_TRUE(out.w.aborted());
  EXPECT_FALSE(out.w.ended);
  EXPECT_TRUE(Has(out.w.Output(), "Hel"));
  EXPECT_FALSE(Has(out.w.Output(), "[DONE]"));
}

TEST_F(GeminiHandlerTest, OverlongLineIsSkippedAndTheStreamGoesOn) {
  const std::string first = event(R"({"candidates":[{"content":{"parts":[{"text":"Hel"}]}}]})");
  const std::string last = event(R"({"candidates":[{"content":{"parts":[{"text":"lo"}]}}]})");
  up_.Enqueue(
      {.method = "POST", .path = std::string(kStreamPath)},
      Reply::Sse({{first}, {"data: " + std::string((1 << 20) + 10, 'x') + "\n\n"}, {last}}));
  Outcome out = chat(R"({"model":"gemini-pro","stream":true})");
  EXPECT_EQ(out.w.status(), 200);
  EXPECT_FALSE(out.w.aborted());
  EXPECT_TRUE(out.w.ended);
  EXPECT_TRUE(Has(out.w.Output(), "Hel"));
  // This delta has no role, so the skipped line did not make the bridge start the message over.
  EXPECT_TRUE(Has(out.w.Output(), R"("delta":{"content":"lo"})"));
  EXPECT_FALSE(Has(out.w.Output(), "xxxx"));
  EXPECT_TRUE(out.w.Output().ends_with("data: [DONE]\n\n"));
}

TEST_F(GeminiHandlerTest, UpstreamErrorsKeepTheirStatus) {
  const std::string error_doc =
      R"({"error":{"code":400,"message":"bad","status":"INVALID_ARGUMENT"}})";
  // No path is given, so this reply serves both the whole and the streaming request.
  up_.Always({.method = "POST"}, Reply::Json(400, error_doc));
  Outcome whole = chat(R"({"model":"gemini-pro"})");
  EXPECT_EQ(whole.w.status(), 400);
  // The error document has no candidates, so its translation is a completion with an empty choices
  // list under the upstream's status.
  EXPECT_TRUE(Has(whole.w.body(), R"({"choices":[],)")) << whole.w.body();

  Outcome streamed = chat(R"({"model":"gemini-pro","stream":true})");
  EXPECT_EQ(streamed.w.status(), 400);
  // A refused stream request gets the status and a normal end, with no event and no [DONE].
  EXPECT_EQ(streamed.w.Output(), "");
  EXPECT_TRUE(streamed.w.ended);
}

TEST_F(GeminiHandlerTest, EventStreamAnswerToAWholeRequestIsRelayedAsAStream) {
  // The request does not ask for a stream and goes to the whole-answer path, so it is the
  // upstream's content type that decides how the answer is relayed.
  up_.Always({.method = "POST", .path = std::string(kWholePath)},
             Reply::Sse({{event(R"({"candidates":[{"content":{"parts":[{"text":"x"}]}}]})")}}));
  Outcome out = chat(R"({"model":"gemini-pro"})");
  EXPECT_TRUE(Has(out.w.Output(),
                  R"(data: {"choices":[{"delta":{"content":"x","role":"assistant"},"index":0}])"));
  EXPECT_TRUE(out.w.Output().ends_with("data: [DONE]\n\n"));
}

TEST_F(GeminiHandlerTest, RotatesKeysOn429AndRetries503) {
  // Bound to k0, so the single 429 can only meet the first key. A second try with k0 would get the
  // general 200 reply, which is why the key index is checked below and not just the status.
  const fixtures::Match k0{.method = "POST", .path = std::string(kWholePath), .key = "k0"};
  up_.Enqueue(k0, Reply::Json(429, R"({"error":{"code":429}})"));
  up_.Always({.method = "POST", .path = std::string(kWholePath)}, Reply::Json(200, kAnswer));
  Outcome out = chat(R"({"model":"gemini-pro"})");
  EXPECT_EQ(out.w.status(), 200);
  EXPECT_EQ(models::FactsOf(out.ctx).provider_key_index, 1);
  // The switch outlasts the request: the forwarder now holds index 1 for this provider.
  EXPECT_EQ(forwarder_.GetCurrentKeyIndex(1), 1);
  EXPECT_TRUE(Has(logs(), R"("msg":"gemini rate limited (429), switching to next key",)"
                          R"("from_key_index":0,"to_key_index":1)"));

  // Four 503s: three growing waits with the same key, then the fourth is passed on.
  setProviders(
      {KeyedProvider(9, "g", "gemini", up_.url() + "/retry", {"r0", "r1"}, {Entry("gemini-pro")})});
  const std::string retry_path = "/retry/models/gemini-pro:generateContent";
  for (int i = 0; i < 4; ++i) {
    up_.Enqueue({.method = "POST", .path = retry_path},
                Reply::Json(503, R"({"error":{"code":503}})"));
  }
  out = chat(R"({"model":"gemini-pro"})");
  EXPECT_EQ(out.w.status(), 503);
  const auto reqs = up_.requests();
  // Two requests come from the first part (k0 refused, k1 answered) and four from the 503s, at
  // indexes 2 to 5. All four use r0: a 503 does not move on to r1.
  ASSERT_EQ(reqs.size(), 6u);
  for (size_t i = 2; i < 6; ++i) EXPECT_EQ(reqs[i].key, "r0");
  EXPECT_GE(reqs[3].received_at - reqs[2].received_at, 10ms);
  // The wait doubles from 10 ms to 20 and then 40, so the last gap is at least 40 ms. Only lower
  // bounds are checked, as a busy machine may take longer.
  EXPECT_GE(reqs[5].received_at - reqs[4].received_at, 40ms);
  EXPECT_TRUE(Has(
      logs(), R"("msg":"gemini service unavailable (503), retrying","retry":3,"max_retries":3)"));

  // One key only: a 429 goes straight back.
  setProviders(
      {KeyedProvider(2, "g", "gemini", up_.url() + "/solo", {"solo"}, {Entry("gemini-pro")})});
  up_.Enqueue({.method = "POST", .path = "/solo/models/gemini-pro:generateContent"},
              Reply::Json(429, "{}"));
  EXPECT_EQ(chat(R"({"model":"gemini-pro"})").w.status(), 429);
}

TEST_F(GeminiHandlerTest, DisplayNameIsRoutedAgainByTheModelName) {
  // "first" serves the name itself and comes earlier in the table than the entry displayed as
  // "Gem Pro": the bridge's second lookup by name lands there.
  setProviders(
      {KeyedProvider(5, "first", "gemini", up_.url() + "/first", {"kf"}, {Entry("gemini-pro")}),
       KeyedProvider(6, "second", "gemini", up_.url() + "/second", {"ks"},
                     {Entry("gemini-pro", "Gem Pro")})});
  // Either provider would get this reply, so the recorded path and key are what tell which one was
  // called.
  up_.Always({.method = "POST"}, Reply::Json(200, kAnswer));
  Outcome out = chat(R"({"model":"Gem Pro"})");
  EXPECT_EQ(out.w.status(), 200);
  EXPECT_EQ(up_.requests().at(0).path, "/first/models/gemini-pro:generateContent");
  EXPECT_EQ(up_.requests().at(0).key, "kf");
  EXPECT_EQ(models::FactsOf(out.ctx).provider_id, 5);
}

TEST_F(GeminiHandlerTest, ModelTextCannotChangeTheUpstreamPathOrQuery) {
  // A wildcard provider passes any model text through.
  setProviders({KeyedProvider(3, "w", "gemini", up_.url() + "/v1beta", {"kw"}, {Entry("*")})});
  up_.Always({.method = "POST"}, Reply::Json(200, kAnswer));
  Outcome out = chat(R"({"model":"../../admin?key=stolen#"})");
  EXPECT_EQ(out.w.status(), 200);
  const auto sent = up_.requests().at(0);
  // Slash, question mark, equals sign and hash are escaped, so the text stays one path segment and
  // the only key parameter is the provider's own. The dots may stay, since without slashes they do
  // not climb.
  EXPECT_EQ(sent.target, "/v1beta/models/..%2F..%2Fadmin%3Fkey%3Dstolen%23:generateContent?key=kw");
  EXPECT_EQ(sent.key, "kw");
}

TEST_F(GeminiHandlerTest, TheKeyAppearsInNoAnswerLogOrSummary) {
  // Contains characters with a meaning in a query: unescaped, the & would end the parameter early
  // and start another. The letters in the middle are the same escaped or not, so the searches
  // below find either form.
  const std::string secret = "AIza/SECRET&key=1";
  std::string dead_url;
  {
    fixtures::FakeUpstream gone;  // its port is closed once it is destroyed
    dead_url = gone.url();
  }
  // The model name picks the case: "gemini-pro" goes to the closed port and "live-model" to the
  // running upstream, both with the same key.
  setProviders(
      {KeyedProvider(4, "g", "gemini", dead_url + "/v1beta", {secret}, {Entry("gemini-pro")}),
       KeyedProvider(7, "live", "gemini", up_.url() + "/v1beta", {secret}, {Entry("live-model")})});
  Outcome failed = chat(R"({"model":"gemini-pro","stream":true})");
  EXPECT_EQ(failed.w.status(), 502);
  // Only the start is compared, because the rest is the connection error's own text. That text is
  // also where a request URL, and the key in it, could show up.
  EXPECT_TRUE(failed.w.body().starts_with(R"({"error":"upstream request failed: )"))
      << failed.w.body();
  EXPECT_TRUE(Has(logs(), R"("msg":"gemini upstream request failed")"));

  // The key reaches the upstream intact, escaped in the query.
  up_.Always({.method = "POST"}, Reply::Json(401, R"({"error":{"message":"bad key"}})"));
  Outcome refused = chat(R"({"model":"live-model"})");
  EXPECT_EQ(refused.w.status(), 401);
  EXPECT_EQ(up_.requests().at(0).key, secret);
  EXPECT_TRUE(up_.requests().at(0).target.ends_with("?key=AIza%2FSECRET%26key%3D1"));

  for (Outcome* o : {&failed, &refused}) {
    EXPECT_FALSE(Has(o->w.body(), "SECRET"));
    // A summary that was not recorded counts as empty and passes.
    EXPECT_FALSE(Has(models::FactsOf(o->ctx).request_summary.value_or(""), "SECRET"));
    EXPECT_FALSE(Has(models::FactsOf(o->ctx).response_summary.value_or(""), "SECRET"));
  }
  EXPECT_FALSE(Has(logs(), "SECRET")) << logs();
}

TEST_F(GeminiHandlerTest, OwnErrorAnswers) {
  struct Case {
    std::string body;
    int status;
    std::string prefix;
  };
  // Both bodies have a usable model, so the chat handler routes them and it is the bridge's own
  // parsing that refuses them. The message names the path to the bad field.
  const std::vector<Case> cases = {
      {R"({"model":"gemini-pro","messages":[{"role":"user","content":7}]})", 500,
       R"({"error":"failed to parse request: \"messages\": \"content\": )"},
      {R"({"model":"gemini-pro","max_tokens":1.5})", 500,
       R"({"error":"failed to parse request: \"max_tokens\": )"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Outcome out = chat(c.body);
    EXPECT_EQ(out.w.status(), c.status);
    EXPECT_TRUE(out.w.body().starts_with(c.prefix)) << out.w.body();
  }
  EXPECT_EQ(up_.request_count(), 0u);

  // A base URL the client cannot send to.
  setProviders(
      {KeyedProvider(8, "bad", "gemini", "no-scheme:// bad", {"k"}, {Entry("gemini-pro")})});
  Outcome out = chat(R"({"model":"gemini-pro"})");
  // Failing to build the request gives 500 with a fixed text, unlike the 502 for an upstream that
  // cannot be reached.
  EXPECT_EQ(out.w.status(), 500);
  EXPECT_EQ(out.w.body(), R"({"error":"failed to create request"})");
}

}  // namespace
}  // namespace corvane::api
