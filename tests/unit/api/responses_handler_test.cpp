// POST /v1/responses over the real router, forwarder key state and upstream client, against a
// fake upstream speaking the chat-completions and Gemini wire formats on loopback.

#include "api/responses_handler.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "api/gemini_handler.hpp"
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
using models::ModelConfig;
using models::Provider;

bool Has(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Holds all that a test inspects after a post: the recorded answer, and the request context that
// the handler filled with its facts and log entry.
struct Outcome {
  http::RecordingResponseWriter w;
  http::RequestContext ctx;
};

// The upstream names itself gpt-4o here, yet the test that asks for Mini expects gpt-4o-mini in
// the answer, so the answer's model must not be copied from this text. The created time does carry
// over, as created_at, and the 5 and 2 tokens return as input_tokens and output_tokens.
const std::string kChat =
    R"({"id":"c","object":"chat.completion","created":1700000000,"model":"gpt-4o","choices":[)"
    R"({"index":0,"message":{"role":"assistant","content":"Hello"},"finish_reason":"stop"}],)"
    R"("usage":{"prompt_tokens":5,"completion_tokens":2,"total_tokens":7}})";

class ResponsesHandlerTest : public ::testing::Test {
 protected:
  ResponsesHandlerTest()
      : logger_(
            [this](std::string_view line) {
              // Shares the mutex with logs(), so a line being appended can't overlap with a test
              // copying the text.
              std::lock_guard lock(mu_);
              logs_ += line;
            },
            false),
        router_(store_),
        forwarder_(logger_, fastRetries()),
        gemini_(forwarder_, router_, logger_),
        responses_(forwarder_, router_, logger_, store_) {
    // Gives the responses handler its path to providers of the gemini kind. The pointer stays
    // valid because gemini_ is declared before responses_ and so is destroyed after it.
    responses_.SetGeminiHandler(&gemini_);
    ModelConfig mini = Entry("gpt-4o-mini", "Mini");
    // The value is a string here but reaches the upstream as the JSON number 0, as the expected
    // request body below shows.
    mini.extra_body = {{"temperature", "0"}};
    // Both providers point at the same fake upstream and are told apart by base path and keys.
    // Only the first has two keys, which the rotation test needs. The list has to be filled before
    // the refresh that follows, since the router was constructed while the store was still empty.
    store_.providers = {
        KeyedProvider(1, "oa", "openai", up_.url() + "/v1/", {"k0", "k1"}, {Entry("gpt-4o"), mini}),
        KeyedProvider(2, "gem", "gemini", up_.url() + "/v1beta", {"g0"},
                      {Entry("gemini-pro", "Gem")}),
    };
    EXPECT_TRUE(db::Wait(router_.Refresh()).has_value());
  }

  // Shortens the wait between attempts to 10 ms to keep the tests quick. It is static because the
  // constructor's initializer list calls it while the fixture is still being built.
  static proxy::ForwarderOptions fastRetries() {
    proxy::ForwarderOptions o;
    o.retry_delay = 10ms;
    return o;
  }

  // Runs one request through the handler to its end. The request and outcome are locals that the
  // coroutine works on, so it has to finish inside this call.
  Outcome post(std::string body) {
    http::Request req;
    req.method = "POST";
    req.body = std::move(body);
    // Adds capacity behind the text without changing its size: "not json" stays 8 bytes long. It
    // must follow the move above, which may replace the string's buffer.
    req.body.reserve(req.body.size() + http::kBodyPadding);
    Outcome out;
    // The entry has to exist beforehand, as a test later reads the model name through it.
    out.ctx.log_entry.emplace();
    out.w.on_write = on_write_;
    fixtures::Run(responses_.Responses(req, out.ctx, out.w));
    return out;
  }

  std::string logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }

  std::function<void(std::string_view)> on_write_;  // given to each answer's writer
  fixtures::FakeUpstream up_;
  // Declaration order matters from here on, as members are built top down and destroyed bottom up.
  // The mutex and text come before the logger whose callback uses them, the store before the
  // router, and the forwarder and router before both handlers.
  std::mutex mu_;
  std::string logs_;
  common::Logger logger_;
  ProviderListStore store_;
  proxy::Router router_;
  proxy::Forwarder forwarder_;
  GeminiHandler gemini_;
  ResponsesHandler responses_;
};

