#pragma once
// The persistence interface of the gateway: providers with their keys, client API keys,
// request logs with their statistics, and the activity timer records.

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

// Every operation is safe to call from any thread. An operation with a result gives either
// the result or an error; a single-row lookup that finds nothing gives an error of kind
// kNotFound with the message "sql: no rows in result set".
// The error of an operation on a store that is closing or closed (ErrorKind::kUnavailable).
Error ClosedError();

class Store {
 public:
  virtual ~Store() = default;

  // Finishes pending work and closes the database; later operations fail.
  virtual void Close() = 0;

  // Event-loop threads never wait for the database: they hand work to the store with Post and
  // resume when it is done (see db::OnStore). A store with a thread of its own queues `work`
  // there and returns at once; false, and the work dropped, once it no longer takes work. The
  // default runs it inline, so a store without a thread (a test double) takes the same path.
  virtual bool Post(std::function<void()> work) {
    work();
    return true;
  }
  // Whether this thread is the store's own, where its operations run inline.
  virtual bool OnStoreThread() const { return false; }

  // VerifyApiKey answered from memory when the store can, without a database round trip:
  // nullopt when the database must be asked.
  virtual std::optional<Result<models::ApiKey>> VerifyApiKeyCached(std::string_view key_value) {
    (void)key_value;
    return std::nullopt;
  }

  // Providers and their upstream keys.
  virtual Result<std::vector<models::Provider>> ListProviders() = 0;
  virtual Result<models::Provider> GetProvider(int64_t id) = 0;
  virtual Result<models::Provider> FindProviderByName(std::string_view name) = 0;
  virtual Result<int64_t> CreateProvider(const models::Provider& p) = 0;
  virtual Result<void> UpdateProvider(const models::Provider& p) = 0;
  virtual Result<void> DeleteProvider(int64_t id) = 0;
  virtual Result<std::vector<models::ProviderKey>> ListProviderKeys(int64_t provider_id) = 0;
  virtual Result<models::ProviderKey> CreateProviderKey(int64_t provider_id,
                                                        std::string_view key_value) = 0;
  virtual Result<void> UpdateProviderKey(int64_t key_id, std::string_view key_value,
                                         bool is_active) = 0;
  virtual Result<void> DeleteProviderKey(int64_t key_id) = 0;

  // Client API keys.
  virtual Result<std::vector<models::ApiKey>> ListApiKeys() = 0;
  virtual Result<models::ApiKey> GetApiKeyByName(std::string_view name) = 0;
  // A new key has `limits`; an update writes name, flag and rpm, and of the limits what
  // `change` sets.
  virtual Result<models::ApiKey> CreateApiKey(std::string_view name, int64_t rate_limit_rpm,
                                              const models::ApiKeyLimits& limits = {}) = 0;
  virtual Result<void> UpdateApiKey(int64_t id, std::string_view name, bool is_active,
                                    int64_t rate_limit_rpm,
                                    const models::ApiKeyLimitsChange& change = {}) = 0;
  virtual Result<void> UpdateApiKeyValue(int64_t id, std::string_view key_value) = 0;
  virtual Result<void> DeleteApiKey(int64_t id) = 0;
  virtual Result<models::ApiKey> VerifyApiKey(std::string_view key_value) = 0;

  // Request logs and statistics; windows are [start, end] instants.
  virtual Result<void> InsertRequestLog(const models::RequestLog& log) = 0;
  virtual Result<models::StatsResponse> GetStats(const common::Time& start, const common::Time& end,
                                                 std::string_view model) = 0;
  virtual Result<std::vector<models::RequestLog>> GetModelLogs(std::string_view model,
                                                               const common::Time& start,
                                                               const common::Time& end,
                                                               int64_t limit) = 0;
  // One client key's requests, tokens and cost per model within the window. kNotFound
  // "api key not found" when no key has the id.
  virtual Result<models::KeyUsage> GetKeyUsage(int64_t api_key_id, const common::Time& start,
                                               const common::Time& end) = 0;
  // The spend of every key with a budget in its budget period holding `now` (UTC calendar).
  virtual Result<std::vector<KeyPeriodSpend>> GetBudgetSpend(const common::Time& now) = 0;

  // Queues work that only reads (statistics, log lists) where it waits neither for nor on the
  // work that serves key checks and log writes; the read operations above run inline when
  // called from it. Gives false, and drops the work, once the store is closing. Stores without
  // a reader of their own take it like any other work (Post).
  virtual bool PostRead(std::function<void()> work) { return Post(std::move(work)); }

  // Request-log upkeep in the background, started once at start-up: rollups of rows written
  // before they existed, then, when retention_days > 0, deletion of rows older than that many
  // days, at once and every hour, in small batches between other work. Failures go to report.
  using ReportFn = std::function<void(std::string_view what, const Error& error)>;
  virtual void StartRequestLogUpkeep(int64_t /*retention_days*/, ReportFn /*report*/) {}

  // The first client key of an empty store, made at most once however many instances start at
  // the same moment on the same database: the new key, or nullopt when keys exist already.
  virtual Result<std::optional<models::ApiKey>> CreateFirstApiKey(std::string_view name) {
    auto keys = ListApiKeys();
    if (!keys) return std::unexpected(keys.error());
    if (!keys->empty()) return std::nullopt;
    auto key = CreateApiKey(name, 0);
    if (!key) return std::unexpected(key.error());
    return std::optional<models::ApiKey>(std::move(*key));
  }

  // Several instances on one database. A store that others share tells each instance what the
  // others changed: `config_changed` after providers, provider keys or client keys changed
  // (through any instance; the store's own key cache is already up to date when it runs), and
  // `sessions` with administration sessions created or ended elsewhere. Handlers run on a
  // thread of the store; neither runs after Close. A store of one process calls neither.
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
  virtual Result<int64_t> StartTraining(std::string_view tool) = 0;
  virtual Result<void> StopTraining(int64_t id) = 0;
  virtual Result<TrainingStats> GetTrainingStats(std::string_view tool, int64_t days) = 0;
  virtual Result<int64_t> GetActiveTraining(std::string_view tool) = 0;
};

}  // namespace corvane::db
