#include "db/not_implemented.hpp"
#include "db/sqlite_store.hpp"

namespace corvane::db {

Result<std::vector<models::ProviderKey>> SQLiteStore::ListProviderKeys(int64_t) {
  return std::unexpected(NotImplemented());
}

Result<models::ProviderKey> SQLiteStore::CreateProviderKey(int64_t, std::string_view) {
  return std::unexpected(NotImplemented());
}

Result<void> SQLiteStore::UpdateProviderKey(int64_t, std::string_view, bool) {
  return Fail(NotImplemented());
}

Result<void> SQLiteStore::DeleteProviderKey(int64_t) { return Fail(NotImplemented()); }

}  // namespace corvane::db
