// PostgresStore: the pool of store threads, the follower of changes made by other instances,
// and the configuration records (providers, provider keys, client keys), sessions and the
// activity timer. Request logs and statistics are in postgres_logs.cpp.

#include "db/postgres_store.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "common/time.hpp"
#include "db/api_key_columns.hpp"
#include "db/key_rollup.hpp"
#include "db/postgres_schema.hpp"
#include "db/request_log_rollup.hpp"
#include "db/sqlite_store.hpp"  // HashKey, GenerateKeyValue
#include "db/training_frame.hpp"
#include "models/json.hpp"

namespace corvane::db {

using models::ApiKey;
using models::Provider;
using models::ProviderKey;

namespace {

// Advisory lock taken while the first client key of an empty store is made.
constexpr int64_t kFirstKeyLock = 0x636f7276'616e6502;

constexpr size_t kPrefixLength = 12;

// Bumps the configuration version in the caller's transaction: every instance's follower
// sees the change at its next poll and refreshes its router and key cache.
Result<void> bumpConfig(pg::Connection& c) {
  auto r = c.Query("UPDATE cluster_state SET version = version + 1 WHERE name = 'config'");
  if (!r) return Fail(r.error());
  return Ok();
}

constexpr std::string_view kProviderColumns =
    "SELECT id, name, provider_type, base_url, api_key, models_json, priority, created_at, "
    "updated_at FROM providers";

Result<Provider> readProvider(const pg::Rows& rows, int i) {
  Provider p;
  p.id = rows.Int(i, 0);
  p.name = rows.Text(i, 1);
  p.provider_type = rows.Text(i, 2);
  p.base_url = rows.Text(i, 3);
  p.api_key = rows.Text(i, 4);
  p.models_json = rows.Text(i, 5);
  p.priority = rows.Int(i, 6);
  auto created = rows.Time(i, 7);
  if (!created) return std::unexpected(created.error());
  p.created_at = *created;
  auto updated = rows.Time(i, 8);
  if (!updated) return std::unexpected(updated.error());
  p.updated_at = *updated;
  // The same reading of the models text as the embedded store: objects, bare names, or empty.
  if (p.models_json.empty() || p.models_json == "[]") {
    p.models = std::vector<models::ModelConfig>{};
  } else if (auto objects = models::DecodeModelConfigs(p.models_json)) {
    p.models = std::move(*objects);
  } else if (auto names = models::DecodeModelNames(p.models_json)) {
    p.models = std::move(*names);
  } else {
    p.models = std::vector<models::ModelConfig>{};
  }
  return p;
}

Result<ProviderKey> readProviderKey(const pg::Rows& rows, int i) {
  ProviderKey k;
  k.id = rows.Int(i, 0);
  k.provider_id = rows.Int(i, 1);
  k.key_value = rows.Text(i, 2);
  k.is_active = rows.Bool(i, 3);
  auto created = rows.Time(i, 4);
  if (!created) return std::unexpected(created.error());
  k.created_at = *created;
  return k;
}

void attachKeys(Provider& p, std::vector<ProviderKey> keys) {
  if (keys.empty()) return;
  p.api_key = keys.front().key_value;
  p.keys = std::move(keys);
}

Result<std::vector<ProviderKey>> keysOf(pg::Connection& c, int64_t provider_id) {
  auto rows = c.Query(
      "SELECT id, provider_id, key_value, is_active, created_at FROM provider_keys WHERE "
      "provider_id = $1 ORDER BY id",
      provider_id);
  if (!rows) return std::unexpected(rows.error());
  std::vector<ProviderKey> keys;
  for (int i = 0; i < rows->Count(); ++i) {
    auto k = readProviderKey(*rows, i);
    if (!k) return std::unexpected(k.error());
    keys.push_back(std::move(*k));
  }
  return keys;
}

Result<Provider> providerWhere(pg::Connection& c, std::string_view where, const pg::Param& arg) {
  auto rows = c.Query(std::string(kProviderColumns) + std::string(where), arg);
  if (!rows) return std::unexpected(rows.error());
  if (auto f = rows->First(); !f) return std::unexpected(f.error());
  auto p = readProvider(*rows, 0);
  if (!p) return p;
  if (auto keys = keysOf(c, p->id)) attachKeys(*p, std::move(*keys));
  return p;
}

Result<ProviderKey> insertProviderKey(pg::Connection& c, int64_t provider_id,
                                      std::string_view key_value) {
  const common::Time now = common::NowLocal();
  auto rows = c.Query(
      "INSERT INTO provider_keys (provider_id, key_value, is_active, created_at) VALUES ($1, $2, "
      "1, $3) RETURNING id",
      provider_id, key_value, common::FormatLocalTimeText(now));
  if (!rows) return std::unexpected(rows.error());
  ProviderKey k;
  k.id = rows->Int(0, 0);
  k.provider_id = provider_id;
  k.key_value = std::string(key_value);
  k.is_active = true;
  k.created_at = now;
  return k;
}

const std::string kKeyColumns = "SELECT " + std::string(kApiKeyColumns) + " FROM api_keys";

// Column access for ReadKeyLimits.
struct KeyRow {
  const pg::Rows& rows;
  int i;
  std::string text(int c) const { return rows.Text(i, c); }
  bool is_null(int c) const { return rows.IsNull(i, c); }
  int64_t integer(int c) const { return rows.Int(i, c); }
  double real(int c) const { return rows.Double(i, c); }
};

Result<ApiKey> readApiKey(const pg::Rows& rows, int i) {
  ApiKey k;
  k.id = rows.Int(i, 0);
  k.name = rows.Text(i, 1);
  k.key_prefix = rows.Text(i, 2);
  k.key_value = rows.Text(i, 3);
  k.key_hash = rows.Text(i, 4);
  k.is_active = rows.Bool(i, 5);
  k.rate_limit_rpm = rows.Int(i, 6);
  auto created = rows.Time(i, 7);
  if (!created) return std::unexpected(created.error());
  k.created_at = *created;
  if (auto r = ReadKeyLimits(KeyRow{rows, i}, k); !r) return std::unexpected(r.error());
  return k;
}

// What the key has spent from `start` on (an hour's start), or in all (nullopt).
Result<double> pgSpendSince(pg::Connection& c, int64_t api_key_id,
                            const std::optional<common::Time>& start) {
  auto rows = start ? c.Query(
                          "SELECT COALESCE(SUM(cost_usd), 0) FROM request_log_key_hourly WHERE "
                          "api_key_id = $1 AND hour >= $2",
                          api_key_id, HourText(*start))
                    : c.Query(
                          "SELECT COALESCE(SUM(cost_usd), 0) FROM request_log_key_totals WHERE "
                          "api_key_id = $1",
                          api_key_id);
  if (!rows) return std::unexpected(rows.error());
  return rows->Double(0, 0);
}

std::string prefixOf(std::string_view value) { return std::string(value.substr(0, kPrefixLength)); }

// A new key row (value, prefix, hash made here) in the caller's transaction.
Result<ApiKey> insertApiKey(pg::Connection& c, std::string_view name, int64_t rate_limit_rpm,
                            const models::ApiKeyLimits& limits) {
  auto value = GenerateKeyValue();
  if (!value) return std::unexpected(value.error());
  auto hash = HashKey(*value);
  if (!hash) return std::unexpected(hash.error());
  const common::Time now = common::NowLocal();
  const std::string created = common::FormatLocalTimeText(now);
  const StoredLimits l = ToStored(limits);
  auto rows = c.Query(
      "INSERT INTO api_keys (name, key_prefix, key_value, key_hash, is_active, rate_limit_rpm, "
      "created_at, rate_limit_tpm, allowed_models, expires_at, budget_usd, budget_period) VALUES "
      "($1, $2, $3, $4, 1, $5, $6, $7, $8, $9, $10, $11) RETURNING id",
      name, prefixOf(*value), *value, *hash, rate_limit_rpm, created, l.rate_limit_tpm,
      l.allowed_models, l.expires_at, l.budget_usd, l.budget_period);
  if (!rows) return std::unexpected(rows.error());
  if (auto b = bumpConfig(c); !b) return std::unexpected(b.error());
  ApiKey k;
  k.id = rows->Int(0, 0);
  k.name = std::string(name);
  k.key_prefix = prefixOf(*value);
  k.key_value = *value;
  k.key_hash = *hash;
  k.is_active = true;
  k.rate_limit_rpm = rate_limit_rpm;
  k.SetLimits(limits);
  k.created_at = common::ParseStoredTimestamp(created).value_or(now);
  return k;
}

}  // namespace

// ---- Pool

struct PostgresStore::Worker {
  PostgresStore* store = nullptr;
  std::unique_ptr<pg::Connection> conn;
  std::thread thread;
};

namespace {
thread_local PostgresStore::Worker* current_worker = nullptr;
}  // namespace

PostgresStore::PostgresStore(PostgresOptions opts) : opts_(std::move(opts)) {}

Result<std::unique_ptr<PostgresStore>> NewPostgres(const PostgresOptions& opts) {
  auto first = pg::Connection::Open(opts.url, opts.connect_timeout);
  if (!first) return std::unexpected(first.error().Wrap("open db"));
  if (auto m = pg::Migrate(**first); !m) return std::unexpected(m.error().Wrap("migrate"));
  auto store = std::unique_ptr<PostgresStore>(new PostgresStore(opts));
  // Changes count from here: whatever is read after opening is at least this new.
  auto version = (*first)->Query("SELECT version FROM cluster_state WHERE name = 'config'");
  if (!version) return std::unexpected(version.error().Wrap("open db"));
  store->config_version_ = version->Count() > 0 ? version->Int(0, 0) : 0;
  const int n = std::max(1, opts.pool_size);
  for (int i = 0; i < n; ++i) {
    auto w = std::make_unique<PostgresStore::Worker>();
    w->store = store.get();
    if (i == 0) w->conn = std::move(*first);
    store->workers_.push_back(std::move(w));
  }
  for (auto& w : store->workers_) {
    w->thread = std::thread([s = store.get(), wp = w.get()] { s->work(*wp); });
  }
  store->follower_ = std::thread([s = store.get()] { s->follow(); });
  return store;
}

PostgresStore::~PostgresStore() { Close(); }

void PostgresStore::Close() {
  std::lock_guard close_lock(close_mu_);
  {
    std::lock_guard lock(follow_mu_);
    follow_stop_ = true;
  }
  follow_cv_.notify_all();
  if (follower_.joinable()) follower_.join();
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  wake_.notify_all();
  for (auto& w : workers_) {
    if (w->thread.joinable()) w->thread.join();
  }
}

bool PostgresStore::Post(std::function<void()> work) {
  {
    std::lock_guard lock(mu_);
    if (closing_) return false;
    queue_.push_back(std::move(work));
  }
  wake_.notify_one();
  return true;
}

bool PostgresStore::OnStoreThread() const {
  return current_worker != nullptr && current_worker->store == this;
}

void PostgresStore::work(Worker& w) {
  current_worker = &w;
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return closing_ || !queue_.empty(); });
      // Work queued before Close still runs: the log writer's last batch among it.
      if (queue_.empty()) break;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
  w.conn.reset();
  current_worker = nullptr;
}

