#pragma once
// PostgresStore: the Store over a shared PostgreSQL database, for several gateway instances.
//
// Execution: a small fixed pool of store threads, each owning one non-blocking libpq connection
// (opened lazily and replaced when lost), takes the work of every awaited operation (its
// synchronous body, the private ...Now members) and resumes the caller on its own executor. The
// pool bounds the connections a process holds. A follower thread polls a configuration version and
// the session feed (every poll_interval) so every instance refreshes its router, key cache and
// sessions within a second of a change made anywhere.
//
// Schema (postgres_schema.cpp) mirrors the embedded store's records and texts; request_logs is
// partitioned by UTC day, retention drops whole partitions. Request-log batches are written in
// one transaction together with the hourly rollups (InsertRequestLogBatch, the writer's sink).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "db/api_key_cache.hpp"
#include "db/posted.hpp"
#include "db/postgres.hpp"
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
// instances starting together migrate once) and starts the pool. Errors: "open db: ..." (no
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
  // Queues work for a store thread (false, and the work dropped, once closing); whether this
  // thread is one of them.
  bool Post(std::function<void()> work);
  bool OnStoreThread() const;

  std::optional<Result<models::ApiKey>> VerifyApiKeyCached(std::string_view key_value) override;

  // Rows and their rollups in one transaction; the request-log writer's sink.
  Result<void> InsertRequestLogBatch(std::span<const models::RequestLog> rows);
  void StartRequestLogUpkeep(int64_t retention_days, ReportFn report) override;
  // Drops the day partitions that end at or before cutoff's UTC day, with their rollups.
  // Gives the number of partitions dropped.
  Result<int64_t> DropPartitionsBefore(const common::Time& cutoff);

  void FollowChanges(ChangeFeed feed) override;
  bool SharesSessions() const override { return true; }
  void SaveSession(const models::AdminSession& session) override;

  // Runs f(pg::Connection&) on a store thread and gives its result, a Result<T>; inline when
  // called on one. ClosedError() once closed; kUnavailable when no connection can be made.
  template <class F>
  std::invoke_result_t<F&, pg::Connection&> Run(F&& f) {
    using R = std::invoke_result_t<F&, pg::Connection&>;
    if (OnStoreThread()) {
      auto c = connection();
      if (!c) return R(std::unexpect, c.error());
      return f(**c);
    }
    std::promise<R> done;
    auto answer = done.get_future();
    if (!Post([&] {
          auto c = connection();
          done.set_value(c ? f(**c) : R(std::unexpect, c.error()));
        })) {
      return R(std::unexpect, ClosedError());
    }
    return answer.get();
  }

  const ApiKeyCache& api_key_cache() const { return api_keys_; }

  struct Worker;  // one store thread and its connection

 private:
  friend Result<std::unique_ptr<PostgresStore>> NewPostgres(const PostgresOptions& opts);

  // The synchronous bodies of the operations, run on a store thread.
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
  Result<std::optional<models::ApiKey>> CreateFirstApiKeyNow(std::string_view name);
  // Runs fn() on a store thread and resumes the awaiting caller on its own executor.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> onPool(F fn) {
    return detail::RunPosted([this](std::function<void()> w) { return Post(std::move(w)); },
                             std::move(fn));
  }
  explicit PostgresStore(PostgresOptions opts);

  void work(Worker& w);
  // This thread's connection, (re)opened when missing or lost.
  Result<pg::Connection*> connection();
  void follow();
  void followOnce(pg::Connection& c);
  // Drops every cached key answer; fills read before this are not kept (key_generation_).
  void forgetAllKeys();
  Result<void> ensurePartitions(pg::Connection& c, std::span<const std::string> days);

  const PostgresOptions opts_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  bool closing_ = false;                     // guarded by mu_
  std::vector<std::unique_ptr<Worker>> workers_;
  std::mutex close_mu_;

  ApiKeyCache api_keys_;
  std::mutex key_gen_mu_;
  uint64_t key_generation_ = 0;  // guarded by key_gen_mu_; bumped by every key change seen

  std::mutex partitions_mu_;
  std::set<std::string> partitions_;  // days known to have a partition; guarded

  // Follower: configuration version and session feed.
  std::mutex follow_mu_;
  std::condition_variable follow_cv_;
  bool follow_stop_ = false;  // guarded by follow_mu_
  ChangeFeed feed_;           // set before the follower starts
  int64_t retention_days_ = 0;
  ReportFn report_;
  std::chrono::steady_clock::time_point next_retention_{};
  std::thread follower_;
  std::unique_ptr<pg::Connection> follow_conn_;  // follower thread only
  int64_t config_version_ = 0;                   // follower thread only, once started
  bool config_pending_ = false;  // a change not yet told to a listener; follower thread only
  int64_t session_seq_ = 0;      // follower thread only
};

}  // namespace corvane::db
