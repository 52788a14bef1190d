#pragma once
// What a request cost, from its token counts and the prices of the model entry it was routed
// to. Prices are USD per million tokens.

#include <cstdint>
#include <optional>

#include "models/records.hpp"

namespace corvane::models {

struct ModelPrices {
  double input = 0;        // per million prompt tokens
  double output = 0;       // per million completion tokens
  double input_cache = 0;  // per million cached prompt tokens; 0: the input price applies
};

// The prices of an entry; nullopt when it names neither an input nor an output price (the
// request's cost is then unknown, not zero).
std::optional<ModelPrices> PricesOf(const ModelConfig& entry);

// The cost in USD of a request with these counts. Cached tokens are part of the prompt tokens
// (as upstreams report them), so they are charged once, at the cache price when the entry has
// one and at the input price otherwise; a cache count above the prompt count is charged as
// the prompt count. Negative counts count as 0. nullopt without prices.
std::optional<double> CostUSD(const std::optional<ModelPrices>& prices, int64_t prompt_tokens,
                              int64_t completion_tokens, int64_t input_cache_tokens);

}  // namespace corvane::models
