// Client API keys: list, create, change, delete. Key values are shown in full here; they are
// the gateway's own keys, handed to their owners.

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "admin/admin_common.hpp"
#include "admin/admin_handler.hpp"

namespace corvane::api {
namespace {

constexpr std::string_view kInvalidID = "invalid id";
constexpr int64_t kDefaultUsageHours = 24;
constexpr int64_t kMaxUsageHours = 8760;  // a year

struct ApiKeyBody {
  std::string name;
  int64_t rate_limit_rpm = 0;
  bool is_active = true;  // absent means true
  // The limits the body names; what it leaves out keeps its stored value on update and its
  // default on create.
  models::ApiKeyLimitsChange limits;
};

Result<void> invalid(std::string message) {
  return std::unexpected(Error::Invalid(std::move(message)));
}

Result<void> nonNegativeInt(const json::RawObject& obj, std::string_view name,
                            std::optional<int64_t>& out) {
  int64_t v = 0;
  auto r = obj.ReadInt(name, v);
  if (!r) return std::unexpected(r.error());
  if (!*r) return Ok();
  if (v < 0) return invalid(std::string(name) + " must not be negative");
  out = v;
  return Ok();
}

// A name, provider.model form or prefix pattern ("gpt-4*"): not empty, no control characters,
// and a '*' only as the last character.
Result<void> checkModelPattern(std::string_view pattern, size_t index) {
  const std::string at = "allowed_models[" + std::to_string(index) + "]: ";
  if (pattern.empty()) return invalid(at + "empty model name");
  for (unsigned char c : pattern) {
    if (c < 0x20 || c == 0x7f) return invalid(at + "control character in model name");
  }
  if (const auto star = pattern.find('*');
      star != std::string_view::npos && star != pattern.size() - 1) {
    return invalid(at + "'*' may only end a pattern");
  }
  return Ok();
}

Result<void> decodeLimits(const json::RawObject& obj, models::ApiKeyLimitsChange& l) {
  if (auto r = nonNegativeInt(obj, "rate_limit_tpm", l.rate_limit_tpm); !r) return r;
  if (auto raw = obj.Find("allowed_models")) {
    std::vector<std::string> models;
    if (*raw != "null") {
      auto list = models::DecodeNameList(*raw, "allowed_models");
      if (!list) return std::unexpected(list.error());
      models = std::move(*list);
    }
    for (size_t i = 0; i < models.size(); ++i) {
      if (auto r = checkModelPattern(models[i], i); !r) return r;
    }
    l.allowed_models = std::move(models);
  }
  if (auto raw = obj.Find("expires_at")) {
    std::optional<common::Time> expires;
    if (*raw != "null") {
      std::string text;
      if (auto r = obj.ReadString("expires_at", text); !r) return std::unexpected(r.error());
      const auto parsed = common::ParseRFC3339(text);
      if (!parsed) {
        return invalid("expires_at must be an RFC 3339 time or null, got " + json::Quote(text));
      }
      expires = parsed->UTC();  // as the store keeps it
    }
    l.expires_at = expires;
  }
  double budget = 0;
  auto has_budget = obj.ReadDouble("budget_usd", budget);
  if (!has_budget) return std::unexpected(has_budget.error());
  if (*has_budget) {
    if (!(budget >= 0) || !std::isfinite(budget)) return invalid("budget_usd must not be negative");
    l.budget_usd = budget;
  }
  std::string period;
  auto has_period = obj.ReadString("budget_period", period);
  if (!has_period) return std::unexpected(has_period.error());
  if (*has_period) {
    if (period != "daily" && period != "monthly" && period != "total") {
      return invalid("budget_period must be \"daily\", \"monthly\" or \"total\"");
    }
    l.budget_period = std::move(period);
  }
  return Ok();
}

Result<ApiKeyBody> decodeApiKeyBody(std::string_view body, bool with_active) {
  auto obj = json::RawObject::Parse(body);
  if (!obj) return std::unexpected(obj.error());
  ApiKeyBody b;
  if (auto r = obj->ReadString("name", b.name); !r) return std::unexpected(r.error());
  std::optional<int64_t> rpm;
  if (auto r = nonNegativeInt(*obj, "rate_limit_rpm", rpm); !r) return std::unexpected(r.error());
  b.rate_limit_rpm = rpm.value_or(0);
  if (with_active) {
    if (auto r = obj->ReadBool("is_active", b.is_active); !r) return std::unexpected(r.error());
  }
  if (auto r = decodeLimits(*obj, b.limits); !r) return std::unexpected(r.error());
  return b;
}

// The limits of a new key: what the body names over the defaults.
models::ApiKeyLimits newKeyLimits(models::ApiKeyLimitsChange c) {
  models::ApiKeyLimits l;
  if (c.rate_limit_tpm) l.rate_limit_tpm = *c.rate_limit_tpm;
  if (c.allowed_models) l.allowed_models = std::move(*c.allowed_models);
  if (c.expires_at) l.expires_at = *c.expires_at;
  if (c.budget_usd) l.budget_usd = *c.budget_usd;
  if (c.budget_period) l.budget_period = std::move(*c.budget_period);
  return l;
}

}  // namespace

http::Awaitable<void> AdminHandler::ListApiKeys(Request&, Context&, Writer& w) {
  auto keys = co_await store_.ListApiKeys();
  if (!keys) {
    storeFailure(w, "list api keys", keys.error());
    co_return;
  }
  admin::answerJSON(w, 200, *keys);
}

http::Awaitable<void> AdminHandler::CreateApiKey(Request& req, Context&, Writer& w) {
  auto body = decodeApiKeyBody(req.body, false);
  if (!body) {
    admin::answerError(w, 400, body.error().message);
    co_return;
  }
  // The name is the store's to judge: an empty or repeated one is not refused here.
  const models::ApiKeyLimits limits = newKeyLimits(std::move(body->limits));
  auto key = co_await store_.CreateApiKey(body->name, body->rate_limit_rpm, limits);
  if (!key) {
    storeFailure(w, "create api key", key.error());
    co_return;
  }
  admin::answerJSON(w, 201, *key);
}

http::Awaitable<void> AdminHandler::UpdateApiKey(Request& req, Context&, Writer& w) {
  const auto id = admin::pathID(req, w, "id", kInvalidID);
  if (!id) co_return;
  auto body = decodeApiKeyBody(req.body, true);
  if (!body) {
    admin::answerError(w, 400, body.error().message);
    co_return;
  }
  // Name, flag and rpm are always written: what the body leaves out of them is reset to its
  // default. The limits are written only where the body names them, so a client that knows
  // only the first three (a rename, a toggle) never lifts a key's other limits by accident.
  auto updated = co_await store_.UpdateApiKey(*id, body->name, body->is_active,
                                              body->rate_limit_rpm, body->limits);
  if (!updated) {
    storeFailure(w, "update api key", updated.error());
    co_return;
  }
  admin::answerMessage(w, 200, "updated");
}

http::Awaitable<void> AdminHandler::DeleteApiKey(Request& req, Context&, Writer& w) {
  const auto id = admin::pathID(req, w, "id", kInvalidID);
  if (!id) co_return;
  auto deleted = co_await store_.DeleteApiKey(*id);
  if (!deleted) {
    storeFailure(w, "delete api key", deleted.error());
    co_return;
  }
  admin::answerMessage(w, 200, "deleted");
}

http::Awaitable<void> AdminHandler::GetApiKeyUsage(Request& req, Context&, Writer& w) {
  const auto id = admin::pathID(req, w, "id", kInvalidID);
  if (!id) co_return;
  int64_t hours = kDefaultUsageHours;
  if (auto text = req.QueryParam("hours")) {
    const auto parsed = admin::parseDecimal(*text);
    if (!parsed || *parsed < 1 || *parsed > kMaxUsageHours) {
      admin::answerError(w, 400, "hours must be a whole number from 1 to 8760");
      co_return;
    }
    hours = *parsed;
  }
  const common::Time end = common::Now();
  const common::Time start{end.unix_sec - hours * 3600, end.nsec, end.offset_sec};
  auto usage = co_await store_.GetKeyUsage(*id, start, end);
  if (!usage) {
    if (usage.error().kind == ErrorKind::kNotFound) {
      admin::answerError(w, 404, usage.error().message);
    } else {
      storeFailure(w, "get api key usage", usage.error());
    }
    co_return;
  }
  admin::answerJSON(w, 200, *usage);
}

}  // namespace corvane::api