Result<pg::Connection*> PostgresStore::connection() {
  Worker* w = current_worker;
  if (w == nullptr) return std::unexpected(ClosedError());
  if (w->conn && !w->conn->Broken()) return w->conn.get();
  w->conn.reset();
  auto c = pg::Connection::Open(opts_.url, opts_.connect_timeout);
  if (!c) return std::unexpected(c.error());
  (*c)->SetQueryTimeout(opts_.query_timeout);
  w->conn = std::move(*c);
  return w->conn.get();
}

// ---- Follower: configuration version, sessions and retention

void PostgresStore::FollowChanges(ChangeFeed feed) {
  std::lock_guard lock(follow_mu_);
  feed_ = std::move(feed);
}

void PostgresStore::StartRequestLogUpkeep(int64_t retention_days, ReportFn report) {
  {
    std::lock_guard lock(follow_mu_);
    retention_days_ = retention_days;
    report_ = std::move(report);
    next_retention_ = std::chrono::steady_clock::now();
  }
  follow_cv_.notify_all();
}

void PostgresStore::follow() {
  std::unique_lock lock(follow_mu_);
  while (!follow_stop_) {
    lock.unlock();
    if (!follow_conn_ || follow_conn_->Broken()) {
      follow_conn_.reset();
      if (auto c = pg::Connection::Open(opts_.url, opts_.connect_timeout)) {
        follow_conn_ = std::move(*c);
      }
    }
    if (follow_conn_) followOnce(*follow_conn_);
    lock.lock();
    follow_cv_.wait_for(lock, opts_.poll_interval, [&] { return follow_stop_; });
  }
  follow_conn_.reset();
}

