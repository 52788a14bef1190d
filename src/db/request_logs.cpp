#include "db/not_implemented.hpp"
#include "db/sqlite_store.hpp"

namespace corvane::db {

Result<void> SQLiteStore::InsertRequestLog(const models::RequestLog&) {
  return Fail(NotImplemented());
}

Result<models::StatsResponse> SQLiteStore::GetStats(const common::Time&, const common::Time&,
                                                    std::string_view) {
  return std::unexpected(NotImplemented());
}

Result<std::vector<models::RequestLog>> SQLiteStore::GetModelLogs(std::string_view,
                                                                  const common::Time&,
                                                                  const common::Time&, int64_t) {
  return std::unexpected(NotImplemented());
}

}  // namespace corvane::db
