/*
 * Refuses requests of client keys whose spend has reached their budget, working from figures held
 * in memory. A background thread reads the spend from the store and swaps it in under mu_; the
 * request check takes the same mutex only for a map lookup, so a slow store read does not hold
 * requests up. The thread's start, sleep and stop use a separate mutex, run_mu_. The check relies
 * on the key that the API-key check recorded on the request, so it has to run after it.
 */
#include "middleware/budget.hpp"

#include <string>
#include <utility>

#include "common/json.hpp"
#include "db/key_rollup.hpp"
#include "db/wait.hpp"
#include "models/request_facts.hpp"

namespace corvane::middleware {
namespace {

// Ten spends of 0.1 add up to 0.9999999999999999, which without this slack would not reach a
// budget of 1.
constexpr double kSpendSlackUSD = 1e-9;

std::string_view periodWord(std::string_view period) {
  if (period == "daily") return "today";
  if (period == "monthly") return "this month";
  return "in total";
}

std::string budgetMessage(const models::ApiKey& key) {
  json::Writer w;  // only for the number's shortest form
  w.Double(key.budget_usd);
  return "this key has used its budget of " + w.Finish().value_or("?") + " USD " +
         std::string(periodWord(key.budget_period));
}

}  // namespace

KeySpend::KeySpend(db::Store& store, common::Logger& logger, Clock now,
                   std::chrono::milliseconds every)
    : store_(store), logger_(logger), now_(std::move(now)), every_(every) {}

KeySpend::~KeySpend() { Stop(); }

// The first read runs on the calling thread, so figures are normally in place before requests
// arrive. After Stop no thread is started any more.
void KeySpend::Start() {
  Refresh();
  std::lock_guard lock(run_mu_);
  if (!thread_.joinable() && !stop_) thread_ = std::thread([this] { run(); });
}

void KeySpend::Stop() {
  {
    std::lock_guard lock(run_mu_);
    stop_ = true;
  }
  // The join happens without run_mu_, because run() must take it again after a read before it can
  // see stop_. A read in progress is waited for.
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void KeySpend::run() {
  std::unique_lock lock(run_mu_);
  while (!wake_.wait_for(lock, every_, [this] { return stop_; })) {
    lock.unlock();
    Refresh();
    lock.lock();
  }
}

bool KeySpend::Refresh() {
  auto spend = db::Wait(store_.GetBudgetSpend(now_()));
  if (!spend) {
    // The figures read last stay in force: a database outage neither stops budgeted keys nor
    // lets them spend beyond what was already known.
    logger_.Warn("read key spend", {{"error", spend.error()}});
    return false;
  }
  // Built outside mu_ and swapped in whole, so a key absent from the new answer loses its old
  // figure.
  std::map<int64_t, db::KeyPeriodSpend> fresh;
  for (auto& s : *spend) fresh.emplace(s.api_key_id, std::move(s));
  std::lock_guard lock(mu_);
  figures_ = std::move(fresh);
  return true;
}

bool KeySpend::Exhausted(const models::ApiKey& key) const {
  if (key.budget_usd <= 0) return false;
  const std::optional<common::Time> start = db::PeriodStart(key.budget_period, now_());
  std::lock_guard lock(mu_);
  const auto it = figures_.find(key.id);
  if (it == figures_.end()) return false;
  const db::KeyPeriodSpend& f = it->second;
  // A figure of another period (changed since, or rolled over) says nothing of this one.
  if (f.period != key.budget_period) return false;
  // An all-time budget has no start on either side and passes both checks. A daily figure read
  // before midnight UTC carries yesterday's start, so after midnight the key is let through until
  // the next refresh.
  if (start.has_value() != f.period_start.has_value()) return false;
  if (start && start->unix_sec != f.period_start->unix_sec) return false;
  // Spend is a sum of many small doubles: a billionth of a dollar short is reached.
  return f.spend_usd + kSpendSlackUSD >= key.budget_usd;
}

// Only the period's name is compared, not its start: just after a rollover this can still be the
// previous period's spend.
std::optional<double> KeySpend::SpendOf(int64_t api_key_id, std::string_view period) const {
  std::lock_guard lock(mu_);
  const auto it = figures_.find(api_key_id);
  if (it == figures_.end() || it->second.period != period) return std::nullopt;
  return it->second.spend_usd;
}

std::string BudgetExhaustedBody(std::string_view path, const models::ApiKey& key) {
  json::Writer w;
  const std::string message = budgetMessage(key);
  if (path.starts_with("/v1/messages")) {
    // Anthropic's error object; its SDKs raise a 429 as a rate-limit error.
    w.BeginObject()
        .Key("error")
        .BeginObject()
        .Key("message")
        .String(message)
        .Key("type")
        .String("rate_limit_error")
        .EndObject()
        .Key("type")
        .String("error")
        .EndObject();
  } else {
    w.BeginObject()
        .Key("error")
        .BeginObject()
        .Key("code")
        .String("insufficient_quota")
        .Key("message")
        .String(message)
        .Key("type")
        .String("insufficient_quota")
        .EndObject()
        .EndObject();
  }
  return w.Finish().value_or(std::string());
}

http::Middleware BudgetCheck(const KeySpend& spend, common::Metrics* metrics) {
  return http::HeadCheck([&spend, metrics](http::Request& req, http::RequestContext& ctx,
                                           http::ResponseWriter& w,
                                           http::Next next) -> http::Awaitable<void> {
    // A request with no recorded key passes through unchecked.
    const models::RequestFacts* facts = models::FindFactsOf(ctx);
    if (facts != nullptr && facts->api_key && spend.Exhausted(*facts->api_key)) {
      if (metrics != nullptr) metrics->KeyRefusal("budget");
      w.Json(429, BudgetExhaustedBody(req.path, *facts->api_key));
      co_return;
    }
    co_await next();
  });
}

}  // namespace corvane::middleware
