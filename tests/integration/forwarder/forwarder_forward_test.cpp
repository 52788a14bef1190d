// Forward through the real server and upstream client against the fake upstream: key rotation,
// 503 retries, per-model limits, body and header rewriting, relay of whole and streamed
// answers, token accounting and failures.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/fake_upstream.hpp"
#include "fixtures/h2_client.hpp"
#include "forwarder_harness.hpp"
#include "proxy/usage.hpp"

namespace corvane::itest {
namespace {

using namespace std::chrono_literals;
using fixtures::Chunk;
using fixtures::FakeUpstream;
using fixtures::Reply;

// The path the fake upstream sees when a provider's base URL ends in "/v1". Tests that use the
// bare upstream URL match on the method alone, because their path lacks that prefix.
constexpr std::string_view kChatPath = "/v1/chat/completions";
// Sent as the request and also passed to proxy::estimatePromptTokens for the expected prompt
// counts, so both change together.
const std::string kChatBody =
    R"({"model":"gpt-4o","messages":[{"role":"user","content":"hello there"}]})";

// One entry per request in the order the upstream recorded them. Repeats stay in, so a retry with
// the same key shows up as the same key twice in a row.
std::vector<std::string> keysSeen(const FakeUpstream& up) {
  std::vector<std::string> keys;
  for (const auto& r : up.requests()) keys.push_back(r.key);
  return keys;
}

bool Has(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Gives each test its own upstream and gateway. Member order matters: skew_ must exist before gw_
// is built from it, and gw_, declared last, is destroyed first, while the upstream it talks to is
// still there.
class ForwardTest : public ::testing::Test {
 protected:
  // Short 503 waits, and a limiter clock the test moves by hand.
  static proxy::ForwarderOptions fastOptions(std::shared_ptr<std::atomic<int64_t>> skew_s) {
    proxy::ForwarderOptions o;
    o.retry_delay = 20ms;
    // The lambda holds its own reference to the counter, so the clock stays valid for as long as
    // the options or a copy of them live. Time is the real steady clock plus the skew: real waits
    // still pass, and a test adds to the skew to jump ahead.
    o.clock = [skew_s] { return std::chrono::steady_clock::now() + std::chrono::seconds(*skew_s); };
    return o;
  }

  std::string chatURL(std::string_view provider) const {
    return gw_->url() + "/fwd/" + std::string(provider) + "/chat/completions";
  }

  std::shared_ptr<std::atomic<int64_t>> skew_ = std::make_shared<std::atomic<int64_t>>(0);
  FakeUpstream up_;
  std::unique_ptr<Gateway> gw_ = std::make_unique<Gateway>(fastOptions(skew_));
};

// Each case scripts 429s for certain keys and then checks four views of the same rotation: the
// keys the upstream saw, the index recorded for the request, the index the forwarder keeps for the
// provider, and the warnings logged.
TEST_F(ForwardTest, RotatesKeysOn429AndRemembersTheKey) {
  struct Case {
    std::string name;
    std::vector<std::string> keys;                      // empty: the provider's api_key only
    std::vector<std::pair<std::string, int>> scripted;  // answers per key, in order
    int want_status;
    std::vector<std::string> want_keys;
    int want_index;
    int want_stored;
    std::vector<std::string> want_warnings;  // from/to fields of each rotation warning
  };
  // In the first case k0 gets 429 and k1 falls through to the general 200, so one switch is logged
  // and index 1 is kept. When all three keys are limited there are two warnings, not three: after
  // k2 no key is left to switch to, the 429 goes to the client and the index stays at 2.
  const std::vector<Case> cases = {
      {"k0 limited, k1 answers",
       {"k0", "k1", "k2"},
       {{"k0", 429}},
       200,
       {"k0", "k1"},
       1,
       1,
       {R"("from_key_index":0,"to_key_index":1)"}},
      {"every key limited",
       {"k0", "k1", "k2"},
       {{"k0", 429}, {"k1", 429}, {"k2", 429}},
       429,
       {"k0", "k1", "k2"},
       2,
       2,
       {R"("from_key_index":0,"to_key_index":1)", R"("from_key_index":1,"to_key_index":2)"}},
      {"no keys: one attempt with api_key", {}, {{"solo", 429}}, 429, {"solo"}, 0, 0, {}},
  };
  // The forwarder's key index is looked up by provider id, so a new id and name give each case a
  // provider with no remembered key.
  int64_t id = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUpstream up;
    // Each scripted answer is tied to one key. A request with a key that has no scripted answer
    // gets the 200 set up below.
    for (const auto& [key, status] : c.scripted) {
      up.Enqueue({.method = "POST", .path = std::string(kChatPath), .key = key},
                 Reply::Json(status, R"({"error":{"message":"slow down"}})"));
    }
    up.Always({.method = "POST", .path = std::string(kChatPath)},
              Reply::Json(200, R"({"choices":[{"message":{"content":"hi"}}]})"));
    ++id;
    auto p = Provider(id, "p" + std::to_string(id), up.url() + "/v1", c.keys, {Model("gpt-4o")});
    if (c.keys.empty()) p.api_key = "solo";
    gw_->SetProviders({p});
    // The gateway is shared by all cases and its records and logs pile up, so the checks count
    // from where this case began.
    const size_t seen_before = gw_->seen().size();
    const size_t warnings_before =
        gw_->LogsWith("\"msg\":\"rate limited (429), switching to next key\"").size();

    Answer a = Post(chatURL(p.name), kChatBody);
    EXPECT_EQ(a.status, c.want_status);
    EXPECT_EQ(keysSeen(up), c.want_keys);
    // The request's record may be written after the client already has its answer, so wait for it
    // before reading the last entry.
    ASSERT_TRUE(gw_->WaitSeen(seen_before + 1));
    EXPECT_EQ(gw_->seen().back().provider_key_index, c.want_index);
    EXPECT_EQ(gw_->forwarder().GetCurrentKeyIndex(p.id), c.want_stored);

    const auto warnings = gw_->LogsWith("\"msg\":\"rate limited (429), switching to next key\"");
    // This must stop the test on a mismatch, since the loop below indexes the log entries by the
    // expected count.
    ASSERT_EQ(warnings.size() - warnings_before, c.want_warnings.size());
    for (size_t i = 0; i < c.want_warnings.size(); ++i) {
      EXPECT_TRUE(Has(warnings[warnings_before + i], c.want_warnings[i]))
          << warnings[warnings_before + i];
      EXPECT_TRUE(Has(warnings[warnings_before + i], R"("level":"warn")"));
    }
  }
}

// The first request uses k0, gets 429 and succeeds with k1, which leaves index 1 behind. The
// second therefore goes straight to k1, giving k0, k1, k1 instead of trying k0 again.
TEST_F(ForwardTest, NextRequestStartsWithTheKeyAfterTheLimitedOne) {
  up_.Enqueue({.method = "POST", .path = std::string(kChatPath), .key = "k0"},
              Reply::Json(429, "{}"));
  up_.Always({.method = "POST", .path = std::string(kChatPath)}, Reply::Json(200, "{}"));
  gw_->SetProviders({Provider(1, "p", up_.url() + "/v1", {"k0", "k1", "k2"}, {Model("gpt-4o")})});
  EXPECT_EQ(Post(chatURL("p"), kChatBody).status, 200);
  EXPECT_EQ(Post(chatURL("p"), kChatBody).status, 200);
  EXPECT_EQ(keysSeen(up_), (std::vector<std::string>{"k0", "k1", "k1"}));
  ASSERT_TRUE(gw_->WaitSeen(2));
  EXPECT_EQ(gw_->seen()[1].provider_key_index, 1);
}

TEST(ForwardRetry, Retries503ThreeTimesWithGrowingWaitsThenPassesItOn) {
  FakeUpstream up;
  // Four answers for one first try and three retries. The client must receive the fourth 503 with
  // its body unchanged.
  for (int i = 0; i < 4; ++i) {
    up.Enqueue({.method = "POST", .path = std::string(kChatPath)},
               Reply::Json(503, R"({"error":"overloaded"})"));
  }
  EXPECT_EQ(proxy::ForwarderOptions{}.retry_delay, 500ms);  // production: 0.5 s, 1 s, 2 s
  proxy::ForwarderOptions o;
  // The wait doubles from this base: 100 ms, 200 ms, 400 ms. It is large enough for the three gaps
  // to be told apart, yet keeps the test under a second of waiting.
  o.retry_delay = 100ms;
  Gateway gw(o);
  gw.SetProviders({Provider(1, "p", up.url() + "/v1", {"k0", "k1"}, {Model("gpt-4o")})});

  Answer a = Post(gw.url() + "/fwd/p/chat/completions", kChatBody);
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, R"({"error":"overloaded"})");
  const auto reqs = up.requests();
  // The gaps below are read by fixed index, so anything but four requests has to end the test
  // here.
  ASSERT_EQ(reqs.size(), 4u);
  std::vector<std::chrono::steady_clock::duration> gaps;
  for (size_t i = 1; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].key, "k0");  // a 503 never changes the key
    gaps.push_back(reqs[i].received_at - reqs[i - 1].received_at);
  }
  // Each bound is 10 ms below the nominal wait to leave room for timing jitter. There is no upper
  // bound, because a gap also includes the round trip and any scheduling delay.
  EXPECT_GE(gaps[0], 90ms);
  EXPECT_GE(gaps[1], 190ms);
  EXPECT_GE(gaps[2], 390ms);
  EXPECT_GT(gaps[1], gaps[0]);
  EXPECT_GT(gaps[2], gaps[1]);

  const auto warnings = gw.LogsWith("\"msg\":\"service unavailable (503), retrying\"");
  ASSERT_EQ(warnings.size(), 3u);
  // The logged delay is in seconds and is the wait about to start: 0.1, 0.2 and 0.4 for a base of
  // 100 ms.
  EXPECT_TRUE(Has(warnings[0], R"("retry":1,"max_retries":3,"delay":0.1)")) << warnings[0];
  EXPECT_TRUE(Has(warnings[1], R"("retry":2,"max_retries":3,"delay":0.2)")) << warnings[1];
  EXPECT_TRUE(Has(warnings[2], R"("retry":3,"max_retries":3,"delay":0.4)")) << warnings[2];
  // Although k1 was available, running out of 503 retries leaves the provider on its first key.
  EXPECT_EQ(gw.forwarder().GetCurrentKeyIndex(1), 0);
}

