#pragma once
// The Anthropic Messages endpoint. Nothing is translated: the model is resolved, the name the
// upstream knows is put into the body when it differs, and the body goes to the provider's
// "/messages" (or, for a virtual model, to its targets), whose answer is passed back unchanged.

#include <memory>

#include "common/logger.hpp"
#include "http/engine.hpp"
#include "proxy/forwarder.hpp"
#include "proxy/router.hpp"

namespace corvane::api {

class ClaudeHandler {
 public:
  // All references are shared and must outlive the handler.
  ClaudeHandler(proxy::Forwarder& forwarder, const proxy::Router& router, common::Logger& logger);
  ClaudeHandler(const ClaudeHandler&) = delete;
  ClaudeHandler& operator=(const ClaudeHandler&) = delete;

  // POST /v1/messages. A body that is not JSON is not refused here: its empty model is looked
  // up like any other and normally ends in 404.
  http::Awaitable<void> Messages(http::Request& req, http::RequestContext& ctx,
                                 http::ResponseWriter& w);

 private:
  proxy::Forwarder& forwarder_;
  const proxy::Router& router_;
  common::Logger& logger_;
};

std::unique_ptr<ClaudeHandler> NewClaudeHandler(proxy::Forwarder& forwarder,
                                                const proxy::Router& router,
                                                common::Logger& logger);

}  // namespace corvane::api
