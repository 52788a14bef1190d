#pragma once
// SQLiteStore: the Store over one SQLite connection that lives on the store's own thread.
//
// Every statement runs on that thread, one at a time. Public operations are synchronous: they
// queue their work, wait for its result, and may be called from any thread (a call made on the
// store thread itself runs inline, so posted work may call them). Post queues work without
// waiting. Close drains the queue, closes the connection and joins the thread.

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

  Result<std::vector<models::Provider>> ListProviders() override;
  Result<models::Provider> GetProvider(int64_t id) override;
  Result<models::Provider> FindProviderByName(std::string_view name) override;
  Result<int64_t> CreateProvider(const models::Provider& p) override;
  Result<void> UpdateProvider(const models::Provider& p) override;
  Result<void> DeleteProvider(int64_t id) override;
  Result<std::vector<models::ProviderKey>> ListProviderKeys(int64_t provider_id) override;
  Result<models::ProviderKey> CreateProviderKey(int64_t provider_id,
                                                std::string_view key_value) override;
  Result<void> UpdateProviderKey(int64_t key_id, std::string_view key_value,
                                 bool is_active) override;
  Result<void> DeleteProviderKey(int64_t key_id) override;

  Result<std::vector<models::ApiKey>> ListApiKeys() override;
  Result<models::ApiKey> GetApiKeyByName(std::string_view name) override;
  Result<models::ApiKey> CreateApiKey(std::string_view name, int64_t rate_limit_rpm,
                                      const models::ApiKeyLimits& limits = {}) override;
  Result<void> UpdateApiKey(int64_t id, std::string_view name, bool is_active,
                            int64_t rate_limit_rpm,
                            const models::ApiKeyLimitsChange& change = {}) override;
  Result<void> UpdateApiKeyValue(int64_t id, std::string_view key_value) override;
  Result<void> DeleteApiKey(int64_t id) override;
  Result<models::ApiKey> VerifyApiKey(std::string_view key_value) override;
  // The answer of the key cache, without waiting for the store thread (nullopt on a miss).
  std::optional<Result<models::ApiKey>> VerifyApiKeyCached(std::string_view key_value) override;
  const ApiKeyCache& api_key_cache() const { return api_keys_; }

  Result<void> InsertRequestLog(const models::RequestLog& log) override;
  Result<models::StatsResponse> GetStats(const common::Time& start, const common::Time& end,
                                         std::string_view model) override;
  Result<std::vector<models::RequestLog>> GetModelLogs(std::string_view model,
                                                       const common::Time& start,
                                                       const common::Time& end,
                                                       int64_t limit) override;
  Result<models::KeyUsage> GetKeyUsage(int64_t api_key_id, const common::Time& start,
                                       const common::Time& end) override;
  Result<std::vector<KeyPeriodSpend>> GetBudgetSpend(const common::Time& now) override;

  bool PostRead(std::function<void()> work) override;
  void StartRequestLogUpkeep(int64_t retention_days, ReportFn report) override;
  // One batch of the upkeep, for tests and the benchmark: rows rolled up (per model first, then
  // per key), or rows deleted before cutoff. Run on the store thread.
  Result<int64_t> BackfillRollups(int64_t batch);
  Result<int64_t> DeleteRequestLogsBefore(const common::Time& cutoff, int64_t batch);

  Result<int64_t> StartTraining(std::string_view tool) override;
  Result<void> StopTraining(int64_t id) override;
  Result<TrainingStats> GetTrainingStats(std::string_view tool, int64_t days) override;
  Result<int64_t> GetActiveTraining(std::string_view tool) override;

  // The open connection, nullptr once closed. Only for use on the store thread.
  Connection* DB() { return worker_.connection().get(); }

  bool OnStoreThread() const override { return worker_.OnThread(); }

  // Runs f(Connection&) on the read-only connection's thread and gives its result; on the store
  // thread when there is no reader (an in-memory database).
  template <class F>
  std::invoke_result_t<F&, Connection&> RunRead(F&& f) {
    if (reader_ && !OnStoreThread()) return reader_->Run(f, ClosedError());
    return Run(std::forward<F>(f));
  }

  // Queues work for the store thread and returns at once. Gives false, and drops the work,
  // when the store is closing or closed.
  bool Post(std::function<void()> work) override;

  // Runs f(Connection&) on the store thread and gives its result, a Result<T>. Called on the
  // store thread it runs inline. Gives ClosedError() once the store is closed.
  template <class F>
  std::invoke_result_t<F&, Connection&> Run(F&& f) {
    return worker_.Run(f, ClosedError());
  }

 private:
  friend Result<std::unique_ptr<SQLiteStore>> New(const std::string& path);

  SQLiteStore();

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