TEST(ForwardRetry, AClientThatLeavesDuringABackoffEndsTheWait) {
  FakeUpstream up;
  up.Always({.method = "POST"}, Reply::Json(503, "{}"));
  proxy::ForwarderOptions o;
  // Far longer than the 10 s allowed for the handler below, so a handler that slept through its
  // wait would fail the test instead of passing late.
  o.retry_delay = 20s;
  Gateway gw(o);
  gw.SetProviders({Provider(1, "p", up.url(), {"k0"}, {Model("gpt-4o")})});

  boost::asio::io_context ioc;
  http::Client client;
  http::Cancellation cancel;
  // The timer and the exchange run on the same io_context, so the cancel fires while the exchange
  // is pending. 300 ms gives the first 503 time to reach the gateway, which puts the departure
  // inside the 20 s wait.
  boost::asio::steady_timer leave(ioc, 300ms);
  leave.async_wait([&](boost::system::error_code) { cancel.Cancel(); });
  Answer a = RunOn(
      ioc, Exchange(client, "POST", gw.url() + "/fwd/p/chat/completions", kChatBody, {}, &cancel));
  // The gateway has sent nothing back while it waits to retry, so the client's cancel ends the
  // send itself and not the reading of a body.
  EXPECT_TRUE(a.send_error);
  // The handler returns long before the 20 s wait would have ended, without another try.
  EXPECT_TRUE(gw.WaitSeen(1, 10s));
  EXPECT_EQ(up.request_count(), 1u);
  // The client left: a warning, not an error entry with a stack.
  const auto failed = gw.LogsWith("\"msg\":\"upstream request failed\"");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(Has(failed[0], "\"level\":\"warn\"")) << failed[0];
}

