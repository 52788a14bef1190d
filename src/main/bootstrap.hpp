#pragma once
// The first-run admin key: made once per database, while the client key table is empty, shown
// once on standard error and kept in "data/admin_key.txt" for the operator.

#include <ostream>
#include <string>
#include <string_view>

#include "common/logger.hpp"
#include "db/store.hpp"

namespace corvane::main {

// Where the first admin key's value is kept, relative to the working directory.
inline constexpr std::string_view kAdminKeyFile = "data/admin_key.txt";

// Makes the key named "admin" when the store holds no client key at all: four warnings in the
// structured log (without the value), the key block on standard error, and the value in
// kAdminKeyFile (mode 0600, no line break). Also gives an "admin" key whose stored value is
// empty the value kept in that file. Never fails the start-up: every failure is logged or
// ignored.
void bootstrapAdminKey(common::Logger& logger, db::Store& store);

// The same with the key file and the console given (tests).
void bootstrapAdminKey(common::Logger& logger, db::Store& store, const std::string& keyFile,
                       std::ostream& console);

}  // namespace corvane::main
