// Client API keys: the keys the gateway issues to its clients, found by the SHA-256 of their
// value. The full value is kept too, so administrators can see it again in the key list.

#include <string>
#include <utility>

#include "common/crypto.hpp"
#include "common/time.hpp"
#include "db/api_key_columns.hpp"
#include "db/key_rollup.hpp"
#include "db/request_log_rollup.hpp"
#include "db/sqlite_store.hpp"

namespace corvane::db {
namespace {

constexpr std::string_view kLeadIn = "sk-";
constexpr size_t kValueBytes = 20;
constexpr size_t kPrefixLength = 12;

std::string selectKeys(std::string_view condition) {
  std::string sql = "SELECT ";
  sql.append(kApiKeyColumns).append(" FROM api_keys ").append(condition);
  return sql;
}

const std::string kSelectByName = selectKeys("WHERE name = ?");
const std::string kSelectActiveByHash = selectKeys("WHERE key_hash = ? AND is_active = 1");
// The key columns with the call count and cost after them, from the per-key totals: the list
// never scans the request log.
const std::string kList =
    "SELECT " + std::string(kApiKeyColumns) +
    ", COALESCE(t.requests, 0), COALESCE(t.cost_usd, 0) FROM api_keys ak LEFT JOIN "
    "request_log_key_totals t ON t.api_key_id = ak.id ORDER BY ak.created_at DESC";
// Rows that predate the per-key rollups and wait for their backfill.
constexpr std::string_view kPendingByKey =
    "SELECT api_key_id, COUNT(*), COALESCE(SUM(cost_usd), 0) FROM request_logs WHERE id > ? AND "
    "id <= ? AND api_key_id IS NOT NULL GROUP BY api_key_id";
constexpr std::string_view kInsert =
    "INSERT INTO api_keys (name, key_prefix, key_value, key_hash, is_active, rate_limit_rpm, "
    "created_at, rate_limit_tpm, allowed_models, expires_at, budget_usd, budget_period) VALUES "
    "(?, ?, ?, ?, 1, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kUpdate =
    "UPDATE api_keys SET name=?, is_active=?, rate_limit_rpm=?, "
    "rate_limit_tpm=COALESCE(?, rate_limit_tpm), allowed_models=COALESCE(?, allowed_models), "
    "expires_at=CASE WHEN ? = 1 THEN ? ELSE expires_at END, budget_usd=COALESCE(?, budget_usd), "
    "budget_period=COALESCE(?, budget_period) WHERE id=?";

// Column access for ReadKeyLimits.
struct RowView {
  const Statement& st;
  std::string text(int i) const { return st.Text(i); }
  bool is_null(int i) const { return st.IsNull(i); }
  int64_t integer(int i) const { return st.Int(i); }
  double real(int i) const { return st.Double(i); }
};

// A value shorter than a prefix (only possible for a value set from outside, never for a
// generated one) is its own prefix.
std::string prefixOf(std::string_view value) { return std::string(value.substr(0, kPrefixLength)); }

// The key columns, in the order of kApiKeyColumns.
Result<models::ApiKey> readKey(const Statement& st) {
  models::ApiKey k;
  k.id = st.Int(0);
  k.name = st.Text(1);
  k.key_prefix = st.Text(2);
  k.key_value = st.Text(3);
  k.key_hash = st.Text(4);
  k.is_active = st.Bool(5);
  k.rate_limit_rpm = st.Int(6);
  auto created = st.Time(7);
  if (!created) return std::unexpected(created.error());
  k.created_at = *created;
  if (auto r = ReadKeyLimits(RowView{st}, k); !r) return std::unexpected(r.error());
  return k;
}

// The database half of the key check; store thread only. A clean "no such row" is remembered
// as a refusal; a failed read is not, so the next request asks again.
Result<models::ApiKey> verifyOnStoreThread(Connection& c, ApiKeyCache& cache,
                                           const std::string& hash) {
  // Another request may have filled the entry while this one waited in the queue.
  if (auto cached = cache.Find(hash)) return std::move(*cached);
  // A failing database is reported as what it is, never as an unknown key.
  auto st = c.Prepare(kSelectActiveByHash);
  if (!st) return std::unexpected(st.error().Wrap("verify api key"));
  if (auto b = st->BindAll(hash); !b) return std::unexpected(b.error().Wrap("verify api key"));
  if (auto row = st->QueryRow(); !row) {
    if (row.error().kind != ErrorKind::kNotFound) {
      return std::unexpected(row.error().Wrap("verify api key"));
    }
    cache.RememberRefusal(hash);
    return std::unexpected(InvalidApiKeyError());
  }
  auto key = readKey(*st);
  if (!key) return std::unexpected(key.error().Wrap("verify api key"));
  cache.RememberKey(*key);
  return key;
}

}  // namespace

Result<std::string> HashKey(std::string_view key) { return common::Sha256Hex(key); }

Result<std::string> GenerateKeyValue() {
  auto hex = common::RandomHex(kValueBytes);
  if (!hex) return std::unexpected(hex.error());
  std::string value;
  value.reserve(kLeadIn.size() + hex->size());
  value.append(kLeadIn).append(*hex);
  return value;
}

Result<std::vector<models::ApiKey>> SQLiteStore::ListApiKeysNow() {
  return Run([](Connection& c) -> Result<std::vector<models::ApiKey>> {
    std::vector<models::ApiKey> keys;
    {
      auto st = c.Prepare(kList);
      if (!st) return std::unexpected(st.error());
      for (;;) {
        auto more = st->Step();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        auto key = readKey(*st);
        if (!key) return std::unexpected(key.error());
        key->call_count = st->Int(kApiKeyColumnCount);
        key->total_cost_usd = st->Double(kApiKeyColumnCount + 1);
        keys.push_back(std::move(*key));
      }
    }
    const common::Time now = common::Now();
    for (auto& k : keys) {
      auto spent = SpendSince(c, k.id, PeriodStart(k.budget_period, now));
      if (!spent) return std::unexpected(spent.error());
      k.spend_usd = *spent;
    }
    auto pending = PendingKeyRows(c);
    if (!pending) return std::unexpected(pending.error());
    if (pending->first >= pending->second) return keys;
    auto st = c.Prepare(kPendingByKey);
    if (!st) return std::unexpected(st.error());
    if (auto b = st->BindAll(pending->first, pending->second); !b) {
      return std::unexpected(b.error());
    }
    for (;;) {
      auto more = st->Step();
      if (!more) return std::unexpected(more.error());
      if (!*more) return keys;
      for (auto& k : keys) {
        if (k.id != st->Int(0)) continue;
        k.call_count += st->Int(1);
        k.total_cost_usd += st->Double(2);
      }
    }
  });
}

Result<std::vector<KeyPeriodSpend>> SQLiteStore::GetBudgetSpendNow(const common::Time& now) {
  return RunRead([&](Connection& c) -> Result<std::vector<KeyPeriodSpend>> {
    std::vector<KeyPeriodSpend> out;
    {
      auto st = c.Prepare("SELECT id, budget_period FROM api_keys WHERE budget_usd > 0");
      if (!st) return std::unexpected(st.error());
      for (;;) {
        auto more = st->Step();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        KeyPeriodSpend& k = out.emplace_back();
        k.api_key_id = st->Int(0);
        k.period = st->Text(1);
        k.period_start = PeriodStart(k.period, now);
      }
    }
    for (auto& k : out) {
      auto spent = SpendSince(c, k.api_key_id, k.period_start);
      if (!spent) return std::unexpected(spent.error());
      k.spend_usd = *spent;
    }
    return out;
  });
}

Result<models::ApiKey> SQLiteStore::GetApiKeyByNameNow(std::string_view name) {
  return Run([&](Connection& c) -> Result<models::ApiKey> {
    auto notFound = [&] {
      return std::unexpected(Error::NotFound("api key not found: " + std::string(name)));
    };
    auto st = c.Prepare(kSelectByName);
    if (!st) return std::unexpected(st.error());
    if (auto b = st->BindAll(name); !b) return std::unexpected(b.error());
    if (auto row = st->QueryRow(); !row) return notFound();
    auto key = readKey(*st);
    if (!key) return notFound();
    return key;
  });
}

Result<models::ApiKey> SQLiteStore::CreateApiKeyNow(std::string_view name, int64_t rate_limit_rpm,
                                                    const models::ApiKeyLimits& limits) {
  auto value = GenerateKeyValue();
  if (!value) return std::unexpected(value.error());
  auto hash = HashKey(*value);
  if (!hash) return std::unexpected(hash.error());
  const std::string prefix = prefixOf(*value);

  return Run([&](Connection& c) -> Result<models::ApiKey> {
    const common::Time now = common::NowLocal();
    const std::string created = common::FormatLocalTimeText(now);
    const StoredLimits l = ToStored(limits);
    if (auto r =
            c.Exec(kInsert, name, prefix, *value, *hash, rate_limit_rpm, created, l.rate_limit_tpm,
                   l.allowed_models, l.expires_at, l.budget_usd, l.budget_period);
        !r) {
      return std::unexpected(r.error());
    }
    // The new hash may have been refused a moment ago.
    api_keys_.ForgetRefusals();

    models::ApiKey k;
    k.id = c.LastInsertRowID();
    k.name = std::string(name);
    k.key_prefix = prefix;
    k.key_value = *value;
    k.is_active = true;
    k.rate_limit_rpm = rate_limit_rpm;
    k.SetLimits(limits);
    // What a later read of the row gives, so the answer and the key list agree.
    k.created_at = common::ParseStoredTimestamp(created).value_or(now);
    return k;
  });
}

Result<void> SQLiteStore::UpdateApiKeyNow(int64_t id, std::string_view name, bool is_active,
                                          int64_t rate_limit_rpm,
                                          const models::ApiKeyLimitsChange& change) {
  const StoredLimitsChange l = ToStored(change);
  return Run([&](Connection& c) -> Result<void> {
    auto r = c.Exec(kUpdate, name, is_active, rate_limit_rpm, l.rate_limit_tpm, l.allowed_models,
                    l.set_expiry, l.expires_at, l.budget_usd, l.budget_period, id);
    api_keys_.ForgetKey(id);
    return r;
  });
}

Result<void> SQLiteStore::UpdateApiKeyValueNow(int64_t id, std::string_view key_value) {
  auto hash = HashKey(key_value);
  if (!hash) return Fail(hash.error());
  const std::string prefix = prefixOf(key_value);
  return Run([&](Connection& c) -> Result<void> {
    auto r = c.Exec("UPDATE api_keys SET key_value=?, key_prefix=?, key_hash=? WHERE id=?",
                    key_value, prefix, *hash, id);
    api_keys_.ForgetKey(id);
    return r;
  });
}

Result<void> SQLiteStore::DeleteApiKeyNow(int64_t id) {
  return Run([&](Connection& c) -> Result<void> {
    auto r = c.Exec("DELETE FROM api_keys WHERE id = ?", id);
    api_keys_.ForgetKey(id);
    return r;
  });
}

Result<models::ApiKey> SQLiteStore::VerifyApiKeyNow(std::string_view key_value) {
  auto hash = HashKey(key_value);
  if (!hash) return std::unexpected(hash.error());
  if (auto cached = api_keys_.Find(*hash)) return std::move(*cached);
  return Run([&](Connection& c) { return verifyOnStoreThread(c, api_keys_, *hash); });
}

std::optional<Result<models::ApiKey>> SQLiteStore::VerifyApiKeyCached(std::string_view key_value) {
  return api_keys_.FindValue(key_value, HashKey);
}

}  // namespace corvane::db
