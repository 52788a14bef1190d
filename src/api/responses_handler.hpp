#pragma once
// POST /v1/responses: the Responses API over chat completions. The request becomes a
// chat-completions request sent to the provider's "/chat/completions" (or, for a gemini
// provider once the bridge is attached, a generateContent request), and the answer comes back as
// a Responses object, or as the Responses event stream written as the upstream's chunks arrive.

#include <memory>

#include "common/logger.hpp"
#include "db/store.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "proxy/forwarder.hpp"
#include "proxy/providers/provider_adapter.hpp"
#include "proxy/router.hpp"

namespace corvane::api {

class GeminiHandler;
struct ResponsesRequest;

class ResponsesHandler {
 public:
  // All references are shared and must outlive the handler. The forwarder lends its upstream
  // client, key state and retry waits; the store is kept for later use.
  ResponsesHandler(proxy::Forwarder& forwarder, const proxy::Router& router, common::Logger& logger,
                   db::Store& store);
  ResponsesHandler(const ResponsesHandler&) = delete;
  ResponsesHandler& operator=(const ResponsesHandler&) = delete;

  // Gemini providers are served through the bridge's translators once it is attached.
  // Start-up only.
  void SetGeminiHandler(GeminiHandler* gemini) { gemini_ = gemini; }

  http::Awaitable<void> Responses(http::Request& req, http::RequestContext& ctx,
                                  http::ResponseWriter& w);

 private:
  http::Awaitable<void> handleUpstream(http::RequestContext& ctx, http::ResponseWriter& w,
                                       const proxy::Route& route, const ResponsesRequest& respReq,
                                       const proxy::ProviderAdapter& adapter);

  proxy::Forwarder& forwarder_;
  const proxy::Router& router_;
  common::Logger& logger_;
  db::Store& store_;
  GeminiHandler* gemini_ = nullptr;
};

std::unique_ptr<ResponsesHandler> NewResponsesHandler(proxy::Forwarder& forwarder,
                                                      const proxy::Router& router,
                                                      common::Logger& logger, db::Store& store);

}  // namespace corvane::api
