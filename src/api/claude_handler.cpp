#include "api/claude_handler.hpp"

#include <string>
#include <utility>

#include "api/dialects.hpp"
#include "api/model_route.hpp"
#include "api/provider_route.hpp"

namespace corvane::api {
namespace {

constexpr std::string_view kMessagesPath = "/messages";

}  // namespace

ClaudeHandler::ClaudeHandler(proxy::Forwarder& forwarder, const proxy::Router& router,
                             common::Logger& logger)
    : forwarder_(forwarder), router_(router), logger_(logger) {}

http::Awaitable<void> ClaudeHandler::Messages(http::Request& req, http::RequestContext& ctx,
                                              http::ResponseWriter& w) {
  // A body that does not decode is not refused here: a "stream" of the wrong type still
  // leaves the model readable, and anything else gives the empty name.
  const proxy::RequestFields fields = proxy::ReadRequestFields(req.body);
  auto route = co_await routeToProvider(forwarder_, router_, req, ctx, w, fields, kMessagesPath,
                                        kMessagesDialect);
  if (!route) co_return;
  co_await forwarder_.Forward(req, ctx, w, *route, kMessagesPath, fields,
                              proxy::ModelName::kUpstream, kMessagesDialect);
}

std::unique_ptr<ClaudeHandler> NewClaudeHandler(proxy::Forwarder& forwarder,
                                                const proxy::Router& router,
                                                common::Logger& logger) {
  return std::make_unique<ClaudeHandler>(forwarder, router, logger);
}

}  // namespace corvane::api
