// The model speed test: its rate and the event stream of a test against the fake upstream.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "admin/admin_upstream.hpp"
#include "admin_test_util.hpp"
#include "db/wait.hpp"
#include "fixtures/fake_upstream.hpp"

namespace corvane::api {
namespace {

using fixtures::FakeUpstream;
using fixtures::Reply;
using testing::Bench;
using testing::Body;

// The time is in milliseconds: 100 tokens in 2000 ms are 50 per second. A duration of zero gives 0
// and not a division by zero.
TEST(SpeedTestRate, TokensPerSecond) {
  EXPECT_EQ(admin::tokensPerSec(100, 2000), 50);
  EXPECT_EQ(admin::tokensPerSec(0, 2000), 0);
  EXPECT_EQ(admin::tokensPerSec(10, 0), 0);
}

// The events of a test answer, each parsed.
std::vector<std::string> events(const std::string& out) {
  // Splits the stream at blank lines and strips the "data: " prefix. For "data: a\n\ndata: b\n\n"
  // the first end is at 7, the next search starts at 9, and the result is "a" and "b".
  std::vector<std::string> all;
  size_t at = 0;
  while (at < out.size()) {
    const size_t end = out.find("\n\n", at);
    EXPECT_NE(end, std::string::npos) << out;
    // Text without a closing blank line is reported above and ends the loop, since the position
    // could not be moved on from it.
    if (end == std::string::npos) break;
    std::string ev = out.substr(at, end - at);
    EXPECT_TRUE(ev.starts_with("data: ")) << ev;
    // Six is the length of "data: ".
    all.push_back(ev.substr(6));
    at = end + 2;
  }
  return all;
}

// A result event without its timing members, which vary from run to run.
std::string untimed(const std::string& ev) {
  // The event is parsed and written again member by member, leaving out the two timings, so the
  // rest can be compared as one exact string.
  auto doc = json::Document::Parse(ev);
  EXPECT_TRUE(doc) << ev;
  json::Writer w;
  w.BeginObject();
  const json::Object obj = doc->Root().AsObject().value();
  for (const auto m : obj) {
    if (m.name == "latency_ms" || m.name == "tokens_per_sec") continue;
    w.Key(m.name);
    m.value.WriteTo(w);
  }
  w.EndObject();
  return w.Finish().value();
}

class SpeedTestBench : public ::testing::Test {
 protected:
  void AddProvider(std::string name, std::string type, std::string base,
                   std::vector<std::string> models) {
    models::Provider p;
    p.name = std::move(name);
    p.provider_type = std::move(type);
    p.base_url = std::move(base);
    p.api_key = "sk-" + p.name + "-key-123";
    p.models.emplace();
    for (auto& m : models) {
      models::ModelConfig c;
      c.name = m;
      c.display_name = m;
      p.models->push_back(c);
    }
    ASSERT_TRUE(db::Wait(b.sqlite->CreateProvider(p)));
    ASSERT_TRUE(db::Wait(b.router->Refresh()));
  }

