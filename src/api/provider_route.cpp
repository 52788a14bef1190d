#include "api/provider_route.hpp"

#include <utility>

#include "common/json.hpp"
#include "api/model_route.hpp"
#include "proxy/forward_state.hpp"

namespace corvane::api {

std::optional<ModelRequest> readChatModel(std::string_view body, http::ResponseWriter& w) {
  auto parsed = readModelRequest(body, /*with_stream=*/true);
  if (!parsed) {
    w.Json(400, json::ErrorBody("invalid request body"));
    return std::nullopt;
  }
  if (parsed->model.empty()) {
    w.Json(400, json::ErrorBody("model is required"));
    return std::nullopt;
  }
  return std::move(*parsed);
}

std::optional<proxy::ProviderRef> findProvider(const proxy::Router& router, const std::string& model,
                                               http::RequestContext& ctx, http::ResponseWriter& w) {
  if (ctx.log_entry) ctx.log_entry->model = model;
  auto found = router.FindProvider(model);
  if (!found) {
    w.Json(404, json::ErrorBody(found.error().message));
    return std::nullopt;
  }
  ctx.provider_id = (*found)->id;
  return std::move(*found);
}

http::Awaitable<std::optional<Route>> routeToProvider(
    proxy::Forwarder& forwarder, const proxy::Router& router, http::Request& req,
    http::RequestContext& ctx, http::ResponseWriter& w, const std::string& model,
    std::string_view path) {
  auto found = findProvider(router, model, ctx, w);
  if (!found) co_return std::nullopt;
  // The reference keeps the provider's table alive while the request is forwarded.
  proxy::ProviderRef provider = std::move(*found);
  const std::string_view short_name = shortModelName(*provider, model);

  const models::ModelConfig* entry = proxy::FindModelConfig(*provider, short_name);
  if (entry != nullptr && entry->IsVirtual()) {
    co_await forwarder.ForwardVirtual(req, ctx, w, router, *provider, short_name,
                                      entry->virtual_targets, path, req.body);
    co_return std::nullopt;
  }
  const std::string_view upstream = upstreamModelName(*provider, short_name);
  if (upstream != model) {
    if (auto rewritten = rewriteModel(req.body, upstream)) req.body = std::move(*rewritten);
  }
  co_return Route{std::move(provider), entry};
}

}  // namespace corvane::api
