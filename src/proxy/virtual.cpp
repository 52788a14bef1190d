// Virtual models: a request for a virtual entry goes to one of its targets, tried in a
// rotating order starting with the target that answered last; a target whose keys are all
// rate limited, or whose own per-minute limit is used up, is passed over for the next one.

#include <optional>
#include <string>

#include "common/json.hpp"
#include "models/request_facts.hpp"
#include "proxy/admission.hpp"
#include "proxy/attempts.hpp"
#include "proxy/forwarder.hpp"
#include "proxy/forwarder_impl.hpp"
#include "proxy/pipeline.hpp"
#include "proxy/router.hpp"
#include "proxy/usage.hpp"

namespace corvane::proxy {
namespace {

constexpr AttemptLogs kTargetLogs{
    .rate_limited = "virtual target rate limited (429), switching to next key",
    .unavailable = "virtual target: service unavailable (503), retrying",
    .send_failed = "virtual target: upstream request failed",
    .create_failed = "virtual target: failed to create request",
    .all_rate_limited = "virtual target all keys rate limited, switching to next target",
};

}  // namespace

http::Awaitable<bool> Forwarder::modelAdmits(int64_t provider_id,
                                             const models::ModelConfig* entry) {
  if (entry == nullptr || entry->rpm <= 0) co_return true;
  std::vector<LimitAsk> asks;
  asks.push_back({LimitKind::kModelRPM, modelRateLimitKey(provider_id, limitName(*entry)),
                  entry->rpm, 1});
  const LimitVerdict verdict = co_await impl_->limiter->Admit(std::move(asks));
  co_return verdict.allowed;
}

http::Awaitable<void> Forwarder::ForwardVirtual(http::Request& req, http::RequestContext& ctx,
                                                http::ResponseWriter& w, const Router& router,
                                                const Route& route, std::string_view path,
                                                const RequestFields& fields,
                                                const Dialect& dialect) {
  Impl& im = *impl_;
  const models::Provider& provider = *route.provider;
  const std::string_view virtual_model = route.short_name;
  static const std::vector<std::string> kNoTargets;
  const std::vector<std::string>& targets = route.entry ? route.entry->virtual_targets : kNoTargets;
  const std::string_view body = req.body;
  if (targets.empty()) {
    dialect.answer_failure(w, {Failure::Kind::kNoTargets, {}});
    co_return;
  }
  models::FactsOf(ctx).request_summary = fields.summary;
  // The client's body parsed once into members; each target gets its own "model" (and extra
  // body). A "stream" that is not a boolean counts as false.
  const auto parsed = corvane::json::RawObject::Parse(body);
  const bool stream = fields.stream;

  const int n = static_cast<int>(targets.size());
  const int start = im.virtual_starts.getVirtualModelIndex(provider.id, virtual_model);

  // The key's limits and the virtual model's own rpm; the targets' limits are asked one by one
  // as they are tried.
  const AdmitArgs admit{.route = &route, .rpm_entry = route.entry, .body = body};
  const auto admitted = co_await AdmitRequest(*this, ctx, w, admit, dialect);
  if (!admitted) co_return;

  for (int attempt = 0; attempt < n; ++attempt) {
    const int idx = ((start % n) + attempt) % n;
    const std::string& target = targets[static_cast<size_t>(idx)];

    auto found = router.Resolve(target);
    if (!found) {
      im.logger.Warn("virtual target provider not found, skipping", {{"target", target}});
      continue;
    }
    const models::Provider& tp = *found->provider;
    const models::ModelConfig* entry = found->entry;
    if (entry && entry->IsVirtual()) {
      im.logger.Warn("virtual target is itself virtual, skipping", {{"target", target}});
      continue;
    }

    if (ctx.log_entry) {
      ctx.log_entry->model.assign(virtual_model).append(".").append(target);
    }

    std::string target_body;
    if (parsed) {
      corvane::json::RawObject obj = *parsed;
      obj.SetString("model", found->upstream_name);
      if (entry) {
        for (const auto& [name, raw] : entry->extra_body) (void)obj.Set(name, raw);
      }
      target_body = obj.Serialize();
    } else {
      target_body.assign(body);
    }

    if (!co_await modelAdmits(tp.id, entry)) {
      im.logger.Warn("virtual target model rate limited, trying next",
                     {{"target", target}, {"rpm", entry->rpm}});
      continue;
    }

    RecordRoute(ctx, *found);
    AttemptLogs logs = kTargetLogs;
    logs.target = target;
    const Outgoing out{.method = req.method,
                       .path = path,
                       .stream = stream,
                       .body = target_body,
                       .client_headers = &req.headers,
                       .skip_x_api_key = models::FactsOf(ctx).key_in_x_api_key};
    const ProviderAdapter& adapter = AdapterFor(tp.provider_type);
    auto sent = co_await SendToProvider(*this, im.logger, ctx, w, tp, adapter, out, logs, dialect);
    if (!sent) co_return;
    if (sent->kind == KeyAttempt::Kind::kAllRateLimited) {
      im.logger.Warn(
          "virtual target exhausted, trying next",
          {{"target", target}, {"target_index", idx}, {"remaining_targets", n - attempt - 1}});
      continue;
    }
    im.virtual_starts.setVirtualModelIndex(provider.id, virtual_model, idx);
    co_await RelayAsIs(*this, ctx, w, *sent->response, adapter, path, body, stream, dialect);
    co_return;
  }

  im.virtual_starts.advanceVirtualModelIndex(provider.id, virtual_model, n);
  dialect.answer_failure(w, {Failure::Kind::kAllTargetsRateLimited, {}});
}

}  // namespace corvane::proxy