// k0 uses two of its three retries before the 429. k1 then needs three of its own: 503, 503, 503,
// 200. If the count carried over, one retry would be left for k1 and the client would get its
// second 503.
TEST_F(ForwardTest, A429After503sMovesToTheNextKeyWithFreshRetries) {
  for (int status : {503, 503, 429}) {
    up_.Enqueue({.method = "POST", .path = std::string(kChatPath), .key = "k0"},
                Reply::Json(status, "{}"));
  }
  for (int status : {503, 503, 503, 200}) {
    up_.Enqueue({.method = "POST", .path = std::string(kChatPath), .key = "k1"},
                Reply::Json(status, R"({"ok":true})"));
  }
  gw_->SetProviders({Provider(1, "p", up_.url() + "/v1", {"k0", "k1"}, {Model("gpt-4o")})});
  Answer a = Post(chatURL("p"), kChatBody);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(keysSeen(up_), (std::vector<std::string>{"k0", "k0", "k0", "k1", "k1", "k1", "k1"}));
  ASSERT_TRUE(gw_->WaitSeen(1));
  EXPECT_EQ(gw_->seen()[0].provider_key_index, 1);
}

// The limit belongs to a model entry within a provider. Moving the clock by hand lets the test
// cross the one-minute window without waiting for it.
TEST_F(ForwardTest, PerModelLimitPerProviderOverTheLastMinute) {
  up_.Always({.method = "POST"}, Reply::Json(200, "{}"));
  auto limited = Model("gpt-4o", "GPT 4o");
  limited.rpm = 2;
  // Both providers hold the same limited entry, so using up p's allowance must leave q's
  // untouched. The second model of p has no limit and shows that the block is per model, not per
  // provider.
  auto p = Provider(1, "p", up_.url(), {"k"}, {limited, Model("free")});
  auto q = Provider(2, "q", up_.url(), {"k"}, {limited});
  gw_->SetProviders({p, q});

  auto post = [&](std::string_view provider, std::string_view model) {
    return Post(chatURL(provider), R"({"model":")" + std::string(model) + R"("})").status;
  };
  // This request and the next fill the allowance of 2 under two different names. If each name were
  // counted separately, the third request would be let through.
  EXPECT_EQ(post("p", "gpt-4o"), 200);
  EXPECT_EQ(post("p", "p.GPT 4o"), 200);  // the same entry under its qualified display name
  Answer denied = Post(chatURL("p"), R"({"model":"gpt-4o"})");
  EXPECT_EQ(denied.status, 429);
  // The refusal gives the entry's display name, whichever name the client asked for.
  EXPECT_EQ(denied.body, R"({"error":"rate limit exceeded","model":"GPT 4o"})");
  EXPECT_EQ(up_.request_count(), 2u);  // the denied request never went upstream

  EXPECT_EQ(post("q", "gpt-4o"), 200);                            // another provider's limiter
  for (int i = 0; i < 4; ++i) EXPECT_EQ(post("p", "free"), 200);  // no rpm: never limited

  *skew_ += 59;
  // The clock is real time plus the skew, so the two admitted requests are 59 s old plus the time
  // the test has taken so far. That sum has to stay under a minute for this refusal.
  EXPECT_EQ(post("p", "gpt-4o"), 429);  // both admitted requests are still inside the minute
  *skew_ += 2;
  EXPECT_EQ(post("p", "gpt-4o"), 200);  // 61 s on, past the end of their slot: they have left
}

// Two settings of one model entry are checked together, because both depend on the body being a
// JSON object from which the model can be read.
TEST_F(ForwardTest, ExtraBodyWinsAndOnlyObjectsAreRewrittenOrLimited) {
  up_.Always({.method = "POST"}, Reply::Json(200, "{}"));
  auto m = Model("m");
  // The values are JSON text, so "0" goes out as the number 0 and not as a string.
  m.extra_body = {{"temperature", "0"}, {"max_tokens", "100"}};
  m.rpm = 1;
  gw_->SetProviders({Provider(1, "p", up_.url(), {"k"}, {m})});

  ASSERT_EQ(Post(chatURL("p"), R"({"temperature": 1, "model": "m", "messages": [ ]})").status, 200);
  // The client's temperature of 1 gives way to 0 and max_tokens is added. Merging writes the
  // object anew, with sorted members and no spaces, so the body differs from the client's bytes
  // even where the values are the same.
  const std::string merged = R"({"max_tokens":100,"messages":[],"model":"m","temperature":0})";
  EXPECT_EQ(up_.requests()[0].body, merged);
  // The length has to be that of the rewritten body. The client's own length would cut the merged
  // JSON short or leave the upstream waiting.
  EXPECT_EQ(up_.requests()[0].Header("Content-Length"), std::to_string(merged.size()));

  // A "stream" of the wrong type counts as false: the model's settings still apply.
  const std::string embed = gw_->url() + "/fwd/p/embeddings";
  Answer denied = Post(embed, R"({"model":"m","stream":"yes"})");
  // The chat request above used the single allowed call, and this one goes to another endpoint, so
  // the limit counts per model across endpoints.
  EXPECT_EQ(denied.status, 429) << denied.body;
  EXPECT_EQ(up_.request_count(), 1u);

  // Not an object: sent unchanged, neither merged nor counted against the limit.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Post(chatURL("p"), "model=m").status, 200);
  EXPECT_EQ(up_.requests().back().body, "model=m");
  // One merged request plus three that were not objects; the refused one never arrived.
  EXPECT_EQ(up_.request_count(), 4u);

  *skew_ += 61;
  ASSERT_EQ(Post(embed, R"({"model":"m","stream":"yes"})").status, 200);
  // The merge leaves the odd "stream" value as the client sent it. It affects how the request is
  // handled, not what is forwarded.
  EXPECT_EQ(up_.requests().back().body,
            R"({"max_tokens":100,"model":"m","stream":"yes","temperature":0})");
}

