#pragma once
// The stored forms of a client key's limits, shared by both stores so that they read and write
// the same texts: allowed_models as a JSON array ('' or '[]' for every model), expires_at as
// RFC 3339 UTC text or NULL.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/time.hpp"
#include "models/records.hpp"

namespace corvane::db {

// The key columns every read selects, in the order ReadKeyLimits and the readers expect: the
// first eight are the original columns, the limits follow from kKeyLimitsColumn on.
inline constexpr std::string_view kApiKeyColumns =
    "id, name, key_prefix, key_value, key_hash, is_active, rate_limit_rpm, created_at, "
    "rate_limit_tpm, allowed_models, expires_at, budget_usd, budget_period";
inline constexpr int kKeyLimitsColumn = 8;
inline constexpr int kApiKeyColumnCount = 13;

std::string StoredModels(const std::vector<std::string>& models);
Result<std::vector<std::string>> ReadStoredModels(std::string_view text);
std::optional<std::string> StoredExpiry(const std::optional<common::Time>& t);
// NULL and '' read as no expiry; anything else must be RFC 3339.
Result<std::optional<common::Time>> ReadStoredExpiry(std::string_view text, bool is_null);

// The limits as column values, in the order of the limits columns.
struct StoredLimits {
  int64_t rate_limit_tpm = 0;
  std::string allowed_models;
  std::optional<std::string> expires_at;
  double budget_usd = 0;
  std::string budget_period;
};
StoredLimits ToStored(const models::ApiKeyLimits& l);

// A change of the limits as column values: unset members keep the column (bound as NULL under
// COALESCE); the expiry is written only when set_expiry is 1, since NULL is a value there.
struct StoredLimitsChange {
  std::optional<int64_t> rate_limit_tpm;
  std::optional<std::string> allowed_models;
  int64_t set_expiry = 0;
  std::optional<std::string> expires_at;
  std::optional<double> budget_usd;
  std::optional<std::string> budget_period;
};
StoredLimitsChange ToStored(const models::ApiKeyLimitsChange& c);

// The limits columns of one row, read by the store's row reader: `text(i)`, `is_null(i)`,
// `integer(i)`, `real(i)` of column i. A value that cannot be read fails the row, so a damaged
// model list never reads as "every model".
template <class Row>
Result<void> ReadKeyLimits(const Row& row, models::ApiKey& k) {
  constexpr int c = kKeyLimitsColumn;
  k.rate_limit_tpm = row.integer(c);
  auto models = ReadStoredModels(row.text(c + 1));
  if (!models) return Fail(models.error());
  k.allowed_models = std::move(*models);
  auto expires = ReadStoredExpiry(row.text(c + 2), row.is_null(c + 2));
  if (!expires) return Fail(expires.error().Wrap("expires_at"));
  k.expires_at = *expires;
  k.budget_usd = row.real(c + 3);
  k.budget_period = row.text(c + 4);
  if (k.budget_period.empty()) k.budget_period = "monthly";
  return Ok();
}

}  // namespace corvane::db
