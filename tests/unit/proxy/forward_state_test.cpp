#include "proxy/forward_state.hpp"
#include "proxy/router.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace corvane::proxy {
namespace {

using models::ModelConfig;
using models::Provider;
using models::ProviderKey;
using namespace std::chrono_literals;

ModelConfig model(std::string name, std::string display = "") {
  ModelConfig m;
  m.name = std::move(name);
  m.display_name = std::move(display);
  return m;
}

TEST(ProviderKeyAt, StoredKeyInRangeElseApiKey) {
  Provider p;
  p.api_key = "fallback";
  EXPECT_EQ(ProviderKeyAt(p, 0), "fallback");  // keys never filled
  p.keys = std::vector<ProviderKey>{};
  EXPECT_EQ(ProviderKeyAt(p, 0), "fallback");
  ProviderKey k0, k1;
  k0.key_value = "k0";
  k1.key_value = "k1";
  k1.is_active = false;  // inactive keys still rotate
  p.keys = std::vector<ProviderKey>{k0, k1};
  EXPECT_EQ(ProviderKeyAt(p, 0), "k0");
  EXPECT_EQ(ProviderKeyAt(p, 1), "k1");
  EXPECT_EQ(ProviderKeyAt(p, 2), "fallback");
  EXPECT_EQ(ProviderKeyAt(p, -1), "fallback");
}

TEST(FindModelConfig, LooksUpByNameOrDisplayName) {
  Provider p;
  p.name = "p";
  EXPECT_EQ(FindModelConfig(p, "gpt-4o"), nullptr);  // models never filled
  p.models = std::vector<ModelConfig>{model("alpha", "gpt-4o"), model("gpt-4o"), model("beta"),
                                      model("p.gamma")};
  const auto& m = *p.models;
  struct Case {
    std::string requested;
    const ModelConfig* want;
  };
  const std::vector<Case> cases = {
      {"gpt-4o", &m[0]},     // an earlier display-name match wins over a later name match
      {"alpha", &m[0]},      //
      {"p.beta", &m[2]},     // qualified name: the provider's prefix is removed
      {"q.beta", nullptr},   // another provider's prefix is not
      {"p.gamma", nullptr},  // only one prefix is removed: "gamma" is not an entry
      {"p.p.gamma", &m[3]}, {"Beta", nullptr},
      {"", nullptr},  // an absent display name does not match an empty name
      {"p.", nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(FindModelConfig(p, c.requested), c.want) << c.requested;

  EXPECT_EQ(limitName(m[0]), "gpt-4o");
  EXPECT_EQ(limitName(m[2]), "beta");
  EXPECT_EQ(modelRateLimitKey(7, "gpt-4o"), "7:gpt-4o");
}

TEST(KeyIndexMap, AdvanceRotatesPerProvider) {
  KeyIndexMap keys;
  EXPECT_EQ(keys.GetCurrentKeyIndex(1), 0);
  EXPECT_EQ(keys.AdvanceKey(1, 3), 1);
  EXPECT_EQ(keys.AdvanceKey(1, 3), 2);
  EXPECT_EQ(keys.GetCurrentKeyIndex(1), 2);
  EXPECT_EQ(keys.GetCurrentKeyIndex(2), 0);  // providers are independent

  // Nothing is stored for a single key or an unsaved provider.
  EXPECT_EQ(keys.AdvanceKey(1, 1), 0);
  EXPECT_EQ(keys.GetCurrentKeyIndex(1), 2);
  EXPECT_EQ(keys.AdvanceKey(0, 3), 0);
  EXPECT_EQ(keys.AdvanceKey(-4, 3), 0);
  EXPECT_EQ(keys.GetCurrentKeyIndex(0), 0);

  // The stored index outlives a shrinking key list and wraps on the next advance.
  EXPECT_EQ(keys.AdvanceKey(1, 2), 1);
  EXPECT_EQ(keys.AdvanceKey(1, 3), 2);
  EXPECT_EQ(keys.AdvanceKey(1, 3), 0);
}

TEST(VirtualIndexMap, StartIndexPerProviderAndModel) {
  VirtualIndexMap v;
  EXPECT_EQ(v.getVirtualModelIndex(1, "smart"), 0);
  EXPECT_EQ(v.advanceVirtualModelIndex(1, "smart", 2), 1);
  EXPECT_EQ(v.advanceVirtualModelIndex(1, "smart", 2), 0);
  EXPECT_EQ(v.advanceVirtualModelIndex(1, "solo", 1), 0);
  v.setVirtualModelIndex(1, "smart", 1);
  EXPECT_EQ(v.getVirtualModelIndex(1, "smart"), 1);
  EXPECT_EQ(v.getVirtualModelIndex(2, "smart"), 0);
  EXPECT_EQ(v.getVirtualModelIndex(1, "smart2"), 0);
  EXPECT_EQ(virtualModelKey(1, "smart"), "1:smart");
}

TEST(ForwardState, ConcurrentUseKeepsExactCounts) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 600;
  KeyIndexMap keys;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        const int64_t provider = 1 + (i % 4);
        keys.AdvanceKey(provider, 5);
        (void)keys.GetCurrentKeyIndex(provider);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Each provider was advanced kThreads * kRounds / 4 times, each step under one lock.
  for (int64_t p = 1; p <= 4; ++p) {
    EXPECT_EQ(keys.GetCurrentKeyIndex(p), (kThreads * kRounds / 4) % 5) << p;
  }
}

}  // namespace
}  // namespace corvane::proxy
