#include "db/not_implemented.hpp"
#include "db/sqlite_store.hpp"

namespace corvane::db {

Result<std::vector<models::Provider>> SQLiteStore::ListProviders() {
  return std::unexpected(NotImplemented());
}

Result<models::Provider> SQLiteStore::GetProvider(int64_t) {
  return std::unexpected(NotImplemented());
}

Result<models::Provider> SQLiteStore::FindProviderByName(std::string_view) {
  return std::unexpected(NotImplemented());
}

Result<models::Provider> SQLiteStore::GetProviderByModel(std::string_view) {
  return std::unexpected(NotImplemented());
}

Result<int64_t> SQLiteStore::CreateProvider(const models::Provider&) {
  return std::unexpected(NotImplemented());
}

Result<void> SQLiteStore::UpdateProvider(const models::Provider&) { return Fail(NotImplemented()); }

Result<void> SQLiteStore::DeleteProvider(int64_t) { return Fail(NotImplemented()); }

}  // namespace corvane::db