void PostgresStore::followOnce(pg::Connection& c) {
  ChangeFeed feed;
  int64_t retention = 0;
  ReportFn report;
  bool retention_due = false;
  {
    std::lock_guard lock(follow_mu_);
    feed = feed_;
    retention = retention_days_;
    report = report_;
    const auto now = std::chrono::steady_clock::now();
    if (retention > 0 && report && now >= next_retention_) {
      retention_due = true;
      next_retention_ = now + std::chrono::hours(1);
    }
  }

  if (auto v = c.Query("SELECT version FROM cluster_state WHERE name = 'config'")) {
    const int64_t version = v->Count() > 0 ? v->Int(0, 0) : 0;
    if (version != config_version_) {
      // The cache goes first, so the refresh and the next key check both see the change.
      forgetAllKeys();
      config_version_ = version;
      config_pending_ = true;
    }
    // Until someone listens the change stays pending, so the first listener hears of it.
    if (config_pending_ && feed.config_changed) {
      config_pending_ = false;
      feed.config_changed();
    }
  }

  if (auto rows = c.Query(
          "SELECT token_hash, expires_at, revoked, seq FROM admin_sessions WHERE seq > $1 ORDER "
          "BY seq LIMIT 10000",
          session_seq_)) {
    std::vector<models::AdminSession> seen;
    for (int i = 0; i < rows->Count(); ++i) {
      seen.push_back({rows->Text(i, 0), rows->Int(i, 1), rows->Bool(i, 2)});
      session_seq_ = std::max(session_seq_, rows->Int(i, 3));
    }
    if (!seen.empty() && feed.sessions) feed.sessions(std::move(seen));
  }

  if (retention_due) {
    const common::Time cutoff{common::Now().unix_sec - retention * 86400, 0, 0};
    if (auto r = DropPartitionsBefore(cutoff); !r) {
      report("request log retention", r.error());
    }
    // Old sessions go too; nothing reads them once expired.
    (void)c.Query("DELETE FROM admin_sessions WHERE expires_at < $1",
                  common::Now().unix_sec - 86400);
  }
}

