// Two gateway instances (two forwarders with servers of their own, each with its own Redis
// client, as two processes would have) sharing one private redis-server: key rotation seen by
// one is followed by the other, and a Redis outage never fails a request.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/metrics.hpp"
#include "db/redis.hpp"
#include "db/shared_limits.hpp"
#include "fixtures/fake_upstream.hpp"
#include "fixtures/redis_server.hpp"
#include "forwarder_harness.hpp"

namespace corvane::itest {
namespace {

using namespace std::chrono_literals;
using fixtures::FakeUpstream;
using fixtures::Reply;

constexpr std::string_view kChatPath = "/v1/chat/completions";
const std::string kChatBody = R"({"model":"gpt-4o","messages":[{"role":"user","content":"hi"}]})";

// One gateway instance with its own Redis client.
struct Instance {
  Instance(const std::string& redis_url, common::Metrics* metrics) {
    db::RedisOptions o;
    o.url = *db::ParseRedisURL(redis_url);
    o.timeout = 500ms;  // generous under sanitizers; an outage is a refused connection anyway
    o.breaker_open = 200ms;
    redis = std::make_unique<db::RedisClient>(o);
    limits = std::make_unique<db::SharedLimits>(*redis);
    proxy::ForwarderOptions f;
    f.retry_delay = 20ms;
    f.metrics = metrics;
    f.shared = limits.get();
    gateway = std::make_unique<Gateway>(f);
  }
  std::string chatURL() const { return gateway->url() + "/fwd/p/chat/completions"; }

  std::unique_ptr<db::RedisClient> redis;
  std::unique_ptr<db::SharedLimits> limits;
  std::unique_ptr<Gateway> gateway;
};

std::vector<std::string> keysSeen(const FakeUpstream& up, size_t from = 0) {
  std::vector<std::string> keys;
  for (size_t i = from; i < up.requests().size(); ++i) keys.push_back(up.requests()[i].key);
  return keys;
}

Reply limited(std::string retry_after = "30") {
  Reply r = Reply::Json(429, R"({"error":{"message":"slow down"}})");
  if (!retry_after.empty()) r.headers.emplace_back("Retry-After", retry_after);
  return r;
}

class SharedForwardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!redis_.Ready()) GTEST_SKIP() << redis_.Why();
    // A route per key, so that a test can queue a 429 for one key ahead of its answers.
    for (const char* key : {"k0", "k1", "k2"}) {
      up_.Always({.method = "POST", .path = std::string(kChatPath), .key = key},
                 Reply::Json(200, R"({"choices":[{"message":{"content":"hi"}}]})"));
    }
    const auto p = Provider(7, "p", up_.url() + "/v1", {"k0", "k1", "k2"}, {Model("gpt-4o")});
    a_ = std::make_unique<Instance>(redis_.URL(), &metrics_);
    b_ = std::make_unique<Instance>(redis_.URL(), &metrics_);
    a_->gateway->SetProviders({p});
    b_->gateway->SetProviders({p});
  }

  fixtures::RedisServer redis_;
  FakeUpstream up_;
  common::Metrics metrics_;
  std::unique_ptr<Instance> a_, b_;
};

TEST_F(SharedForwardTest, A429SeenByOneInstanceIsSkippedByTheOther) {
  // A: k0 answers 429 for 30 s, so A goes on with k1.
  up_.Enqueue({.method = "POST", .path = std::string(kChatPath), .key = "k0"}, limited());
  EXPECT_EQ(Post(a_->chatURL(), kChatBody).status, 200);
  EXPECT_EQ(keysSeen(up_), (std::vector<std::string>{"k0", "k1"}));

  // B starts where A left off.
  EXPECT_EQ(Post(b_->chatURL(), kChatBody).status, 200);
  EXPECT_EQ(keysSeen(up_, 2), (std::vector<std::string>{"k1"}));
  ASSERT_TRUE(b_->gateway->WaitSeen(1));
  EXPECT_EQ(b_->gateway->seen().back().provider_key_index, 1);

  // B: k1 and k2 answer 429 too. k0 is still cooling from A's 429, so B does not try it and
  // passes the last 429 on.
  up_.Enqueue({.method = "POST", .path = std::string(kChatPath), .key = "k1"}, limited(""));
  up_.Enqueue({.method = "POST", .path = std::string(kChatPath), .key = "k2"}, limited("1"));
  EXPECT_EQ(Post(b_->chatURL(), kChatBody).status, 429);
  EXPECT_EQ(keysSeen(up_, 3), (std::vector<std::string>{"k1", "k2"}));

  // Once k2's one second has passed, A (at the shared index) uses it; k0 and k1 still cool.
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(Post(a_->chatURL(), kChatBody).status, 200);
  EXPECT_EQ(keysSeen(up_, 5), (std::vector<std::string>{"k2"}));
  EXPECT_EQ(metrics_.Render({}).find("corvane_redis_fallbacks_total{"), std::string::npos);
}

