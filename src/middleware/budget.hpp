#pragma once
// Client key budgets: a key with a budget_usd above 0 is refused once its spend in the current
// budget period (UTC day, UTC month, or all time) reaches the budget, until the period rolls
// over or the budget is raised.
//
// The spend comes from the request log (the per-key rollups the store keeps with the rows), so
// there is no second counter that could drift from it. KeySpend re-reads every budgeted key's
// spend on a thread of its own every couple of seconds; the check on a request reads only that
// cached figure, never the store. A key is therefore stopped within one refresh of the request
// that used up its budget.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "common/logger.hpp"
#include "common/metrics.hpp"
#include "common/time.hpp"
#include "db/store.hpp"
#include "http/engine.hpp"
#include "models/records.hpp"

namespace corvane::middleware {

class KeySpend {
 public:
  using Clock = std::function<common::Time()>;
  static constexpr std::chrono::milliseconds kRefreshEvery{2000};

  // `store` and `logger` outlive this.
  KeySpend(db::Store& store, common::Logger& logger, Clock now = common::Now,
           std::chrono::milliseconds every = kRefreshEvery);
  ~KeySpend();  // Stop()
  KeySpend(const KeySpend&) = delete;
  KeySpend& operator=(const KeySpend&) = delete;

  // Reads the figures once, then keeps refreshing them on a thread of its own.
  void Start();
  void Stop();
  // One read of every budgeted key's spend; false (figures kept) when the store failed. Waits
  // for the store (db::Wait): never on an event loop.
  bool Refresh();

  // Whether `key` has a budget and its spend in the current period has reached it. A key whose
  // figure is not known yet, or was read for another period, is not refused.
  bool Exhausted(const models::ApiKey& key) const;
  // The cached spend of the key in `period` as last read; nullopt when none is known.
  std::optional<double> SpendOf(int64_t api_key_id, std::string_view period) const;

 private:
  void run();

  db::Store& store_;
  common::Logger& logger_;
  const Clock now_;
  const std::chrono::milliseconds every_;

  mutable std::mutex mu_;
  std::map<int64_t, db::KeyPeriodSpend> figures_;  // guarded by mu_

  std::mutex run_mu_;
  std::condition_variable wake_;
  bool stop_ = false;  // guarded by run_mu_
  std::thread thread_;
};

// The check of the client routes after the API-key check: a key whose budget is used up gets
// 429 in its dialect's shape (Anthropic's on "/v1/messages", OpenAI's "insufficient_quota"
// elsewhere), counted as reason "budget" in `metrics` when given.
http::Middleware BudgetCheck(const KeySpend& spend, common::Metrics* metrics = nullptr);

// The body of that answer for a request to `path`.
std::string BudgetExhaustedBody(std::string_view path, const models::ApiKey& key);

}  // namespace corvane::middleware