void PostgresStore::SaveSession(const models::AdminSession& session) {
  // Queued, not waited for: a login answers at once, and the other instances learn of the
  // session at their next poll. Session writes take the sessions row lock first, so their
  // sequence numbers commit in order and no follower skips one.
  (void)Post([this, session] {
    (void)Run([&](pg::Connection& c) {
      return pg::InTransaction(c, [&]() -> Result<void> {
        auto seq = c.Query(
            "UPDATE cluster_state SET version = version + 1 WHERE name = 'sessions' RETURNING "
            "version");
        if (!seq) return Fail(seq.error());
        auto r = c.Query(
            "INSERT INTO admin_sessions (token_hash, expires_at, revoked, seq) VALUES ($1, $2, "
            "$3, $4) ON CONFLICT (token_hash) DO UPDATE SET revoked = GREATEST(admin_sessions."
            "revoked, EXCLUDED.revoked), seq = EXCLUDED.seq",
            session.token_hash, session.expires_unix, session.revoked, seq->Int(0, 0));
        if (!r) return Fail(r.error());
        return Ok();
      });
    });
  });
}

// ---- Key cache

void PostgresStore::forgetAllKeys() {
  std::lock_guard lock(key_gen_mu_);
  ++key_generation_;
  api_keys_.ForgetAll();
}

// ---- Providers