// Sends headers of several kinds in both directions and checks which cross, which are replaced and
// which are dropped. The provider is of type anthropic, so its key travels in x-api-key rather
// than in Authorization.
TEST_F(ForwardTest, BuildsTheUpstreamRequestFromTheProviderAndTheClient) {
  // A 201 and not a 200, so that the status check below shows the upstream's own status being
  // passed on.
  Reply answer = Reply::Json(201, R"({"id":"msg_1"})");
  answer.headers.insert(answer.headers.end(), {{"Set-Cookie", "a=1"},
                                               {"X-Upstream", "yes"},
                                               {"Set-Cookie", "b=2"},
                                               {"Keep-Alive", "timeout=5"},
                                               {"Proxy-Agent", "up"},
                                               {"Strict-Transport-Security", "max-age=63072000"},
                                               {"Alt-Svc", "h3=\":443\""},
                                               {"Content-Security-Policy", "default-src 'none'"},
                                               {"X-Content-Type-Options", "nosniff"},
                                               {"x-request-id", "req_up_1"}});
  up_.Always({.method = "POST", .path = "/v1/messages"}, answer);
  gw_->SetProviders(
      {Provider(1, "a", up_.url() + "/v1//", {"sk-ant"}, {Model("claude")}, "anthropic")});

  // The model has no extra body settings, so these bytes must arrive exactly as written.
  const std::string body = R"({"model":"claude","max_tokens":5})";
  Answer a = Post(gw_->url() + "/fwd/a/messages?beta=true", body,
                  {{"Authorization", "Bearer gateway-key"},
                   {"Content-Type", "text/plain"},
                   {"anthropic-version", "2024-10-22"},
                   {"Accept", "first"},
                   {"Accept", "second"},
                   {"X-Trace", "t"},
                   {"X-Forwarded-For", "10.0.0.1"},
                   {"OpenAI-Organization", "org-x"}});
  // The recorded request is read by index next, so the test has to stop if none arrived.
  ASSERT_EQ(up_.request_count(), 1u);
  const auto r = up_.requests()[0];
  EXPECT_EQ(r.target, "/v1/messages");  // trailing slashes trimmed, no client query
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(r.Header("x-api-key"), "sk-ant");
  EXPECT_EQ(r.HeaderCount("anthropic-version"), 1u);
  EXPECT_EQ(r.Header("anthropic-version"), "2024-10-22");  // the client's wins
  EXPECT_EQ(r.HeaderCount("Authorization"), 0u);           // the gateway key stays here
  EXPECT_EQ(r.HeaderCount("Content-Type"), 1u);
  // The client said text/plain; the gateway sets its own type, and one header rather than two goes
  // out.
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.HeaderCount("Accept"), 1u);
  EXPECT_EQ(r.Header("Accept"), "first");
  for (const char* name : {"X-Trace", "X-Forwarded-For", "OpenAI-Organization"}) {
    EXPECT_EQ(r.HeaderCount(name), 0u) << name;  // only listed client headers cross
  }
  // The Host names the upstream's address, not the gateway address the client used.
  EXPECT_EQ(r.Header("Host"), "127.0.0.1:" + std::to_string(up_.port()));
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(body.size()));

  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(a.body, R"({"id":"msg_1"})");
  EXPECT_EQ(a.HeaderCount("Set-Cookie"), 0u);  // no upstream sets cookies for our origin
  EXPECT_EQ(a.Header("X-Upstream"), "yes");
  EXPECT_EQ(a.Header("Content-Type"), "application/json");
  EXPECT_EQ(a.HeaderCount("Proxy-Agent"), 0u);
  EXPECT_EQ(a.Header("Keep-Alive"), "");
  EXPECT_EQ(a.Header("Content-Length"), "14");  // our own framing of the whole answer
  // Policies for the gateway's origin stay with the gateway; content is never sniffed.
  EXPECT_EQ(a.HeaderCount("Strict-Transport-Security"), 0u);
  EXPECT_EQ(a.HeaderCount("Alt-Svc"), 0u);
  EXPECT_EQ(a.HeaderCount("Content-Security-Policy"), 0u);
  // The upstream sends this header too, so a plain copy beside the gateway's own would make the
  // count 2.
  EXPECT_EQ(a.HeaderCount("X-Content-Type-Options"), 1u);
  EXPECT_EQ(a.Header("X-Content-Type-Options"), "nosniff");
  // The upstream's request id is passed on beside, never as, the gateway's own.
  EXPECT_EQ(a.Header("X-Upstream-Request-ID"), "req_up_1");
  EXPECT_NE(a.Header("X-Request-ID"), "req_up_1");
}

