#include "proxy/limits.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "proxy/admission.hpp"

namespace corvane::proxy {
namespace {

using namespace std::chrono_literals;

class FakeClock {
 public:
  std::chrono::steady_clock::time_point now{std::chrono::steady_clock::time_point{} + 1000s};
  SteadyClock fn() {
    return [this] { return now; };
  }
};

LimitAsk rpm(std::string id, int64_t limit) {
  return {LimitKind::kKeyRPM, std::move(id), limit, 1};
}
LimitAsk tpm(std::string id, int64_t limit, int64_t cost) {
  return {LimitKind::kKeyTPM, std::move(id), limit, cost};
}

LimitVerdict admit(LocalLimiter& l, std::vector<LimitAsk> asks) { return l.AdmitNow(asks); }

// Any 60-second span admits at most the limit: two requests just before a minute's end and two
// just after it, as a fixed window would let through, are not all admitted. A charge counts as
// made at the end of its 50 ms slot, so it leaves between 60 s and 60.05 s after it was made.
TEST(LocalLimiter, SlidingWindowNeverDoublesAtAnEdge) {
  FakeClock clock;
  LocalLimiter l(clock.fn());
  EXPECT_TRUE(admit(l, {rpm("1", 2)}).allowed);  // at 0: slot [0, 50)
  clock.now += 59s;
  EXPECT_TRUE(admit(l, {rpm("1", 2)}).allowed);
  auto refused = admit(l, {rpm("1", 2)});
  EXPECT_FALSE(refused.allowed);
  EXPECT_EQ(refused.retry_after_seconds, 2);  // the first leaves the window in 1.05 s
  clock.now += 1049ms;
  EXPECT_FALSE(admit(l, {rpm("1", 2)}).allowed);
  clock.now += 1ms;  // 60.05 s: the first request's slot has left
  EXPECT_TRUE(admit(l, {rpm("1", 2)}).allowed);
  refused = admit(l, {rpm("1", 2)});
  EXPECT_FALSE(refused.allowed);
  EXPECT_EQ(refused.retry_after_seconds, 59);  // the second, made at 59 s, leaves at 119.05 s
  clock.now += 58'500ms;                       // a fraction of a second is rounded up
  EXPECT_EQ(admit(l, {rpm("1", 2)}).retry_after_seconds, 1);
  clock.now += 500ms;
  EXPECT_TRUE(admit(l, {rpm("1", 2)}).allowed);
  // Refusals charge nothing: a burst of them does not push the next admission out.
  EXPECT_EQ(l.Used(LimitKind::kKeyRPM, "1"), 2);
}

// Charges are merged into fixed slots: a steady stream of requests less than a slot apart is
// not one entry that keeps moving forward (which would hold the whole stream until it pauses),
// so the limit keeps admitting as the oldest requests leave.
TEST(LocalLimiter, ASteadyStreamIsAdmittedAtTheLimit) {
  FakeClock clock;
  LocalLimiter l(clock.fn());
  std::vector<int64_t> admitted;  // ms
  for (int64_t t = 0; t < 100'000; t += 40) {
    if (admit(l, {rpm("s", 1000)}).allowed) admitted.push_back(t);
    clock.now += 40ms;
  }
  // 1000 in the first 40 s, then the slots of those leave from 60.05 s on and as many come in
  // by 100 s (one entry stamped with its latest charge would have held all 1000 until 99.96 s).
  EXPECT_GE(admitted.size(), 1990u);
  for (size_t i = 1000; i < admitted.size(); ++i) {
    EXPECT_GE(admitted[i] - admitted[i - 1000], 60'000) << i;
  }
}

// One call asks every limit; a refusal by any charges none, and buckets are apart by kind and id.
TEST(LocalLimiter, AllLimitsOfARequestAtOnce) {
  FakeClock clock;
  LocalLimiter l(clock.fn());
  const LimitAsk model{LimitKind::kModelRPM, "1:gpt", 10, 1};
  EXPECT_TRUE(admit(l, {model, rpm("7", 1), tpm("7", 100, 40)}).allowed);
  const auto refused = admit(l, {model, rpm("7", 1), tpm("7", 100, 40)});
  ASSERT_FALSE(refused.allowed);
  EXPECT_EQ(refused.refused, 1u);
  EXPECT_EQ(l.Used(LimitKind::kModelRPM, "1:gpt"), 1);
  EXPECT_EQ(l.Used(LimitKind::kKeyTPM, "7"), 40);
  EXPECT_TRUE(admit(l, {model, rpm("8", 1)}).allowed);  // another key
  EXPECT_TRUE(admit(l, {tpm("7", 100, 60)}).allowed);   // tokens are a bucket of their own
  const auto tokens = admit(l, {tpm("7", 100, 1)});
  ASSERT_FALSE(tokens.allowed);
  EXPECT_EQ(tokens.refused, 0u);
}

TEST(LocalLimiter, SettleCountsMoreFromNowAndGivesBackLessOnlyInsideTheWindow) {
  FakeClock clock;
  LocalLimiter l(clock.fn());
  const LimitAsk ask = tpm("k", 1000, 300);
  auto v = admit(l, {ask});
  ASSERT_TRUE(v.allowed);
  clock.now += 10s;
  // The answer used more than the estimate: the next request sees the real count.
  l.Settle(ask, v.charged_at_ms, 900);
  EXPECT_EQ(l.Used(LimitKind::kKeyTPM, "k"), 900);
  auto refused = admit(l, {tpm("k", 1000, 200)});
  ASSERT_FALSE(refused.allowed);
  EXPECT_EQ(refused.retry_after_seconds, 51);  // the estimate's charge leaves first, 50.05 s on

  // Less than estimated, or no answer at all: given back at once.
  clock.now += 60'050ms;
  EXPECT_EQ(l.Used(LimitKind::kKeyTPM, "k"), 0);
  const LimitAsk big = tpm("k", 1000, 800);
  v = admit(l, {big});
  ASSERT_TRUE(v.allowed);
  l.Settle(big, v.charged_at_ms, 100);
  EXPECT_EQ(l.Used(LimitKind::kKeyTPM, "k"), 100);
  auto w = admit(l, {big});
  ASSERT_TRUE(w.allowed);
  l.Settle(big, w.charged_at_ms, 0);
  EXPECT_EQ(l.Used(LimitKind::kKeyTPM, "k"), 100);

  // A charge that has left the window gives nothing back from later ones.
  auto old = admit(l, {tpm("k", 1000, 50)});
  ASSERT_TRUE(old.allowed);
  clock.now += 61s;
  auto fresh = admit(l, {tpm("k", 1000, 200)});
  ASSERT_TRUE(fresh.allowed);
  l.Settle(tpm("k", 1000, 50), old.charged_at_ms, 0);
  EXPECT_EQ(l.Used(LimitKind::kKeyTPM, "k"), 200);
}

// A request larger than the whole limit is admitted alone into an empty window, never on top
// of others.
TEST(LocalLimiter, CostOverTheLimitFitsOnlyAnEmptyWindow) {
  FakeClock clock;
  LocalLimiter l(clock.fn());
  EXPECT_TRUE(admit(l, {tpm("k", 100, 10)}).allowed);
  auto refused = admit(l, {tpm("k", 100, 5000)});
  ASSERT_FALSE(refused.allowed);
  EXPECT_EQ(refused.retry_after_seconds, 61);  // 60.05 s
  clock.now += 60'050ms;
  EXPECT_TRUE(admit(l, {tpm("k", 100, 5000)}).allowed);
  clock.now += 59s;
  EXPECT_FALSE(admit(l, {tpm("k", 100, 1)}).allowed);
}

TEST(LocalLimiter, ConcurrentAdmissionsNeverPassTheLimit) {
  constexpr int kThreads = 8;
  LocalLimiter l([] { return std::chrono::steady_clock::time_point{} + 1h; });
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        if (admit(l, {rpm("shared", 1000), tpm("shared", 1'000'000, 1)}).allowed) {
          allowed.fetch_add(1);
        }
        (void)admit(l, {rpm(std::to_string(t), 1)});
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(allowed.load(), 1000);
  EXPECT_EQ(l.Used(LimitKind::kKeyTPM, "shared"), 1000);
}

TEST(ModelAllowed, NamesQualifiedFormsAndPrefixPatterns) {
  const std::vector<std::string> allowed = {"gpt-4o", "claude-*", "azure.o1", "azure.o3-*"};
  struct Case {
    std::string_view provider;
    std::vector<std::string_view> names;
    bool allowed;
  };
  const Case cases[] = {
      {"openai", {"gpt-4o"}, true},
      {"azure", {"gpt-4o"}, true},  // a plain name: any provider
      {"openai", {"gpt-4o-mini"}, false},
      {"anthropic", {"claude-3-haiku"}, true},
      {"azure", {"o1"}, true},
      {"openai", {"o1"}, false},  // a qualified name: that provider only
      {"azure", {"o3-mini"}, true},
      {"azure", {"", "o3-mini"}, true},
      {"claude-proxy", {"llama"}, false},  // a prefix pattern never matches by provider name
      {"openai", {""}, false},
  };
  for (const auto& c : cases) {
    bool got = false;
    if (c.names.size() == 1) {
      got = ModelAllowed(allowed, c.provider, {c.names[0]});
    } else {
      got = ModelAllowed(allowed, c.provider, {c.names[0], c.names[1]});
    }
    EXPECT_EQ(got, c.allowed) << c.provider << " " << c.names.back();
  }
  EXPECT_TRUE(ModelAllowed({}, "any", {"thing"}));
}

TEST(EstimateRequestTokens, PromptEstimatePlusTheLargestAnswerAskedFor) {
  const std::string prompt = R"({"messages":[{"role":"user","content":"0123456789abcdef"}]})";
  const int64_t base = EstimateRequestTokens(prompt);
  EXPECT_GT(base, 0);
  EXPECT_EQ(EstimateRequestTokens(
                R"({"max_tokens":100,"messages":[{"role":"user","content":"0123456789abcdef"}]})"),
            base + 100);
  EXPECT_EQ(EstimateRequestTokens(R"({"max_output_tokens":50,"max_completion_tokens":70,)"
                                  R"("messages":[{"role":"user","content":"0123456789abcdef"}]})"),
            base + 70);
  EXPECT_EQ(EstimateRequestTokens(R"({"max_tokens":"lots",)"
                                  R"("messages":[{"role":"user","content":"0123456789abcdef"}]})"),
            base);
}

}  // namespace
}  // namespace corvane::proxy
