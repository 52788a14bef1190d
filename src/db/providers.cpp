// Upstream providers: table providers, with their models as one JSON text and their keys
// attached from provider_keys. A provider read back with keys shows its first key (lowest id)
// as its api_key, whatever the column holds.

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/sqlite_store.hpp"
#include "models/json.hpp"

namespace corvane::db {
namespace {

using models::ModelConfig;
using models::Provider;
using models::ProviderKey;

// One row of "SELECT id, name, provider_type, base_url, api_key, models_json, priority,
// created_at, updated_at FROM providers"; models are left to unmarshalModels.
Result<Provider> scanProvider(const Statement& st) {
  Provider p;
  p.id = st.Int(0);
  p.name = st.Text(1);
  p.provider_type = st.Text(2);
  p.base_url = st.Text(3);
  p.api_key = st.Text(4);
  p.models_json = st.Text(5);
  p.priority = st.Int(6);
  auto created = st.Time(7);
  if (!created) return std::unexpected(std::move(created.error()));
  p.created_at = *created;
  auto updated = st.Time(8);
  if (!updated) return std::unexpected(std::move(updated.error()));
  p.updated_at = *updated;
  return p;
}

// The stored models text as a list: model objects or bare names; null gives an absent list.
// Anything else reads as an empty list: a damaged text must not hide the provider.
std::optional<std::vector<ModelConfig>> unmarshalModels(std::string_view text) {
  if (text.empty() || text == "[]") return std::vector<ModelConfig>{};
  if (auto objects = models::DecodeModelConfigs(text)) return std::move(*objects);
  if (auto names = models::DecodeModelNames(text)) return std::move(*names);
  return std::vector<ModelConfig>{};
}

// Keys become the provider's list; the first one stands for its api_key.
void attachKeys(Provider& p, std::vector<ProviderKey> keys) {
  if (keys.empty()) return;
  p.api_key = keys.front().key_value;
  p.keys = std::move(keys);
}

// The keys of every listed provider in one statement, grouped by provider in id order. A failed
// statement leaves the providers without keys; a row that cannot be read is skipped.
void loadAllKeys(Connection& c, std::vector<Provider>& providers) {
  std::string sql =
      "SELECT id, provider_id, key_value, is_active, created_at FROM provider_keys WHERE "
      "provider_id IN (";
  sql.reserve(sql.size() + 2 * providers.size() + 16);
  for (size_t i = 0; i < providers.size(); ++i) sql.append(i == 0 ? "?" : ",?");
  sql.append(") ORDER BY id");

  auto st = c.Prepare(sql);
  if (!st) return;
  std::unordered_map<int64_t, std::vector<ProviderKey>> groups;
  groups.reserve(providers.size());
  for (size_t i = 0; i < providers.size(); ++i) {
    if (!st->Bind(static_cast<int>(i + 1), providers[i].id)) return;
  }
  for (;;) {
    auto row = st->Step();
    if (!row) return;
    if (!*row) break;
    auto k = scanProviderKey(*st);
    if (!k) continue;
    groups[k->provider_id].push_back(std::move(*k));
  }
  for (auto& p : providers) {
    auto it = groups.find(p.id);
    if (it != groups.end()) attachKeys(p, std::move(it->second));
  }
}

}  // namespace

Result<std::vector<Provider>> SQLiteStore::ListProvidersNow() {
  return Run([](Connection& c) -> Result<std::vector<Provider>> {
    std::vector<Provider> providers;
    {
      auto st = c.Prepare(
          "SELECT id, name, provider_type, base_url, api_key, models_json, priority, created_at, "
          "updated_at FROM providers ORDER BY priority, name");
      if (!st) return std::unexpected(std::move(st.error()));
      for (;;) {
        auto row = st->Step();
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) break;
        auto p = scanProvider(*st);
        if (!p) return std::unexpected(std::move(p.error()));
        p->models = unmarshalModels(p->models_json);
        providers.push_back(std::move(*p));
      }
    }  // the provider result set is closed before the key query
    if (!providers.empty()) loadAllKeys(c, providers);
    return providers;
  });
}