// What of the client's request reaches the upstream, behind the client API-key check.
TEST_F(ForwardTest, PrivateHeadersAndTheGatewayCredentialStayHere) {
  up_.Always({.method = "POST", .path = "/v1/messages"}, Reply::Json(200, "{}"));
  gw_->SetProviders({Provider(1, "a", up_.url() + "/v1", {"sk-up"}, {Model("m")}, "anthropic")});
  const std::string body = R"({"model":"m"})";
  struct Case {
    std::string name;
    http::HeaderList client;
    std::vector<std::string> absent;
    http::HeaderList present;
  };
  const http::HeaderList privates = {{"Cookie", "session=s3cr3t"},
                                     {"Proxy-Authorization", "Basic eDp5"},
                                     {"Proxy-Connection", "keep-alive"},
                                     {"Expect", "100-continue"}};
  // Adds the same private headers to each case, so the cases differ in nothing but where the
  // gateway key is carried.
  auto with = [&](http::HeaderList h) {
    h.insert(h.end(), privates.begin(), privates.end());
    return h;
  };
  // The /keyed route checks the gateway key. When it comes as a Bearer token, x-api-key is free
  // for the client's own key, which goes upstream in place of the provider's. When the gateway key
  // itself is in x-api-key, it is taken out and the provider's "sk-up" is sent instead.
  const std::vector<Case> cases = {
      {"key as Bearer, own x-api-key",
       with({{"Authorization", "Bearer gateway-key"},
             {"x-api-key", "client-own"},
             {"anthropic-version", "2023-06-01"}}),
       {"Authorization", "Cookie", "Proxy-Authorization", "Proxy-Connection", "Expect"},
       {{"x-api-key", "client-own"}, {"anthropic-version", "2023-06-01"}}},
      {"key as x-api-key",
       with({{"x-api-key", "gateway-key"}, {"anthropic-version", "2023-06-01"}}),
       {"Authorization", "Cookie", "Proxy-Authorization", "Proxy-Connection", "Expect"},
       {{"x-api-key", "sk-up"}, {"anthropic-version", "2023-06-01"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = up_.request_count();
    Answer a = Post(gw_->url() + "/keyed/a/messages", body, c.client);
    EXPECT_EQ(a.status, 200) << a.body;
    ASSERT_EQ(up_.request_count(), before + 1);
    const auto r = up_.requests().back();
    for (const auto& name : c.absent) EXPECT_EQ(r.HeaderCount(name), 0u) << name;
    for (const auto& [name, value] : c.present) {
      EXPECT_EQ(r.HeaderCount(name), 1u) << name;
      EXPECT_EQ(r.Header(name), value) << name;
    }
    // The header checks above look at named headers; this one makes sure the key was not copied
    // into the body either.
    EXPECT_EQ(r.body.find("gateway-key"), std::string::npos);
  }
  // A key in x-api-key beside an Authorization header of another scheme is not looked at.
  Answer refused = Post(gw_->url() + "/keyed/a/messages", body,
                        {{"Authorization", "Basic eDp5"}, {"x-api-key", "gateway-key"}});
  // The gateway key is valid but sits in the header that is not consulted here, so the request is
  // refused.
  EXPECT_EQ(refused.status, 401);
}

// The gateway's upstream client follows the redirect itself, so the caller sees the final 200 and
// not the 307. The other origin must receive the request without the provider key or the client's
// credential headers.
TEST_F(ForwardTest, ARedirectToAnotherOriginCarriesNoCredential) {
  FakeUpstream other;
  other.Always({.method = "POST", .path = "/elsewhere"}, Reply::Json(200, R"({"ok":true})"));
  // A redirect wrongly followed as a GET would also find an answer here, and the method check
  // below would then name the mistake.
  other.Always({.method = "GET", .path = "/elsewhere"}, Reply::Json(200, R"({"ok":"get"})"));
  Reply moved = Reply::Json(307, "{}");
  moved.headers.push_back({"Location", other.url() + "/elsewhere?key=leaked&x=1"});
  up_.Always({.method = "POST", .path = "/v1/chat/completions"}, moved);
  gw_->SetProviders({Provider(1, "a", up_.url() + "/v1", {"sk-up"}, {Model("m")})});

  Answer a = Post(gw_->url() + "/fwd/a/chat/completions", R"({"model":"m"})",
                  {{"x-goog-api-key", "g"}, {"Idempotency-Key", "t"}});
  EXPECT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(other.request_count(), 1u);
  const auto r = other.requests()[0];
  EXPECT_EQ(r.method, "POST");  // 307 keeps the method and the body
  EXPECT_EQ(r.body, R"({"model":"m"})");
  // The "key" parameter is removed from the redirect target while "x" stays, so the query is
  // filtered and not dropped as a whole.
  EXPECT_EQ(r.target, "/elsewhere?x=1");
  EXPECT_EQ(r.key, "");
  EXPECT_EQ(r.HeaderCount("Authorization"), 0u);
  EXPECT_EQ(r.HeaderCount("x-goog-api-key"), 0u);
  // An ordinary client header still crosses to the new origin, which shows that credentials are
  // picked out and the rest is kept.
  EXPECT_EQ(r.Header("Idempotency-Key"), "t");
}

TEST_F(ForwardTest, WholeAnswersGiveUsageOrEstimatesAndASummary) {
  struct Case {
    std::string name;
    std::string request;
    std::string answer;
    std::optional<proxy::Tokens> want;  // nullopt: no token keys at all
    std::string want_summary;
  };
  // The reasoning tokens are added to the completion count: 5 + 3 = 8, with 10 for the prompt and
  // no cached tokens.
  const std::string usage_answer =
      R"({"choices":[{"message":{"content":"hello back"}}],"usage":{"prompt_tokens":10,)"
      R"("completion_tokens":5,"completion_tokens_details":{"reasoning_tokens":3}}})";
  const std::string bare_answer = R"({"choices":[{"message":{"content":"twelve chars"}}]})";
  // Without usage the completion is estimated as bytes of text divided by 4: "twelve chars" is 12
  // bytes, so 3. With both request and answer empty, the counts stay unset instead of becoming 0.
  const std::vector<Case> cases = {
      {"usage reported", kChatBody, usage_answer, proxy::Tokens{10, 8, 0}, "hello back"},
      {"estimated", kChatBody, bare_answer,
       proxy::Tokens{proxy::estimatePromptTokens(kChatBody), 3, 0}, "twelve chars"},
      {"nothing to count", "", "", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUpstream up;
    up.Always({.method = "POST"}, Reply::Json(200, c.answer));
    gw_->SetProviders({Provider(1, "p", up.url(), {"k"}, {Model("gpt-4o")})});
    const size_t before = gw_->seen().size();
    Answer a = Post(chatURL("p"), c.request);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, c.answer);
    ASSERT_TRUE(gw_->WaitSeen(before + 1));
    const Seen s = gw_->seen().back();
    EXPECT_EQ(s.response_summary, c.want_summary);
    // The expected value comes from the same function the proxy offers, so this checks that the
    // request's summary is recorded, not how it is worded.
    EXPECT_EQ(s.request_summary, proxy::ExtractRequestSummary(c.request));
    if (c.want) {
      EXPECT_EQ(s.prompt_tokens, c.want->prompt);
      EXPECT_EQ(s.completion_tokens, c.want->completion);
      EXPECT_EQ(s.input_cache_tokens, c.want->cache);
    } else {
      EXPECT_FALSE(s.prompt_tokens || s.completion_tokens || s.input_cache_tokens);
    }
  }
}

TEST_F(ForwardTest, GzipAcceptingClientsStillHaveUsageCounted) {
  const std::string answer =
      R"({"choices":[{"message":{"content":"hi"}}],"usage":{"prompt_tokens":7,"completion_tokens":2}})";
  up_.Always({.method = "POST"}, Reply::Json(200, answer));
  gw_->SetProviders({Provider(1, "p", up_.url(), {"k"}, {Model("gpt-4o")})});

  Answer a = Post(chatURL("p"), kChatBody, {{"Accept-Encoding", "gzip, br"}});
  EXPECT_EQ(a.status, 200);
  // The client's gzip and br are replaced by identity, so the answer arrives as plain JSON and its
  // usage can be read. The counts of 7 and 2 below come from that usage, not from an estimate.
  EXPECT_EQ(up_.requests()[0].Header("Accept-Encoding"), "identity");
  ASSERT_TRUE(gw_->WaitSeen(1));
  EXPECT_EQ(gw_->seen()[0].prompt_tokens, 7);
  EXPECT_EQ(gw_->seen()[0].completion_tokens, 2);
}

// An upstream that compresses although asked not to: the bytes pass through untouched.
TEST_F(ForwardTest, CompressedAnswersPassThroughUntouched) {
  // The length is given because the data contains zero bytes, and a string built from the literal
  // alone would end at the first one.
  const std::string gz(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xcb\x48\xcd\xc9\xc9\x07\x00\x86"
      "\xa6\x10\x36\x05\x00\x00\x00",
      25);
  Reply answer;
  answer.status = 200;
  answer.headers = {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}};
  answer.body = gz;
  up_.Always({.method = "POST"}, answer);
  gw_->SetProviders({Provider(1, "p", up_.url(), {"k"}, {Model("gpt-4o")})});

  Answer a = Post(chatURL("p"), kChatBody, {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(up_.requests()[0].Header("Accept-Encoding"), "identity");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(a.body, gz);
  ASSERT_TRUE(gw_->WaitSeen(1));
  EXPECT_EQ(gw_->seen()[0].prompt_tokens, proxy::estimatePromptTokens(kChatBody));
  // The compressed text cannot be read for usage, so the raw size is used for the estimate: 25
  // bytes / 4 = 6, rounded down.
  EXPECT_EQ(gw_->seen()[0].completion_tokens, static_cast<int64_t>(gz.size() / 4));
}

// Builds one server-sent event, ended by its blank line. The text goes in as it is, so it must not
// contain characters that JSON needs escaped.
std::string delta(std::string_view text) {
  return R"(data: {"choices":[{"delta":{"content":")" + std::string(text) + "\"}}]}\n\n";
}

TEST_F(ForwardTest, StreamsRelayEveryByteInOrderAndCountTokens) {
  const std::string usage =
      R"(data: {"choices":[],"usage":{"prompt_tokens":7,"completion_tokens":3,)"
      R"("prompt_tokens_details":{"cached_tokens":2}}})"
      "\n\n";
  struct Case {
    std::string name;
    std::vector<Chunk> events;
    proxy::Tokens want;
  };
  const int64_t prompt_estimate = proxy::estimatePromptTokens(kChatBody);
  // In the first case the deltas amount to 5 bytes, which would be estimated as 1 token, so a
  // count of 3 can come only from the usage event.
  const std::vector<Case> cases = {
      {"usage event",
       {{delta("Hel")}, {delta("lo"), 10ms}, {usage, 10ms}, {"data: [DONE]\n\n"}},
       {7, 3, 2}},
      // "Hello, world" is 12 bytes of delta text: 3 tokens.
      {"no usage: delta bytes / 4",
       {{delta("Hello, ")}, {delta("world"), 10ms}, {"data: [DONE]\n\n"}},
       {prompt_estimate, 3, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUpstream up;
    up.Always({.method = "POST"}, Reply::Sse(c.events));
    gw_->SetProviders({Provider(1, "p", up.url(), {"k"}, {Model("gpt-4o")})});
    const size_t before = gw_->seen().size();
    // The client must get the events joined byte for byte, including the closing [DONE] and the
    // usage event that the gateway reads on the way.
    std::string want_body;
    for (const auto& e : c.events) want_body += e.data;

    // This request has no "stream" member, so relaying the answer as a stream follows from what
    // the upstream sends back.
    Answer a = Post(chatURL("p"), kChatBody);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, want_body);
    EXPECT_FALSE(a.read_error);
    EXPECT_EQ(a.Header("Content-Type"), "text/event-stream");
    EXPECT_EQ(a.Header("Cache-Control"), "no-cache");
    ASSERT_TRUE(gw_->WaitSeen(before + 1));
    const Seen s = gw_->seen().back();
    EXPECT_EQ(s.prompt_tokens, c.want.prompt);
    EXPECT_EQ(s.completion_tokens, c.want.completion);
    EXPECT_EQ(s.input_cache_tokens, c.want.cache);
    EXPECT_FALSE(s.response_summary);
  }
}

// Messages answers of an anthropic provider, whole and streamed, are counted by their own
// usage members (the prompt including cached tokens) and summarised from their texts.
TEST_F(ForwardTest, MessagesAnswersAreCountedAndSummarised) {
  const std::string request =
      R"({"model":"claude","max_tokens":64,"messages":[{"role":"user","content":"hello there"}]})";
  // The prompt is the sum of the three input counts: 12 + 0 + 30 = 42, of which 30 are reported as
  // cached.
  const std::string whole =
      R"({"type":"message","content":[{"type":"text","text":"Hi!"}],"usage":{"input_tokens":12,)"
      R"("cache_creation_input_tokens":0,"cache_read_input_tokens":30,"output_tokens":4}})";
  const auto sse = [](std::string_view json) { return "data: " + std::string(json) + "\n\n"; };
  // Usage comes twice in this stream and the later figures replace the earlier ones: output is 9,
  // not 1 + 9. The prompt is 12 + 8 = 20, with the 8 cache-creation tokens reported as cached, and
  // the summary joins the two text pieces into "Hello".
  const std::vector<Chunk> stream = {
      {sse(R"({"type":"message_start","message":{"usage":{"input_tokens":12,)"
           R"("cache_creation_input_tokens":8,"output_tokens":1}}})")},
      {sse(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}})"),
       10ms},
      {sse(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"lo"}})"),
       10ms},
      {sse(
          R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"input_tokens":12,)"
          R"("cache_creation_input_tokens":8,"output_tokens":9}})")},
      {sse(R"({"type":"message_stop"})")},
  };
  struct Case {
    std::string name;
    Reply reply;
    proxy::Tokens want;
    std::string summary;
  };
  // In the last case the input count is already the largest int64_t, so adding 5 cached tokens
  // would overflow. The sum has to stop at the maximum.
  const std::vector<Case> cases = {
      {"whole", Reply::Json(200, whole), {42, 4, 30}, "Hi!"},
      {"streamed", Reply::Sse(stream), {20, 9, 8}, "Hello"},
      {"absurd counts",
       Reply::Json(200, R"({"content":[],"usage":{"input_tokens":9223372036854775807,)"
                        R"("cache_read_input_tokens":5,"output_tokens":1}})"),
       {std::numeric_limits<int64_t>::max(), 1, 5},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUpstream up;
    up.Always({.method = "POST", .path = "/v1/messages"}, c.reply);
    gw_->SetProviders(
        {Provider(1, "a", up.url() + "/v1", {"sk-ant"}, {Model("claude")}, "anthropic")});
    const size_t before = gw_->seen().size();
    Answer a = Post(gw_->url() + "/fwd/a/messages", request);
    EXPECT_EQ(a.status, 200);
    ASSERT_TRUE(gw_->WaitSeen(before + 1));
    const Seen s = gw_->seen().back();
    EXPECT_EQ(s.prompt_tokens, c.want.prompt);
    EXPECT_EQ(s.completion_tokens, c.want.completion);
    EXPECT_EQ(s.input_cache_tokens, c.want.cache);
    // The recorded summary is optional and an unset one never equals a string, so the last case
    // needs a summary that is set but empty.
    EXPECT_EQ(s.response_summary, c.summary);
  }
}

