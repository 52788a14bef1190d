#pragma once
// PostgresStore: the Store over a shared PostgreSQL database, for several gateway instances.
//
// Execution: every operation is a coroutine on the awaiting caller's executor, over a small
// process-wide pool of non-blocking connections (pg::Pool, database.pool_size): no thread waits
// for the database on a request's behalf, and a transaction whose statements are known up front
// goes in one round trip (a pipeline). The store's one thread is the follower: on a connection
// of its own it polls a configuration version and the session feed (every poll_interval), so
// every instance refreshes its router, key cache and sessions within a second of a change made
// anywhere; it also records this instance's sessions for the others and runs retention. The
// request-log writer's own thread writes batches through the pool (PostgresLogSink).
//
// Schema (postgres_schema.cpp) mirrors the embedded store's records and texts; request_logs is
// partitioned by UTC day, retention drops whole partitions. Request-log batches are written in
// one transaction together with the hourly rollups, in one round trip (InsertRequestLogBatch).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "db/api_key_cache.hpp"
#include "db/postgres_async.hpp"
#include "db/store.hpp"

namespace corvane::db {

struct PostgresOptions {
  std::string url;  // libpq connection URI; never logged as is
  int pool_size = 4;
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds query_timeout{30'000};
  std::chrono::milliseconds poll_interval{500};  // configuration and session feed
};

class PostgresStore;

// The request-log writer's sink for this store: a batch that finds the database unreachable
// is tried again (growing pauses, up to 30 s) before the writer hears of the failure; after
// such a wait in vain, later batches try once each until a write succeeds again.
std::function<Result<void>(std::span<const models::RequestLog>)> PostgresLogSink(
    PostgresStore& store);

// Connects, brings the schema up to date (versioned migrations under an advisory lock, so
// instances starting together migrate once) and starts the follower. Errors: "open db: ..." (no
// connection), "migrate: ...".
Result<std::unique_ptr<PostgresStore>> NewPostgres(const PostgresOptions& opts);

class PostgresStore final : public Store {
 public:
  ~PostgresStore() override;
  PostgresStore(const PostgresStore&) = delete;
  PostgresStore& operator=(const PostgresStore&) = delete;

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
  Task<std::optional<models::ApiKey>> CreateFirstApiKey(std::string name) override;
  std::optional<Result<models::ApiKey>> VerifyApiKeyCached(std::string_view key_value) override;

  // Rows and their rollups in one transaction and one round trip (the day partitions they need
  // made first, when new); the request-log writer's sink. This and DropPartitionsBefore block
  // the calling thread: for the writer's thread and tests, never an event loop.
  Result<void> InsertRequestLogBatch(std::span<const models::RequestLog> rows);
  void StartRequestLogUpkeep(int64_t retention_days, ReportFn report) override;
  // Drops the day partitions that end at or before cutoff's UTC day, with their rollups.
  // Gives the number of partitions dropped.
  Result<int64_t> DropPartitionsBefore(const common::Time& cutoff);

  void FollowChanges(ChangeFeed feed) override;
  bool SharesSessions() const override { return true; }
  void SaveSession(const models::AdminSession& session) override;

  const ApiKeyCache& api_key_cache() const { return api_keys_; }
  // The operations' connections (the follower's is not among them).
  pg::Pool::Figures pool_figures() const { return pool_.figures(); }

 private:
  friend Result<std::unique_ptr<PostgresStore>> NewPostgres(const PostgresOptions& opts);
  explicit PostgresStore(PostgresOptions opts);

  Task<void> writeLogBatch(std::span<const models::RequestLog> rows);
  Task<void> ensurePartitions(pg::AsyncConnection& c, std::vector<std::string> days);
  Task<int64_t> dropPartitionsBefore(pg::AsyncConnection& c, common::Time cutoff);
  // What a round of the follower heard, for the listeners.
  struct Heard {
    ChangeFeed feed;
    bool config_changed = false;
    std::vector<models::AdminSession> sessions;
  };
  void follow();
  // One round of the follower, on its own connection and event loop.
  Task<Heard> followOnce();
  // Drops every cached key answer; fills read before this are not kept (key_generation_).
  void forgetAllKeys();

  const PostgresOptions opts_;
  pg::Pool pool_;
  pg::Pool follow_pool_;  // the follower's one connection
  std::mutex close_mu_;

  ApiKeyCache api_keys_;
  std::mutex key_gen_mu_;
  uint64_t key_generation_ = 0;  // guarded by key_gen_mu_; bumped by every key change seen

  std::mutex partitions_mu_;
  std::set<std::string> partitions_;  // days known to have a partition; guarded

  // Follower: configuration version, session feed, sessions to record, retention.
  std::mutex follow_mu_;
  std::condition_variable follow_cv_;
  bool follow_stop_ = false;                                // guarded by follow_mu_
  std::vector<models::AdminSession> to_save_;               // guarded by follow_mu_
  ChangeFeed feed_;                                         // guarded by follow_mu_
  int64_t retention_days_ = 0;                              // guarded by follow_mu_
  ReportFn report_;                                         // guarded by follow_mu_
  std::chrono::steady_clock::time_point next_retention_{};  // guarded by follow_mu_
  std::thread follower_;
  int64_t config_version_ = 0;   // follower thread only, once started
  bool config_pending_ = false;  // a change not yet told to a listener; follower thread only
  int64_t session_seq_ = 0;      // follower thread only
};

}  // namespace corvane::db