Result<std::vector<Provider>> PostgresStore::ListProvidersNow() {
  return Run([](pg::Connection& c) -> Result<std::vector<Provider>> {
    auto rows = c.Query(std::string(kProviderColumns) + " ORDER BY priority, name");
    if (!rows) return std::unexpected(rows.error());
    std::vector<Provider> providers;
    std::unordered_map<int64_t, size_t> at;
    for (int i = 0; i < rows->Count(); ++i) {
      auto p = readProvider(*rows, i);
      if (!p) return std::unexpected(p.error());
      at[p->id] = providers.size();
      providers.push_back(std::move(*p));
    }
    if (providers.empty()) return providers;
    // Every key in one statement; a failure leaves the providers without keys, as a row that
    // cannot be read is skipped.
    auto keys = c.Query(
        "SELECT id, provider_id, key_value, is_active, created_at FROM provider_keys ORDER BY id");
    if (!keys) return providers;
    std::unordered_map<int64_t, std::vector<ProviderKey>> groups;
    for (int i = 0; i < keys->Count(); ++i) {
      auto k = readProviderKey(*keys, i);
      if (!k) continue;
      groups[k->provider_id].push_back(std::move(*k));
    }
    for (auto& [id, list] : groups) {
      if (auto it = at.find(id); it != at.end()) attachKeys(providers[it->second], std::move(list));
    }
    return providers;
  });
}

Result<Provider> PostgresStore::GetProviderNow(int64_t id) {
  return Run(
      [&](pg::Connection& c) { return providerWhere(c, " WHERE id = $1", pg::ToParam(id)); });
}

Result<Provider> PostgresStore::FindProviderByNameNow(std::string_view name) {
  return Run(
      [&](pg::Connection& c) { return providerWhere(c, " WHERE name = $1", pg::ToParam(name)); });
}

Result<int64_t> PostgresStore::CreateProviderNow(const Provider& p) {
  auto models_text = models::ToJSON(p.models);
  if (!models_text) return std::unexpected(models_text.error());
  return Run([&](pg::Connection& c) {
    return pg::InTransaction(c, [&]() -> Result<int64_t> {
      const std::string now = NowLocalText();
      auto rows = c.Query(
          "INSERT INTO providers (name, provider_type, base_url, api_key, models_json, priority, "
          "created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8) RETURNING id",
          p.name, p.provider_type, p.base_url, p.api_key, *models_text, p.priority, now, now);
      if (!rows) return std::unexpected(rows.error());
      const int64_t id = rows->Int(0, 0);
      // Every new key is active; ids and flags of the given entries are not used.
      if (p.keys && !p.keys->empty()) {
        for (const auto& k : *p.keys) {
          if (k.key_value.empty()) continue;
          if (auto made = insertProviderKey(c, id, k.key_value); !made) {
            return std::unexpected(made.error());
          }
        }
      } else if (!p.api_key.empty()) {
        if (auto made = insertProviderKey(c, id, p.api_key); !made) {
          return std::unexpected(made.error());
        }
      }
      if (auto b = bumpConfig(c); !b) return std::unexpected(b.error());
      return id;
    });
  });
}

Result<void> PostgresStore::UpdateProviderNow(const Provider& p) {
  auto models_text = models::ToJSON(p.models);
  if (!models_text) return Fail(models_text.error());
  return Run([&](pg::Connection& c) {
    return pg::InTransaction(c, [&]() -> Result<void> {
      auto r = c.Query(
          "UPDATE providers SET name=$1, provider_type=$2, base_url=$3, api_key=$4, "
          "models_json=$5, priority=$6, updated_at=$7 WHERE id=$8",
          p.name, p.provider_type, p.base_url, p.api_key, *models_text, p.priority, NowLocalText(),
          p.id);
      if (!r) return Fail(r.error());
      if (p.keys && !p.keys->empty()) {
        // The stored keys are made to match the given list: known ids updated, the rest new,
        // stored keys not listed deleted.
        std::vector<int64_t> pending;
        auto stored = keysOf(c, p.id);
        if (!stored) return Fail(stored.error());
        for (const auto& k : *stored) pending.push_back(k.id);
        for (const auto& k : *p.keys) {
          auto it = k.id > 0 ? std::find(pending.begin(), pending.end(), k.id) : pending.end();
          Result<void> step;
          if (it != pending.end()) {
            pending.erase(it);
            auto u = c.Query("UPDATE provider_keys SET key_value=$1, is_active=$2 WHERE id=$3",
                             k.key_value, k.is_active, k.id);
            if (!u) step = Fail(u.error());
          } else if (!k.key_value.empty()) {
            auto made = insertProviderKey(c, p.id, k.key_value);
            if (!made) step = Fail(made.error());
          }
          if (!step) return step;
        }
        for (const int64_t id : pending) {
          if (auto d = c.Query("DELETE FROM provider_keys WHERE id = $1", id); !d) {
            return Fail(d.error());
          }
        }
      }
      return bumpConfig(c);
    });
  });
}

