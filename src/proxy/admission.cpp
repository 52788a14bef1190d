/*
 * Decides whether a client request may go on to a provider, and keeps the key's token charge open
 * until the real counts are known. AdmitRequest first tests the routed model against the key's
 * list, then puts the limits that apply into one limiter call, so a model refusal charges nothing.
 * On success the caller holds an Admission whose lifetime spans the request. Its destructor reads
 * the token counts recorded meanwhile in the request's facts and settles the estimate, so those
 * facts must outlive it.
 */
#include "proxy/admission.hpp"

#include <algorithm>
#include <utility>

#include "common/json.hpp"
#include "proxy/forward_state.hpp"
#include "proxy/forwarder.hpp"
#include "proxy/pipeline.hpp"
#include "proxy/usage.hpp"

namespace corvane::proxy {

bool PatternMatches(std::string_view pattern, std::string_view name) {
  // Only a trailing '*' is special. A lone "*" leaves an empty prefix and so matches every name.
  if (pattern.ends_with('*')) return name.starts_with(pattern.substr(0, pattern.size() - 1));
  return pattern == name;
}

bool ModelAllowed(const std::vector<std::string>& allowed, std::string_view provider,
                  std::initializer_list<std::string_view> names) {
  if (allowed.empty()) return true;
  std::string qualified;
  for (const std::string& pattern : allowed) {
    // The size test comes first because it keeps the index in bounds. With provider "acme",
    // "acme.gpt-*" qualifies, while "acme*" does not, as its fifth character is not a dot.
    const bool names_provider = pattern.size() > provider.size() &&
                                pattern.starts_with(provider) && pattern[provider.size()] == '.';
    for (std::string_view name : names) {
      // An absent display name arrives as "", which an empty pattern in the list would otherwise
      // match.
      if (name.empty()) continue;
      if (PatternMatches(pattern, name)) return true;
      if (!names_provider) continue;
      qualified.assign(provider).append(".").append(name);
      if (PatternMatches(pattern, qualified)) return true;
    }
  }
  return false;
}

int64_t EstimateRequestTokens(std::string_view body) {
  int64_t tokens = estimatePromptTokens(body);
  auto obj = json::RawObject::Parse(body);
  // A body that is not a JSON object still counts with its prompt estimate.
  if (!obj) return tokens;
  int64_t most = 0;
  for (std::string_view name : {"max_tokens", "max_completion_tokens", "max_output_tokens"}) {
    int64_t v = 0;
    // A value of another type is the upstream's to refuse; it adds nothing here.
    if (auto r = obj->ReadInt(name, v); r && *r) most = std::max(most, v);
  }
  return tokens + most;
}

Admission::Admission(Limiter& limiter, LimitAsk tokens, int64_t charged_at_ms,
                     const models::RequestFacts& facts)
    : limiter_(&limiter),
      tokens_(std::move(tokens)),
      charged_at_ms_(charged_at_ms),
      facts_(&facts) {}

// The source is left with a null limiter, so the charge is settled once, by the new owner.
Admission::Admission(Admission&& o) noexcept
    : limiter_(std::exchange(o.limiter_, nullptr)),
      tokens_(std::move(o.tokens_)),
      charged_at_ms_(o.charged_at_ms_),
      facts_(o.facts_) {}

Admission& Admission::operator=(Admission&& o) noexcept {
  if (this != &o) {
    // The charge held so far must be settled before its fields are overwritten, or it would stay
    // at its estimate.
    settle();
    limiter_ = std::exchange(o.limiter_, nullptr);
    tokens_ = std::move(o.tokens_);
    charged_at_ms_ = o.charged_at_ms_;
    facts_ = o.facts_;
  }
  return *this;
}

Admission::~Admission() { settle(); }

void Admission::settle() {
  if (limiter_ == nullptr) return;
  const int64_t used = facts_->prompt_tokens.value_or(0) + facts_->completion_tokens.value_or(0);
  // The pointer is cleared before the call, so a repeated settle does nothing.
  std::exchange(limiter_, nullptr)->Settle(tokens_, charged_at_ms_, used);
}

namespace {

std::string decimal(int64_t v) { return std::to_string(v); }

}  // namespace

http::Awaitable<std::optional<Admission>> AdmitRequest(Forwarder& forwarder,
                                                       http::RequestContext& ctx,
                                                       http::ResponseWriter& w,
                                                       const AdmitArgs& args,
                                                       const Dialect& dialect) {
  const models::RequestFacts& facts = models::FactsOf(ctx);
  const models::ApiKey* key = facts.api_key ? &*facts.api_key : nullptr;
  common::Metrics* metrics = forwarder.metrics();

  if (key != nullptr && !key->allowed_models.empty() && args.route != nullptr) {
    const Route& r = *args.route;
    const models::ModelConfig* e = r.entry;
    const bool allowed =
        ModelAllowed(key->allowed_models, r.provider->name,
                     {r.short_name, r.upstream_name, e ? std::string_view(e->name) : "",
                      e ? std::string_view(e->display_name) : ""});
    if (!allowed) {
      if (metrics != nullptr) metrics->KeyRefusal("model");
      dialect.answer_failure(w, {Failure::Kind::kModelNotAllowed});
      co_return std::nullopt;
    }
  }

  std::vector<LimitAsk> asks;
  if (args.rpm_entry != nullptr && args.rpm_entry->rpm > 0 && args.route != nullptr) {
    asks.push_back({LimitKind::kModelRPM,
                    modelRateLimitKey(args.route->provider->id, limitName(*args.rpm_entry)),
                    args.rpm_entry->rpm, 1});
  }
  std::optional<size_t> tokens_at;
  if (key != nullptr && key->rate_limit_rpm > 0) {
    asks.push_back({LimitKind::kKeyRPM, decimal(key->id), key->rate_limit_rpm, 1});
  }
  if (key != nullptr && key->rate_limit_tpm > 0) {
    // An index stays valid when the vector grows; with all three limits present it is 2.
    tokens_at = asks.size();
    asks.push_back({LimitKind::kKeyTPM, decimal(key->id), key->rate_limit_tpm,
                    EstimateRequestTokens(args.body)});
  }
  if (asks.empty()) co_return Admission();

  Limiter& limiter = forwarder.limiter();
  const LimitVerdict verdict = co_await limiter.Admit(asks);
  if (!verdict.allowed) {
    // The list is not empty here, so size() - 1 cannot wrap, and the clamp keeps the index in
    // range.
    const LimitAsk& refused = asks[std::min(verdict.refused, asks.size() - 1)];
    Failure failure{.retry_after_seconds = verdict.retry_after_seconds};
    switch (refused.kind) {
      case LimitKind::kModelRPM:
        failure.kind = Failure::Kind::kModelRateLimited;
        failure.detail = limitName(*args.rpm_entry);
        break;
      case LimitKind::kKeyRPM:
        failure.kind = Failure::Kind::kKeyRateLimited;
        failure.detail = "requests per minute";
        if (metrics != nullptr) metrics->KeyRefusal("rpm");
        break;
      case LimitKind::kKeyTPM:
        failure.kind = Failure::Kind::kKeyRateLimited;
        failure.detail = "tokens per minute";
        if (metrics != nullptr) metrics->KeyRefusal("tpm");
        break;
    }
    dialect.answer_failure(w, failure);
    co_return std::nullopt;
  }
  // An empty Admission still means admitted, unlike nullopt; request counts need no settling.
  if (!tokens_at) co_return Admission();
  co_return Admission(limiter, std::move(asks[*tokens_at]), verdict.charged_at_ms, facts);
}

}  // namespace corvane::proxy