// The client asked for a stream, so the relay runs as one even though the upstream answers with a
// whole JSON error. The status and body still have to arrive unchanged.
TEST_F(ForwardTest, AStreamRequestGetsAJsonErrorRelayedAsAStream) {
  up_.Always({.method = "POST"}, Reply::Json(400, R"({"error":{"message":"bad request"}})"));
  gw_->SetProviders({Provider(1, "p", up_.url(), {"k"}, {Model("gpt-4o")})});
  const std::string body = R"({"model":"gpt-4o","stream":true,"messages":[]})";
  Answer a = Post(chatURL("p"), body);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, R"({"error":{"message":"bad request"}})");
  EXPECT_EQ(a.Header("Content-Length"), "");  // relayed piece by piece, not as a whole
  ASSERT_TRUE(gw_->WaitSeen(1));
  EXPECT_EQ(gw_->seen()[0].prompt_tokens, proxy::estimatePromptTokens(body));
  // Nothing in the error counts as generated text, so the completion is recorded as 0 rather than
  // left unset.
  EXPECT_EQ(gw_->seen()[0].completion_tokens, 0);
  EXPECT_FALSE(gw_->seen()[0].response_summary);
}

TEST_F(ForwardTest, FailuresAnswerWithClearErrors) {
  // A port that refuses connections: bound, then closed.
  uint16_t closed_port = 0;
  {
    // Leaving the inner block destroys this upstream and closes its port, while the number is kept
    // for the first case.
    FakeUpstream gone;
    closed_port = gone.port();
  }
  Reply broken = Reply::Json(200, R"({"choices":[]})");
  broken.break_off = true;
  up_.Always({.method = "POST", .path = "/broken/chat/completions"}, broken);

  struct Case {
    std::string name;
    std::string base_url;
    int want_status;
    std::string want_body_prefix;
    std::string want_error_log;  // "" when none
  };
  // A send that fails is a 502 with an error entry in the log. A base URL that cannot be parsed
  // fails before anything is sent, and an answer that breaks off fails after its headers; both
  // give a 500 and add no error entry.
  const std::vector<Case> cases = {
      {"connection refused", "http://127.0.0.1:" + std::to_string(closed_port), 502,
       R"({"error":"upstream request failed: )", R"("msg":"upstream request failed","error":")"},
      {"malformed base URL", "http://[::1", 500, R"({"error":"failed to create request"})", ""},
      {"answer body breaks off", up_.url() + "/broken", 500,
       R"({"error":"failed to read response"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two keys are configured so that there is another key to move to. The index check after the
    // loop expects the provider to be still on the first.
    gw_->SetProviders({Provider(1, "p", c.base_url, {"k0", "k1"}, {Model("gpt-4o")})});
    const size_t errors_before = gw_->LogsWith(R"("level":"error")").size();
    Answer a = Post(chatURL("p"), kChatBody);
    EXPECT_EQ(a.status, c.want_status);
    // The refused connection's message ends with text from the network layer, so the fixed
    // beginning is all that is compared.
    EXPECT_TRUE(a.body.starts_with(c.want_body_prefix)) << a.body;
    const auto errors = gw_->LogsWith(R"("level":"error")");
    if (c.want_error_log.empty()) {
      EXPECT_EQ(errors.size(), errors_before);
    } else {
      ASSERT_EQ(errors.size(), errors_before + 1);
      EXPECT_TRUE(Has(errors.back(), c.want_error_log)) << errors.back();
    }
  }
  // A failed send tries no other key.
  EXPECT_EQ(gw_->forwarder().GetCurrentKeyIndex(1), 0);
}

TEST_F(ForwardTest, AStreamThatBreaksOffIsNotPassedOffAsComplete) {
  Reply r = Reply::Sse({{delta("partial")}, {delta(" more"), 10ms}});
  r.break_off = true;
  up_.Always({.method = "POST"}, r);
  gw_->SetProviders({Provider(1, "p", up_.url(), {"k"}, {Model("gpt-4o")})});
  Answer a = Post(chatURL("p"), kChatBody);
  // The 200 went out with the first bytes, before the upstream broke off, so the failure can no
  // longer be told through the status.
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, delta("partial") + delta(" more"));
  EXPECT_TRUE(a.read_error);  // the client sees a broken answer, not a short one
  ASSERT_TRUE(gw_->WaitSeen(1));
  EXPECT_EQ(gw_->seen()[0].completion_tokens, 3);  // "partial more" seen: 12 bytes
}

