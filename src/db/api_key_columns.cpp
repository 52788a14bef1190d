#include "db/api_key_columns.hpp"

#include <utility>

#include "common/json.hpp"
#include "models/json.hpp"

namespace corvane::db {

std::string StoredModels(const std::vector<std::string>& models) {
  if (models.empty()) return "";
  json::Writer w;
  models::WriteNameList(w, models);
  // A list of strings always has a JSON form.
  return w.Finish().value_or("");
}

Result<std::vector<std::string>> ReadStoredModels(std::string_view text) {
  if (text.empty()) return std::vector<std::string>{};
  return models::DecodeNameList(text, "allowed_models");
}

std::optional<std::string> StoredExpiry(const std::optional<common::Time>& t) {
  if (!t) return std::nullopt;
  return common::FormatUTCTimestamp(*t);
}

Result<std::optional<common::Time>> ReadStoredExpiry(std::string_view text, bool is_null) {
  if (is_null || text.empty()) return std::optional<common::Time>();
  auto t = common::ParseRFC3339(text);
  if (!t) return std::unexpected(Error("invalid time " + json::Quote(text)));
  return std::optional<common::Time>(*t);
}

StoredLimits ToStored(const models::ApiKeyLimits& l) {
  return StoredLimits{l.rate_limit_tpm, StoredModels(l.allowed_models), StoredExpiry(l.expires_at),
                      l.budget_usd, l.budget_period};
}

StoredLimitsChange ToStored(const models::ApiKeyLimitsChange& c) {
  StoredLimitsChange s;
  s.rate_limit_tpm = c.rate_limit_tpm;
  if (c.allowed_models) s.allowed_models = StoredModels(*c.allowed_models);
  if (c.expires_at) {
    s.set_expiry = 1;
    s.expires_at = StoredExpiry(*c.expires_at);
  }
  s.budget_usd = c.budget_usd;
  s.budget_period = c.budget_period;
  return s;
}

}  // namespace corvane::db