  FakeUpstream up;
  Bench b;
};

TEST_F(SpeedTestBench, EachModelInTurnWithDeltasResultsAndDone) {
  // The first chunk carries reasoning and content together and must give two deltas, "R" before
  // "A". The chunk that is not JSON is passed over without ending the stream. Without usage
  // figures, the four bytes "RABC" count as 1 token.
  up.Always({.method = "POST", .path = "/oa/chat/completions"},
            Reply::Sse({{R"(data: {"choices":[{"delta":{"reasoning_content":"R","content":"A"}}]})"
                         "\n\n"},
                        {"data: not json\n\n"},
                        {R"(data: {"choices":[{"delta":{"content":"BC"}}]})"
                         "\n\n"},
                        {"data: [DONE]\n\n"}}));
  up.Always(
      {.method = "POST", .path = "/an/messages"},
      Reply::Json(200,
                  R"({"content":[{"type":"text","text":"hello"}],"usage":{"output_tokens":2}})"));
  // This answer has no usage figures either. Its nine bytes are expected to count as 4 tokens, so
  // the estimate is not the one used for the streamed text above.
  up.Always({.method = "POST", .path = "/ge/models/gem:generateContent"},
            Reply::Json(200, R"({"candidates":[{"content":{"parts":[{"text":"123456789"}]}}]})"));
  up.Always({.method = "POST", .path = "/bad/chat/completions"},
            Reply::Json(429, R"({"error":"slow down"})"));
  up.Always({.method = "POST", .path = "/gebad/models/gem429:generateContent"},
            Reply::Json(429, R"({"error":"slow down"})"));
  // The base URL ends in a slash here, yet the upstream expects /oa/chat/completions, so the slash
  // must not be doubled.
  AddProvider("o", "openai", up.url() + "/oa/", {"oa-model"});
  AddProvider("a", "anthropic", up.url() + "/an", {"an-model"});
  AddProvider("g", "gemini", up.url() + "/ge", {"gem"});
  AddProvider("b", "openai", up.url() + "/bad", {"bad-model"});
  AddProvider("gb", "gemini", up.url() + "/gebad", {"gem429"});

  // One request covers every outcome in turn. "nobody" has no provider, and the negative timeout
  // is accepted and not refused.
  auto w = b.Serve("POST", "/admin/api/models/test",
                   R"({"models":["oa-model","nobody","an-model","gem","bad-model","gem429"],)"
                   R"("message":"say <hi>","timeout_seconds":-1})");
  // The status is 200 although some models fail; those failures are reported inside the stream as
  // result events.
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.headers().Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(w.headers().Get("Cache-Control"), "no-cache");
  const auto evs = events(w.Output());
  const std::vector<std::string> want = {
      R"({"delta":"R","model":"oa-model","stream":true})",
      R"({"delta":"A","model":"oa-model","stream":true})",
      R"({"delta":"BC","model":"oa-model","stream":true})",
      R"({"completion_tokens":1,"content":"RABC","model":"oa-model","success":true})",
      R"({"completion_tokens":0,"content":"","error":"no provider found for model","model":"nobody","success":false})",
      R"({"completion_tokens":2,"content":"hello","model":"an-model","success":true})",
      R"({"completion_tokens":4,"content":"123456789","model":"gem","success":true})",
      R"({"completion_tokens":0,"content":"","error":"HTTP 429: {\"error\":\"slow down\"}","model":"bad-model","success":false})",
      R"({"completion_tokens":0,"content":"","error":"HTTP 429","model":"gem429","success":false})",
      R"({"done":true})",
  };
  // Three deltas, six results and the closing event make ten. The sizes must agree before the loop
  // indexes both lists.
  ASSERT_EQ(evs.size(), want.size()) << w.Output();
  for (size_t i = 0; i < want.size(); ++i) {
    // The first three events and the last have no timings and are compared as sent; the six
    // results between them go through untimed first.
    EXPECT_EQ(i < 3 || i + 1 == want.size() ? evs[i] : untimed(evs[i]), want[i]) << i;
  }
  // Event 4 is the model without a provider: nothing was sent, so its latency is exactly zero and
  // can be checked.
  EXPECT_NE(evs[4].find(R"("latency_ms":0,)"), std::string::npos) << evs[4];