Result<void> PostgresStore::DeleteProviderNow(int64_t id) {
  return Run([&](pg::Connection& c) {
    return pg::InTransaction(c, [&]() -> Result<void> {
      if (auto d = c.Query("DELETE FROM providers WHERE id = $1", id); !d) return Fail(d.error());
      return bumpConfig(c);
    });
  });
}

Result<std::vector<ProviderKey>> PostgresStore::ListProviderKeysNow(int64_t provider_id) {
  return Run([&](pg::Connection& c) { return keysOf(c, provider_id); });
}

Result<ProviderKey> PostgresStore::CreateProviderKeyNow(int64_t provider_id,
                                                        std::string_view key_value) {
  return Run([&](pg::Connection& c) {
    return pg::InTransaction(c, [&]() -> Result<ProviderKey> {
      auto k = insertProviderKey(c, provider_id, key_value);
      if (!k) return k;
      if (auto b = bumpConfig(c); !b) return std::unexpected(b.error());
      return k;
    });
  });
}

Result<void> PostgresStore::UpdateProviderKeyNow(int64_t key_id, std::string_view key_value,
                                                 bool is_active) {
  return Run([&](pg::Connection& c) {
    return pg::InTransaction(c, [&]() -> Result<void> {
      auto u = c.Query("UPDATE provider_keys SET key_value=$1, is_active=$2 WHERE id=$3", key_value,
                       is_active, key_id);
      if (!u) return Fail(u.error());
      return bumpConfig(c);
    });
  });
}

Result<void> PostgresStore::DeleteProviderKeyNow(int64_t key_id) {
  return Run([&](pg::Connection& c) {
    return pg::InTransaction(c, [&]() -> Result<void> {
      auto d = c.Query("DELETE FROM provider_keys WHERE id = $1", key_id);
      if (!d) return Fail(d.error());
      return bumpConfig(c);
    });
  });
}

// ---- Client API keys

Result<std::vector<ApiKey>> PostgresStore::ListApiKeysNow() {
  return Run([](pg::Connection& c) -> Result<std::vector<ApiKey>> {
    auto rows = c.Query(
        "SELECT " + std::string(kApiKeyColumns) +
        ", COALESCE(t.requests, 0), COALESCE(t.cost_usd, 0) FROM api_keys ak LEFT JOIN "
        "request_log_key_totals t ON t.api_key_id = ak.id ORDER BY ak.created_at DESC, ak.id DESC");
    if (!rows) return std::unexpected(rows.error());
    std::vector<ApiKey> keys;
    for (int i = 0; i < rows->Count(); ++i) {
      auto k = readApiKey(*rows, i);
      if (!k) return std::unexpected(k.error());
      k->call_count = rows->Int(i, kApiKeyColumnCount);
      k->total_cost_usd = rows->Double(i, kApiKeyColumnCount + 1);
      keys.push_back(std::move(*k));
    }
    const common::Time now = common::Now();
    for (auto& k : keys) {
      auto spent = pgSpendSince(c, k.id, PeriodStart(k.budget_period, now));
      if (!spent) return std::unexpected(spent.error());
      k.spend_usd = *spent;
    }
    return keys;
  });
}

Result<std::vector<KeyPeriodSpend>> PostgresStore::GetBudgetSpendNow(const common::Time& now) {
  return Run([&](pg::Connection& c) -> Result<std::vector<KeyPeriodSpend>> {
    auto keys = c.Query("SELECT id, budget_period FROM api_keys WHERE budget_usd > 0");
    if (!keys) return std::unexpected(keys.error());
    std::vector<KeyPeriodSpend> out;
    for (int i = 0; i < keys->Count(); ++i) {
      KeyPeriodSpend& k = out.emplace_back();
      k.api_key_id = keys->Int(i, 0);
      k.period = keys->Text(i, 1);
      k.period_start = PeriodStart(k.period, now);
      auto spent = pgSpendSince(c, k.api_key_id, k.period_start);
      if (!spent) return std::unexpected(spent.error());
      k.spend_usd = *spent;
    }
    return out;
  });
}