namespace {

// The provider of a single-row query on the provider columns, with models and keys.
template <class KeysOf, class Arg>
Result<Provider> getProviderWhere(const KeysOf& keysOf, Connection& c, std::string_view sql,
                                  const Arg& arg) {
  Result<Provider> p;
  {
    auto st = c.Prepare(sql);
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto b = st->Bind(1, arg); !b) return std::unexpected(std::move(b.error()));
    if (auto r = st->QueryRow(); !r) return std::unexpected(std::move(r.error()));
    p = scanProvider(*st);
    if (!p) return p;
  }
  p->models = unmarshalModels(p->models_json);
  // Without its keys the provider still reads, with the api_key column standing in.
  if (auto keys = keysOf(p->id)) attachKeys(*p, std::move(*keys));
  return p;
}

}  // namespace

Result<Provider> SQLiteStore::GetProviderNow(int64_t id) {
  return Run([&](Connection& c) {
    return getProviderWhere([this](int64_t id) { return ListProviderKeysNow(id); }, c,
                            "SELECT id, name, provider_type, base_url, api_key, models_json, "
                            "priority, created_at, updated_at FROM providers WHERE id = ?",
                            id);
  });
}

Result<Provider> SQLiteStore::FindProviderByNameNow(std::string_view name) {
  return Run([&](Connection& c) {
    return getProviderWhere([this](int64_t id) { return ListProviderKeysNow(id); }, c,
                            "SELECT id, name, provider_type, base_url, api_key, models_json, "
                            "priority, created_at, updated_at FROM providers WHERE name = ?",
                            name);
  });
}

Result<int64_t> SQLiteStore::CreateProviderNow(const Provider& p) {
  auto models_text = models::ToJSON(p.models);
  if (!models_text) return std::unexpected(std::move(models_text.error()));
  return Run([&](Connection& c) -> Result<int64_t> {
    const std::string now = NowLocalText();
    auto r = c.Exec(
        "INSERT INTO providers (name, provider_type, base_url, api_key, models_json, priority, "
        "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        p.name, p.provider_type, p.base_url, p.api_key, *models_text, p.priority, now, now);
    if (!r) return std::unexpected(std::move(r.error()));
    const int64_t id = c.LastInsertRowID();

    // Every new key is active; ids and flags of the given entries are not used.
    if (p.keys && !p.keys->empty()) {
      for (const auto& k : *p.keys) {
        if (k.key_value.empty()) continue;
        if (auto made = CreateProviderKeyNow(id, k.key_value); !made) {
          return std::unexpected(std::move(made.error()));
        }
      }
    } else if (!p.api_key.empty()) {
      if (auto made = CreateProviderKeyNow(id, p.api_key); !made) {
        return std::unexpected(std::move(made.error()));
      }
    }
    return id;
  });
}

Result<void> SQLiteStore::UpdateProviderNow(const Provider& p) {
  auto models_text = models::ToJSON(p.models);
  if (!models_text) return Fail(std::move(models_text.error()));
  return Run([&](Connection& c) -> Result<void> {
    auto r = c.Exec(
        "UPDATE providers SET name=?, provider_type=?, base_url=?, api_key=?, models_json=?, "
        "priority=?, updated_at=? WHERE id=?",
        p.name, p.provider_type, p.base_url, p.api_key, *models_text, p.priority, NowLocalText(),
        p.id);
    if (!r) return r;
    if (!p.keys || p.keys->empty()) return Ok();  // the stored keys stay as they are

    // Make the stored keys match the given list: known ids are updated, the rest are new, and
    // stored keys not listed are deleted. Failures here leave the provider as far as it got.
    std::vector<int64_t> pending;
    if (auto stored = ListProviderKeysNow(p.id)) {
      for (const auto& k : *stored) pending.push_back(k.id);
    }
    for (const auto& k : *p.keys) {
      auto it = k.id > 0 ? std::find(pending.begin(), pending.end(), k.id) : pending.end();
      if (it != pending.end()) {
        pending.erase(it);
        (void)UpdateProviderKeyNow(k.id, k.key_value, k.is_active);
      } else if (!k.key_value.empty()) {
        (void)CreateProviderKeyNow(p.id, k.key_value);
      }
    }
    for (const int64_t id : pending) (void)DeleteProviderKeyNow(id);
    return Ok();
  });
}

Result<void> SQLiteStore::DeleteProviderNow(int64_t id) {
  // The key rows go with it (ON DELETE CASCADE; foreign keys are on).
  return Run([&](Connection& c) { return c.Exec("DELETE FROM providers WHERE id = ?", id); });
}

}  // namespace corvane::db
