// PostgresStore: the follower of changes made by other instances, and the configuration records
// (providers, provider keys, client keys), sessions and the activity timer. Request logs and
// statistics are in postgres_logs.cpp.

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
#include "db/wait.hpp"
#include "models/json.hpp"

namespace corvane::db {

using models::ApiKey;
using models::Provider;
using models::ProviderKey;
using pg::AsyncConnection;
using pg::MakeStatement;
// A statement for libpq (the embedded store has its own Statement).
using Sql = pg::Statement;

namespace {

// Advisory lock taken while the first client key of an empty store is made.
constexpr int64_t kFirstKeyLock = 0x636f7276'616e6502;

// The number of leading characters of a key value kept in key_prefix. prefixOf applies it both to
// newly made keys and to values set by hand.
constexpr size_t kPrefixLength = 12;

// Bumps the configuration version in the change's transaction: every instance's follower sees
// the change at its next poll and refreshes its router and key cache.
Sql bumpConfig() {
  // The UPDATE locks the 'config' row until its transaction ends, so concurrent changes queue here
  // and versions commit in rising order. It has to share the change's transaction: a bump
  // committed earlier would make followers refresh before the new rows are visible, and they would
  // not look again.
  return Sql{"UPDATE cluster_state SET version = version + 1 WHERE name = 'config'", {}};
}

// readProvider reads these columns by position, so a column added or moved here must be changed
// there too. The text ends after the table name so that callers can append a WHERE or ORDER BY.
constexpr std::string_view kProviderColumns =
    "SELECT id, name, provider_type, base_url, api_key, models_json, priority, created_at, "
    "updated_at FROM providers";
// The order is fixed by readProviderKey, which reads by position.
constexpr std::string_view kProviderKeyColumns =
    "SELECT id, provider_id, key_value, is_active, created_at FROM provider_keys";

// Reads row i of a kProviderColumns result. Only an unreadable timestamp makes it fail. The keys
// come from another table and are added later by attachKeys.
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
    // Objects are tried before bare names; the second decoder runs only if the first refuses the
    // text.
    p.models = std::move(*objects);
  } else if (auto names = models::DecodeModelNames(p.models_json)) {
    p.models = std::move(*names);
  } else {
    // Text that neither decoder accepts gives an empty list, not an error, so one bad models value
    // does not fail the whole of ListProviders. The raw text stays in models_json.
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

// Expects the keys in id order, as the queries here deliver them, because the first one replaces
// the provider's own api_key. With keys 4 and 9, api_key becomes the value of key 4. With no keys,
// the api_key column's value stands and p.keys stays untouched.
void attachKeys(Provider& p, std::vector<ProviderKey> keys) {
  if (keys.empty()) return;
  p.api_key = keys.front().key_value;
  p.keys = std::move(keys);
}

// All or nothing: one unreadable row fails the whole list. ListProviders reads row by row instead,
// since it wants to skip such rows.
Result<std::vector<ProviderKey>> readProviderKeys(const pg::Rows& rows) {
  std::vector<ProviderKey> keys;
  for (int i = 0; i < rows.Count(); ++i) {
    auto k = readProviderKey(rows, i);
    if (!k) return std::unexpected(k.error());
    keys.push_back(std::move(*k));
  }
  return keys;
}

// Used for listing and, in updateProvider, for learning which keys are stored before they are
// compared with the given ones.
Sql keysOf(int64_t provider_id) {
  return MakeStatement(std::string(kProviderKeyColumns) + " WHERE provider_id = $1 ORDER BY id",
                       provider_id);
}

// The provider a condition on providers finds (the first one, by id), with its keys; one round
// trip.
Task<Provider> providerWhere(AsyncConnection& c, std::string where, pg::Param arg) {
  where.append(" ORDER BY id LIMIT 1");
  // The second statement finds the provider again through a subquery with the same condition and
  // argument, so it need not wait for the first one's id. If a name matched ids 3 and 7, ORDER BY
  // id LIMIT 1 would pick 3 in both, and the keys belong to the provider returned.
  std::vector<Sql> both;
  both.push_back(Sql{std::string(kProviderColumns) + where, {arg}});
  both.push_back(Sql{std::string(kProviderKeyColumns) +
                         " WHERE provider_id IN (SELECT id FROM providers" + where +
                         ") ORDER BY id",
                     {arg}});
  auto rows = co_await c.Pipeline(std::move(both));
  if (!rows) co_return Fail(rows.error());
  // Checked before readProvider, which takes row 0 for granted.
  if (auto f = (*rows)[0].First(); !f) co_return Fail(f.error());
  auto p = readProvider((*rows)[0], 0);
  if (!p) co_return p;
  // Unreadable keys do not fail the lookup: the provider is then returned with the api_key of its
  // own row and no key list.
  if (auto keys = readProviderKeys((*rows)[1])) attachKeys(*p, std::move(*keys));
  co_return p;
}

// New keys start active. RETURNING id matters to CreateProviderKey, which builds its answer from
// it through newProviderKey.
Sql insertProviderKey(int64_t provider_id, const std::string& key_value, const common::Time& now) {
  return MakeStatement(
      "INSERT INTO provider_keys (provider_id, key_value, is_active, created_at) VALUES ($1, $2, "
      "1, $3) RETURNING id",
      provider_id, key_value, common::FormatLocalTimeText(now));
}

// Builds the record from the returned id and the values just written, which saves reading the row
// back. The value and time passed must be the ones given to insertProviderKey.
ProviderKey newProviderKey(const pg::Rows& inserted, int64_t provider_id, std::string key_value,
                           const common::Time& now) {
  ProviderKey k;
  k.id = inserted.Int(0, 0);
  k.provider_id = provider_id;
  k.key_value = std::move(key_value);
  k.is_active = true;
  k.created_at = now;
  return k;
}

const std::string kKeyColumns = "SELECT " + std::string(kApiKeyColumns) + " FROM api_keys";

// Column access for ReadKeyLimits.
struct KeyRow {
  // A reference, so a KeyRow must not outlive its rows. readApiKey makes one only for the duration
  // of a single call.
  const pg::Rows& rows;
  int i;
  std::string text(int c) const { return rows.Text(i, c); }
  bool is_null(int c) const { return rows.IsNull(i, c); }
  int64_t integer(int c) const { return rows.Int(i, c); }
  double real(int c) const { return rows.Double(i, c); }
};

// Reads the first eight columns by position and leaves the limits to ReadKeyLimits, so all three
// must agree with kApiKeyColumns. Extra columns may follow in the query, as in ListApiKeys.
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
Sql spendSince(int64_t api_key_id, const std::optional<common::Time>& start) {
  // Both forms are aggregates, so each returns exactly one row even for a key that never spent
  // anything; COALESCE turns the NULL of an empty sum into 0. spendOf relies on that row being
  // there.
  if (start) {
    // The table holds one sum per hour, so a start inside an hour could not be honoured exactly.
    // The comparison includes the starting hour itself.
    return MakeStatement(
        "SELECT COALESCE(SUM(cost_usd), 0) FROM request_log_key_hourly WHERE api_key_id = $1 AND "
        "hour >= $2",
        api_key_id, HourText(*start));
  }
  return MakeStatement(
      "SELECT COALESCE(SUM(cost_usd), 0) FROM request_log_key_totals WHERE api_key_id = $1",
      api_key_id);
}

// A value shorter than the prefix is returned whole, since substr cuts at the end: 20 characters
// give the first 12, 5 characters give all 5. This matters for values passed to UpdateApiKeyValue,
// whose length is not checked here.
std::string prefixOf(std::string_view value) { return std::string(value.substr(0, kPrefixLength)); }

// A new key (value, prefix and hash made here) and the statement that stores it.
struct NewKey {
  // Its id is unset until insertApiKey has run the statement and read the returned id.
  ApiKey key;
  Sql insert;
};

// Works without a database, so callers make the key before they take a connection from the pool.
// Nothing is stored until the insert statement runs.
Result<NewKey> newApiKey(const std::string& name, int64_t rate_limit_rpm,
                         const models::ApiKeyLimits& limits) {
  auto value = GenerateKeyValue();
  if (!value) return std::unexpected(value.error());
  auto hash = HashKey(*value);
  if (!hash) return std::unexpected(hash.error());
  const common::Time now = common::NowLocal();
  const std::string created = common::FormatLocalTimeText(now);
  // The limits in the form the columns use; the key returned to the caller gets the original form
  // through SetLimits.
  const StoredLimits l = ToStored(limits);
  NewKey made;
  made.insert = MakeStatement(
      "INSERT INTO api_keys (name, key_prefix, key_value, key_hash, is_active, rate_limit_rpm, "
      "created_at, rate_limit_tpm, allowed_models, expires_at, budget_usd, budget_period) VALUES "
      "($1, $2, $3, $4, 1, $5, $6, $7, $8, $9, $10, $11) RETURNING id",
      name, prefixOf(*value), *value, *hash, rate_limit_rpm, created, l.rate_limit_tpm,
      l.allowed_models, l.expires_at, l.budget_usd, l.budget_period);
  ApiKey& k = made.key;
  k.name = name;
  k.key_prefix = prefixOf(*value);
  k.key_value = *value;
  k.key_hash = *hash;
  k.is_active = true;
  k.rate_limit_rpm = rate_limit_rpm;
  k.SetLimits(limits);
  // Taken from the text that is stored, not from the clock reading, so that the returned key
  // agrees with its row. The clock reading serves only if the text cannot be parsed.
  k.created_at = common::ParseStoredTimestamp(created).value_or(now);
  return made;
}

// Stores the new key with the configuration bump, in the caller's transaction if it has one.
Task<ApiKey> insertApiKey(AsyncConnection& c, NewKey made, bool in_transaction) {
  // The insert must come first: the new id is read from result 0 below.
  std::vector<Sql> statements;
  statements.push_back(std::move(made.insert));
  statements.push_back(bumpConfig());
  // (Not a conditional expression around co_await: g++ 12 destroys its result too early.)
  Result<std::vector<pg::Rows>> rows;
  if (in_transaction) {
    // The caller's transaction is already open and will commit or roll back both statements
    // together with its own work.
    rows = co_await c.Pipeline(std::move(statements));
  } else {
    rows = co_await c.Transaction(std::move(statements));
  }
  if (!rows) co_return Fail(rows.error());
  made.key.id = (*rows)[0].Int(0, 0);
  co_return std::move(made.key);
}

// The spend of each key since its period's start, in one round trip.
Task<std::vector<double>> spendOf(AsyncConnection& c, std::vector<Sql> statements) {
  // A store without keys to ask about costs no round trip.
  if (statements.empty()) co_return std::vector<double>{};
  auto rows = co_await c.Pipeline(std::move(statements));
  if (!rows) co_return Fail(rows.error());
  std::vector<double> spent;
  // Results come in the order of the statements, and callers match them to their keys by index, so
  // none may be skipped here.
  for (const auto& r : *rows) spent.push_back(r.Double(0, 0));
  co_return spent;
}

}  // namespace

// ---- Opening and closing

PostgresStore::PostgresStore(PostgresOptions opts)
    : opts_(std::move(opts)),
      pool_(pg::PoolOptions{.url = opts_.url,
                            .size = std::max(1, opts_.pool_size),
                            .connect_timeout = opts_.connect_timeout,
                            .query_timeout = opts_.query_timeout}),
      follow_pool_(pg::PoolOptions{.url = opts_.url,
                                   .size = 1,
                                   .connect_timeout = opts_.connect_timeout,
                                   .query_timeout = opts_.query_timeout}) {}

// Uses a connection of its own for the migration and the first version reading. The follower
// starts last, when nothing can fail any more, so the error paths have no thread to stop.
Result<std::unique_ptr<PostgresStore>> NewPostgres(const PostgresOptions& opts) {
  auto first = pg::Connection::Open(opts.url, opts.connect_timeout);
  if (!first) return std::unexpected(first.error().Wrap("open db"));
  // Comes before the version query and the follower, both of which read tables of the current
  // schema.
  if (auto m = pg::Migrate(**first); !m) return std::unexpected(m.error().Wrap("migrate"));
  // Changes count from here: whatever is read after opening is at least this new.
  auto version = (*first)->Query("SELECT version FROM cluster_state WHERE name = 'config'");
  if (!version) return std::unexpected(version.error().Wrap("open db"));
  auto store = std::unique_ptr<PostgresStore>(new PostgresStore(opts));
  // Set before the thread starts, because the follower reads it without a lock. A missing row
  // counts as 0, the same as in followOnce, so its absence alone is not taken for a change.
  store->config_version_ = version->Count() > 0 ? version->Int(0, 0) : 0;
  // The thread holds a bare pointer to the store, so the store must not go away before the thread
  // is joined; Close does that, and the destructor calls it.
  store->follower_ = std::thread([s = store.get()] { s->follow(); });
  return store;
}

PostgresStore::~PostgresStore() { Close(); }

void PostgresStore::Close() {
  // Lets one caller at a time through, so the thread is joined once and a second call finds it no
  // longer joinable. Close must not be called from a change listener: listeners run on the
  // follower thread, which would then be joining itself.
  std::lock_guard close_lock(close_mu_);
  {
    std::lock_guard lock(follow_mu_);
    // Set under the mutex the follower tests it with. Otherwise the follower could check the flag,
    // miss the notification and sleep for a whole poll interval.
    follow_stop_ = true;
  }
  follow_cv_.notify_all();
  // follow_mu_ is already released here, since the follower needs it to finish. The join precedes
  // the closing of the pools because the follower's last round still writes queued sessions
  // through follow_pool_.
  if (follower_.joinable()) follower_.join();
  // Operations still running finish first (the log writer's last batch among them).
  pool_.Close();
  follow_pool_.Close();
}

// ---- Follower: configuration version, sessions and retention

void PostgresStore::FollowChanges(ChangeFeed feed) {
  // Each round copies the feed under this lock and calls the copy without it. After a replacement,
  // the earlier listener may therefore still be called once by a round already under way.
  std::lock_guard lock(follow_mu_);
  feed_ = std::move(feed);
}

void PostgresStore::StartRequestLogUpkeep(int64_t retention_days, ReportFn report) {
  {
    std::lock_guard lock(follow_mu_);
    // Zero or a negative number of days turns retention off; followOnce also asks for a report
    // function.
    retention_days_ = retention_days;
    report_ = std::move(report);
    // Makes retention due in the next round instead of an hour from now.
    next_retention_ = std::chrono::steady_clock::now();
  }
  follow_cv_.notify_all();
}

void PostgresStore::SaveSession(const models::AdminSession& session) {
  // Not waited for: a login answers at once, the follower writes it straight away, and the
  // other instances learn of it at their next poll.
  {
    std::lock_guard lock(follow_mu_);
    // Tested under the same lock that Close sets it with, so a session is either queued before the
    // stop and written by the follower's last round, or not queued at all.
    if (follow_stop_) return;
    to_save_.push_back(session);
  }
  follow_cv_.notify_all();
}

void PostgresStore::follow() {
  std::unique_lock lock(follow_mu_);
  while (!follow_stop_) {
    // followOnce and the listeners may take follow_mu_ themselves (a listener might call
    // SaveSession), so it must be free during the round. It is held again whenever the loop tests
    // its condition.
    lock.unlock();
    // Listeners are told here, after the round and off its event loop: they may Wait on the
    // store themselves.
    auto heard = Wait(followOnce());
    // A failed round is passed over without a message; the next one asks again from the same
    // version and session number.
    if (heard) {
      if (heard->config_changed && heard->feed.config_changed) heard->feed.config_changed();
      if (!heard->sessions.empty() && heard->feed.sessions) {
        heard->feed.sessions(std::move(heard->sessions));
      }
    }
    lock.lock();
    // Wakes early only for a stop or a queued session. A session queued while the round was
    // running makes the condition true at once, so it does not wait for the interval to pass.
    follow_cv_.wait_for(lock, opts_.poll_interval,
                        [&] { return follow_stop_ || !to_save_.empty(); });
  }
  // A logout just before Close still reaches the other instances; nobody is told of what this
  // last round hears.
  if (!to_save_.empty()) {
    // The loop ends with the lock held, and followOnce takes it.
    lock.unlock();
    (void)Wait(followOnce());
  }
}

// One round: write queued sessions, poll for changes, then run retention if it is due.
// config_version_, config_pending_ and session_seq_ are used here without a lock, which holds only
// because follow() waits for each round before it starts another.
Task<PostgresStore::Heard> PostgresStore::followOnce() {
  Heard heard;
  int64_t retention = 0;
  ReportFn report;
  bool retention_due = false;
  std::vector<models::AdminSession> sessions;
  {
    std::lock_guard lock(follow_mu_);
    // Everything shared is copied out in this block, so the mutex is not held across a co_await.
    heard.feed = feed_;
    retention = retention_days_;
    report = report_;
    // Empties the queue in one step; a session saved from now on belongs to the next round.
    sessions.swap(to_save_);
    const auto now = std::chrono::steady_clock::now();
    if (retention > 0 && report && now >= next_retention_) {
      retention_due = true;
      // Moved on before the work is done, so a retention run that fails is tried again after an
      // hour and not at every poll. The steady clock keeps the spacing even when the system time
      // is set.
      next_retention_ = now + std::chrono::hours(1);
    }
  }
  // The follower has a pool of its own with one connection, so requests that use up the main pool
  // cannot hold up the news of changes.
  auto lease = co_await follow_pool_.Acquire();
  if (!lease) co_return Fail(lease.error());
  AsyncConnection& c = **lease;

  // Sessions made or ended here. Each takes the next number of the session feed in the same
  // statement; its row lock orders the writers, so numbers commit in order and no follower
  // skips one.
  if (!sessions.empty()) {
    std::vector<Sql> writes;
    for (const auto& s : sessions) {
      // A revocation is final: GREATEST keeps the higher flag. If the row has revoked 1 and seq 40
      // and a save with revoked 0 arrives late, the row keeps 1 and takes seq 41. The new seq
      // makes every follower read the row again.
      writes.push_back(MakeStatement(
          "WITH seq AS (UPDATE cluster_state SET version = version + 1 WHERE name = 'sessions' "
          "RETURNING version) INSERT INTO admin_sessions (token_hash, expires_at, revoked, seq) "
          "SELECT $1, $2, $3, version FROM seq ON CONFLICT (token_hash) DO UPDATE SET revoked = "
          "GREATEST(admin_sessions.revoked, EXCLUDED.revoked), seq = EXCLUDED.seq",
          s.token_hash, s.expires_unix, s.revoked));
    }
    (void)co_await c.Pipeline(std::move(writes));
  }

  // Polled after the writes on the same connection, so this round also hears the sessions it has
  // just stored.
  std::vector<Sql> polls;
  polls.push_back(MakeStatement("SELECT version FROM cluster_state WHERE name = 'config'"));
  // ORDER BY is needed with the LIMIT: the rows cut off are then those with the highest numbers,
  // which the next round picks up. A backlog of 25000 sessions takes three rounds, of 10000, 10000
  // and 5000.
  polls.push_back(MakeStatement(
      "SELECT token_hash, expires_at, revoked, seq FROM admin_sessions WHERE seq > $1 ORDER BY "
      "seq LIMIT 10000",
      session_seq_));
  auto polled = co_await c.Pipeline(std::move(polls));
  // A failed poll changes neither the version nor the session number, so nothing is skipped, and
  // retention below still gets its turn.
  if (polled) {
    const pg::Rows& v = (*polled)[0];
    const int64_t version = v.Count() > 0 ? v.Int(0, 0) : 0;
    // Any difference counts, and several bumps between two polls are heard as one: going from 7 to
    // 10 causes a single refresh. Changes made by this instance arrive here as well, because they
    // bump the same row.
    if (version != config_version_) {
      // The cache goes first, so the refresh and the next key check both see the change.
      forgetAllKeys();
      config_version_ = version;
      config_pending_ = true;
    }
    // Until someone listens the change stays pending, so the first listener hears of it.
    if (config_pending_ && heard.feed.config_changed) {
      config_pending_ = false;
      heard.config_changed = true;
    }
    const pg::Rows& rows = (*polled)[1];
    for (int i = 0; i < rows.Count(); ++i) {
      heard.sessions.push_back({rows.Text(i, 0), rows.Int(i, 1), rows.Bool(i, 2)});
      // Advances row by row, so the next poll starts after the last session taken into this round.
      session_seq_ = std::max(session_seq_, rows.Int(i, 3));
    }
  }

  if (retention_due) {
    // The cutoff is in seconds of wall-clock time: 30 days of retention put it 30 * 86400 =
    // 2592000 seconds before now.
    const common::Time cutoff{common::Now().unix_sec - retention * 86400, 0, 0};
    if (auto r = co_await dropPartitionsBefore(c, cutoff); !r) {
      // Reported and not returned as the round's error. The version and session number have
      // already moved on, so an error here would discard the changes in heard and nobody would be
      // told of them.
      report("request log retention", r.error());
    }
    // Old sessions go too; nothing reads them once expired.
    (void)co_await c.Query("DELETE FROM admin_sessions WHERE expires_at < $1",
                           common::Now().unix_sec - 86400);
  }
  co_return heard;
}

// ---- Key cache

void PostgresStore::forgetAllKeys() {
  // The count and the clearing belong under one lock. VerifyApiKey compares the count and stores
  // its answer under the same lock, so an answer read before the change cannot enter the cache
  // after it was cleared.
  std::lock_guard lock(key_gen_mu_);
  ++key_generation_;
  api_keys_.ForgetAll();
}

// ---- Providers

Task<std::vector<Provider>> PostgresStore::ListProviders() {
  auto lease = co_await pool_.Acquire();
  if (!lease) co_return Fail(lease.error());
  std::vector<Sql> both;
  both.push_back(MakeStatement(std::string(kProviderColumns) + " ORDER BY priority, name"));
  both.push_back(MakeStatement(std::string(kProviderKeyColumns) + " ORDER BY id"));
  auto rows = co_await (*lease)->Pipeline(std::move(both));
  if (!rows) co_return Fail(rows.error());
  const pg::Rows& list = (*rows)[0];
  std::vector<Provider> providers;
  // From provider id to position in the list, so the keys can be attached without disturbing the
  // order by priority and name.
  std::unordered_map<int64_t, size_t> at;
  for (int i = 0; i < list.Count(); ++i) {
    auto p = readProvider(list, i);
    if (!p) co_return Fail(p.error());
    // The size before the push is the index the provider is about to get.
    at[p->id] = providers.size();
    providers.push_back(std::move(*p));
  }
  // A key row that cannot be read is skipped.
  const pg::Rows& keys = (*rows)[1];
  std::unordered_map<int64_t, std::vector<ProviderKey>> groups;
  for (int i = 0; i < keys.Count(); ++i) {
    auto k = readProviderKey(keys, i);
    if (!k) continue;
    // Rows arrive by id, so each group stays in id order, which attachKeys needs to choose the
    // first key.
    groups[k->provider_id].push_back(std::move(*k));
  }
  for (auto& [id, group] : groups) {
    // Keys whose provider is not in the list are left out. The two statements may see different
    // states, for example when a provider is added between them.
    if (auto it = at.find(id); it != at.end()) attachKeys(providers[it->second], std::move(group));
  }
  co_return providers;
}

Task<Provider> PostgresStore::GetProvider(int64_t id) {
  auto lease = co_await pool_.Acquire();
  if (!lease) co_return Fail(lease.error());
  co_return co_await providerWhere(**lease, " WHERE id = $1", pg::ToParam(id));
}

Task<Provider> PostgresStore::FindProviderByName(std::string name) {
  auto lease = co_await pool_.Acquire();
  if (!lease) co_return Fail(lease.error());
  // If several providers share the name, the one with the lowest id is returned.
  co_return co_await providerWhere(**lease, " WHERE name = $1", pg::ToParam(name));
}

namespace {

// Must run inside a transaction. The keys need the id from the first round trip, and a failure in
// the second must take the provider row back with it.
Task<int64_t> createProvider(AsyncConnection& c, const Provider& p, const std::string& models) {
  const std::string now = NowLocalText();
  auto made = co_await c.Query(
      "INSERT INTO providers (name, provider_type, base_url, api_key, models_json, priority, "
      "created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8) RETURNING id",
      p.name, p.provider_type, p.base_url, p.api_key, models, p.priority, now, now);
  if (!made) co_return Fail(made.error());
  const int64_t id = made->Int(0, 0);
  // Every new key is active; ids and flags of the given entries are not used.
  const common::Time at = common::NowLocal();
  std::vector<Sql> rest;
  // The key list takes precedence over api_key, which is stored as a key only when the list is
  // absent or empty. Entries with an empty value are skipped: the values "a", "" and "b" make two
  // rows.
  if (p.keys && !p.keys->empty()) {
    for (const auto& k : *p.keys) {
      if (!k.key_value.empty()) rest.push_back(insertProviderKey(id, k.key_value, at));
    }
  } else if (!p.api_key.empty()) {
    rest.push_back(insertProviderKey(id, p.api_key, at));
  }
  rest.push_back(bumpConfig());
  auto done = co_await c.Pipeline(std::move(rest));
  if (!done) co_return Fail(done.error());
  co_return id;
}

// Must run inside a transaction, because the stored keys are read in one round trip and changed in
// the next.
Task<void> updateProvider(AsyncConnection& c, const Provider& p, const std::string& models) {
  std::vector<Sql> first;
  first.push_back(MakeStatement(
      "UPDATE providers SET name=$1, provider_type=$2, base_url=$3, api_key=$4, models_json=$5, "
      "priority=$6, updated_at=$7 WHERE id=$8",
      p.name, p.provider_type, p.base_url, p.api_key, models, p.priority, NowLocalText(), p.id));
  // A missing or empty list means the stored keys are left alone, not that they are all deleted.
  const bool sync_keys = p.keys && !p.keys->empty();
  // Goes second in the pipeline; its rows are read below as result 1.
  if (sync_keys) first.push_back(keysOf(p.id));
  auto done = co_await c.Pipeline(std::move(first));
  if (!done) co_return Fail(done.error());
  std::vector<Sql> rest;
  if (sync_keys) {
    // The stored keys are made to match the given list: known ids updated, the rest new,
    // stored keys not listed deleted.
    auto stored = readProviderKeys((*done)[1]);
    // Failing here rolls the update back. Going on without the stored keys would treat every given
    // key as new and duplicate them.
    if (!stored) co_return Fail(stored.error());
    // The stored ids not yet matched; whatever remains after the loop is deleted. With 3, 5 and 8
    // stored and entries with ids 5, 0 and 99 given, 5 is updated, the other two are inserted
    // under new ids, and 3 and 8 are deleted.
    std::vector<int64_t> pending;
    for (const auto& k : *stored) pending.push_back(k.id);
    const common::Time at = common::NowLocal();
    for (const auto& k : *p.keys) {
      auto it = k.id > 0 ? std::find(pending.begin(), pending.end(), k.id) : pending.end();
      if (it != pending.end()) {
        // Each stored id is matched once; a second entry with the same id is treated as a new key.
        pending.erase(it);
        rest.push_back(
            MakeStatement("UPDATE provider_keys SET key_value=$1, is_active=$2 WHERE id=$3",
                          k.key_value, k.is_active, k.id));
      } else if (!k.key_value.empty()) {
        rest.push_back(insertProviderKey(p.id, k.key_value, at));
      }
    }
    for (const int64_t id : pending) {
      rest.push_back(MakeStatement("DELETE FROM provider_keys WHERE id = $1", id));
    }
  }
  rest.push_back(bumpConfig());
  auto written = co_await c.Pipeline(std::move(rest));
  if (!written) co_return Fail(written.error());
  co_return Ok();
}

// One change and the configuration bump, in one transaction and one round trip.
Task<std::vector<pg::Rows>> changeConfig(AsyncConnection& c, Sql change) {
  // The change goes first, so its rows are result 0, where CreateProviderKey looks for the new id.
  std::vector<Sql> statements;
  statements.push_back(std::move(change));
  statements.push_back(bumpConfig());
  return c.Transaction(std::move(statements));
}

}  // namespace

Task<int64_t> PostgresStore::CreateProvider(Provider p) {
  // Done before a connection is taken, so a model list that cannot be encoded costs the pool
  // nothing.
  auto models_text = models::ToJSON(p.models);
  if (!models_text) co_return Fail(models_text.error());
  auto lease = co_await pool_.Acquire();
  if (!lease) co_return Fail(lease.error());
  // createProvider gets p and the text by reference. Both live in this coroutine's frame, which
  // lasts until the awaited transaction is over.
  co_return co_await pg::InTransaction(**lease, createProvider(**lease, p, *models_text));
}

Task<void> PostgresStore::UpdateProvider(Provider p) {
  auto models_text = models::ToJSON(p.models);
  if (!models_text) co_return Fail(models_text.error());
  auto lease = co_await pool_.Acquire();
  if (!lease) co_return Fail(lease.error());
  co_return co_await pg::InTransaction(**lease, updateProvider(**lease, p, *models_text));
}

Task<void> PostgresStore::DeleteProvider(int64_t id) {
  auto lease = co_await pool_.Acquire();
  if (!lease) co_return Fail(lease.error());
  auto r = co_await changeConfig(**lease, MakeStatement("DELETE FROM providers WHERE id = $1", id));
  if (!r) co_return Fail(r.error());
  // The number of deleted rows is not looked at: an unknown id also succeeds and still bumps the
  // version.
  co_return Ok();
}

Task<std::vector<ProviderKey>> PostgresStore::ListProviderKeys(int64_t provider_id) {
  auto lease = co_await pool_.Acquire();
  if (!lease) co_return Fail(lease.error());
  Sql s = keysOf(provider_id);
  auto rows = co_await (*lease)->Exec(std::move(s.sql), std::move(s.params));
  if (!rows) co_return Fail(rows.error());
  co_return readProviderKeys(*rows);
}

Task<ProviderKey> PostgresStore::CreateProviderKey(int64_t provider_id, std::string key_value) {
  auto lease = co_await pool_.Acquire();
  if (!lease) co_return Fail(lease.error());
  // One time is used for both the row and the returned record.
  const common::Time now = common::NowLocal();
  auto rows = co_await changeConfig(**lease, insertProviderKey(provider_id, key_value, now));
  if (!rows) co_return Fail(rows.error());
  co_return newProviderKey((*rows)[0], provider_id, std::move(key_value), now);
}

Task<void> PostgresStore::UpdateProviderKey(int64_t key_id, std::string key_value, bool is_active) {
  auto lease = co_await pool_.Acquire();
  if (!lease) co_return Fail(lease.error());
  auto r = co_await changeConfig(
      **lease, MakeStatement("UPDATE provider_keys SET key_value=$1, is_active=$2 WHERE id=$3",
                             key_value, is_active, key_id));
  if (!r) co_return Fail(r.error());
  co_return Ok();
}

Task<void> PostgresStore::DeleteProviderKey(int64_t key_id) {
  auto lease = co_await pool_.Acquire();
  if (!lease) co_return Fail(lease.error());
  auto r = co_await changeConfig(**lease,
                                 MakeStatement("DELETE FROM provider_keys WHERE id = $1", key_id));
  if (!r) co_return Fail(r.error());
  co_return Ok();
}

// ---- Client API keys

Task<std::vector<ApiKey>> PostgresStore::ListApiKeys() {
  auto lease = co_await pool_.Acquire();
  if (!lease) co_return Fail(lease.error());
  // The LEFT JOIN keeps keys that have no totals row yet, with 0 requests and 0 cost.
  auto rows = co_await (*lease)->Query(
      "SELECT " + std::string(kApiKeyColumns) +
      ", COALESCE(t.requests, 0), COALESCE(t.cost_usd, 0) FROM api_keys ak LEFT JOIN "
      "request_log_key_totals t ON t.api_key_id = ak.id ORDER BY ak.created_at DESC, ak.id DESC");
  if (!rows) co_return Fail(rows.error());
  std::vector<ApiKey> keys;
  for (int i = 0; i < rows->Count(); ++i) {
    auto k = readApiKey(*rows, i);
    if (!k) co_return Fail(k.error());
    // The two joined columns come straight after the key's own, so kApiKeyColumnCount must equal
    // the number of columns in kApiKeyColumns.
    k->call_count = rows->Int(i, kApiKeyColumnCount);
    k->total_cost_usd = rows->Double(i, kApiKeyColumnCount + 1);
    keys.push_back(std::move(*k));
  }
  // One reading for all keys, so that none of them falls into a new period halfway through the
  // list.
  const common::Time now = common::Now();
  std::vector<Sql> spends;
  for (const auto& k : keys) spends.push_back(spendSince(k.id, PeriodStart(k.budget_period, now)));
  auto spent = co_await spendOf(**lease, std::move(spends));
  if (!spent) co_return Fail(spent.error());
  // Statement i was made from key i, so the indexes line up.
  for (size_t i = 0; i < keys.size(); ++i) keys[i].spend_usd = (*spent)[i];
  co_return keys;
}

Task<std::vector<KeyPeriodSpend>> PostgresStore::GetBudgetSpend(common::Time now) {
  auto lease = co_await pool_.Acquire();
  if (!lease) co_return Fail(lease.error());
  // Only keys with a positive budget are asked about; the others do not appear in the result.
  auto keys =
      co_await (*lease)->Query("SELECT id, budget_period FROM api_keys WHERE budget_usd > 0");
  if (!keys) co_return Fail(keys.error());
  std::vector<KeyPeriodSpend> out;
  std::vector<Sql> spends;
  for (int i = 0; i < keys->Count(); ++i) {
    // The reference holds only until the next emplace_back, which may move the elements. It is not
    // used beyond this pass of the loop.
    KeyPeriodSpend& k = out.emplace_back();
    k.api_key_id = keys->Int(i, 0);
    k.period = keys->Text(i, 1);
    k.period_start = PeriodStart(k.period, now);
    spends.push_back(spendSince(k.api_key_id, k.period_start));
  }
  auto spent = co_await spendOf(**lease, std::move(spends));
  if (!spent) co_return Fail(spent.error());
  for (size_t i = 0; i < out.size(); ++i) out[i].spend_usd = (*spent)[i];
  co_return out;
}

Task<ApiKey> PostgresStore::GetApiKeyByName(std::string name) {
  // Given for a missing row, a failed query and an unreadable row alike; only a failure to get a
  // connection keeps its own error.
  const Error not_found = Error::NotFound("api key not found: " + name);
  auto lease = co_await pool_.Acquire();
  if (!lease) co_return Fail(lease.error());
  auto rows = co_await (*lease)->Query(kKeyColumns + " WHERE name = $1", name);
  if (!rows || rows->Count() == 0) co_return Fail(not_found);
  auto k = readApiKey(*rows, 0);
  if (!k) co_return Fail(not_found);
  co_return k;
}

Task<ApiKey> PostgresStore::CreateApiKey(std::string name, int64_t rate_limit_rpm,
                                         models::ApiKeyLimits limits) {
  auto made = newApiKey(name, rate_limit_rpm, limits);
  if (!made) co_return Fail(made.error());
  auto lease = co_await pool_.Acquire();
  if (!lease) co_return Fail(lease.error());
  // There is no open transaction here, so insertApiKey wraps the insert and the bump in one of its
  // own.
  auto k = co_await insertApiKey(**lease, std::move(*made), false);
  // The new hash may have been refused a moment ago.
  if (k) api_keys_.ForgetRefusals();
  co_return k;
}

namespace {

Task<std::optional<ApiKey>> createFirstKey(AsyncConnection& c, NewKey made) {
  // Instances starting together on an empty database queue here; the first makes the key, the
  // others then find it.
  std::vector<Sql> look;
  // The lock is released when the transaction ends, not before, so the count and the insert below
  // are both covered by it.
  look.push_back(MakeStatement("SELECT pg_advisory_xact_lock($1)", kFirstKeyLock));
  // A statement of its own, after the lock. Under PostgreSQL's default isolation each statement
  // sees what was committed before it began, so an instance that waited for the lock counts the
  // key its predecessor made.
  look.push_back(MakeStatement("SELECT COUNT(*) FROM api_keys"));
  auto n = co_await c.Pipeline(std::move(look));
  if (!n) co_return Fail(n.error());
  // An empty optional tells the caller that keys already exist; the key prepared in advance is
  // dropped unused.
  if ((*n)[1].Int(0, 0) > 0) co_return std::nullopt;
  // Already in a transaction: the insert must commit under the lock, together with the count it
  // depends on.
  auto k = co_await insertApiKey(c, std::move(made), true);
  if (!k) co_return Fail(k.error());
  co_return std::optional<ApiKey>(std::move(*k));
}

}  // namespace

Task<std::optional<ApiKey>> PostgresStore::CreateFirstApiKey(std::string name) {
  auto made = newApiKey(name, 0, {});
  if (!made) co_return Fail(made.error());
  auto lease = co_await pool_.Acquire();
  if (!lease) co_return Fail(lease.error());
  co_return co_await pg::InTransaction(**lease, createFirstKey(**lease, std::move(*made)));
}

Task<void> PostgresStore::UpdateApiKey(int64_t id, std::string name, bool is_active,
                                       int64_t rate_limit_rpm, models::ApiKeyLimitsChange change) {
  const StoredLimitsChange l = ToStored(change);
  auto lease = co_await pool_.Acquire();
  if (!lease) co_return Fail(lease.error());
  // A NULL argument leaves its column as it is, through COALESCE. expires_at needs the separate
  // flag $6 because NULL can itself be the new value, which COALESCE could not store. A change of
  // only the token limit to 500 sends $4 = 500 and leaves the other limits alone.
  auto r = co_await changeConfig(
      **lease, MakeStatement("UPDATE api_keys SET name=$1, is_active=$2, rate_limit_rpm=$3, "
                             "rate_limit_tpm=COALESCE($4::bigint, rate_limit_tpm), "
                             "allowed_models=COALESCE($5::text, allowed_models), "
                             "expires_at=CASE WHEN $6::integer = 1 THEN $7::text ELSE expires_at "
                             "END, budget_usd=COALESCE($8::double precision, budget_usd), "
                             "budget_period=COALESCE($9::text, budget_period) WHERE id=$10",
                             name, is_active, rate_limit_rpm, l.rate_limit_tpm, l.allowed_models,
                             l.set_expiry, l.expires_at, l.budget_usd, l.budget_period, id));
  // Done before the result is examined, so also after an error: a commit whose answer was lost
  // would otherwise leave the old entry in use here until the next poll. A needless clearing costs
  // only new lookups. Other instances follow through the version bump.
  forgetAllKeys();
  if (!r) co_return Fail(r.error());
  co_return Ok();
}

Task<void> PostgresStore::UpdateApiKeyValue(int64_t id, std::string key_value) {
  auto hash = HashKey(key_value);
  if (!hash) co_return Fail(hash.error());
  auto lease = co_await pool_.Acquire();
  if (!lease) co_return Fail(lease.error());
  // Value, prefix and hash change in one statement, since lookups go by the hash alone; from then
  // on the former value finds no row.
  auto r = co_await changeConfig(
      **lease,
      MakeStatement("UPDATE api_keys SET key_value=$1, key_prefix=$2, key_hash=$3 WHERE id=$4",
                    key_value, prefixOf(key_value), *hash, id));
  forgetAllKeys();
  if (!r) co_return Fail(r.error());
  co_return Ok();
}

Task<void> PostgresStore::DeleteApiKey(int64_t id) {
  auto lease = co_await pool_.Acquire();
  if (!lease) co_return Fail(lease.error());
  auto r = co_await changeConfig(**lease, MakeStatement("DELETE FROM api_keys WHERE id = $1", id));
  // Without this, the deleted key would still be accepted from this instance's cache until its
  // follower noticed the bump.
  forgetAllKeys();
  if (!r) co_return Fail(r.error());
  co_return Ok();
}

namespace {

// The active key with this hash. A failing database is reported as what it is, never as an
// unknown key.
Task<ApiKey> lookUpKey(pg::Pool& pool, const std::string& hash) {
  // Takes the pool and not a connection, so the lease ends with this function and the connection
  // is free before VerifyApiKey turns to the cache.
  auto lease = co_await pool.Acquire();
  if (!lease) co_return Fail(lease.error().Wrap("verify api key"));
  auto rows =
      co_await (*lease)->Query(kKeyColumns + " WHERE key_hash = $1 AND is_active = 1", hash);
  if (!rows) co_return Fail(rows.error().Wrap("verify api key"));
  // A disabled key gives no row either, so it is answered just like an unknown one.
  if (rows->Count() == 0) co_return Fail(InvalidApiKeyError());
  auto k = readApiKey(*rows, 0);
  if (!k) co_return Fail(k.error().Wrap("verify api key"));
  co_return k;
}

}  // namespace

Task<ApiKey> PostgresStore::VerifyApiKey(std::string key_value) {
  auto hash = HashKey(key_value);
  if (!hash) co_return Fail(hash.error());
  // A cached answer, whether it comes from an accepted key or an earlier refusal, needs no
  // database.
  if (auto cached = api_keys_.Find(*hash)) co_return std::move(*cached);
  uint64_t generation = 0;
  {
    std::lock_guard lock(key_gen_mu_);
    // Read before the query starts. Say it is 5, and a key is disabled while the lookup is under
    // way: forgetAllKeys makes it 6, the comparison below fails, and the possibly outdated answer
    // is returned to this caller but not remembered.
    generation = key_generation_;
  }
  Result<ApiKey> found = co_await lookUpKey(pool_, *hash);
  {
    // Only an answer read after the last key change seen may be remembered.
    std::lock_guard lock(key_gen_mu_);
    if (generation == key_generation_) {
      if (found) {
        api_keys_.RememberKey(*found);
      } else if (found.error().kind == ErrorKind::kNotFound) {
        // Other errors are not remembered, so a database failure does not turn into a lasting
        // refusal of a valid key.
        api_keys_.RememberRefusal(*hash);
      }
    }
  }
  co_return found;
}

std::optional<Result<ApiKey>> PostgresStore::VerifyApiKeyCached(std::string_view key_value) {
  // Asks only the cache and never waits for the database. HashKey is handed over as a function for
  // the cache to use.
  return api_keys_.FindValue(key_value, HashKey);
}

// ---- Activity timer

Task<int64_t> PostgresStore::StartTraining(std::string tool) {
  auto lease = co_await pool_.Acquire();
  if (!lease) co_return Fail(lease.error());
  // ended_at is not given and so stays NULL, which is how GetActiveTraining recognises a running
  // record.
  auto rows = co_await (*lease)->Query(
      "INSERT INTO training_records (tool, started_at, duration_seconds) VALUES ($1, $2, 0) "
      "RETURNING id",
      tool, TrainingNow());
  if (!rows) co_return Fail(rows.error());
  co_return rows->Int(0, 0);
}

Task<void> PostgresStore::StopTraining(int64_t id) {
  auto lease = co_await pool_.Acquire();
  if (!lease) co_return Fail(lease.error());
  // $1 serves as both the end and the base of the duration, so the two always agree: started at
  // 1000 and stopped at 1600 gives 600.
  auto rows = co_await (*lease)->Query(
      "UPDATE training_records SET ended_at=$1, duration_seconds=$1 - started_at WHERE id=$2 "
      "RETURNING id",
      TrainingNow(), id);
  if (!rows) co_return Fail(rows.error());
  // RETURNING yields a row only if the id exists, so the first row's presence shows whether
  // anything was stopped.
  co_return rows->First();
}

Task<int64_t> PostgresStore::GetActiveTraining(std::string tool) {
  auto lease = co_await pool_.Acquire();
  // No running session and a failed read both mean "none", as in the embedded store.
  if (!lease) co_return 0;
  // If several records of the tool are still running, the one started last counts.
  auto rows = co_await (*lease)->Query(
      "SELECT id FROM training_records WHERE tool=$1 AND ended_at IS NULL ORDER BY started_at "
      "DESC LIMIT 1",
      tool);
  if (!rows || rows->Count() == 0) co_return 0;
  co_return rows->Int(0, 0);
}

Task<TrainingStats> PostgresStore::GetTrainingStats(std::string tool, int64_t days) {
  // Made first because its cutoff, derived from days, bounds the query; the frame then gathers the
  // rows into the statistics.
  TrainingFrame frame(days);
  auto lease = co_await pool_.Acquire();
  if (!lease) co_return Fail(lease.error());
  auto rows = co_await (*lease)->Query(
      "SELECT id, started_at, ended_at, duration_seconds FROM training_records WHERE tool=$1 AND "
      "started_at >= $2 ORDER BY started_at",
      tool, frame.cutoff);
  if (!rows) co_return Fail(rows.error());
  for (int i = 0; i < rows->Count(); ++i) {
    // A NULL end is passed on as an empty optional, which keeps a running record, stored with
    // duration 0, distinct from one that ended at once.
    frame.Add(rows->Int(i, 1),
              rows->IsNull(i, 2) ? std::nullopt : std::optional<int64_t>(rows->Int(i, 2)),
              rows->Int(i, 3));
  }
  co_return std::move(frame.stats);
}

}  // namespace corvane::db
