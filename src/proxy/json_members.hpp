#pragma once
// Typed member reads of the dialect translators, over the tree reader's GetString/GetInt/...
// results: a member present sets the field, an absent or null one leaves it, a wrong type fails.

#include <optional>

#include "common/error.hpp"

namespace corvane::proxy {

// Sets `out` from a member read when the member is there; the read's error otherwise.
template <class T, class U>
Result<void> readInto(const Result<std::optional<T>>& read, U& out) {
  if (!read) return Fail(read.error());
  if (*read) out = static_cast<U>(**read);
  return Ok();
}

// readInto for readers that only need to know whether the shape held.
template <class T, class U>
bool readOpt(const Result<std::optional<T>>& read, U& out) {
  return readInto(read, out).has_value();
}

}  // namespace corvane::proxy
