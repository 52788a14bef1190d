/*
 * Turns token counts and per-million prices into a cost in USD.
 */
#include "models/cost.hpp"

#include <algorithm>

namespace corvane::models {

std::optional<ModelPrices> PricesOf(const ModelConfig& entry) {
  // One positive price is enough, and the other then counts as 0; a cache price alone is not.
  if (entry.input_price <= 0 && entry.output_price <= 0) return std::nullopt;
  return ModelPrices{std::max(entry.input_price, 0.0), std::max(entry.output_price, 0.0),
                     std::max(entry.input_cache_price, 0.0)};
}

std::optional<double> CostUSD(const std::optional<ModelPrices>& prices, int64_t prompt_tokens,
                              int64_t completion_tokens, int64_t input_cache_tokens) {
  if (!prices) return std::nullopt;
  const int64_t prompt = std::max<int64_t>(prompt_tokens, 0);
  const int64_t cached = std::clamp<int64_t>(input_cache_tokens, 0, prompt);
  const double cache_price = prices->input_cache > 0 ? prices->input_cache : prices->input;
  // With prices 2, 8 and 0.5, 1000 prompt tokens (200 cached) and 500 completion tokens: 1600 +
  // 100 + 4000 = 5700, so 0.0057 USD.
  const double micro =
      static_cast<double>(prompt - cached) * prices->input +
      static_cast<double>(cached) * cache_price +
      static_cast<double>(std::max<int64_t>(completion_tokens, 0)) * prices->output;
  return micro / 1e6;
}

}  // namespace corvane::models
