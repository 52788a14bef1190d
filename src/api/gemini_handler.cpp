/*
 * Serves one chat completion through a provider adapter in a fixed sequence: resolve the model,
 * admit the request, translate the body, send it, then relay the answer translated back. Each step
 * needs the result of the ones before it, and a failed step ends the coroutine at once. Only a
 * translation failure is answered here; the other steps receive the response writer and are left
 * to answer for themselves.
 */
#include "api/gemini_handler.hpp"

#include <string>
#include <utility>

#include "api/dialects.hpp"
#include "api/provider_route.hpp"
#include "models/request_facts.hpp"
#include "proxy/admission.hpp"
#include "proxy/pipeline.hpp"

namespace corvane::api {
namespace {

constexpr proxy::AttemptLogs kChatLogs{
    .rate_limited = "gemini rate limited (429), switching to next key",
    .unavailable = "gemini service unavailable (503), retrying",
    .send_failed = "gemini upstream request failed",
};

}  // namespace

GeminiHandler::GeminiHandler(proxy::Forwarder& forwarder, const proxy::Router& router,
                             common::Logger& logger)
    : forwarder_(forwarder), router_(router), logger_(logger) {}

// The reference parameters are used after suspension points, so the caller must keep them alive
// until this coroutine finishes; awaiting it directly does that.
http::Awaitable<void> GeminiHandler::ChatCompletions(http::Request& req, http::RequestContext& ctx,
                                                     http::ResponseWriter& w,
                                                     const proxy::RequestFields& fields,
                                                     const std::string& model,
                                                     const proxy::ProviderAdapter& adapter) {
  const auto route = resolveModel(router_, model, ctx, w);
  if (!route) co_return;
  // Points into the local route, which lives in the coroutine frame until the handler ends.
  // Admission sees the client's body, not the translated one.
  const proxy::AdmitArgs admit{.route = &*route, .body = req.body};
  const auto admitted = co_await proxy::AdmitRequest(forwarder_, ctx, w, admit, kOpenAIDialect);
  if (!admitted) co_return;
  auto translated = adapter.ChatRequest(req.body);
  if (!translated) {
    kOpenAIDialect.answer_failure(
        w, {proxy::Failure::Kind::kTranslateFailed, std::move(translated.error().message)});
    co_return;
  }
  // Recorded only once translation has succeeded, and before sending, so it is already in place if
  // the upstream call fails.
  models::FactsOf(ctx).request_summary = fields.summary;
  const proxy::Outgoing out{.model = model, .stream = fields.stream, .body = *translated};
  auto sent = co_await proxy::SendToProvider(forwarder_, logger_, ctx, w, *route->provider, adapter,
                                             out, kChatLogs, kOpenAIDialect);
  if (!sent) co_return;
  // The relay gets the client's original body, not the translated one that was sent.
  co_await proxy::RelayTranslated(ctx, w, *sent->response, adapter, model, req.body, fields.stream,
                                  kOpenAIDialect);
}

std::unique_ptr<GeminiHandler> NewGeminiHandler(proxy::Forwarder& forwarder,
                                                const proxy::Router& router,
                                                common::Logger& logger) {
  return std::make_unique<GeminiHandler>(forwarder, router, logger);
}

}  // namespace corvane::api
