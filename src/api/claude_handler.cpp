#include "api/claude_handler.hpp"

#include <string>
#include <utility>

#include "api/model_route.hpp"
#include "proxy/forward_state.hpp"

namespace corvane::api {
namespace {

constexpr std::string_view kMessagesPath = "/messages";

// The model a Messages body names. A body that does not decode is not refused: a "stream" of
// the wrong type still leaves the model readable, and anything else gives the empty name.
std::string requestedModel(std::string_view body) {
  if (auto full = readModelRequest(body, /*with_stream=*/true); full && !full->model.empty()) {
    return std::move(full->model);
  }
  if (auto model_only = readModelRequest(body, /*with_stream=*/false)) {
    return std::move(model_only->model);
  }
  return {};
}

}  // namespace

ClaudeHandler::ClaudeHandler(proxy::Forwarder& forwarder, const proxy::Router& router,
                             common::Logger& logger)
    : forwarder_(forwarder), router_(router), logger_(logger) {}

http::Awaitable<void> ClaudeHandler::Messages(http::Request& req, http::RequestContext& ctx,
                                              http::ResponseWriter& w) {
  const std::string model = requestedModel(req.body);
  if (ctx.log_entry) ctx.log_entry->model = model;

  auto found = router_.FindProvider(model);
  if (!found) {
    w.Json(404, errorJSON(found.error().message));
    co_return;
  }
  const proxy::ProviderRef provider = std::move(*found);
  const std::string_view short_name = shortModelName(*provider, model);
  const std::string_view upstream = upstreamModelName(*provider, short_name);
  ctx.provider_id = provider->id;

  const models::ModelConfig* entry = proxy::FindModelConfig(*provider, short_name);
  if (entry != nullptr && entry->IsVirtual()) {
    co_await forwarder_.ForwardVirtual(req, ctx, w, router_, *provider, short_name,
                                       entry->virtual_targets, kMessagesPath, req.body);
    co_return;
  }

  if (upstream != model) {
    if (auto rewritten = rewriteModel(req.body, upstream)) req.body = std::move(*rewritten);
  }
  co_await forwarder_.Forward(req, ctx, w, *provider, kMessagesPath);
}

std::unique_ptr<ClaudeHandler> NewClaudeHandler(proxy::Forwarder& forwarder,
                                                const proxy::Router& router,
                                                common::Logger& logger) {
  return std::make_unique<ClaudeHandler>(forwarder, router, logger);
}

}  // namespace corvane::api
