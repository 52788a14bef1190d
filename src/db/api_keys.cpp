#include "db/not_implemented.hpp"
#include "db/sqlite_store.hpp"

namespace corvane::db {

Result<std::vector<models::ApiKey>> SQLiteStore::ListApiKeys() {
  return std::unexpected(NotImplemented());
}

Result<models::ApiKey> SQLiteStore::GetApiKeyByName(std::string_view) {
  return std::unexpected(NotImplemented());
}

Result<models::ApiKey> SQLiteStore::CreateApiKey(std::string_view, int64_t) {
  return std::unexpected(NotImplemented());
}

Result<void> SQLiteStore::UpdateApiKey(int64_t, std::string_view, bool, int64_t) {
  return Fail(NotImplemented());
}

Result<void> SQLiteStore::UpdateApiKeyValue(int64_t, std::string_view) {
  return Fail(NotImplemented());
}

Result<void> SQLiteStore::DeleteApiKey(int64_t) { return Fail(NotImplemented()); }

Result<models::ApiKey> SQLiteStore::VerifyApiKey(std::string_view) {
  return std::unexpected(NotImplemented());
}

}  // namespace corvane::db
