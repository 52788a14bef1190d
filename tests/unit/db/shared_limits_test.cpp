#include "db/shared_limits.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>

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

  // The limits count on a clock of the test's from here on, starting at a slot's start.
  void fakeClock() {
    limits_->SetClock([this] { return now_.load(); });
  }

  SharedVerdict admit(std::vector<SharedLimit> asked) {
    auto r = RunUntilDone(ioc_, limits_->Admit(asked));
    EXPECT_TRUE(r.has_value()) << r.error().message;
    if (r) last_now_ = r->keys.now_ms;
    return r ? r->verdict : SharedVerdict{false, -2, {}};
  }
  bool settle(const SharedLimit& l, int64_t charged_at, int64_t delta) {
    return RunUntilDone(ioc_, limits_->Settle(l, charged_at, delta)).has_value();
  }
  // The units a window holds: the first number of its first entry.
  std::string sum(std::string_view key) {
    const std::string first = command({"LINDEX", key, "0"}).str;
    return first.substr(0, first.find(' '));
  }
  RedisReply command(std::vector<std::string_view> args) {
    auto r = RunUntilDone(ioc_, redis_->Command(std::span<const std::string_view>(args)));
    EXPECT_TRUE(r.has_value());
    return r ? *r : RedisReply{};
  }

  fixtures::RedisServer server_;
  asio::io_context ioc_;
  std::unique_ptr<RedisClient> redis_;
  std::unique_ptr<SharedLimits> limits_;
  std::atomic<int64_t> now_{1'800'000'000'000};
  int64_t last_now_ = 0;  // the clock of the last admission
};

SharedLimit limit(std::string kind, int64_t per_minute, int64_t cost = 1) {
  return {std::move(kind), "1", "gpt", per_minute, cost};
}

// Redis's own clock: a burst of N, then nothing until the burst has left the window (a GCRA
// bucket would let one more in every 60/N s), and the key expires once idle.
TEST_F(SharedLimitsTest, BurstThenRefusalWithTheWait) {
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(admit({limit("model", 3)}).allowed) << i;
  const SharedVerdict v = admit({limit("model", 3)});
  EXPECT_FALSE(v.allowed);
  EXPECT_EQ(v.refused, 0);
  EXPECT_GT(v.retry_after, milliseconds(59'000));
  EXPECT_LE(v.retry_after, milliseconds(60'050));
  // Refusals are not counted: the wait does not grow.
  EXPECT_LE(admit({limit("model", 3)}).retry_after, v.retry_after);
  // The window expires a little over a minute after its last charge.
  const RedisReply ttl = command({"PTTL", "corvane:window:model:1:gpt"});
  EXPECT_GT(ttl.integer, 60'000);
  EXPECT_LE(ttl.integer, 61'000);
}

// Slots that have left are dropped as the window moves on: a bucket charged every 50 ms for
// three minutes holds one minute of slots; one idle for a minute is deleted on its next use.
TEST_F(SharedLimitsTest, ExpiredSlotsAreDropped) {
  fakeClock();
  const std::string key = "corvane:window:key_tpm:1:gpt";
  for (int i = 0; i < 3600; ++i) {
    ASSERT_TRUE(admit({limit("key_tpm", 1'000'000, 2)}).allowed) << i;
    now_ += 50;
  }
  // The 1201 slots of the last 60.05 s: the first entry (with the newest) and 1200 older.
  EXPECT_EQ(command({"LLEN", key}).integer, 1201);
  EXPECT_EQ(sum(key), std::to_string(2 * 1201));
  EXPECT_LT(command({"MEMORY", "USAGE", key}).integer, 32'000);
  now_ += 61'000;
  const SharedLimit other{"model", "1", "x", 10, 1};
  ASSERT_TRUE(admit({other}).allowed);
  EXPECT_EQ(command({"EXISTS", key}).integer, 1);  // untouched: only its TTL removes it
  ASSERT_TRUE(admit({limit("key_tpm", 1'000'000, 5)}).allowed);
  EXPECT_EQ(sum(key), "5");
  EXPECT_EQ(command({"LLEN", key}).integer, 1);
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

TEST_F(SharedLimitsTest, SettleMovesTheWindowBothWays) {
  fakeClock();
  const SharedLimit tpm = limit("key_tpm", 1000, 1000);
  ASSERT_TRUE(admit({tpm}).allowed);
  const int64_t first = last_now_;
  EXPECT_FALSE(admit({limit("key_tpm", 1000, 10)}).allowed);
  // The request used 500 tokens fewer than estimated: they come back.
  now_ += 1000;
  ASSERT_TRUE(settle(tpm, first, -500));
  EXPECT_TRUE(admit({limit("key_tpm", 1000, 400)}).allowed);
  // Another used 700 more than estimated, counted from now: past full, even one waits until
  // the slots of the first two charges have left (the second's 60.05 s after it was made).
  now_ += 1000;
  ASSERT_TRUE(settle(tpm, last_now_, 700));
  SharedVerdict v = admit({limit("key_tpm", 1000, 1)});
  EXPECT_FALSE(v.allowed);
  EXPECT_EQ(v.retry_after, milliseconds(59'050));
  // Giving back more than the slot holds empties it, never less than nothing: the 1600 at
  // later slots still count.
  ASSERT_TRUE(settle(tpm, first, -100'000));
  ASSERT_TRUE(settle(tpm, first, -100'000));
  EXPECT_EQ(sum("corvane:window:key_tpm:1:gpt"), "1100");
  // A charge whose slot has left gives nothing back from later ones.
  now_ += 60'000;
  ASSERT_TRUE(settle(tpm, first + 1000, -400));
  EXPECT_EQ(sum("corvane:window:key_tpm:1:gpt"), "700");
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
