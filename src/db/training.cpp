#include "db/not_implemented.hpp"
#include "db/sqlite_store.hpp"

namespace corvane::db {

Result<int64_t> SQLiteStore::StartTraining(std::string_view) {
  return std::unexpected(NotImplemented());
}

Result<void> SQLiteStore::StopTraining(int64_t) { return Fail(NotImplemented()); }

Result<TrainingStats> SQLiteStore::GetTrainingStats(std::string_view, int64_t) {
  return std::unexpected(NotImplemented());
}

Result<int64_t> SQLiteStore::GetActiveTraining(std::string_view) {
  return std::unexpected(NotImplemented());
}

}  // namespace corvane::db
