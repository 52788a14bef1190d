// The awaitable operations of PostgresStore: each hands its synchronous body to the pool of
// store threads and resumes the caller on its own executor.

#include <string>
#include <utility>

#include "db/postgres_store.hpp"

namespace corvane::db {

// Turns each store operation into a Task by wrapping a call to its synchronous counterpart, the
// method ending in Now, in a closure given to onPool. None of these methods is itself a coroutine:
// it builds the closure, returns onPool's Task and ends, so its parameters may be gone by the time
// the work runs. Each closure therefore owns its arguments, with strings and records moved in and
// numbers and times copied. The store is held only as a raw this pointer and has to outlive the
// work.
Task<std::vector<models::Provider>> PostgresStore::ListProviders() {
  return onPool([this] { return ListProvidersNow(); });
}

Task<models::Provider> PostgresStore::GetProvider(int64_t id) {
  return onPool([this, id] { return GetProviderNow(id); });
}

Task<models::Provider> PostgresStore::FindProviderByName(std::string name) {
  // Capturing name by reference, or as a string_view, would leave the closure pointing at a
  // parameter that ends with this call. The closure is not mutable, so the Now method gets the
  // owned string as a const lvalue.
  return onPool([this, name = std::move(name)] { return FindProviderByNameNow(name); });
}

Task<int64_t> PostgresStore::CreateProvider(models::Provider p) {
  return onPool([this, p = std::move(p)] { return CreateProviderNow(p); });
}

Task<void> PostgresStore::UpdateProvider(models::Provider p) {
  // The whole record, its key list included, moves into the closure, so later changes to the
  // caller's own copy do not reach the update.
  return onPool([this, p = std::move(p)] { return UpdateProviderNow(p); });
}

Task<void> PostgresStore::DeleteProvider(int64_t id) {
  return onPool([this, id] { return DeleteProviderNow(id); });
}

Task<std::vector<models::ProviderKey>> PostgresStore::ListProviderKeys(int64_t provider_id) {
  return onPool([this, provider_id] { return ListProviderKeysNow(provider_id); });
}

Task<models::ProviderKey> PostgresStore::CreateProviderKey(int64_t provider_id,
                                                           std::string key_value) {
  return onPool([this, provider_id, key_value = std::move(key_value)] {
    return CreateProviderKeyNow(provider_id, key_value);
  });
}

Task<void> PostgresStore::UpdateProviderKey(int64_t key_id, std::string key_value, bool is_active) {
  // An empty key_value is passed on unchanged; nothing is checked at this level.
  return onPool([this, key_id, key_value = std::move(key_value), is_active] {
    return UpdateProviderKeyNow(key_id, key_value, is_active);
  });
}

Task<void> PostgresStore::DeleteProviderKey(int64_t key_id) {
  return onPool([this, key_id] { return DeleteProviderKeyNow(key_id); });
}

Task<std::vector<models::ApiKey>> PostgresStore::ListApiKeys() {
  return onPool([this] { return ListApiKeysNow(); });
}

Task<models::ApiKey> PostgresStore::GetApiKeyByName(std::string name) {
  return onPool([this, name = std::move(name)] { return GetApiKeyByNameNow(name); });
}

Task<models::ApiKey> PostgresStore::CreateApiKey(std::string name, int64_t rate_limit_rpm,
                                                 models::ApiKeyLimits limits) {
  // The empty default for limits stands on the declaration in the header and may not be repeated
  // here; a call without limits arrives with a value-initialized ApiKeyLimits.
  return onPool([this, name = std::move(name), rate_limit_rpm, limits = std::move(limits)] {
    return CreateApiKeyNow(name, rate_limit_rpm, limits);
  });
}

Task<void> PostgresStore::UpdateApiKey(int64_t id, std::string name, bool is_active,
                                       int64_t rate_limit_rpm, models::ApiKeyLimitsChange change) {
  // id and rate_limit_rpm are both int64_t, so swapping them in the inner call would still
  // compile; keep the order of the parameter list.
  return onPool(
      [this, id, name = std::move(name), is_active, rate_limit_rpm, change = std::move(change)] {
        return UpdateApiKeyNow(id, name, is_active, rate_limit_rpm, change);
      });
}

Task<void> PostgresStore::UpdateApiKeyValue(int64_t id, std::string key_value) {
  return onPool(
      [this, id, key_value = std::move(key_value)] { return UpdateApiKeyValueNow(id, key_value); });
}

Task<void> PostgresStore::DeleteApiKey(int64_t id) {
  return onPool([this, id] { return DeleteApiKeyNow(id); });
}

Task<models::ApiKey> PostgresStore::VerifyApiKey(std::string key_value) {
  // Every call here goes through onPool. VerifyApiKeyCached is the form that returns its answer
  // directly, without a Task, and so can take a string_view.
  return onPool([this, key_value = std::move(key_value)] { return VerifyApiKeyNow(key_value); });
}

Task<void> PostgresStore::InsertRequestLog(models::RequestLog log) {
  return onPool([this, log = std::move(log)] { return InsertRequestLogNow(log); });
}

Task<models::StatsResponse> PostgresStore::GetStats(common::Time start, common::Time end,
                                                    std::string model) {
  return onPool(
      [this, start, end, model = std::move(model)] { return GetStatsNow(start, end, model); });
}

Task<std::vector<models::RequestLog>> PostgresStore::GetModelLogs(std::string model,
                                                                  common::Time start,
                                                                  common::Time end, int64_t limit) {
  // start and end share one type, so the compiler cannot catch an exchange of the two; the order
  // of the inner call matters, that of the captures does not.
  return onPool([this, model = std::move(model), start, end, limit] {
    return GetModelLogsNow(model, start, end, limit);
  });
}

Task<models::KeyUsage> PostgresStore::GetKeyUsage(int64_t api_key_id, common::Time start,
                                                  common::Time end) {
  return onPool([this, api_key_id, start, end] { return GetKeyUsageNow(api_key_id, start, end); });
}

Task<std::vector<KeyPeriodSpend>> PostgresStore::GetBudgetSpend(common::Time now) {
  // now is fixed when the caller makes the call, so time spent waiting to run does not move the
  // moment the spend is computed for.
  return onPool([this, now] { return GetBudgetSpendNow(now); });
}

Task<int64_t> PostgresStore::StartTraining(std::string tool) {
  return onPool([this, tool = std::move(tool)] { return StartTrainingNow(tool); });
}

Task<void> PostgresStore::StopTraining(int64_t id) {
  return onPool([this, id] { return StopTrainingNow(id); });
}

Task<TrainingStats> PostgresStore::GetTrainingStats(std::string tool, int64_t days) {
  return onPool([this, tool = std::move(tool), days] { return GetTrainingStatsNow(tool, days); });
}

Task<int64_t> PostgresStore::GetActiveTraining(std::string tool) {
  return onPool([this, tool = std::move(tool)] { return GetActiveTrainingNow(tool); });
}

Task<std::optional<models::ApiKey>> PostgresStore::CreateFirstApiKey(std::string name) {
  return onPool([this, name = std::move(name)] { return CreateFirstApiKeyNow(name); });
}

}  // namespace corvane::db
