#pragma once
// What the gateway learns about one client request on its way through: who called, which
// provider and upstream key answered, the token counts and the summaries. The API-key check,
// the handlers and the forwarding pipeline record them; the request logger turns them into the
// request's log row when the chain returns. Kept with the request's context
// (http::RequestContext::Facts), which holds it without knowing its type.

#include <cstdint>
#include <optional>
#include <string>

#include "models/cost.hpp"
#include "models/records.hpp"

namespace corvane::models {

// Each value is absent until a producer sets it; a later value replaces an earlier one.
struct RequestFacts {
  std::optional<ApiKey> api_key;  // the verified caller
  // The caller presented its gateway key in "x-api-key" rather than "Authorization": that
  // header is the gateway's credential then and is never copied upstream.
  bool key_in_x_api_key = false;
  std::optional<int64_t> provider_id;
  std::optional<ModelPrices> prices;         // of the routed model entry; none: the cost is unknown
  std::optional<std::string> provider_name;  // the provider that was tried last
  std::optional<int> provider_key_index;
  std::optional<int64_t> prompt_tokens;
  std::optional<int64_t> completion_tokens;
  std::optional<int64_t> input_cache_tokens;
  std::optional<std::string> request_summary;
  std::optional<std::string> response_summary;
};

// The facts of the request whose context is `ctx`, made on first use.
template <class Context>
RequestFacts& FactsOf(Context& ctx) {
  return ctx.template Facts<RequestFacts>();
}

// The facts of the request whose context is `ctx`; nullptr when nothing was recorded.
template <class Context>
auto* FindFactsOf(Context& ctx) {
  return ctx.template FindFacts<RequestFacts>();
}

}  // namespace corvane::models
