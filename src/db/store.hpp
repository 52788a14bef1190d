#pragma once
// The persistence interface of the gateway: providers with their keys, client API keys,
// request logs with their statistics, and the activity timer records.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/time.hpp"
#include "models/admin_session.hpp"
#include "models/records.hpp"

namespace corvane::db {

// One timed session of the activity timer.
struct TrainingSession {
  std::string start;     // "start": local hh:mm
  std::string end;       // "end": local hh:mm, "" while the session runs
  int64_t duration = 0;  // "duration_seconds": 0 while the session runs
};

// One local calendar day of the activity timer.
struct TrainingDate {
  std::string date;                                      // "date": YYYY-MM-DD, local
  int64_t total = 0;                                     // "total_seconds"
  std::optional<std::vector<TrainingSession>> sessions;  // "sessions": null when none
};

struct TrainingStats {
  std::vector<TrainingDate> dates;  // "dates": oldest first, today last
};

// One client key's spend in its current budget period.
struct KeyPeriodSpend {
  int64_t api_key_id = 0;
  std::string period;                        // the key's budget_period when it was read
  std::optional<common::Time> period_start;  // the period's first instant; none for "total"
  double spend_usd = 0;
};

// Every operation may be awaited from any event loop: the backend runs the work where it runs
// (its own threads, its own connections) and the awaiting coroutine resumes on its own
// executor. Awaiting never blocks the caller's thread. An operation gives either the result or
// an error, never an exception; a single-row lookup that finds nothing gives an error of kind
// kNotFound with the message "sql: no rows in result set". Text and records are taken by value:
// an operation starts only when awaited, and what it was given must still be there then.
// Outside an event loop (tests, start-up, the store's own background threads) db::Wait runs an
// operation to completion (db/wait.hpp).
//
// The error of an operation on a store that is closing or closed (ErrorKind::kUnavailable).
Error ClosedError();

// What every data operation gives: awaited, the result or an error.
template <class T>
using Task = boost::asio::awaitable<Result<T>>;

class Store {
 public:
  virtual ~Store() = default;

  // Finishes pending work and closes the database; later operations fail.
  virtual void Close() = 0;

  // VerifyApiKey answered from memory when the store can, without a database round trip:
  // nullopt when the database must be asked. Never blocks.
  virtual std::optional<Result<models::ApiKey>> VerifyApiKeyCached(std::string_view key_value) {
    (void)key_value;
    return std::nullopt;
  }

  // Providers and their upstream keys.
  virtual Task<std::vector<models::Provider>> ListProviders() = 0;
  virtual Task<models::Provider> GetProvider(int64_t id) = 0;
  virtual Task<models::Provider> FindProviderByName(std::string name) = 0;
  virtual Task<int64_t> CreateProvider(models::Provider p) = 0;
  virtual Task<void> UpdateProvider(models::Provider p) = 0;
  virtual Task<void> DeleteProvider(int64_t id) = 0;
  virtual Task<std::vector<models::ProviderKey>> ListProviderKeys(int64_t provider_id) = 0;
  virtual Task<models::ProviderKey> CreateProviderKey(int64_t provider_id,
                                                      std::string key_value) = 0;
  virtual Task<void> UpdateProviderKey(int64_t key_id, std::string key_value, bool is_active) = 0;
  virtual Task<void> DeleteProviderKey(int64_t key_id) = 0;

