#pragma once
// PostgresStore: the Store over a shared PostgreSQL database, for several gateway instances.
//
// Execution: a small fixed pool of store threads, each owning one non-blocking libpq connection
// (opened lazily and replaced when lost), takes work through Post/PostRead like the embedded
// store's thread does, so every caller stays as it is. The pool bounds the connections a
// process holds. A follower thread polls a configuration version and the session feed (every
// poll_interval) so every instance refreshes its router, key cache and sessions within a second
// of a change made anywhere.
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
  bool Post(std::function<void()> work) override;
  bool PostRead(std::function<void()> work) override { return Post(std::move(work)); }
  bool OnStoreThread() const override;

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
  std::optional<Result<models::ApiKey>> VerifyApiKeyCached(std::string_view key_value) override;
  Result<std::optional<models::ApiKey>> CreateFirstApiKey(std::string_view name) override;

  Result<void> InsertRequestLog(const models::RequestLog& log) override;
  // Rows and their rollups in one transaction; the request-log writer's sink.
  Result<void> InsertRequestLogBatch(std::span<const models::RequestLog> rows);
  Result<models::StatsResponse> GetStats(const common::Time& start, const common::Time& end,
                                         std::string_view model) override;
  Result<std::vector<models::RequestLog>> GetModelLogs(std::string_view model,
                                                       const common::Time& start,
                                                       const common::Time& end,
                                                       int64_t limit) override;
  Result<models::KeyUsage> GetKeyUsage(int64_t api_key_id, const common::Time& start,
                                       const common::Time& end) override;
  Result<std::vector<KeyPeriodSpend>> GetBudgetSpend(const common::Time& now) override;
  void StartRequestLogUpkeep(int64_t retention_days, ReportFn report) override;
  // Drops the day partitions that end at or before cutoff's UTC day, with their rollups.
  // Gives the number of partitions dropped.
  Result<int64_t> DropPartitionsBefore(const common::Time& cutoff);

  void FollowChanges(ChangeFeed feed) override;
  bool SharesSessions() const override { return true; }
  void SaveSession(const models::AdminSession& session) override;

  Result<int64_t> StartTraining(std::string_view tool) override;
  Result<void> StopTraining(int64_t id) override;
  Result<TrainingStats> GetTrainingStats(std::string_view tool, int64_t days) override;
  Result<int64_t> GetActiveTraining(std::string_view tool) override;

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