// The upstream holds its second event behind a gate that the test never opens. The exchange
// therefore cannot finish by itself, and the disconnect seen below has to come from the gateway
// giving up.
TEST_F(ForwardTest, AClientThatLeavesMidStreamCancelsTheUpstream) {
  up_.Always({.method = "POST"},
             Reply::Sse({{delta("first words")}, {delta("never sent"), 0ms, "never"}}));
  gw_->SetProviders({Provider(1, "p", up_.url(), {"k"}, {Model("gpt-4o")})});

  boost::asio::io_context ioc;
  http::Client client;
  // Returning false after the first piece makes the client drop the answer mid-stream.
  Answer a = RunOn(ioc, Exchange(client, "POST", chatURL("p"), kChatBody, {}, nullptr,
                                 [](std::string_view) { return false; }));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, delta("first words"));
  EXPECT_TRUE(FakeUpstream::WaitUntil([&] { return up_.client_disconnects() == 1; }));
  ASSERT_TRUE(gw_->WaitSeen(1));
  // What had been relayed before the client left is still counted: 11 / 4 = 2, rounded down.
  EXPECT_EQ(gw_->seen()[0].completion_tokens, 2);  // "first words": 11 bytes
  EXPECT_EQ(gw_->seen()[0].prompt_tokens, proxy::estimatePromptTokens(kChatBody));
}