  // Client API keys.
  virtual Task<std::vector<models::ApiKey>> ListApiKeys() = 0;
  virtual Task<models::ApiKey> GetApiKeyByName(std::string name) = 0;
  // A new key has `limits`; an update writes name, flag and rpm, and of the limits what
  // `change` sets. Awaited in a coroutine, pass `limits` and `change` as named objects, never
  // by the default argument: g++ 12 frees a defaulted argument of a call inside co_await wrongly.
  virtual Task<models::ApiKey> CreateApiKey(std::string name, int64_t rate_limit_rpm,
                                            models::ApiKeyLimits limits = {}) = 0;
  virtual Task<void> UpdateApiKey(int64_t id, std::string name, bool is_active,
                                  int64_t rate_limit_rpm,
                                  models::ApiKeyLimitsChange change = {}) = 0;
  virtual Task<void> UpdateApiKeyValue(int64_t id, std::string key_value) = 0;
  virtual Task<void> DeleteApiKey(int64_t id) = 0;
  virtual Task<models::ApiKey> VerifyApiKey(std::string key_value) = 0;

  // The first client key of an empty store, made at most once however many instances start at
  // the same moment on the same database: the new key, or nullopt when keys exist already.
  // The default suits a store only one process uses.
  virtual Task<std::optional<models::ApiKey>> CreateFirstApiKey(std::string name) {
    auto keys = co_await ListApiKeys();
    if (!keys) co_return std::unexpected(keys.error());
    if (!keys->empty()) co_return std::nullopt;
    models::ApiKeyLimits no_limits;  // named: see CreateApiKey
    auto key = co_await CreateApiKey(std::move(name), 0, std::move(no_limits));
    if (!key) co_return std::unexpected(key.error());
    co_return std::optional<models::ApiKey>(std::move(*key));
  }

  // Request logs and statistics; windows are [start, end] instants. Reads of statistics and
  // log lists wait neither for nor on the work that serves key checks and log writes.
  virtual Task<void> InsertRequestLog(models::RequestLog log) = 0;
  virtual Task<models::StatsResponse> GetStats(common::Time start, common::Time end,
                                               std::string model) = 0;
  virtual Task<std::vector<models::RequestLog>> GetModelLogs(std::string model, common::Time start,
                                                             common::Time end, int64_t limit) = 0;
  // One client key's requests, tokens and cost per model within the window. kNotFound
  // "api key not found" when no key has the id.
  virtual Task<models::KeyUsage> GetKeyUsage(int64_t api_key_id, common::Time start,
                                             common::Time end) = 0;
  // The spend of every key with a budget in its budget period holding `now` (UTC calendar).
  virtual Task<std::vector<KeyPeriodSpend>> GetBudgetSpend(common::Time now) = 0;

  // Request-log upkeep in the background, started once at start-up: rollups of rows written
  // before they existed, then, when retention_days > 0, deletion of rows older than that many
  // days, at once and every hour, in small batches between other work. Failures go to report.
  using ReportFn = std::function<void(std::string_view what, const Error& error)>;
  virtual void StartRequestLogUpkeep(int64_t /*retention_days*/, ReportFn /*report*/) {}

  // Several instances on one database. A store that others share tells each instance what the
  // others changed: `config_changed` after providers, provider keys or client keys changed
  // (through any instance; the store's own key cache is already up to date when it runs), and
  // `sessions` with administration sessions created or ended elsewhere. Handlers run on a
  // thread of the store, never an event loop (they may db::Wait); neither runs after Close.
  // A store of one process calls neither.
  struct ChangeFeed {
    std::function<void()> config_changed;
    std::function<void(std::vector<models::AdminSession>)> sessions;
  };
  virtual void FollowChanges(ChangeFeed feed) { (void)feed; }
  // Whether administration sessions are kept here for every instance (SaveSession).
  virtual bool SharesSessions() const { return false; }
  // Records a new or ended session for the other instances; queued, never waited for.
  virtual void SaveSession(const models::AdminSession& session) { (void)session; }

  // Activity timer.
  virtual Task<int64_t> StartTraining(std::string tool) = 0;
  virtual Task<void> StopTraining(int64_t id) = 0;
  virtual Task<TrainingStats> GetTrainingStats(std::string tool, int64_t days) = 0;
  virtual Task<int64_t> GetActiveTraining(std::string tool) = 0;
};

}  // namespace corvane::db
