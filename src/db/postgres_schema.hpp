#pragma once
// The PostgreSQL store's schema and its versioned migrations (postgres_schema.cpp).

#include <cstdint>

#include "db/postgres.hpp"

namespace corvane::db::pg {

// Applies every migration the database lacks, under an advisory lock shared by all instances.
// A database newer than this build is an error.
Result<void> Migrate(Connection& c);
// The number of migrations this build knows.
int64_t SchemaVersion();

}  // namespace corvane::db::pg