TEST_F(SharedForwardTest, RedisDownMidwayFailsNoRequest) {
  up_.Enqueue({.method = "POST", .path = std::string(kChatPath), .key = "k0"}, limited());
  EXPECT_EQ(Post(a_->chatURL(), kChatBody).status, 200);  // shared index now 1

  redis_.Stop();
  // Both instances go on with their own key state: A had moved on to k1 itself; B never saw a
  // 429 and starts at k0 (which now answers), as a lone instance would.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Post(a_->chatURL(), kChatBody).status, 200) << i;
    EXPECT_EQ(Post(b_->chatURL(), kChatBody).status, 200) << i;
  }
  EXPECT_EQ(keysSeen(up_, 2), (std::vector<std::string>{"k1", "k0", "k1", "k0", "k1", "k0"}));
  const std::string metrics = metrics_.Render({});
  EXPECT_NE(metrics.find(R"(corvane_redis_fallbacks_total{use="keys"} 6)"), std::string::npos)
      << metrics;
  // One warning per instance, not one per request.
  EXPECT_EQ(a_->gateway->LogsWith("redis unavailable").size(), 1u);
  EXPECT_EQ(b_->gateway->LogsWith("redis unavailable").size(), 1u);

  // Back again (empty, as after a restart): after the breaker's pause both share state again.
  ASSERT_TRUE(redis_.Start());
  std::this_thread::sleep_for(300ms);
  up_.Enqueue({.method = "POST", .path = std::string(kChatPath), .key = "k0"}, limited());
  EXPECT_EQ(Post(b_->chatURL(), kChatBody).status, 200);  // the probe: k0 429, then k1
  EXPECT_EQ(Post(a_->chatURL(), kChatBody).status, 200);  // shared index 1 again
  EXPECT_EQ(keysSeen(up_, 8), (std::vector<std::string>{"k0", "k1", "k1"}));
}

TEST_F(SharedForwardTest, AModelLimitCountsTheRequestsOfEveryInstance) {
  auto p = Provider(8, "q", up_.url() + "/v1", {"k0", "k1"}, {Model("gpt-4o")});
  (*p.models)[0].rpm = 3;
  a_->gateway->SetProviders({p});
  b_->gateway->SetProviders({p});
  const auto urlOf = [](Instance& in) { return in.gateway->url() + "/fwd/q/chat/completions"; };
  EXPECT_EQ(Post(urlOf(*a_), kChatBody).status, 200);
  EXPECT_EQ(Post(urlOf(*b_), kChatBody).status, 200);
  EXPECT_EQ(Post(urlOf(*a_), kChatBody).status, 200);
  for (Instance* in : {b_.get(), a_.get()}) {
    const Answer refused = Post(urlOf(*in), kChatBody);
    EXPECT_EQ(refused.status, 429);
    EXPECT_NE(refused.body.find("rate limit exceeded"), std::string::npos) << refused.body;
    const std::string retry(refused.Header("Retry-After"));
    EXPECT_FALSE(retry.empty());
    // The first leaves the window a minute after it was made (60 to 60.05 s).
    EXPECT_GE(std::atoi(retry.c_str()), 50);
    EXPECT_LE(std::atoi(retry.c_str()), 61);
  }
  EXPECT_EQ(up_.requests().size(), 3u);  // refusals send nothing upstream
  // One script call per request: the key state came with the limits.
  const std::string stats = redis_.Send("INFO commandstats\r\n");
  EXPECT_NE(stats.find("cmdstat_evalsha:calls=5,"), std::string::npos) << stats;

  // Without Redis, each instance limits on its own count, which saw none of these requests.
  redis_.Stop();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Post(urlOf(*a_), kChatBody).status, 200) << i;
  EXPECT_EQ(Post(urlOf(*a_), kChatBody).status, 429);
  const std::string metrics = metrics_.Render({});
  EXPECT_NE(metrics.find(R"(corvane_redis_fallbacks_total{use="limits"} 4)"), std::string::npos)
      << metrics;
}

}  // namespace
}  // namespace corvane::itest
