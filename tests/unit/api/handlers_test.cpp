// The dialect handlers over the real router and forwarder, with a fake upstream on loopback:
// their own answers, and what reaches the upstream (path, model name, body bytes) after each
// hand-over.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/claude_handler.hpp"
#include "api/openai_handler.hpp"
#include "db/wait.hpp"
#include "fixtures/fake_upstream.hpp"
#include "fixtures/run_coroutine.hpp"
#include "fixtures/unused_store.hpp"
#include "http/response_writer.hpp"
#include "models/request_facts.hpp"
#include "proxy/forwarder.hpp"
#include "proxy/router.hpp"

namespace corvane::api {
namespace {

using models::ModelConfig;
using models::Provider;

// A store that answers ListProviders with a list or an error; nothing else is used.
class ProviderStore final : public fixtures::UnusedStore {
 public:
  // Holds either a list or an error, so a test can make the store fail by assigning
  // std::unexpected. It starts as an empty list.
  Result<std::vector<Provider>> answer = std::vector<Provider>{};

  // Returns a copy and leaves the member as it is, so the router's refresh and a later model
  // listing can both read it.
  db::Task<std::vector<Provider>> ListProviders() override { co_return answer; }
};

ModelConfig Entry(std::string name, std::string display = {}) {
  ModelConfig m;
  // Has to come before the next line: the display name may be copied from `name`, which is moved
  // away there.
  m.display_name = display.empty() ? name : std::move(display);
  m.name = std::move(name);
  return m;
}

Provider MakeProvider(int64_t id, std::string name, std::string type, std::string base_url,
                      std::vector<ModelConfig> entries) {
  Provider p;
  p.id = id;
  p.name = std::move(name);
  p.provider_type = std::move(type);
  p.base_url = std::move(base_url);
  // Reads p.name because the parameter has already been moved from. Provider "p" gets "key-p",
  // which the tests look for in the recorded requests.
  p.api_key = "key-" + p.name;
  // The list is present but empty, so the key that reaches the upstream has to come from api_key.
  p.keys = std::vector<models::ProviderKey>{};
  p.models = std::move(entries);
  return p;
}

// What one handler call left behind.
struct Outcome {
  http::RecordingResponseWriter w;
  http::RequestContext ctx;
  std::string body_after;  // the request body as the handler left it
};

using HandlerFn = std::function<http::Awaitable<void>(http::Request&, http::RequestContext&,
                                                      http::ResponseWriter&)>;

// Calls a handler directly, without a server, and compares its answer with what the upstream
// recorded. Each test gets its own fixture, but the cases in one test's loop share the upstream,
// its request count and the router.
class HandlersTest : public ::testing::Test {
 protected:
  HandlersTest()
      : logger_([](std::string_view) {}, false),
        router_(store_),
        forwarder_(logger_),
        openai_(forwarder_, router_, logger_, store_),
        claude_(forwarder_, router_, logger_) {
    // Answers any POST on any path, so a wrongly routed request would still get 200. That is why
    // the tests check the recorded path and body as well as the status.
    up_.Always({.method = "POST"}, fixtures::Reply::Json(200, R"({"ok":true})"));
    ModelConfig smart = Entry("smart");
    // A target is written as provider, dot, entry, and here the entry is given by its display
    // name: "p.GPT 4o" leads to provider p's "gpt-4o".
    smart.virtual_targets = {"p.GPT 4o"};
    store_.answer = std::vector<Provider>{
        MakeProvider(1, "p", "openai", up_.url() + "/oa",
                     {Entry("gpt-4o", "GPT 4o"), Entry("m"), smart}),
        MakeProvider(2, "g", "gemini", up_.url() + "/gem", {Entry("gem-pro", "Gem Pro")}),
        MakeProvider(3, "a", "anthropic", up_.url() + "/anth", {Entry("claude-x", "Claude X")}),
    };
    // EXPECT and not ASSERT, because gtest's fatal checks return from the function and cannot be
    // used in a constructor.
    EXPECT_TRUE(db::Wait(router_.Refresh()).has_value());
  }

  // Runs one handler to its end and collects the answer, the context and the body. The body is
  // read only after the run, which shows whether the handler changed the client's request.
  Outcome run(HandlerFn fn, std::string body, std::string method = "POST") {
    http::Request req;
    req.method = std::move(method);
    req.body = std::move(body);
    // The capacity has to be there before the handler reads the body; size and content stay the
    // same.
    req.body.reserve(req.body.size() + http::kBodyPadding);
    Outcome out;
    // The handlers record the model name in this entry, and the tests read it without checking
    // that it exists.
    out.ctx.log_entry.emplace();
    fixtures::Run(fn(req, out.ctx, out.w));
    out.body_after = req.body;
    return out;
  }

