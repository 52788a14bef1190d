#pragma once
// SQLiteStore: the Store over one SQLite connection that lives on the store's own thread.
//
// Every statement that writes runs on that thread, one at a time; reads of statistics and log
// lists run on a read-only connection of their own (a thread beside it). Each awaitable
// operation queues its synchronous body (the private ...Now members) on the right thread and
// resumes the caller on its own executor; an exception in that work comes back as an error.
// Close drains the queue, closes the connection and joins the thread.

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

#include "db/api_key_cache.hpp"
#include "db/connection_thread.hpp"
#include "db/posted.hpp"
#include "db/sqlite.hpp"
#include "db/store.hpp"

namespace corvane::db {

class SQLiteStore;

// Opens the database at path (creating its directory and the file when missing), sets WAL
// mode, a 5 s busy timeout and foreign keys, and brings the schema up to date.
// Errors: "create db dir: ...", "open db: ..." (the file cannot be opened or is not a
// database), "migrate: ..." (a schema statement failed).
Result<std::unique_ptr<SQLiteStore>> New(const std::string& path);

// The hash a client API key is found by: SHA-256 of the value, 64 lower-case hex digits.
Result<std::string> HashKey(std::string_view key);
// A new client API key value: "sk-" and 40 lower-case hex digits of 20 secure random bytes.
Result<std::string> GenerateKeyValue();

// Inserts request-log rows and adds them to the hourly rollups, in one transaction; on failure
// nothing of the batch stays. Store thread only.
Result<void> InsertRequestLogBatch(Connection& c, std::span<const models::RequestLog> rows);

// One row of "SELECT id, provider_id, key_value, is_active, created_at FROM provider_keys".
Result<models::ProviderKey> scanProviderKey(const Statement& st);

class SQLiteStore final : public Store {
 public:
  ~SQLiteStore() override;  // closes; must not run on the store thread
  SQLiteStore(const SQLiteStore&) = delete;
  SQLiteStore& operator=(const SQLiteStore&) = delete;

  void Close() override;

  Task<std::vector<models::Provider>> ListProviders() override;
  Task<models::Provider> GetProvider(int64_t id) override;
  Task<models::Provider> FindProviderByName(std::string name) override;
  Task<int64_t> CreateProvider(models::Provider p) override;
  Task<void> UpdateProvider(models::Provider p) override;
  Task<void> DeleteProvider(int64_t id) override;
  Task<std::vector<models::ProviderKey>> ListProviderKeys(int64_t provider_id) override;
  Task<models::ProviderKey> CreateProviderKey(int64_t provider_id, std::string key_value) override;
  Task<void> UpdateProviderKey(int64_t key_id, std::string key_value, bool is_active) override;
  Task<void> DeleteProviderKey(int64_t key_id) override;
  Task<std::vector<models::ApiKey>> ListApiKeys() override;
  Task<models::ApiKey> GetApiKeyByName(std::string name) override;
  Task<models::ApiKey> CreateApiKey(std::string name, int64_t rate_limit_rpm,
                                    models::ApiKeyLimits limits = {}) override;
  Task<void> UpdateApiKey(int64_t id, std::string name, bool is_active, int64_t rate_limit_rpm,
                          models::ApiKeyLimitsChange change = {}) override;
  Task<void> UpdateApiKeyValue(int64_t id, std::string key_value) override;
  Task<void> DeleteApiKey(int64_t id) override;
  Task<models::ApiKey> VerifyApiKey(std::string key_value) override;
  Task<void> InsertRequestLog(models::RequestLog log) override;
  Task<models::StatsResponse> GetStats(common::Time start, common::Time end,
                                       std::string model) override;
  Task<std::vector<models::RequestLog>> GetModelLogs(std::string model, common::Time start,
                                                     common::Time end, int64_t limit) override;
  Task<models::KeyUsage> GetKeyUsage(int64_t api_key_id, common::Time start,
                                     common::Time end) override;
  Task<std::vector<KeyPeriodSpend>> GetBudgetSpend(common::Time now) override;
  Task<int64_t> StartTraining(std::string tool) override;
  Task<void> StopTraining(int64_t id) override;
  Task<TrainingStats> GetTrainingStats(std::string tool, int64_t days) override;
  Task<int64_t> GetActiveTraining(std::string tool) override;

  // The answer of the key cache, without waiting for the store thread (nullopt on a miss).
  std::optional<Result<models::ApiKey>> VerifyApiKeyCached(std::string_view key_value) override;
  const ApiKeyCache& api_key_cache() const { return api_keys_; }

  void StartRequestLogUpkeep(int64_t retention_days, ReportFn report) override;
  // One batch of the upkeep, for tests and the benchmark: rows rolled up (per model first, then
  // per key), or rows deleted before cutoff. Run on the store thread.
  Result<int64_t> BackfillRollups(int64_t batch);
  Result<int64_t> DeleteRequestLogsBefore(const common::Time& cutoff, int64_t batch);

