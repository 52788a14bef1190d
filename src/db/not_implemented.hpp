#pragma once
// The answer of a store operation that this build does not provide yet.

#include "common/error.hpp"

namespace corvane::db {

inline Error NotImplemented() { return Error("not implemented", ErrorKind::kInternal); }

}  // namespace corvane::db