Result<ApiKey> PostgresStore::GetApiKeyByNameNow(std::string_view name) {
  return Run([&](pg::Connection& c) -> Result<ApiKey> {
    auto notFound = [&] {
      return std::unexpected(Error::NotFound("api key not found: " + std::string(name)));
    };
    auto rows = c.Query(std::string(kKeyColumns) + " WHERE name = $1", name);
    if (!rows || rows->Count() == 0) return notFound();
    auto k = readApiKey(*rows, 0);
    if (!k) return notFound();
    return k;
  });
}

Result<ApiKey> PostgresStore::CreateApiKeyNow(std::string_view name, int64_t rate_limit_rpm,
                                              const models::ApiKeyLimits& limits) {
  auto k = Run([&](pg::Connection& c) {
    return pg::InTransaction(c, [&] { return insertApiKey(c, name, rate_limit_rpm, limits); });
  });
  // The new hash may have been refused a moment ago.
  if (k) api_keys_.ForgetRefusals();
  return k;
}

Result<std::optional<ApiKey>> PostgresStore::CreateFirstApiKeyNow(std::string_view name) {
  return Run([&](pg::Connection& c) {
    return pg::InTransaction(c, [&]() -> Result<std::optional<ApiKey>> {
      // Instances starting together on an empty database queue here; the first makes the key,
      // the others then find it.
      if (auto l = c.Query("SELECT pg_advisory_xact_lock($1)", kFirstKeyLock); !l) {
        return std::unexpected(l.error());
      }
      auto n = c.Query("SELECT COUNT(*) FROM api_keys");
      if (!n) return std::unexpected(n.error());
      if (n->Int(0, 0) > 0) return std::nullopt;
      auto k = insertApiKey(c, name, 0, {});
      if (!k) return std::unexpected(k.error());
      return std::optional<ApiKey>(std::move(*k));
    });
  });
}

namespace {

// Runs one key change and the configuration bump in one transaction.
template <class... A>
Result<void> changeKey(pg::Connection& c, std::string_view sql, const A&... args) {
  return pg::InTransaction(c, [&]() -> Result<void> {
    if (auto r = c.Query(sql, args...); !r) return Fail(r.error());
    return bumpConfig(c);
  });
}

}  // namespace

Result<void> PostgresStore::UpdateApiKeyNow(int64_t id, std::string_view name, bool is_active,
                                            int64_t rate_limit_rpm,
                                            const models::ApiKeyLimitsChange& change) {
  const StoredLimitsChange l = ToStored(change);
  auto r = Run([&](pg::Connection& c) {
    return changeKey(
        c,
        "UPDATE api_keys SET name=$1, is_active=$2, rate_limit_rpm=$3, "
        "rate_limit_tpm=COALESCE($4::bigint, rate_limit_tpm), "
        "allowed_models=COALESCE($5::text, allowed_models), "
        "expires_at=CASE WHEN $6::integer = 1 THEN $7::text ELSE expires_at END, "
        "budget_usd=COALESCE($8::double precision, budget_usd), "
        "budget_period=COALESCE($9::text, budget_period) WHERE id=$10",
        name, is_active, rate_limit_rpm, l.rate_limit_tpm, l.allowed_models, l.set_expiry,
        l.expires_at, l.budget_usd, l.budget_period, id);
  });
  forgetAllKeys();
  return r;
}

Result<void> PostgresStore::UpdateApiKeyValueNow(int64_t id, std::string_view key_value) {
  auto hash = HashKey(key_value);
  if (!hash) return Fail(hash.error());
  auto r = Run([&](pg::Connection& c) {
    return changeKey(c, "UPDATE api_keys SET key_value=$1, key_prefix=$2, key_hash=$3 WHERE id=$4",
                     key_value, prefixOf(key_value), *hash, id);
  });
  forgetAllKeys();
  return r;
}

Result<void> PostgresStore::DeleteApiKeyNow(int64_t id) {
  auto r = Run(
      [&](pg::Connection& c) { return changeKey(c, "DELETE FROM api_keys WHERE id = $1", id); });
  forgetAllKeys();
  return r;
}