// Over HTTP/2 a client leaves one request by resetting its stream, not by closing the
// connection: the upstream exchange is abandoned all the same, and the connection serves on.
TEST_F(ForwardTest, AnHTTP2StreamResetMidStreamCancelsTheUpstream) {
  up_.Always({.method = "POST"},
             Reply::Sse({{delta("first words")}, {delta("never sent"), 0ms, "never"}}));
  // HTTP/2 is agreed during the TLS handshake, so this test needs its own gateway with TLS; the
  // fixture's gateway stays idle.
  Gateway gw(fastOptions(skew_), 1, /*tls=*/true);
  gw.SetProviders({Provider(1, "p", up_.url(), {"k"}, {Model("gpt-4o")})});

  fixtures::H2Client c(gw.port());
  ASSERT_EQ(c.alpn(), "h2");
  const std::string body = kChatBody;
  const int32_t id =
      c.Submit("POST", "/fwd/p/chat/completions", &body, {{"content-type", "application/json"}});
  // Waits until the first words are here, so the reset hits a stream whose answer is already under
  // way.
  ASSERT_TRUE(c.Pump([&] { return c.result(id).body.find("first words") != std::string::npos; }));
  EXPECT_EQ(c.result(id).status, 200);
  c.Reset(id);
  // Nothing pumps the client during the wait below, so the reset has to be written out now.
  c.flush();
  EXPECT_TRUE(FakeUpstream::WaitUntil([&] { return up_.client_disconnects() == 1; }));
  ASSERT_TRUE(gw.WaitSeen(1));
  EXPECT_EQ(gw.seen()[0].completion_tokens, 2);  // "first words": 11 bytes

  // A second request on the same client shows that the connection outlived the reset. Its own
  // reset brings the upstream's count of disconnects to 2, one per abandoned exchange.
  const int32_t next = c.Submit("POST", "/fwd/p/chat/completions", &body);
  ASSERT_TRUE(c.Pump([&] { return c.result(next).body.find("first words") != std::string::npos; }));
  c.Reset(next);
  c.flush();
  EXPECT_TRUE(FakeUpstream::WaitUntil([&] { return up_.client_disconnects() == 2; }));
  EXPECT_FALSE(c.eof());
}

}  // namespace
}  // namespace corvane::itest
