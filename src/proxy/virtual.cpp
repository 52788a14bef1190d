// Virtual models: a request for a virtual entry goes to one of its targets, tried in a
// rotating order starting with the target that answered last; a target whose keys are all
// rate limited, or whose own per-minute limit is used up, is passed over for the next one.

#include <optional>
#include <string>

#include "common/json.hpp"
#include "proxy/attempts.hpp"
#include "proxy/forwarder.hpp"
#include "proxy/forwarder_impl.hpp"
#include "proxy/router.hpp"
#include "proxy/usage.hpp"

namespace corvane::proxy {
namespace {

constexpr AttemptLogs kTargetLogs{
    .rate_limited = "virtual target rate limited (429), switching to next key",
    .unavailable = "virtual target: service unavailable (503), retrying",
    .send_failed = "virtual target: upstream request failed",
    .all_rate_limited = "virtual target all keys rate limited, switching to next target",
};

}  // namespace

http::Awaitable<void> Forwarder::ForwardVirtual(http::Request& req, http::RequestContext& ctx,
                                                http::ResponseWriter& w, const Router& router,
                                                const Route& route, std::string_view path,
                                                const RequestFields& fields) {
  Impl& im = *impl_;
  const models::Provider& provider = *route.provider;
  const std::string_view virtual_model = route.short_name;
  static const std::vector<std::string> kNoTargets;
  const std::vector<std::string>& targets = route.entry ? route.entry->virtual_targets : kNoTargets;
  const std::string_view body = req.body;
  if (targets.empty()) {
    w.Json(500, corvane::json::ErrorBody("virtual model has no targets"));
    co_return;
  }
  ctx.request_summary = fields.summary;
  // The client's body parsed once into members; each target gets its own "model" (and extra
  // body). A "stream" that is not a boolean counts as false.
  const auto parsed = corvane::json::RawObject::Parse(body);
  const bool stream = fields.stream;

  const int n = static_cast<int>(targets.size());
  const int start = im.virtual_starts.getVirtualModelIndex(provider.id, virtual_model);

  if (const models::ModelConfig* own = route.entry) {
    if (own->rpm > 0 && !im.limiters.checkModelRPM(provider.id, limitName(*own), own->rpm)) {
      w.Json(429, rateLimitBody(limitName(*own)));
      co_return;
    }
  }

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

    if (entry && entry->rpm > 0 &&
        !im.limiters.checkModelRPM(tp.id, limitName(*entry), entry->rpm)) {
      im.logger.Warn("virtual target model rate limited, trying next",
                     {{"target", target}, {"rpm", entry->rpm}});
      continue;
    }

    ctx.provider_id = tp.id;
    const std::string url = upstreamURL(tp.base_url, path);
    const auto build = [&](std::string_view key) {
      return http::UpstreamRequest(
          req.method, url, upstreamHeaders(tp, key, req.headers, ctx.key_in_x_api_key),
          target_body);
    };
    AttemptLogs logs = kTargetLogs;
    logs.target = target;
    KeyAttempt out = co_await RunKeyAttempts(*this, im.logger, ctx, tp, build, logs);
    switch (out.kind) {
      case KeyAttempt::Kind::kCreateFailed:
        im.logger.Error("virtual target: failed to create request", {{"error", out.error}});
        w.Json(500, corvane::json::ErrorBody("failed to create request"));
        co_return;
      case KeyAttempt::Kind::kSendFailed:  // already logged
        w.Json(502, corvane::json::ErrorBody("upstream request failed: " + out.error.message));
        co_return;
      case KeyAttempt::Kind::kAllRateLimited:
        im.logger.Warn(
            "virtual target exhausted, trying next",
            {{"target", target}, {"target_index", idx}, {"remaining_targets", n - attempt - 1}});
        continue;
      case KeyAttempt::Kind::kAnswer:
        break;
    }
    im.virtual_starts.setVirtualModelIndex(provider.id, virtual_model, idx);
    ctx.provider_key_index = out.key_index;
    co_await im.writeUpstreamResp(ctx, w, *out.response, body, stream);
    co_return;
  }

  im.virtual_starts.advanceVirtualModelIndex(provider.id, virtual_model, n);
  w.Json(429, corvane::json::ErrorBody("all virtual model targets returned 429"));
}

}  // namespace corvane::proxy
