#include "db/shared_limits.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <thread>

#include "fixtures/redis_server.hpp"
#include "fixtures/run_coroutine.hpp"

namespace corvane::db {
namespace {

namespace asio = boost::asio;
using fixtures::RunUntilDone;
using std::chrono::milliseconds;

class SharedLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server_.Ready()) GTEST_SKIP() << server_.Why();
    RedisOptions o;
    o.url = *ParseRedisURL(server_.URL());
    o.timeout = milliseconds(500);
    redis_ = std::make_unique<RedisClient>(o);
    limits_ = std::make_unique<SharedLimits>(*redis_);
  }

  SharedVerdict admit(std::vector<SharedLimit> asked) {
    auto r = RunUntilDone(ioc_, limits_->Admit(asked));
    EXPECT_TRUE(r.has_value()) << r.error().message;
    return r ? r->verdict : SharedVerdict{false, -2, {}};
  }
  bool settle(const SharedLimit& l, int64_t delta) {
    return RunUntilDone(ioc_, limits_->Settle(l, delta)).has_value();
  }

  fixtures::RedisServer server_;
  asio::io_context ioc_;
  std::unique_ptr<RedisClient> redis_;
  std::unique_ptr<SharedLimits> limits_;
};

SharedLimit limit(std::string kind, int64_t per_minute, int64_t cost = 1) {
  return {std::move(kind), "1", "gpt", per_minute, cost};
}

TEST_F(SharedLimitsTest, BurstThenRefusalWithTheWait) {
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(admit({limit("model", 3)}).allowed) << i;
  const SharedVerdict v = admit({limit("model", 3)});
  EXPECT_FALSE(v.allowed);
  EXPECT_EQ(v.refused, 0);
  // One more every 20 s: the next one is due in (almost) 20 s.
  EXPECT_GT(v.retry_after, milliseconds(19'000));
  EXPECT_LE(v.retry_after, milliseconds(20'000));
  // Refusals are not counted: the wait does not grow.
  EXPECT_LE(admit({limit("model", 3)}).retry_after, v.retry_after);
  // The bucket expires once idle, no later than when it would be empty.
  auto ttl = RunUntilDone(ioc_, redis_->Command({"PTTL", "corvane:limit:model:1:gpt"}));
  ASSERT_TRUE(ttl.has_value());
  EXPECT_GT(ttl->integer, 0);
  EXPECT_LE(ttl->integer, 60'001);
}

TEST_F(SharedLimitsTest, RefillIsGradualNotAWholeWindowAtOnce) {
  // 1200 a minute: one unit every 50 ms. A full bucket lets ~2 units back in ~120 ms, where a
  // fixed window turning over would let all 1200 in again.
  ASSERT_TRUE(admit({limit("key_tpm", 1200, 1200)}).allowed);
  EXPECT_FALSE(admit({limit("key_tpm", 1200, 1)}).allowed);
  std::this_thread::sleep_for(milliseconds(120));
  EXPECT_TRUE(admit({limit("key_tpm", 1200, 2)}).allowed);
  EXPECT_FALSE(admit({limit("key_tpm", 1200, 3)}).allowed);
  // A cost above the whole minute's allowance passes into an empty bucket only, which then
  // stays shut for longer than a minute.
  EXPECT_TRUE(admit({limit("key_rpm", 10, 15)}).allowed);
  const SharedVerdict over = admit({limit("key_rpm", 10, 15)});
  EXPECT_FALSE(over.allowed);
  EXPECT_GT(over.retry_after, milliseconds(60'000));
}

TEST_F(SharedLimitsTest, AllOrNothing) {
  const SharedLimit wide = limit("model", 10);
  const SharedLimit narrow{"key_rpm", "42", "", 1, 1};
  const SharedLimit off{"key_tpm", "42", "", 0, 500};  // no limit: never asked
  EXPECT_TRUE(admit({off, wide, narrow}).allowed);
  const SharedVerdict v = admit({off, wide, narrow});
  EXPECT_FALSE(v.allowed);
  EXPECT_EQ(v.refused, 2);  // index into what was asked, the unlimited entry included
  // The refused request did not count against the wide limit: 9 more pass, then it refuses.
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(admit({wide}).allowed) << i;
  EXPECT_FALSE(admit({wide}).allowed);
}

TEST_F(SharedLimitsTest, SettleMovesTheBucketBothWays) {
  const SharedLimit tpm = limit("key_tpm", 1000, 1000);
  ASSERT_TRUE(admit({tpm}).allowed);
  EXPECT_FALSE(admit({limit("key_tpm", 1000, 10)}).allowed);
  // The request used 500 tokens fewer than estimated: they come back.
  ASSERT_TRUE(settle(tpm, -500));
  EXPECT_TRUE(admit({limit("key_tpm", 1000, 400)}).allowed);
  // Another used 700 more than estimated: the bucket goes past full and refuses even one.
  ASSERT_TRUE(settle(tpm, 700));
  const SharedVerdict v = admit({limit("key_tpm", 1000, 1)});
  EXPECT_FALSE(v.allowed);
  EXPECT_GT(v.retry_after, milliseconds(30'000));
  // Giving back more than was taken leaves an empty bucket, not credit.
  ASSERT_TRUE(settle(tpm, -100'000));
  EXPECT_TRUE(admit({limit("key_tpm", 1000, 1000)}).allowed);
  EXPECT_FALSE(admit({limit("key_tpm", 1000, 1)}).allowed);
}

TEST_F(SharedLimitsTest, CoolingKeysTheLaterDeadlineWins) {
  auto state = RunUntilDone(ioc_, limits_->KeyState(5));
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->index, 0);
  EXPECT_TRUE(state->cooling.empty());

  auto first = RunUntilDone(ioc_, limits_->CoolKey(5, 71, milliseconds(10'000), 1));
  ASSERT_TRUE(first.has_value()) << first.error().message;
  // A shorter wait reported later (another instance) keeps the later deadline.
  auto second = RunUntilDone(ioc_, limits_->CoolKey(5, 71, milliseconds(1'000), 2));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, *first);
  auto third = RunUntilDone(ioc_, limits_->CoolKey(5, 71, milliseconds(20'000), 2));
  ASSERT_TRUE(third.has_value());
  EXPECT_GE(*third, *first + 9'000);
  // A key whose wait has already passed is not cooling.
  ASSERT_TRUE(RunUntilDone(ioc_, limits_->CoolKey(5, 72, milliseconds(0), 0)).has_value());

  // Read in the same round trip as limits.
  const SharedLimit rpm = limit("model", 5);
  auto admitted = RunUntilDone(ioc_, limits_->Admit(std::span(&rpm, 1), 5));
  ASSERT_TRUE(admitted.has_value());
  EXPECT_TRUE(admitted->verdict.allowed);
  EXPECT_EQ(admitted->keys.index, 0);  // the last report named index 0
  EXPECT_TRUE(admitted->keys.IsCooling(71));
  EXPECT_FALSE(admitted->keys.IsCooling(72));
  EXPECT_FALSE(admitted->keys.IsCooling(73));
  // Other providers are untouched.
  auto other = RunUntilDone(ioc_, limits_->KeyState(6));
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(other->cooling.empty());
}

}  // namespace
}  // namespace corvane::db