  // Queues work for the store thread and returns at once (false, and the work dropped, once
  // closing); whether this thread is the store thread.
  bool Post(std::function<void()> work) { return worker_.Post(std::move(work)); }
  bool OnStoreThread() const { return worker_.OnThread(); }

  // The open connection, nullptr once closed. Only for use on the store thread.
  Connection* DB() { return worker_.connection().get(); }

  // Runs f(Connection&) on the read-only connection's thread and gives its result; on the store
  // thread when there is no reader (an in-memory database).
  template <class F>
  std::invoke_result_t<F&, Connection&> RunRead(F&& f) {
    if (reader_ && !worker_.OnThread()) return reader_->Run(f, ClosedError());
    return Run(std::forward<F>(f));
  }

  // Runs f(Connection&) on the store thread and gives its result, a Result<T>. Called on the
  // store thread it runs inline. Gives ClosedError() once the store is closed.
  template <class F>
  std::invoke_result_t<F&, Connection&> Run(F&& f) {
    return worker_.Run(f, ClosedError());
  }

 private:
  friend Result<std::unique_ptr<SQLiteStore>> New(const std::string& path);

  SQLiteStore();

  // The synchronous bodies of the operations: on the store thread (reads: on the reader's).
  Result<std::vector<models::Provider>> ListProvidersNow();
  Result<models::Provider> GetProviderNow(int64_t id);
  Result<models::Provider> FindProviderByNameNow(std::string_view name);
  Result<int64_t> CreateProviderNow(const models::Provider& p);
  Result<void> UpdateProviderNow(const models::Provider& p);
  Result<void> DeleteProviderNow(int64_t id);
  Result<std::vector<models::ProviderKey>> ListProviderKeysNow(int64_t provider_id);
  Result<models::ProviderKey> CreateProviderKeyNow(int64_t provider_id, std::string_view key_value);
  Result<void> UpdateProviderKeyNow(int64_t key_id, std::string_view key_value, bool is_active);
  Result<void> DeleteProviderKeyNow(int64_t key_id);
  Result<std::vector<models::ApiKey>> ListApiKeysNow();
  Result<models::ApiKey> GetApiKeyByNameNow(std::string_view name);
  Result<models::ApiKey> CreateApiKeyNow(std::string_view name, int64_t rate_limit_rpm,
                                         const models::ApiKeyLimits& limits);
  Result<void> UpdateApiKeyNow(int64_t id, std::string_view name, bool is_active,
                               int64_t rate_limit_rpm, const models::ApiKeyLimitsChange& change);
  Result<void> UpdateApiKeyValueNow(int64_t id, std::string_view key_value);
  Result<void> DeleteApiKeyNow(int64_t id);
  Result<models::ApiKey> VerifyApiKeyNow(std::string_view key_value);
  Result<void> InsertRequestLogNow(const models::RequestLog& log);
  Result<models::StatsResponse> GetStatsNow(const common::Time& start, const common::Time& end,
                                            std::string_view model);
  Result<std::vector<models::RequestLog>> GetModelLogsNow(std::string_view model,
                                                          const common::Time& start,
                                                          const common::Time& end, int64_t limit);
  Result<models::KeyUsage> GetKeyUsageNow(int64_t api_key_id, const common::Time& start,
                                          const common::Time& end);
  Result<std::vector<KeyPeriodSpend>> GetBudgetSpendNow(const common::Time& now);
  Result<int64_t> StartTrainingNow(std::string_view tool);
  Result<void> StopTrainingNow(int64_t id);
  Result<TrainingStats> GetTrainingStatsNow(std::string_view tool, int64_t days);
  Result<int64_t> GetActiveTrainingNow(std::string_view tool);

  // Runs fn() on the store thread, or on the reader's (the writer's when there is none), and
  // resumes the awaiting caller on its own executor.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> onWriter(F fn) {
    return detail::RunPosted([this](std::function<void()> w) { return worker_.Post(std::move(w)); },
                             std::move(fn));
  }
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> onReader(F fn) {
    return detail::RunPosted(
        [this](std::function<void()> w) {
          return reader_ ? reader_->Post(std::move(w)) : worker_.Post(std::move(w));
        },
        std::move(fn));
  }

  // Store thread only.
  Result<void> open(const std::string& path);
  Result<void> migrate();
  void convertToUTC();
  void upkeepStep();   // one batch of backfill or retention; posts the next
  void upkeepTicks();  // the hourly retention runs, on a thread of their own

  ConnectionThread worker_;  // the store thread and its read-write connection
  std::mutex join_mu_;       // Close may be called from several threads at once
  ApiKeyCache api_keys_;     // VerifyApiKey answers; filled and invalidated on the store thread
  std::unique_ptr<ConnectionThread> reader_;  // nullptr for in-memory databases

  // Request-log upkeep.
  int64_t retention_days_ = 0;   // store thread only once started
  ReportFn report_;              // store thread only once started
  bool upkeep_running_ = false;  // store thread only: a batch is queued
  std::mutex tick_mu_;
  std::condition_variable tick_cv_;
  bool tick_stop_ = false;  // guarded by tick_mu_
  std::thread ticker_;
};

}  // namespace corvane::db