  // What each upstream was sent.
  const auto seen = up.requests();
  // Six models but five requests, because "nobody" was never sent anywhere. The order is that of
  // the models in the request.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].body,
            R"({"max_tokens":200,"messages":[{"content":"say \u003chi\u003e","role":"user"}],)"
            R"("model":"oa-model","stream":true})");
  EXPECT_EQ(seen[0].Header("Accept"), "text/event-stream");
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer sk-o-key-123");
  EXPECT_EQ(seen[1].body,
            R"({"max_tokens":200,"messages":[{"content":"say \u003chi\u003e","role":"user"}],)"
            R"("model":"an-model"})");
  EXPECT_EQ(seen[1].Header("x-api-key"), "sk-a-key-123");
  EXPECT_EQ(seen[1].Header("anthropic-version"), "2023-06-01");
  // For Gemini the model is part of the path and the key travels in the query, not in a header.
  EXPECT_EQ(seen[2].target, "/ge/models/gem:generateContent?key=sk-g-key-123");
  EXPECT_EQ(seen[2].body,
            R"({"contents":[{"parts":[{"text":"say \u003chi\u003e"}],"role":"user"}],)"
            R"("generationConfig":{"maxOutputTokens":200}})");
  for (const auto& s : seen) EXPECT_EQ(s.Header("Content-Type"), "application/json");
}

TEST_F(SpeedTestBench, StreamTokenCountsAndNonStreamAnswers) {
  // 41 bytes of text and no usage: 10 tokens. Then a stream whose last usage wins.
  const std::string text41(41, 'x');
  // Queued replies are used one per request and in order, so the four tests of the same model
  // below each get a different answer. This one has no usage, and 41 / 4 rounds down to 10.
  up.Enqueue({.method = "POST", .path = "/oa/chat/completions"},
             Reply::Sse({{R"(data: {"choices":[{"delta":{"content":")" + text41 + "\"}}]}\n\n"},
                         {"data: [DONE]\n\n"}}));
  // The later usage replaces the earlier 3, and its reasoning tokens are added: 4 + 2 = 6. The
  // second and third chunks end in a single newline, so the stream has to be read by line and not
  // by blank line.
  up.Enqueue(
      {.method = "POST", .path = "/oa/chat/completions"},
      Reply::Sse({{R"(data: {"choices":[],"usage":{"completion_tokens":3}})"
                   "\n\n"},
                  {R"(data: {"choices":[{"delta":{"content":"x"}}],"usage":{"completion_tokens":4,)"
                   R"("completion_tokens_details":{"reasoning_tokens":2}}})"
                   "\n"},
                  {"data: [DONE]\n"}}));
  // Not announced as a stream, but it looks like one; and one that is plain JSON.
  Reply looks = Reply::Json(200, "data: {\"choices\":[{\"delta\":{\"content\":\"s\"}}]}\n\n");
  // The type says plain text, so just the leading "data: " shows that this is a stream. Its single
  // byte of content counts as 0 tokens.
  looks.headers = {{"Content-Type", "text/plain"}};
  up.Enqueue({.method = "POST", .path = "/oa/chat/completions"}, looks);
  // A complete JSON answer to a streaming request: the text comes from "message" and the count
  // from its usage.
  up.Enqueue(
      {.method = "POST", .path = "/oa/chat/completions"},
      Reply::Json(
          200, R"({"choices":[{"message":{"content":"whole"}}],"usage":{"completion_tokens":5}})"));
  AddProvider("o", "openai", up.url() + "/oa", {"m"});

  // The same model four times: repeated names are not merged, so each takes the next queued reply.
  auto w = b.Serve("POST", "/admin/api/models/test", R"({"models":["m","m","m","m"]})");
  std::vector<std::string> results;
  for (const auto& ev : events(w.Output())) {
    // The "success" member marks a result; deltas and the closing event lack it.
    if (ev.find("\"success\"") != std::string::npos) results.push_back(untimed(ev));
  }
  const std::vector<std::string> want = {
      R"({"completion_tokens":10,"content":")" + text41 + R"(","model":"m","success":true})",
      R"({"completion_tokens":6,"content":"x","model":"m","success":true})",
      R"({"completion_tokens":0,"content":"s","model":"m","success":true})",
      R"({"completion_tokens":5,"content":"whole","model":"m","success":true})",
  };
  EXPECT_EQ(results, want) << w.Output();
  // The default message.
  EXPECT_NE(up.requests()[0].body.find(R"("content":"hi")"), std::string::npos);
}

