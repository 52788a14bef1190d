#pragma once
// The Gemini bridge: OpenAI chat completions served by providers of type "gemini". The body is
// translated into a generateContent request, sent with the provider's keys in turn, and the
// answer translated back: whole, or re-framed event by event as it arrives. It has no route of
// its own: the OpenAI chat handler hands requests over once it has found a gemini provider.

#include <memory>
#include <string>

#include "common/logger.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "proxy/forwarder.hpp"
#include "proxy/providers/provider_adapter.hpp"
#include "proxy/router.hpp"

namespace corvane::api {

class GeminiHandler {
 public:
  // All references are shared and must outlive the handler. The forwarder lends its upstream
  // client, key state and retry waits.
  GeminiHandler(proxy::Forwarder& forwarder, const proxy::Router& router, common::Logger& logger);
  GeminiHandler(const GeminiHandler&) = delete;
  GeminiHandler& operator=(const GeminiHandler&) = delete;

  // Chat completions for a body whose "model" is already `model`, the name the upstream knows,
  // and whose fields the chat handler has read; `adapter` translates for the provider. The
  // model is looked up again by that name, so a display name is routed a second time by its
  // model's name.
  http::Awaitable<void> ChatCompletions(http::Request& req, http::RequestContext& ctx,
                                        http::ResponseWriter& w, const proxy::RequestFields& fields,
                                        const std::string& model,
                                        const proxy::ProviderAdapter& adapter);

 private:
  proxy::Forwarder& forwarder_;
  const proxy::Router& router_;
  common::Logger& logger_;
};

std::unique_ptr<GeminiHandler> NewGeminiHandler(proxy::Forwarder& forwarder,
                                                const proxy::Router& router,
                                                common::Logger& logger);

}  // namespace corvane::api
