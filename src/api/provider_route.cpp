/*
 * Reads the model out of a chat body, finds the provider that serves it and leaves the caller with
 * a route to forward on. Each step answers the client itself when it cannot go on and returns
 * nullopt, so a caller that gets nullopt must write nothing more.
 */
#include "api/provider_route.hpp"

#include <utility>

#include "api/model_route.hpp"
#include "common/json.hpp"
#include "models/request_facts.hpp"
#include "proxy/pipeline.hpp"

namespace corvane::api {

std::optional<proxy::RequestFields> readChatModel(std::string_view body, http::ResponseWriter& w) {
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

std::optional<proxy::Route> resolveModel(const proxy::Router& router, const std::string& model,
                                         http::RequestContext& ctx, http::ResponseWriter& w) {
  // Set before the lookup, so that a request answered with 404 still has the model it asked for in
  // its log entry.
  if (ctx.log_entry) ctx.log_entry->model = model;
  auto found = router.Resolve(model);
  if (!found) {
    w.Json(404, json::ErrorBody(found.error().message));
    return std::nullopt;
  }
  proxy::RecordRoute(ctx, *found);
  return std::move(*found);
}

http::Awaitable<std::optional<proxy::Route>> routeToProvider(
    proxy::Forwarder& forwarder, const proxy::Router& router, http::Request& req,
    http::RequestContext& ctx, http::ResponseWriter& w, const proxy::RequestFields& fields,
    std::string_view path, const proxy::Dialect& dialect) {
  // The route keeps the provider's table alive while the request is forwarded.
  auto route = resolveModel(router, fields.model, ctx, w);
  if (!route) co_return std::nullopt;
  if (route->entry != nullptr && route->entry->IsVirtual()) {
    co_await forwarder.ForwardVirtual(req, ctx, w, router, *route, path, fields, dialect);
    // The virtual model's request was handled by ForwardVirtual, so the caller gets no route to
    // forward a second time.
    co_return std::nullopt;
  }
  co_return route;
}

}  // namespace corvane::api
