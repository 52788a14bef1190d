#pragma once
// The model label of the request metrics: the configured model name a request resolved to, so
// that the set of series is bounded by the configuration rather than by what clients send.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/records.hpp"

namespace corvane::main {

// The configured name that `model` (the model a request's log entry holds) matched at the
// provider with id `provider_id` in `table`: the entry name or display name it named (with or
// without the "<provider>." prefix), the "<virtual>.<target>" pair of a virtual model's
// attempt, the entry name it begins with, or "*" for the provider's wildcard entry. "" when no
// provider is given or none of these applies.
std::string ConfiguredModelName(const std::vector<models::Provider>& table,
                                std::optional<int64_t> provider_id, std::string_view model);

}  // namespace corvane::main
