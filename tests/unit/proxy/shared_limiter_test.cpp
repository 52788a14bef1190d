/*
 * Checks limits that are charged in Redis while it answers and in the local limiter once it is
 * stopped. The fixture stacks the client, the limits, the shared state and the limiter over a test
 * server. Its admit helper runs one ask through the coroutine to a verdict. That verdict's
 * charged_at_ms has to be handed back to Settle: the tests expect it negative for a Redis charge
 * and zero or more for a local one.
 */
#include "proxy/shared_limiter.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <thread>

#include "common/logger.hpp"
#include "common/metrics.hpp"
#include "db/redis.hpp"
#include "db/shared_limits.hpp"
#include "fixtures/redis_server.hpp"
#include "fixtures/run_coroutine.hpp"

namespace corvane::proxy {
namespace {

using fixtures::RunUntilDone;

class SharedLimiterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip raised in SetUp also keeps the test body from running, so the pointers left null by
    // this early return are not dereferenced.
    if (!server_.Ready()) GTEST_SKIP() << server_.Why();
    db::RedisOptions o;
    o.url = *db::ParseRedisURL(server_.URL());
    o.timeout = std::chrono::milliseconds(500);
    o.breaker_open = std::chrono::milliseconds(100);
    redis_ = std::make_unique<db::RedisClient>(o);
    limits_ = std::make_unique<db::SharedLimits>(*redis_);
    shared_ = std::make_unique<SharedState>(*limits_, logger_, &metrics_);
    local_ = std::make_shared<LocalLimiter>();
    limiter_ = std::make_unique<SharedLimiter>(*shared_, local_);
  }

  LimitVerdict admit(LimitAsk ask) {
    std::vector<LimitAsk> asks{std::move(ask)};
    return RunUntilDone(ioc_, limiter_->Admit(std::move(asks)));
  }
  // Settlements go out on the limiter's own thread; wait until Redis has this one.
  void settleAndWait(const LimitAsk& ask, int64_t charged_at, int64_t actual) {
    limiter_->Settle(ask, charged_at, actual);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  fixtures::RedisServer server_;
  common::Logger logger_{[](std::string_view) {}};
  common::Metrics metrics_;
  boost::asio::io_context ioc_;
  // Order matters: members are destroyed from the bottom up, so limiter_ goes before the shared
  // state, limits and client it was built on.
  std::unique_ptr<db::RedisClient> redis_;
  std::unique_ptr<db::SharedLimits> limits_;
  std::unique_ptr<SharedState> shared_;
  std::shared_ptr<LocalLimiter> local_;
  std::unique_ptr<SharedLimiter> limiter_;
};

TEST_F(SharedLimiterTest, TokenChargesAreSettledInRedis) {
  const LimitAsk tokens{LimitKind::kKeyTPM, "9", 1000, 600};
  const LimitVerdict first = admit(tokens);
  ASSERT_TRUE(first.allowed);
  EXPECT_LT(first.charged_at_ms, 0);  // a Redis charge
  // 600 + 600 = 1200 is over the limit of 1000, so the second ask is refused while the first
  // charge stands at its full estimate.
  EXPECT_FALSE(admit(tokens).allowed);
  EXPECT_EQ(local_->Used(LimitKind::kKeyTPM, "9"), 0);  // nothing counted here
  // The request used 100 tokens, not 600: the rest comes back.
  settleAndWait(tokens, first.charged_at_ms, 100);
  // With the first charge settled at 100, this ask brings the total to 700 of 1000 and fits.
  const LimitVerdict second = admit(tokens);
  ASSERT_TRUE(second.allowed);
  // This one used 1500: the bucket is over-full, even a small request waits.
  settleAndWait(tokens, second.charged_at_ms, 1500);
  // About 100 + 1500 = 1600 now stands against 1000, so some 600 must drain before even this
  // single token fits.
  const LimitVerdict refused = admit(LimitAsk{LimitKind::kKeyTPM, "9", 1000, 1});
  EXPECT_FALSE(refused.allowed);
  EXPECT_GE(refused.retry_after_seconds, 30);
}

TEST_F(SharedLimiterTest, WithRedisDownTheLocalLimiterCountsAndSettles) {
  // Stopped after SetUp, so the client was built with a working server and loses it afterwards.
  server_.Stop();
  const LimitAsk rpm{LimitKind::kKeyRPM, "9", 2, 1};
  const LimitAsk tokens{LimitKind::kKeyTPM, "9", 1000, 400};
  const LimitVerdict charged = admit(tokens);
  ASSERT_TRUE(charged.allowed);
  EXPECT_GE(charged.charged_at_ms, 0);  // a local charge
  EXPECT_EQ(local_->Used(LimitKind::kKeyTPM, "9"), 400);
  limiter_->Settle(tokens, charged.charged_at_ms, 0);  // no answer: released, locally
  EXPECT_EQ(local_->Used(LimitKind::kKeyTPM, "9"), 0);
  EXPECT_TRUE(admit(rpm).allowed);
  EXPECT_TRUE(admit(rpm).allowed);
  EXPECT_FALSE(admit(rpm).allowed);
  // Four admits fell back: one for tokens and three for requests. The local Settle in between adds
  // nothing to the counter.
  EXPECT_NE(metrics_.Render({}).find(R"(corvane_redis_fallbacks_total{use="limits"} 4)"),
            std::string::npos);
}

}  // namespace
}  // namespace corvane::proxy