Result<ApiKey> PostgresStore::VerifyApiKeyNow(std::string_view key_value) {
  auto hash = HashKey(key_value);
  if (!hash) return std::unexpected(hash.error());
  if (auto cached = api_keys_.Find(*hash)) return std::move(*cached);
  uint64_t generation = 0;
  {
    std::lock_guard lock(key_gen_mu_);
    generation = key_generation_;
  }
  auto found = Run([&](pg::Connection& c) -> Result<ApiKey> {
    // A failing database is reported as what it is, never as an unknown key.
    auto rows = c.Query(std::string(kKeyColumns) + " WHERE key_hash = $1 AND is_active = 1", *hash);
    if (!rows) return std::unexpected(rows.error().Wrap("verify api key"));
    if (rows->Count() == 0) return std::unexpected(InvalidApiKeyError());
    auto k = readApiKey(*rows, 0);
    if (!k) return std::unexpected(k.error().Wrap("verify api key"));
    return k;
  });
  {
    // Only an answer read after the last key change seen may be remembered.
    std::lock_guard lock(key_gen_mu_);
    if (generation == key_generation_) {
      if (found) {
        api_keys_.RememberKey(*found);
      } else if (found.error().kind == ErrorKind::kNotFound) {
        api_keys_.RememberRefusal(*hash);
      }
    }
  }
  return found;
}

std::optional<Result<ApiKey>> PostgresStore::VerifyApiKeyCached(std::string_view key_value) {
  auto hash = HashKey(key_value);
  if (!hash) return Result<ApiKey>(std::unexpected(hash.error()));
  return api_keys_.Find(*hash);
}

// ---- Activity timer

Result<int64_t> PostgresStore::StartTrainingNow(std::string_view tool) {
  return Run([&](pg::Connection& c) -> Result<int64_t> {
    auto rows = c.Query(
        "INSERT INTO training_records (tool, started_at, duration_seconds) VALUES ($1, $2, 0) "
        "RETURNING id",
        tool, TrainingNow());
    if (!rows) return std::unexpected(rows.error());
    return rows->Int(0, 0);
  });
}

Result<void> PostgresStore::StopTrainingNow(int64_t id) {
  return Run([&](pg::Connection& c) -> Result<void> {
    const int64_t now = TrainingNow();
    auto start = c.Query("SELECT started_at FROM training_records WHERE id = $1", id);
    if (!start) return Fail(start.error());
    if (auto f = start->First(); !f) return f;
    auto r = c.Query("UPDATE training_records SET ended_at=$1, duration_seconds=$2 WHERE id=$3",
                     now, now - start->Int(0, 0), id);
    if (!r) return Fail(r.error());
    return Ok();
  });
}

Result<int64_t> PostgresStore::GetActiveTrainingNow(std::string_view tool) {
  auto id = Run([&](pg::Connection& c) -> Result<int64_t> {
    auto rows = c.Query(
        "SELECT id FROM training_records WHERE tool=$1 AND ended_at IS NULL ORDER BY started_at "
        "DESC LIMIT 1",
        tool);
    if (!rows) return std::unexpected(rows.error());
    if (auto f = rows->First(); !f) return std::unexpected(f.error());
    return rows->Int(0, 0);
  });
  // No running session and a failed read both mean "none", as in the embedded store.
  return id.value_or(0);
}

Result<TrainingStats> PostgresStore::GetTrainingStatsNow(std::string_view tool, int64_t days) {
  TrainingFrame frame(days);
  auto read = Run([&](pg::Connection& c) -> Result<void> {
    auto rows = c.Query(
        "SELECT id, started_at, ended_at, duration_seconds FROM training_records WHERE tool=$1 "
        "AND started_at >= $2 ORDER BY started_at",
        tool, frame.cutoff);
    if (!rows) return Fail(rows.error());
    for (int i = 0; i < rows->Count(); ++i) {
      frame.Add(rows->Int(i, 1),
                rows->IsNull(i, 2) ? std::nullopt : std::optional<int64_t>(rows->Int(i, 2)),
                rows->Int(i, 3));
    }
    return Ok();
  });
  if (!read) return std::unexpected(read.error());
  return std::move(frame.stats);
}

}  // namespace corvane::db
