// The awaitable operations of SQLiteStore: each hands its synchronous body to the store thread
// (reads of statistics and log lists to the reader) and resumes the caller on its own executor.

#include <string>
#include <utility>

#include "db/sqlite_store.hpp"

namespace corvane::db {

// Turns each store operation into a task by wrapping a synchronous method, whose name ends in Now,
// in a closure and passing it to onWriter or onReader. These functions are not coroutines
// themselves: they return the task they get, so their parameters are gone once they return.
// Arguments are therefore taken by value and moved or copied into the closure, never captured by
// reference. Only the store pointer is shared, so the store must outlive every pending operation.
Task<std::vector<models::Provider>> SQLiteStore::ListProviders() {
  return onWriter([this] { return ListProvidersNow(); });
}

Task<models::Provider> SQLiteStore::GetProvider(int64_t id) {
  return onWriter([this, id] { return GetProviderNow(id); });
}

Task<models::Provider> SQLiteStore::FindProviderByName(std::string name) {
  // The closure is not mutable, so its captured name is const when the body runs;
  // FindProviderByNameNow must accept a const string.
  return onWriter([this, name = std::move(name)] { return FindProviderByNameNow(name); });
}

Task<int64_t> SQLiteStore::CreateProvider(models::Provider p) {
  return onWriter([this, p = std::move(p)] { return CreateProviderNow(p); });
}

Task<void> SQLiteStore::UpdateProvider(models::Provider p) {
  // No separate id is passed, so the provider itself has to carry whatever tells UpdateProviderNow
  // which row to change.
  return onWriter([this, p = std::move(p)] { return UpdateProviderNow(p); });
}

Task<void> SQLiteStore::DeleteProvider(int64_t id) {
  return onWriter([this, id] { return DeleteProviderNow(id); });
}

Task<std::vector<models::ProviderKey>> SQLiteStore::ListProviderKeys(int64_t provider_id) {
  return onWriter([this, provider_id] { return ListProviderKeysNow(provider_id); });
}

Task<models::ProviderKey> SQLiteStore::CreateProviderKey(int64_t provider_id,
                                                         std::string key_value) {
  return onWriter([this, provider_id, key_value = std::move(key_value)] {
    return CreateProviderKeyNow(provider_id, key_value);
  });
}

Task<void> SQLiteStore::UpdateProviderKey(int64_t key_id, std::string key_value, bool is_active) {
  // The key is addressed by key_id alone; no provider id is passed along that could be matched
  // against it.
  return onWriter([this, key_id, key_value = std::move(key_value), is_active] {
    return UpdateProviderKeyNow(key_id, key_value, is_active);
  });
}

Task<void> SQLiteStore::DeleteProviderKey(int64_t key_id) {
  return onWriter([this, key_id] { return DeleteProviderKeyNow(key_id); });
}

Task<std::vector<models::ApiKey>> SQLiteStore::ListApiKeys() {
  return onWriter([this] { return ListApiKeysNow(); });
}

Task<models::ApiKey> SQLiteStore::GetApiKeyByName(std::string name) {
  return onWriter([this, name = std::move(name)] { return GetApiKeyByNameNow(name); });
}

Task<models::ApiKey> SQLiteStore::CreateApiKey(std::string name, int64_t rate_limit_rpm,
                                               models::ApiKeyLimits limits) {
  return onWriter([this, name = std::move(name), rate_limit_rpm, limits = std::move(limits)] {
    return CreateApiKeyNow(name, rate_limit_rpm, limits);
  });
}

Task<void> SQLiteStore::UpdateApiKey(int64_t id, std::string name, bool is_active,
                                     int64_t rate_limit_rpm, models::ApiKeyLimitsChange change) {
  // No key value travels with this update; replacing that goes through UpdateApiKeyValue, as a
  // separate operation on the writer.
  return onWriter(
      [this, id, name = std::move(name), is_active, rate_limit_rpm, change = std::move(change)] {
        return UpdateApiKeyNow(id, name, is_active, rate_limit_rpm, change);
      });
}

Task<void> SQLiteStore::UpdateApiKeyValue(int64_t id, std::string key_value) {
  return onWriter(
      [this, id, key_value = std::move(key_value)] { return UpdateApiKeyValueNow(id, key_value); });
}

Task<void> SQLiteStore::DeleteApiKey(int64_t id) {
  return onWriter([this, id] { return DeleteApiKeyNow(id); });
}

Task<models::ApiKey> SQLiteStore::VerifyApiKey(std::string key_value) {
  // Verification takes its turn on the writer, so it waits behind a body already running there,
  // such as a request log insert.
  return onWriter([this, key_value = std::move(key_value)] { return VerifyApiKeyNow(key_value); });
}

Task<void> SQLiteStore::InsertRequestLog(models::RequestLog log) {
  return onWriter([this, log = std::move(log)] { return InsertRequestLogNow(log); });
}

Task<models::StatsResponse> SQLiteStore::GetStats(common::Time start, common::Time end,
                                                  std::string model) {
  // Nothing here orders this read after work pending on the writer. A caller that needs its own
  // InsertRequestLog counted must await that insert first.
  return onReader(
      [this, start, end, model = std::move(model)] { return GetStatsNow(start, end, model); });
}

Task<std::vector<models::RequestLog>> SQLiteStore::GetModelLogs(std::string model,
                                                                common::Time start,
                                                                common::Time end, int64_t limit) {
  // The range and limit are forwarded unchecked, so a zero or negative limit or a reversed range
  // reaches GetModelLogsNow as given.
  return onReader([this, model = std::move(model), start, end, limit] {
    return GetModelLogsNow(model, start, end, limit);
  });
}

Task<models::KeyUsage> SQLiteStore::GetKeyUsage(int64_t api_key_id, common::Time start,
                                                common::Time end) {
  return onReader(
      [this, api_key_id, start, end] { return GetKeyUsageNow(api_key_id, start, end); });
}

Task<std::vector<KeyPeriodSpend>> SQLiteStore::GetBudgetSpend(common::Time now) {
  // The time is fixed by the caller, not read when the body runs: a call made with 23:59:59 that
  // starts after midnight still computes spend for 23:59:59.
  return onReader([this, now] { return GetBudgetSpendNow(now); });
}

Task<int64_t> SQLiteStore::StartTraining(std::string tool) {
  return onWriter([this, tool = std::move(tool)] { return StartTrainingNow(tool); });
}

Task<void> SQLiteStore::StopTraining(int64_t id) {
  return onWriter([this, id] { return StopTrainingNow(id); });
}

Task<TrainingStats> SQLiteStore::GetTrainingStats(std::string tool, int64_t days) {
  // Unlike GetStats, this runs on the writer, the same thread that starts and stops trainings, so
  // its body never overlaps with theirs.
  return onWriter([this, tool = std::move(tool), days] { return GetTrainingStatsNow(tool, days); });
}

Task<int64_t> SQLiteStore::GetActiveTraining(std::string tool) {
  return onWriter([this, tool = std::move(tool)] { return GetActiveTrainingNow(tool); });
}

}  // namespace corvane::db
