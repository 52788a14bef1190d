#include "proxy/shared_limiter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string_view>
#include <thread>
#include <utility>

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

  LimitVerdict admit(LimitAsk ask) { return admit(std::vector<LimitAsk>{std::move(ask)}); }
  LimitVerdict admit(std::vector<LimitAsk> asks) {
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

// One step of a sequence run against both limiters: the clock moves on by `after` (before each
// of `times` requests), then a request with `asks` is admitted, or refused by ask `refused` with
// `retry` seconds to wait; with `settle` >= 0, the first ask of that earlier step is settled at
// `actual` units instead. `check` false: the two limiters only have to agree.
struct Step {
  std::chrono::milliseconds after{0};
  std::vector<LimitAsk> asks;
  int times = 1;
  bool allowed = true;
  size_t refused = 0;
  int64_t retry = 0;
  int settle = -1;
  int64_t actual = 0;
  bool check = true;
};

LimitAsk rpm(int64_t limit) { return {LimitKind::kKeyRPM, "7", limit, 1}; }
LimitAsk tpm(int64_t limit, int64_t cost) { return {LimitKind::kKeyTPM, "7", limit, cost}; }
Step admitted(std::chrono::milliseconds after, std::vector<LimitAsk> asks, int times = 1) {
  Step s;
  s.after = after;
  s.asks = std::move(asks);
  s.times = times;
  return s;
}
Step refusal(std::chrono::milliseconds after, std::vector<LimitAsk> asks, int64_t retry,
             size_t by = 0) {
  Step s = admitted(after, std::move(asks));
  s.allowed = false;
  s.refused = by;
  s.retry = retry;
  return s;
}
Step settlement(std::chrono::milliseconds after, int step, int64_t actual) {
  Step s;
  s.after = after;
  s.settle = step;
  s.actual = actual;
  return s;
}

// The same sequences of requests against this process's limiter and the Redis one, on one fake
// clock: every verdict (admitted, which limit refused, Retry-After) is the same, so adding Redis
// for a second instance changes no limit.
TEST_F(SharedLimiterTest, CountsExactlyLikeTheLocalLimiter) {
  using namespace std::chrono_literals;
  const LimitAsk model{LimitKind::kModelRPM, "1:m", 10, 1};
  const struct {
    std::string_view name;
    std::vector<Step> steps;
  } sequences[] = {
      // A charge counts as made at the end of its 50 ms slot: the burst at 0 leaves at 60.05 s.
      // GCRA would have let one more in every 20 s.
      {"burst of N, then one more",
       {admitted(0ms, {rpm(3)}, 3), refusal(0ms, {rpm(3)}, 61), refusal(20s, {rpm(3)}, 41),
        refusal(40'049ms, {rpm(3)}, 1), admitted(1ms, {rpm(3)}, 1), admitted(0ms, {rpm(3)}, 2),
        refusal(0ms, {rpm(3)}, 61)}},
      {"trickle across the 60 s boundary",
       {admitted(0ms, {rpm(2)}), admitted(30s, {rpm(2)}), refusal(15s, {rpm(2)}, 16),
        refusal(15'049ms, {rpm(2)}, 1), admitted(1ms, {rpm(2)}), refusal(0ms, {rpm(2)}, 30),
        admitted(30s, {rpm(2)}), refusal(0ms, {rpm(2)}, 31)}},
      {"charges in one slot leave together",
       {admitted(10ms, {rpm(2)}), admitted(30ms, {rpm(2)}), refusal(30ms, {rpm(2)}, 60),
        refusal(59'979ms, {rpm(2)}, 1), admitted(1ms, {rpm(2)}, 2), refusal(0ms, {rpm(2)}, 61)}},
      {"all or nothing across buckets",
       {admitted(0ms, {model, rpm(1), tpm(100, 40)}),
        refusal(0ms, {model, rpm(1), tpm(100, 40)}, 61, 1),
        admitted(0ms, {model}, 9),  // the refusal counted in neither
        admitted(0ms, {tpm(100, 60)}), refusal(0ms, {model, tpm(100, 1)}, 61, 0),
        refusal(0ms, {tpm(100, 1)}, 61, 0)}},
      {"a cost over the whole limit fits only an empty window",
       {admitted(0ms, {tpm(100, 10)}), refusal(0ms, {tpm(100, 5000)}, 61),
        admitted(60'050ms, {tpm(100, 5000)}), refusal(59s, {tpm(100, 1)}, 2),
        admitted(1050ms, {tpm(100, 100)})}},
      {"settle counts more from now and gives back less while the charge is in the window",
       {
           admitted(0ms, {tpm(1000, 300)}),       // 0
           settlement(10s, 0, 900),               // 1: 600 more, at 10 s
           refusal(0ms, {tpm(1000, 200)}, 51),    // 2: the 300 leave at 60.05 s
           admitted(50'050ms, {tpm(1000, 200)}),  // 3
           refusal(0ms, {tpm(1000, 201)}, 10),    // 4: the 600 leave at 70.05 s
           settlement(0ms, 3, 0),                 // 5: the 200 come back
           admitted(0ms, {tpm(1000, 400)}),       // 6
           refusal(0ms, {tpm(1000, 1)}, 10),      // 7
           admitted(10s, {tpm(1000, 1)}),         // 8
           settlement(60s, 6, 0),                 // 9: its slot has left: nothing back
           admitted(0ms, {tpm(1000, 999)}),       // 10: with step 8's 1
           refusal(0ms, {tpm(1000, 1)}, 1),       // 11
           settlement(0ms, 10, 0),                // 12
           settlement(0ms, 10, 0),                // 13: never below nothing
           admitted(0ms, {tpm(1000, 999)}),       // 14
           refusal(0ms, {tpm(1000, 1)}, 1),       // 15
       }},
      {"settle gives back at an older slot among many",
       {
           admitted(100ms, {tpm(1000, 10)}, 20),  // 0: at 0.1 s .. 2 s
           admitted(100ms, {tpm(1000, 500)}),     // 1: at 2.1 s
           admitted(100ms, {tpm(1000, 10)}, 30),  // 2: at 2.2 s .. 5.1 s
           refusal(0ms, {tpm(1000, 200)}, 57),    // 3: the first 20 leave at 62.05 s
           settlement(0ms, 1, 0),                 // 4
           admitted(0ms, {tpm(1000, 500)}),       // 5
           refusal(0ms, {tpm(1000, 1)}, 56),      // 6: the first leaves at 60.15 s
       }},
      {"a steady stream 40 ms apart", {[&] {
         Step s = admitted(40ms, {rpm(20)}, 1600);
         s.check = false;
         return s;
       }()}},
  };

  std::atomic<int64_t> redis_now{1'800'000'000'000};
  limits_->SetClock([&] { return redis_now.load(); });
  for (const auto& seq : sequences) {
    SCOPED_TRACE(seq.name);
    ASSERT_TRUE(RunUntilDone(ioc_, redis_->Command({"FLUSHALL"})).has_value());
    auto clock = std::make_shared<std::chrono::steady_clock::time_point>();
    LocalLimiter local([clock] { return *clock; });
    std::vector<std::pair<LimitVerdict, LimitVerdict>> admitted;  // per step: local, Redis
    int agreed = 0;
    for (size_t i = 0; i < seq.steps.size(); ++i) {
      const Step& step = seq.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      admitted.emplace_back();
      for (int n = 0; n < step.times; ++n) {
        *clock += step.after;
        redis_now += step.after.count();
        if (step.settle >= 0) {
          const LimitAsk& ask = seq.steps[static_cast<size_t>(step.settle)].asks[0];
          const auto& [at_local, at_redis] = admitted[static_cast<size_t>(step.settle)];
          local.Settle(ask, at_local.charged_at_ms, step.actual);
          const db::SharedLimit limit{
              std::string(LimitKindName(ask.kind)), ask.id, {}, ask.per_minute, ask.cost};
          ASSERT_TRUE(RunUntilDone(ioc_, limits_->Settle(limit, -1 - at_redis.charged_at_ms,
                                                         step.actual - ask.cost))
                          .has_value());
          continue;
        }
        const LimitVerdict l = local.AdmitNow(step.asks);
        const LimitVerdict r = admit(step.asks);
        ASSERT_EQ(l.allowed, r.allowed) << "request " << n;
        if (l.allowed) {
          EXPECT_LT(r.charged_at_ms, 0);  // counted in Redis, not by the fallback
          admitted.back() = {l, r};
        } else {
          EXPECT_EQ(l.refused, r.refused) << "request " << n;
          EXPECT_EQ(l.retry_after_seconds, r.retry_after_seconds) << "request " << n;
        }
        ++agreed;
        if (!step.check) continue;
        EXPECT_EQ(l.allowed, step.allowed) << "request " << n;
        if (!step.allowed) {
          EXPECT_EQ(l.refused, step.refused);
          EXPECT_EQ(l.retry_after_seconds, step.retry);
        }
      }
    }
    EXPECT_GT(agreed, 0);
  }
  EXPECT_EQ(metrics_.Render({}).find("corvane_redis_fallbacks_total{"), std::string::npos);
}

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