TEST_F(SpeedTestBench, OverlongLinesAreSkippedAndTheTextStopsGrowingAtItsCap) {
  // Sent twice within one line, this makes a line of more than 1200 KiB. The other text, 200 KiB,
  // is short enough to be accepted, but two of them exceed the cap on collected text.
  const std::string huge(600 * 1024, 'x');
  const std::string big(200 * 1024, 'y');
  // The overlong line is split over two chunks, so it has to be recognised across reads and
  // dropped up to its newline. The "ok" after it shows that reading resumes properly.
  up.Always({.method = "POST", .path = "/oa/chat/completions"},
            Reply::Sse({{"data: {\"choices\":[{\"delta\":{\"content\":\"" + huge},
                        {huge + "\"}}]}\n\n"},
                        {R"(data: {"choices":[{"delta":{"content":"ok"}}]})"
                         "\n\n"},
                        {R"(data: {"choices":[{"delta":{"content":")" + big + "\"}}]}\n\n"},
                        {R"(data: {"choices":[{"delta":{"content":")" + big + "\"}}]}\n\n"},
                        {R"(data: {"choices":[{"delta":{"content":"tail"}}]})"
                         "\n\n"},
                        {"data: [DONE]\n\n"}}));
  AddProvider("o", "openai", up.url() + "/oa", {"m"});
  auto w = b.Serve("POST", "/admin/api/models/test", R"({"models":["m"]})");
  const auto evs = events(w.Output());
  // "ok", the first big piece whole, the second cut at the cap; "tail" no longer fits.
  ASSERT_EQ(evs.size(), 5u);
  EXPECT_EQ(evs[0], R"({"delta":"ok","model":"m","stream":true})");
  Body last(evs[2]);
  // The cap is 256 KiB, or 262144 bytes. "ok" took 2 and the first big piece 204800, so 57342
  // bytes are left for this delta.
  EXPECT_EQ(testing::Str(last.Obj(), "delta").size(), 256u * 1024 - 2 - 200u * 1024);
  Body result(evs[3]);
  EXPECT_EQ(testing::Str(result.Obj(), "content").substr(0, 3), "oky");
  // The result holds exactly the cap, the sum of the three deltas, so what was streamed and what
  // is reported agree.
  EXPECT_EQ(testing::Str(result.Obj(), "content").size(), 256u * 1024);
}

TEST_F(SpeedTestBench, RefusedRequests) {
  struct Case {
    std::string body, want;
  };
  std::string many = R"({"models":[)";
  // Builds 21 names, one more than allowed; the comma is left out before the first.
  for (int i = 0; i < 21; ++i) many += std::string(i ? "," : "") + "\"m\"";
  many += "]}";
  // A missing, empty or null list gets the same answer, while a wrong type in the list or in its
  // elements names the member.
  const Case cases[] = {
      {"{}", R"({"error":"models list is required"})"},
      {R"({"models":[]})", R"({"error":"models list is required"})"},
      {R"({"models":null})", R"({"error":"models list is required"})"},
      {R"({"models":"m"})", R"({"error":"\"models\": expected array, got string"})"},
      {R"({"models":[1]})", R"({"error":"\"models\": expected string, got number"})"},
      {R"({"models":["m"],"timeout_seconds":1.5})",
       R"({"error":"\"timeout_seconds\": expected integer, got 1.5"})"},
      {many, R"({"error":"too many models: at most 20 per test"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Refusals are ordinary JSON errors with status 400, decided before the event stream starts.
    EXPECT_EQ(b.Call("POST", "/admin/api/models/test", c.body, 400), c.want);
  }
  // The parser's wording is not fixed here, just that the body is an error object.
  auto w = b.Serve("POST", "/admin/api/models/test", "nope");
  EXPECT_EQ(w.status(), 400);
  EXPECT_TRUE(w.body().starts_with(R"({"error":")")) << w.body();
  EXPECT_EQ(up.request_count(), 0u);
}

}  // namespace
}  // namespace corvane::api