TEST_F(ResponsesHandlerTest, OwnErrorAnswers) {
  struct Case {
    std::string body;
    int status;
    // The message is pasted into the expected JSON unchanged, so any quotes inside it must already
    // be written with their backslash, as in the web_search case.
    std::string type, message;
  };
  const std::vector<Case> cases = {
      {"not json", 400, "invalid_request_error", "invalid request body"},
      {R"({"model":"gpt-4o","stream":"yes","input":"x"})", 400, "invalid_request_error",
       "invalid request body"},
      {R"({"input":"x"})", 400, "invalid_request_error", "model is required"},
      {R"({"model":"gpt-4o"})", 400, "invalid_request_error", "input is required"},
      {R"({"model":"nope","input":"x"})", 404, "not_found", "no provider found for model: nope"},
      {R"({"model":"gpt-4o","input":"x","previous_response_id":"resp_1"})", 400,
       "invalid_request_error",
       "stored responses are not supported: previous_response_id cannot be used; send the whole "
       "conversation as input"},
      {R"({"model":"gpt-4o","input":"x","tools":[{"type":"web_search"}]})", 400,
       "invalid_request_error",
       R"(unsupported tool type \"web_search\": only function tools are supported)"},
      // The bridge takes images only as data: URLs: the client's input, not a server fault.
      {R"({"model":"Gem","input":[{"role":"user","content":[{"type":"input_image","image_url":"https://x/y.png"}]}]})",
       400, "invalid_request_error",
       R"(failed to parse request: \"messages\": \"content\": only images given as base64 )"
       "data: URLs are supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Outcome out = post(c.body);
    EXPECT_EQ(out.w.status(), c.status);
    EXPECT_EQ(out.w.body(), R"({"id":"","object":"response","created_at":0,"error":{"type":")" +
                                c.type + R"(","message":")" + c.message + "\"}}");
  }
  // Checked once after the loop, so it covers all the cases: even those naming a routable model
  // are refused before anything is sent upstream.
  EXPECT_EQ(up_.request_count(), 0u);
}

TEST_F(ResponsesHandlerTest, WholeAnswerRotatesKeysAndMergesExtraBody) {
  // This reply is tied to key k0, so the second attempt, made with k1, falls through to the
  // standing 200 reply below.
  up_.Enqueue({.method = "POST", .path = "/v1/chat/completions", .key = "k0"},
              Reply::Json(429, R"({"error":{"message":"slow down"}})"));
  up_.Always({.method = "POST", .path = "/v1/chat/completions"}, Reply::Json(200, kChat));
  Outcome out = post(R"({"model":"oa.Mini","input":"hi","temperature":0.7})");
  ASSERT_EQ(out.w.status(), 200) << out.w.body();
  EXPECT_TRUE(
      Has(out.w.body(),
          R"("object":"response","created_at":1700000000,"model":"gpt-4o-mini",)"
          R"("output":[{"content":[{"annotations":[],"text":"Hello","type":"output_text"}],)"));
  EXPECT_TRUE(
      out.w.body().ends_with(R"("usage":{"input_tokens":5,"output_tokens":2,"total_tokens":7}})"));
  const auto reqs = up_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].key, "k1");
  // The model's extra body wins over the client's temperature.
  EXPECT_EQ(
      reqs[1].body,
      R"({"messages":[{"content":"hi","role":"user"}],"model":"gpt-4o-mini","temperature":0})");
  EXPECT_TRUE(Has(logs(), R"("msg":"responses rate limited (429), switching to next key")"));
  // The index counts from zero, so 1 means k1, the key that succeeded, and not the one that was
  // rate limited.
  EXPECT_EQ(models::FactsOf(out.ctx).provider_key_index, 1);
  EXPECT_EQ(models::FactsOf(out.ctx).prompt_tokens, 5);
  EXPECT_EQ(models::FactsOf(out.ctx).request_summary, "hi");
  EXPECT_EQ(models::FactsOf(out.ctx).response_summary, "Hello");
  // The log entry keeps the name the client sent, while the upstream was asked for gpt-4o-mini.
  EXPECT_EQ(out.ctx.log_entry->model, "oa.Mini");
}

