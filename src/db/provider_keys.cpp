// Upstream keys of a provider: table provider_keys, ordered by id.

#include <string>
#include <utility>

#include "db/sqlite_store.hpp"

namespace corvane::db {

using models::ProviderKey;

// Reads and writes the rows of provider_keys for the SQLite store, each operation running its
// statement on the connection that Run hands to its closure. Rows become records here by column
// position, so every SELECT that feeds this function, the one in providers.cpp included, must list
// id, provider_id, key_value, is_active and created_at in that order. The provider operations call
// these methods from inside their own Run closures, so Run has to allow nested calls.
Result<ProviderKey> scanProviderKey(const Statement& st) {
  ProviderKey k;
  k.id = st.Int(0);
  k.provider_id = st.Int(1);
  k.key_value = st.Text(2);
  k.is_active = st.Bool(3);
  auto created = st.Time(4);
  if (!created) return std::unexpected(std::move(created.error()));
  k.created_at = *created;
  return k;
}

Result<std::vector<ProviderKey>> SQLiteStore::ListProviderKeysNow(int64_t provider_id) {
  return Run([&](Connection& c) -> Result<std::vector<ProviderKey>> {
    auto st = c.Prepare(
        "SELECT id, provider_id, key_value, is_active, created_at FROM provider_keys WHERE "
        "provider_id = ? ORDER BY id");
    if (!st) return std::unexpected(std::move(st.error()));
    // Parameters count from 1, while the columns read from a row count from 0.
    if (auto b = st->Bind(1, provider_id); !b) return std::unexpected(std::move(b.error()));
    std::vector<ProviderKey> keys;
    for (;;) {
      auto row = st->Step();
      if (!row) return std::unexpected(std::move(row.error()));
      // A false step means the rows are used up, so a provider without keys gives an empty list,
      // not an error. One unreadable row, by contrast, fails the whole list.
      if (!*row) return keys;
      auto k = scanProviderKey(*st);
      if (!k) return std::unexpected(std::move(k.error()));
      keys.push_back(std::move(*k));
    }
  });
}

Result<ProviderKey> SQLiteStore::CreateProviderKeyNow(int64_t provider_id,
                                                      std::string_view key_value) {
  return Run([&](Connection& c) -> Result<ProviderKey> {
    // One clock reading serves both the row and the returned record, which is built without
    // reading the row back.
    const common::Time now = common::NowLocal();
    auto r = c.Exec(
        "INSERT INTO provider_keys (provider_id, key_value, is_active, created_at) VALUES (?, ?, "
        "1, ?)",
        provider_id, key_value, common::FormatLocalTimeText(now));
    if (!r) return std::unexpected(std::move(r.error()));
    ProviderKey k;
    // The id must be taken before another insert on this connection replaces it.
    k.id = c.LastInsertRowID();
    k.provider_id = provider_id;
    k.key_value = std::string(key_value);
    k.is_active = true;
    k.created_at = now;
    return k;
  });
}

Result<void> SQLiteStore::UpdateProviderKeyNow(int64_t key_id, std::string_view key_value,
                                               bool is_active) {
  return Run([&](Connection& c) {
    // An id that matches no row is not an SQL error; the statement just changes nothing.
    return c.Exec("UPDATE provider_keys SET key_value=?, is_active=? WHERE id=?", key_value,
                  is_active, key_id);
  });
}

Result<void> SQLiteStore::DeleteProviderKeyNow(int64_t key_id) {
  return Run(
      [&](Connection& c) { return c.Exec("DELETE FROM provider_keys WHERE id = ?", key_id); });
}

}  // namespace corvane::db
