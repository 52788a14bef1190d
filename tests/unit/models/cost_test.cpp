/*
 * Checks how token counts and per-million prices become a dollar cost, and when a model entry has
 * prices at all.
 */
#include "models/cost.hpp"

#include <gtest/gtest.h>

namespace corvane::models {
namespace {

TEST(Cost, PricesArePerMillionTokensAndCachedTokensAreChargedOnce) {
  const ModelPrices plain{3, 15, 0};
  const ModelPrices cached{3, 15, 0.3};
  struct Case {
    const char* what;
    std::optional<ModelPrices> prices;
    int64_t prompt, completion, cache;
    std::optional<double> want;
  };
  // In the "cache at its own price" row, 400 of the 1000 prompt tokens are cached: 600 * 3 + 400 *
  // 0.3 + 500 * 15 = 9420, so 0.00942 dollars. A cache price of 0 means the input price, and
  // cached tokens are capped at the prompt count.
  const Case cases[] = {
      {"no prices", std::nullopt, 1000, 500, 0, std::nullopt},
      {"input and output", plain, 1000, 500, 0, (1000 * 3 + 500 * 15) / 1e6},
      {"cache at its own price", cached, 1000, 500, 400, (600 * 3 + 400 * 0.3 + 500 * 15) / 1e6},
      {"cache at the input price", plain, 1000, 500, 400, (1000 * 3 + 500 * 15) / 1e6},
      {"cache above the prompt", cached, 100, 0, 300, 100 * 0.3 / 1e6},
      {"no tokens", plain, 0, 0, 0, 0.0},
      {"negative counts", plain, -5, -5, -5, 0.0},
      {"output only", ModelPrices{0, 2, 0}, 1000, 1'000'000, 0, 2.0},
  };
  for (const auto& c : cases) {
    const auto got = CostUSD(c.prices, c.prompt, c.completion, c.cache);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.what;
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.want) << c.what;
    }
  }
}

TEST(Cost, AnEntryWithoutInputOrOutputPriceHasNone) {
  ModelConfig m;
  EXPECT_FALSE(PricesOf(m));
  m.input_cache_price = 1;  // alone it prices nothing
  EXPECT_FALSE(PricesOf(m));
  // One of the two main prices is enough; the other then counts as 0.
  m.output_price = 4;
  auto p = PricesOf(m);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->input, 0);
  EXPECT_EQ(p->output, 4);
  EXPECT_EQ(p->input_cache, 1);
}

}  // namespace
}  // namespace corvane::models