  // The lambda is no coroutine itself: it returns the awaitable made by the member function, so
  // the running call does not depend on the lambda staying alive. The three helpers below work the
  // same way.
  HandlerFn chat() {
    return [this](auto& r, auto& c, auto& w) { return openai_.ChatCompletions(r, c, w); };
  }
  HandlerFn embeddings() {
    return [this](auto& r, auto& c, auto& w) { return openai_.Embeddings(r, c, w); };
  }
  HandlerFn messages() {
    return [this](auto& r, auto& c, auto& w) { return claude_.Messages(r, c, w); };
  }
  HandlerFn listModels() {
    return [this](auto& r, auto& c, auto& w) { return openai_.ListModels(r, c, w); };
  }

  // The one request the upstream received.
  fixtures::RecordedRequest upstreamRequest() {
    auto reqs = up_.requests();
    // Counts over the whole test, so this helper fits only while exactly one request has been
    // sent. Loops over several cases compare request_count() before and after instead.
    EXPECT_EQ(reqs.size(), 1u);
    // EXPECT_EQ lets the function go on, so an empty list has to be handled before back() is
    // called.
    return reqs.empty() ? fixtures::RecordedRequest{} : reqs.back();
  }

  // The upstream is declared first and so destroyed last, after the forwarder that talks to it.
  // The router and handlers likewise follow the objects they are built from.
  fixtures::FakeUpstream up_;
  common::Logger logger_;
  ProviderStore store_;
  proxy::Router router_;
  proxy::Forwarder forwarder_;
  OpenAIHandler openai_;
  ClaudeHandler claude_;
};

TEST_F(HandlersTest, OwnErrorAnswers) {
  struct Case {
    std::string name;
    HandlerFn fn;
    std::string body;
    int status;
    std::string answer;
    std::string logged_model;
  };
  const std::vector<Case> cases = {
      {"chat: not JSON", chat(), "not json", 400, R"({"error":"invalid request body"})", ""},
      {"chat: array", chat(), "[]", 400, R"({"error":"invalid request body"})", ""},
      {"chat: stream not a boolean", chat(), R"({"model":"m","stream":"yes"})", 400,
       R"({"error":"invalid request body"})", ""},
      {"chat: no model", chat(), R"({"messages":[]})", 400, R"({"error":"model is required"})", ""},
      {"chat: empty model", chat(), R"({"model":""})", 400, R"({"error":"model is required"})", ""},
      {"chat: unknown model", chat(), R"({"model":"nope<1>"})", 404,
       R"({"error":"no provider found for model: nope\u003c1\u003e"})", "nope<1>"},
      {"embeddings: not JSON", embeddings(), "{", 400, R"({"error":"invalid request body"})", ""},
      // No model is no refusal: the empty name is looked up.
      {"embeddings: no model", embeddings(), R"({"input":"x"})", 404,
       R"({"error":"no provider found for model: "})", ""},
      // Only "model" is read, so a bad "stream" does not matter.
      {"embeddings: unknown model", embeddings(), R"({"model":"nope","stream":"yes"})", 404,
       R"({"error":"no provider found for model: nope"})", "nope"},
      // Messages never answers 400 for the body.
      {"messages: not JSON", messages(), "not json", 404,
       R"({"error":"no provider found for model: "})", ""},
      {"messages: stream not a boolean", messages(), R"({"model":"nope","stream":"yes"})", 404,
       R"({"error":"no provider found for model: nope"})", "nope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = run(c.fn, c.body);
    EXPECT_EQ(out.w.status(), c.status);
    EXPECT_EQ(out.w.body(), c.answer);
    EXPECT_EQ(out.w.headers().Get("Content-Type"), http::kContentTypeJSON);
    EXPECT_EQ(out.ctx.log_entry->model, c.logged_model);
    // A lookup that finds nothing must not leave a provider in the facts.
    EXPECT_FALSE(models::FactsOf(out.ctx).provider_id.has_value());
  }
  EXPECT_EQ(up_.request_count(), 0u);
}

TEST_F(HandlersTest, ChatSendsTheNameTheUpstreamKnows) {
  struct Case {
    std::string body;
    std::string upstream_body;  // byte for byte
  };
  // Re-encoding sorts the keys and drops the spaces but keeps a number's text: 0.50 does not
  // become 0.5. A body that needs no new name skips re-encoding, so its spaces and key order
  // survive.
  const std::vector<Case> cases = {
      // A display name, bare or qualified, becomes the entry's name; the body is re-encoded.
      {R"({"stream": false, "model": "GPT 4o", "messages": [ ]})",
       R"({"messages":[],"model":"gpt-4o","stream":false})"},
      {R"({"model":"p.GPT 4o","temperature":0.50})", R"({"model":"gpt-4o","temperature":0.50})"},
      {R"({"model":"p.gpt-4o","n":1})", R"({"model":"gpt-4o","n":1})"},
      // The plain name and a prefix match go out exactly as sent.
      {R"({"stream": false, "model": "gpt-4o"})", R"({"stream": false, "model": "gpt-4o"})"},
      {R"({"stream":false,"model":"gpt-4o-mini-2024"})",
       R"({"stream":false,"model":"gpt-4o-mini-2024"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const size_t before = up_.request_count();
    Outcome out = run(chat(), c.body);
    EXPECT_EQ(out.w.status(), 200);
    EXPECT_EQ(out.w.body(), R"({"ok":true})");
    EXPECT_EQ(models::FactsOf(out.ctx).provider_id, 1);
    // ASSERT, because without a new request back() would return the one from the previous case.
    ASSERT_EQ(up_.request_count(), before + 1);
    const auto got = up_.requests().back();
    EXPECT_EQ(got.path, "/oa/chat/completions");
    // MakeProvider leaves the key list empty, so this is the provider's api_key.
    EXPECT_EQ(got.key, "key-p");
    EXPECT_EQ(got.body, c.upstream_body);
  }
}

// Two display names of one provider may name the same upstream model with different limits and
// extra body: each request gets the settings of the name it asked for.
TEST_F(HandlersTest, AliasesOfOneUpstreamModelKeepTheirOwnSettings) {
  ModelConfig fast = Entry("up-model", "fast");
  // One request per minute, so the second request for this entry is refused.
  fast.rpm = 1;
  ModelConfig slow = Entry("up-model", "slow");
  // The value is JSON text: the string "0" goes out as the number 0.
  slow.extra_body = {{"temperature", "0"}};
  store_.answer =
      std::vector<Provider>{MakeProvider(4, "twin", "openai", up_.url() + "/tw", {fast, slow})};
  ASSERT_TRUE(db::Wait(router_.Refresh()).has_value());

  // Sent twice on purpose: if "slow" shared the limit of "fast", the second one would be answered
  // with 429.
  for (int i = 0; i < 2; ++i) {
    Outcome out = run(chat(), R"({"model":"slow"})");
    EXPECT_EQ(out.w.status(), 200) << out.w.body();
    EXPECT_EQ(up_.requests().back().body, R"({"model":"up-model","temperature":0})");
  }
  EXPECT_EQ(run(chat(), R"({"model":"twin.fast"})").w.status(), 200);
  // No temperature here: the extra body belongs to "slow", although both names lead to "up-model".
  EXPECT_EQ(up_.requests().back().body, R"({"model":"up-model"})");
  Outcome limited = run(messages(), R"({"model":"fast"})");  // the same entry, the same window
  EXPECT_EQ(limited.w.status(), 429);
  // The refusal names the entry by the display name "fast", not by the upstream's name. The first
  // use came through chat as "twin.fast" and this one through messages as "fast", so neither the
  // endpoint nor the form of the name opens a new window.
  EXPECT_EQ(limited.w.body(), R"({"error":"rate limit exceeded","model":"fast"})");
}

TEST_F(HandlersTest, ChatLogsTheModelAsSent) {
  Outcome out = run(chat(), R"({"model":"p.GPT 4o"})");
  // The upstream is sent "gpt-4o" for this request, while the log keeps the client's qualified
  // name.
  EXPECT_EQ(out.ctx.log_entry->model, "p.GPT 4o");
}

TEST_F(HandlersTest, VirtualChatGoesToItsTargetsWithTheShortName) {
  Outcome out = run(chat(), R"({"stream":false,"model":"p.smart","messages":[]})");
  EXPECT_EQ(out.w.status(), 200);
  const auto got = upstreamRequest();
  EXPECT_EQ(got.path, "/oa/chat/completions");
  // Two steps lead here: "p.smart" resolves to the virtual entry, and its target "p.GPT 4o"
  // resolves to "gpt-4o".
  EXPECT_EQ(got.body, R"({"messages":[],"model":"gpt-4o","stream":false})");
  // The virtual model is known by its short name, and the client's body is left as it came.
  EXPECT_EQ(out.ctx.log_entry->model, "smart.p.GPT 4o");
  // The target's name is written into a separate body, so the original remains available as it
  // arrived.
  EXPECT_EQ(out.body_after, R"({"stream":false,"model":"p.smart","messages":[]})");
}

TEST_F(HandlersTest, GeminiChatGoesToTheBridgeWithTheRewrittenBodyOnceAttached) {
  // Without the bridge the request is forwarded like any other, without credentials.
  {
    Outcome out = run(chat(), R"({"model":"Gem Pro","stream":false})");
    EXPECT_EQ(out.w.status(), 200);
    const auto got = upstreamRequest();
    EXPECT_EQ(got.path, "/gem/chat/completions");
    EXPECT_EQ(got.body, R"({"model":"gem-pro","stream":false})");
    // The provider does have a key, "key-g", but the ordinary forwarding path attaches none for
    // the gemini type.
    EXPECT_EQ(got.key, "");
  }

  // Stays empty until the bridge is called, which tells "not called" apart from "called with an
  // empty body".
  std::optional<std::string> bridged;
  // This lambda is a coroutine that writes to `bridged` by reference, so it may only be called
  // while this test's body is running.
  openai_.SetGeminiHandler([&](http::Request& req, http::RequestContext&, http::ResponseWriter& w,
                               const proxy::RequestFields&, const std::string&,
                               const proxy::ProviderAdapter&) -> http::Awaitable<void> {
    bridged = req.body;
    w.Json(200, "{}");
    co_return;
  });
  Outcome out = run(chat(), R"({"model":"g.Gem Pro","stream":true})");
  EXPECT_EQ(bridged, R"({"model":"gem-pro","stream":true})");
  EXPECT_EQ(models::FactsOf(out.ctx).provider_id, 2);
  EXPECT_EQ(up_.request_count(), 1u);

  // Other providers never reach the bridge.
  bridged.reset();
  run(chat(), R"({"model":"m"})");
  EXPECT_FALSE(bridged.has_value());
  EXPECT_EQ(up_.request_count(), 2u);
}

TEST_F(HandlersTest, EmbeddingsGoOutUnchanged) {
  // This bridge answers 500, so an embeddings request handed to it by mistake would fail the
  // status check below.
  openai_.SetGeminiHandler([](http::Request&, http::RequestContext&, http::ResponseWriter& w,
                              const proxy::RequestFields&, const std::string&,
                              const proxy::ProviderAdapter&) -> http::Awaitable<void> {
    w.Json(500, "{}");
    co_return;
  });
  for (const std::string body :
       {R"({"model":"p.GPT 4o", "input":"x"})", R"({"input":"x","model":"g.Gem Pro"})"}) {
    SCOPED_TRACE(body);
    const size_t before = up_.request_count();
    Outcome out = run(embeddings(), body);
    EXPECT_EQ(out.w.status(), 200);
    ASSERT_EQ(up_.request_count(), before + 1);
    const auto got = up_.requests().back();
    EXPECT_TRUE(got.path.ends_with("/embeddings")) << got.path;
    // Unlike chat, the display name is used for routing only: "p.GPT 4o" finds the provider and
    // then goes out as it is, spaces included.
    EXPECT_EQ(got.body, body);
  }
  // The second case names a gemini provider and still takes the ordinary path.
  EXPECT_EQ(up_.requests()[1].path, "/gem/embeddings");
}

TEST_F(HandlersTest, MessagesSendTheNameTheUpstreamKnows) {
  struct Case {
    std::string body;
    std::string path;
    std::string upstream_body;
    // For a virtual model this is the provider of the target that answered: 1 for "smart".
    int64_t provider_id;
  };
  const std::vector<Case> cases = {
      {R"({"model":"Claude X","max_tokens":8})", "/anth/messages",
       R"({"max_tokens":8,"model":"claude-x"})", 3},
      {R"({"max_tokens": 8, "model": "claude-x"})", "/anth/messages",
       R"({"max_tokens": 8, "model": "claude-x"})", 3},
      // A "stream" that is no boolean does not stop the request.
      {R"({"model":"a.claude-x","stream":"yes"})", "/anth/messages",
       R"({"model":"claude-x","stream":"yes"})", 3},
      // Nothing checks the provider type: an openai provider gets the body as it is.
      {R"({"model":"m"})", "/oa/messages", R"({"model":"m"})", 1},
      // A virtual model uses "/messages" for its targets.
      {R"({"model":"smart"})", "/oa/messages", R"({"model":"gpt-4o"})", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const size_t before = up_.request_count();
    Outcome out = run(messages(), c.body);
    EXPECT_EQ(out.w.status(), 200);
    EXPECT_EQ(models::FactsOf(out.ctx).provider_id, c.provider_id);
    ASSERT_EQ(up_.request_count(), before + 1);
    const auto got = up_.requests().back();
    EXPECT_EQ(got.path, c.path);
    EXPECT_EQ(got.body, c.upstream_body);
  }
  // The first case went to the anthropic provider, whose key travels in this header.
  EXPECT_EQ(up_.requests()[0].Header("x-api-key"), "key-a");
}

TEST_F(HandlersTest, TheChargedEntrysPricesAreRecorded) {
  ModelConfig cheap = Entry("m");
  cheap.input_price = 1;
  cheap.output_price = 2;
  ModelConfig dear = Entry("gpt-4o", "GPT 4o");
  dear.input_price = 10;
  dear.output_price = 30;
  dear.input_cache_price = 5;
  ModelConfig smart = Entry("smart");
  // Has no prices of its own, so the 10 expected for "smart" can only come from its target.
  smart.virtual_targets = {"p.GPT 4o"};
  store_.answer = std::vector<Provider>{
      MakeProvider(1, "p", "openai", up_.url() + "/oa", {dear, cheap, smart}),
      MakeProvider(3, "a", "anthropic", up_.url() + "/anth", {Entry("claude-x")}),
  };
  ASSERT_TRUE(db::Wait(router_.Refresh()).has_value());
  struct Case {
    std::string model;
    // Empty means that no prices at all are recorded, as for "claude-x", whose entry sets none.
    std::optional<double> input_price;
  };
  const Case cases[] = {
      {"m", 1},
      {"m-2024", 1},     // the entry whose name it begins with
      {"smart", 10},     // a virtual model: the target that answered
      {"p.GPT 4o", 10},  // qualified display name
      {"claude-x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    Outcome out = run(chat(), R"({"model":")" + c.model + R"("})");
    EXPECT_EQ(out.w.status(), 200);
    const auto& prices = models::FactsOf(out.ctx).prices;
    // Stops the test if only one side has a value, so the dereference of c.input_price below is
    // valid.
    ASSERT_EQ(prices.has_value(), c.input_price.has_value());
    if (prices) {
      // The input price is enough to tell the entries apart: 1 for "m", 10 for "gpt-4o".
      EXPECT_EQ(prices->input, *c.input_price);
    }
  }
}

TEST_F(HandlersTest, ListModelsReadsTheStoreNow) {
  // The store changed after the router's refresh: the list shows the store.
  ModelConfig priced = Entry("gpt-4o", "GPT 4o");
  priced.max_tokens = 4096;
  priced.max_input_tokens = 128000;
  priced.input_price = 2.5;
  priced.output_price = 10;
  priced.input_cache_price = 1.25;
  ModelConfig wild = Entry("*");
  // A limit that is set but must not show up: the expected "w.*" entry has no field for it.
  wild.rpm = 5;
  // No refresh follows, so the router still holds the constructor's providers. The base URLs can
  // be empty because listing sends nothing upstream.
  store_.answer = std::vector<Provider>{
      MakeProvider(1, "p", "openai", "", {priced, Entry("m")}),
      MakeProvider(2, "empty", "openai", "", {}),
      MakeProvider(3, "w", "openai", "", {wild}),
  };
  Outcome out = run(listModels(), "", "GET");
  EXPECT_EQ(out.w.status(), 200);
  // The id joins the provider's name and the display name, so "gpt-4o" itself does not appear.
  // "p.m" has no limits, no prices and a display name equal to its name, and shows just the four
  // basic fields. The provider without entries adds nothing.
  EXPECT_EQ(out.w.body(),
            R"({"data":[)"
            R"({"id":"p.GPT 4o","object":"model","created":1700000000,"owned_by":"p",)"
            R"("display_name":"GPT 4o","max_tokens":4096,"max_input_tokens":128000,)"
            R"("input_price":2.5,"output_price":10,"input_cache_price":1.25},)"
            R"({"id":"p.m","object":"model","created":1700000000,"owned_by":"p"},)"
            R"({"id":"w.*","object":"model","created":1700000000,"owned_by":"w"})"
            R"(],"object":"list"})");

  store_.answer = std::vector<Provider>{MakeProvider(2, "empty", "openai", "", {})};
  // With no models at all, "data" is null and not an empty array.
  EXPECT_EQ(run(listModels(), "", "GET").w.body(), R"({"data":null,"object":"list"})");

  // The client gets a fixed message; the store's own error text is not passed on.
  store_.answer = std::unexpected(Error("database is locked"));
  out = run(listModels(), "", "GET");
  EXPECT_EQ(out.w.status(), 500);
  EXPECT_EQ(out.w.body(), R"({"error":"failed to list providers"})");
}

}  // namespace
}  // namespace corvane::api
