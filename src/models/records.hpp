#pragma once
// Domain records passed between subsystems: providers with their models and keys, client API
// keys, logged requests and the statistics answer. JSON forms live in models/json.hpp.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/time.hpp"

namespace corvane::models {

using common::Time;

// One model entry of a provider.
struct ModelConfig {
  std::string id;            // "id", omitted when empty
  std::string name;          // "name"
  std::string display_name;  // "display_name", omitted when empty
  int64_t max_tokens = 0;        // "max_tokens", omitted when 0
  int64_t max_input_tokens = 0;  // "max_input_tokens", omitted when 0
  // "extra_body": member name -> raw compact JSON value; omitted when empty.
  std::map<std::string, std::string> extra_body;
  double input_price = 0;        // "input_price", omitted when 0
  double output_price = 0;       // "output_price", omitted when 0
  double input_cache_price = 0;  // "input_cache_price", omitted when 0
  std::vector<std::string> virtual_targets;  // "virtual_targets", omitted when empty
  int64_t rpm = 0;                           // "rpm", omitted when 0

  bool IsVirtual() const { return !virtual_targets.empty(); }
};

// One upstream key of a provider.
struct ProviderKey {
  int64_t id = 0;
  int64_t provider_id = 0;
  std::string key_value;  // "key_value", omitted when empty
  bool is_active = true;
  Time created_at;
};

// One upstream provider with its models and keys.
struct Provider {
  int64_t id = 0;
  std::string name;
  std::string provider_type;  // "openai", "anthropic" or "gemini"
  std::string base_url;
  std::string api_key;  // value of the first key (lowest id) when keys exist
  std::optional<std::vector<ProviderKey>> keys;  // "keys": null when never filled
  std::string models_json;                       // stored models text; never in JSON
  std::optional<std::vector<ModelConfig>> models;  // "models": null when never filled
  int64_t priority = 0;
  Time created_at;
  Time updated_at;
};

// What a client key may use beside its request rate: tokens per minute, models, lifetime and
// spend. The defaults are those of a key made before these existed: no limit of any kind.
struct ApiKeyLimits {
  int64_t rate_limit_tpm = 0;               // tokens per minute; 0: none
  std::vector<std::string> allowed_models;  // names, provider.model or prefix*; empty: all
  std::optional<Time> expires_at;           // refused from this instant on; null: never
  double budget_usd = 0;                    // spend per budget_period; 0: none
  std::string budget_period = "monthly";    // "daily", "monthly" or "total"
};

// A change of those: a member left unset keeps what is stored.
struct ApiKeyLimitsChange {
  std::optional<int64_t> rate_limit_tpm;
  std::optional<std::vector<std::string>> allowed_models;
  std::optional<std::optional<Time>> expires_at;  // holding nullopt: no expiry from now on
  std::optional<double> budget_usd;
  std::optional<std::string> budget_period;
};

// One client API key issued by the gateway.
struct ApiKey {
  int64_t id = 0;
  std::string name;
  std::string key_prefix;  // first 12 characters of the key value
  std::string key_hash;    // lowercase hex SHA-256 of the value; never in JSON
  std::string key_value;   // always written, also when empty
  bool is_active = true;
  int64_t rate_limit_rpm = 0;
  int64_t rate_limit_tpm = 0;
  std::vector<std::string> allowed_models;  // "allowed_models": always an array
  std::optional<Time> expires_at;           // "expires_at": null when none
  double budget_usd = 0;
  std::string budget_period = "monthly";
  int64_t call_count = 0;
  double total_cost_usd = 0;  // cost of every request logged with the key; key list only
  double spend_usd = 0;       // spent in the current budget_period (UTC calendar); key list only
  Time created_at;

  void SetLimits(ApiKeyLimits l) {
    rate_limit_tpm = l.rate_limit_tpm;
    allowed_models = std::move(l.allowed_models);
    expires_at = l.expires_at;
    budget_usd = l.budget_usd;
    budget_period = std::move(l.budget_period);
  }
  // Whether the key is past its expiry at `now`.
  bool ExpiredAt(const Time& now) const { return expires_at && !now.Before(*expires_at); }
};

// One logged client request.
struct RequestLog {
  int64_t id = 0;
  std::string request_id;
  std::optional<int64_t> api_key_id;  // null when absent
  std::string api_key_name;
  std::optional<int64_t> provider_id;  // null when absent
  int64_t provider_key_index = 0;
  std::string model;
  std::string request_type;  // "chat", "embedding", "message" or "responses"
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t input_cache_tokens = 0;
  std::optional<double> cost_usd;  // null when the model has no price
  int64_t latency_ms = 0;
  int64_t status_code = 0;
  bool is_error = false;
  std::string request_summary;
  std::string response_summary;
  Time created_at;
};

struct ModelStats {
  std::string model;
  int64_t total_requests = 0;
  int64_t error_count = 0;
  double error_rate = 0;
  double avg_latency_ms = 0;
  double p50_latency_ms = 0;
  double p95_latency_ms = 0;
  double p99_latency_ms = 0;
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t input_cache_tokens = 0;
  int64_t total_tokens = 0;
  double avg_tokens_per_sec = 0;
  double output_toks_per_sec = 0;
  double cost_usd = 0;  // rows without a price add nothing
};

struct HourlyStats {
  std::string hour;  // "YYYY-MM-DD HH:00", UTC
  int64_t count = 0;
  int64_t errors = 0;
};

struct HourlyModelBucket {
  std::string hour;
  std::string model;
  int64_t count = 0;
};

struct HourlyTokenBucket {
  std::string hour;
  std::string model;
  int64_t prompt_tokens = 0;
  int64_t completion_toks = 0;  // "completion_tokens"
  int64_t cache_tokens = 0;
};

struct StatsResponse {
  int64_t total_requests = 0;
  double error_rate = 0;
  double avg_latency_ms = 0;
  double p50_latency_ms = 0;  // always 0 here; percentiles are per model
  double p95_latency_ms = 0;
  double p99_latency_ms = 0;
  int64_t total_tokens = 0;
  double total_cost_usd = 0;
  std::map<std::string, int64_t> model_breakdown;  // always written, {} when empty
  std::optional<std::vector<HourlyStats>> hourly_requests;
  std::optional<std::vector<ModelStats>> model_stats;
  std::optional<std::vector<HourlyModelBucket>> hourly_by_model;
  std::optional<std::vector<HourlyTokenBucket>> hourly_tokens_by_model;
};

// Requests, tokens and cost of one client key for one model within a window.
struct KeyModelUsage {
  std::string model;
  int64_t requests = 0;
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t input_cache_tokens = 0;
  int64_t total_tokens = 0;  // prompt plus completion
  double cost_usd = 0;
};

// The usage of one client key within [start, end]: totals and one entry per model, most
// requests first.
struct KeyUsage {
  int64_t api_key_id = 0;
  std::string name;
  Time start;
  Time end;
  int64_t requests = 0;
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t input_cache_tokens = 0;
  int64_t total_tokens = 0;
  double cost_usd = 0;
  std::vector<KeyModelUsage> models;  // [] when none
};

}  // namespace corvane::models