TEST_F(ResponsesHandlerTest, StreamEndsCompletedOrFailed) {
  const std::string chunk =
      R"(data: {"choices":[{"index":0,"delta":{"content":"Hel"},"finish_reason":null}]})"
      "\n\n";
  const std::string usage =
      R"(data: {"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":2,"total_tokens":7}})"
      "\n\n";
  // The usage chunk leaves the upstream only once the first delta has reached the client.
  Reply ok = Reply::Sse({{chunk}, {usage, 0ms, "usage"}, {"data: [DONE]\n\n"}});
  // A write to the client opens the gate that holds back the usage chunk. A handler that kept all
  // output until the upstream finished would never get that chunk.
  on_write_ = [this](std::string_view) { up_.Open("usage"); };
  Reply broken = Reply::Sse({{chunk}});
  // The connection is cut after one delta with no [DONE], so text already delivered must not make
  // the stream count as complete.
  broken.break_off = true;
  struct Case {
    std::string name;
    Reply reply;
    std::string last_event;
  };
  const std::vector<Case> cases = {
      {"clean", ok, "response.completed"},
      {"broken off", broken, "response.failed"},
      {"error status", Reply::Json(500, R"({"error":{"message":"boom"}})"), "response.failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    up_.Enqueue({.method = "POST", .path = "/v1/chat/completions"}, c.reply);
    Outcome out = post(R"({"model":"gpt-4o","input":"hey","stream":true})");
    // Even the upstream's 500 gives the client status 200 and an event stream; the failure is
    // reported as an event inside it.
    EXPECT_EQ(out.w.status(), 200);
    EXPECT_EQ(out.w.headers().Get("Content-Type"), "text/event-stream");
    EXPECT_TRUE(out.w.ended);
    const std::string all = out.w.Output();
    EXPECT_TRUE(all.starts_with("event: response.created\n"));
    const size_t last = all.rfind("event: ");
    // Cuts out the name of the last event. The 7 is the length of "event: ": for "event:
    // response.created" at position 0 the newline is at 23, leaving 23 - 0 - 7 = 16 characters.
    EXPECT_EQ(all.substr(last + 7, all.find('\n', last) - last - 7), c.last_event) << all;
    // Looks through the whole output, so a failed stream can't also have announced completion
    // earlier.
    EXPECT_EQ(Has(all, "event: response.completed"), c.last_event == "response.completed");
    if (c.name == "clean") {
      // The first delta went out before the upstream's usage chunk existed.
      EXPECT_GE(out.w.chunks.size(), 2u);
      EXPECT_EQ(models::FactsOf(out.ctx).prompt_tokens, 5);
      // The client did not ask for usage; the handler has to add this option itself for the token
      // counts to arrive.
      EXPECT_TRUE(Has(up_.requests().back().body, R"("stream_options":{"include_usage":true})"));
    }
    if (c.name == "error status") {
      EXPECT_TRUE(Has(all, "upstream answered 500: boom"));
    }
  }
}

TEST_F(ResponsesHandlerTest, GeminiWholeAndStreamed) {
  // Ends in the colon so that each method name can be appended to it.
  const std::string path = "/v1beta/models/gemini-pro:";
  up_.Always(
      {.method = "POST", .path = path + "generateContent"},
      Reply::Json(200,
                  R"({"candidates":[{"content":{"parts":[{"text":"Hi"}]},"finishReason":"STOP"}],)"
                  R"("usageMetadata":{"promptTokenCount":3,"candidatesTokenCount":1}})"));
  // The events end in CRLF pairs here, unlike the bare newlines of the chat stream, and the usage
  // comes only with the last one.
  up_.Always(
      {.method = "POST", .path = path + "streamGenerateContent"},
      Reply::Sse(
          {{R"(data: {"candidates":[{"content":{"parts":[{"text":"H"}]}}]})"
            "\r\n\r\n"},
           {R"(data: {"candidates":[{"content":{"parts":[{"text":"i"}]},"finishReason":"STOP"}],)"
            R"("usageMetadata":{"promptTokenCount":3,"candidatesTokenCount":1}})"
            "\r\n\r\n",
            10ms}}));
  Outcome whole = post(R"({"model":"Gem","input":[{"role":"system","content":"s"},)"
                       R"({"role":"user","content":"q"}],"instructions":"ignored"})");
  ASSERT_EQ(whole.w.status(), 200) << whole.w.body();
  EXPECT_TRUE(Has(whole.w.body(), R"("text":"Hi")"));
  EXPECT_TRUE(
      Has(whole.w.body(), R"("usage":{"input_tokens":3,"output_tokens":1,"total_tokens":4})"));
  // The system item, not the instructions, is the system text: the last one wins.
  EXPECT_EQ(up_.requests().at(0).body, R"({"contents":[{"role":"user","parts":[{"text":"q"}]}],)"
                                       R"("systemInstruction":{"parts":[{"text":"s"}]}})");
  EXPECT_EQ(up_.requests().at(0).key, "g0");

  // The provider-qualified name reaches the same model as the bare "Gem" above. The deltas "H" and
  // "i" must be joined to "Hi" in the closing text event.
  Outcome streamed = post(R"({"model":"gem.Gem","input":"q","stream":true})");
  const std::string all = streamed.w.Output();
  EXPECT_TRUE(Has(all, R"("text":"Hi","type":"response.output_text.done")")) << all;
  EXPECT_TRUE(Has(all, "event: response.completed"));
  EXPECT_EQ(models::FactsOf(streamed.ctx).prompt_tokens, 3);
  EXPECT_EQ(models::FactsOf(streamed.ctx).completion_tokens, 1);
  // On this path the key travels in the query string, and alt=sse asks for the answer as
  // server-sent events.
  EXPECT_TRUE(up_.requests().at(1).target.ends_with(":streamGenerateContent?alt=sse&key=g0"));
}

}  // namespace
}  // namespace corvane::api
