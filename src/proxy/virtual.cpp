// Virtual models: a request for a virtual entry goes to one of its targets, tried in a
// rotating order starting with the target that answered last; a target whose keys are all
// rate limited, or whose own per-minute limit is used up, is passed over for the next one.

#include <optional>
#include <string>

#include "common/json.hpp"
#include "proxy/forwarder.hpp"
#include "proxy/forwarder_impl.hpp"
#include "proxy/router.hpp"
#include "proxy/usage.hpp"

namespace corvane::proxy {

namespace {

// The upstream's name for a target's short name: the name of the first entry displayed under
// it with a different name of its own; otherwise the short name itself.
std::string_view upstreamModelName(const models::Provider& p, std::string_view short_name) {
  if (p.models) {
    for (const auto& m : *p.models) {
      if (m.display_name == short_name && m.name != short_name) return m.name;
    }
  }
  return short_name;
}

std::string_view withoutProviderPrefix(std::string_view target, std::string_view provider_name) {
  if (target.size() > provider_name.size() && target.starts_with(provider_name) &&
      target[provider_name.size()] == '.') {
    target.remove_prefix(provider_name.size() + 1);
  }
  return target;
}

}  // namespace

http::Awaitable<void> Forwarder::ForwardVirtual(http::Request& req, http::RequestContext& ctx,
                                                http::ResponseWriter& w, const Router& router,
                                                const models::Provider& provider,
                                                std::string_view virtual_model,
                                                const std::vector<std::string>& targets,
                                                std::string_view path, std::string_view body) {
  Impl& im = *impl_;
  if (targets.empty()) {
    w.Json(500, corvane::json::ErrorBody("virtual model has no targets"));
    co_return;
  }
  ctx.request_summary = ExtractRequestSummary(body);
  // The client's body parsed once; each target gets its own "model" (and extra body). Only
  // "stream" is read from it here, so a "model" of another type does not spoil it.
  const auto parsed = corvane::json::RawObject::Parse(body);
  bool stream = false;
  if (parsed && !parsed->ReadBool("stream", stream)) stream = false;

  const int n = static_cast<int>(targets.size());
  const int start = im.virtual_starts.getVirtualModelIndex(provider.id, virtual_model);

  if (const models::ModelConfig* own = FindModelConfig(provider, virtual_model)) {
    if (own->rpm > 0 && !im.limiters.checkModelRPM(provider.id, limitName(*own), own->rpm)) {
      w.Json(429, rateLimitBody(limitName(*own)));
      co_return;
    }
  }

  for (int attempt = 0; attempt < n; ++attempt) {
    const int idx = ((start % n) + attempt) % n;
    const std::string& target = targets[static_cast<size_t>(idx)];

    auto found = router.FindProvider(target);
    if (!found) {
      im.logger.Warn("virtual target provider not found, skipping", {{"target", target}});
      continue;
    }
    const models::Provider& tp = **found;
    const std::string_view short_name = withoutProviderPrefix(target, tp.name);
    const models::ModelConfig* entry = FindModelConfig(tp, short_name);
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
      obj.SetString("model", upstreamModelName(tp, short_name));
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
    AttemptOutcome out = co_await im.attempts(req, ctx, tp, path, target_body, &target);
    switch (out.kind) {
      case AttemptOutcome::Kind::kCreateFailed:
        im.logger.Error("virtual target: failed to create request", {{"error", out.error}});
        w.Json(500, corvane::json::ErrorBody("failed to create request"));
        co_return;
      case AttemptOutcome::Kind::kSendFailed:
        logSendFailure(im.logger, "virtual target: upstream request failed", ctx, out.error);
        w.Json(502, corvane::json::ErrorBody("upstream request failed: " + out.error.message));
        co_return;
      case AttemptOutcome::Kind::kAllRateLimited:
        im.logger.Warn(
            "virtual target exhausted, trying next",
            {{"target", target}, {"target_index", idx}, {"remaining_targets", n - attempt - 1}});
        continue;
      case AttemptOutcome::Kind::kAnswer:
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
