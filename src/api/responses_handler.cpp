/*
 * Serves a Responses request by turning it into a chat-completions call and turning the answer
 * back. Responses checks the parsed request, resolves the route, passes admission and picks the
 * adapter; handleUpstream then builds and sends the body and chooses between a whole JSON answer
 * and an event stream. For a stream, streamResponses pumps upstream bytes through the optional
 * re-framer into the writer, which keeps the state of the answer. Once streaming has begun the
 * client's status is fixed at 200, so later failures travel as events. Both answer paths record
 * token usage, with estimates where the upstream supplied none.
 */
#include "api/responses_handler.hpp"

#include <chrono>
#include <string>
#include <utility>

#include "api/dialects.hpp"
#include "api/responses.hpp"
#include "models/request_facts.hpp"
#include "proxy/admission.hpp"
#include "proxy/pipeline.hpp"
#include "proxy/usage.hpp"

namespace corvane::api {
namespace {

// Of an upstream error document on a streamed request, this much is read for its message.
constexpr size_t kMaxErrorBytes = size_t{64} << 10;

constexpr proxy::AttemptLogs kChatLogs{
    .rate_limited = "responses rate limited (429), switching to next key",
    .unavailable = "responses service unavailable (503), retrying",
    .send_failed = "upstream request failed",
};
constexpr proxy::AttemptLogs kGeminiLogs{
    .rate_limited = "responses gemini rate limited (429), switching to next key",
    .unavailable = "responses gemini service unavailable (503), retrying",
    .send_failed = "gemini upstream request failed",
};

// Writes the Responses event stream for a streamed upstream answer, reading the upstream as it
// arrives; a Gemini answer goes through the re-framer first, so one writer serves both. An
// upstream error status, an error event, or a stream that breaks off ends with
// "response.failed", never with "response.completed".
http::Awaitable<void> streamResponses(http::RequestContext& ctx, http::ResponseWriter& w,
                                      http::UpstreamResponse& resp, ResponsesStreamWriter& writer,
                                      proxy::ChatReframer* reframer, std::string_view chat_body) {
  w.SetHeader("Content-Type", "text/event-stream");
  w.SetHeader("Cache-Control", "no-cache");
  w.SetHeader("Connection", "keep-alive");
  // Built before the co_await: g++ 12 destroys some temporaries inside co_await twice.
  const std::string opening = writer.Begin();
  // The client gets status 200 and the opening event before the upstream status is looked at, so
  // an upstream 502 can only be told as "response.failed". If this first write fails, the function
  // returns without recording tokens.
  if (!co_await w.BeginStream(200, opening)) co_return;

  // A set failure ends the read loop and selects the closing event; client_gone suppresses the
  // closing event altogether.
  std::optional<std::string> failure;
  bool client_gone = false;
  if (resp.status < 200 || resp.status >= 300) {
    auto body = co_await resp.body.ReadAll(kMaxErrorBytes);
    // When the error body cannot be read, an empty one is passed, so the message still carries the
    // status.
    failure = upstreamErrorMessage(resp.status, body ? *body : std::string());
  }
  std::string chunks;
  std::string out;
  while (!failure) {
    auto piece = co_await resp.body.Read();
    // An error means the upstream broke off; an empty piece, tested next, is its normal end.
    if (!piece) {
      failure = "upstream stream broke off: " + piece.error().message;
      break;
    }
    if (piece->empty()) break;
    // The view points into piece or into chunks, both of which stay unchanged until Feed has
    // consumed it.
    std::string_view input = *piece;
    if (reframer) {
      chunks.clear();
      reframer->Feed(*piece, chunks);
      input = chunks;
    }
    out.clear();
    // Feed may return an error and still have filled out with events from earlier lines of the
    // same piece. They are written below before the loop condition sees the failure, so the client
    // gets them ahead of the closing event.
    failure = writer.Feed(input, out);
    if (!out.empty() && !co_await w.Write(out)) {
      client_gone = true;
      break;
    }
  }
  resp.body = http::BodyReader();
  // Only a stream that ended normally is flushed: the re-framer may still hold chunks, and the
  // writer a last line without line feed. Both must be drained before tokens() is read, since that
  // line can carry the usage.
  if (!failure && !client_gone) {
    if (reframer) {
      chunks.clear();
      reframer->Finish(chunks);
      out.clear();
      failure = writer.Feed(chunks, out);
      if (!out.empty()) co_await w.Write(out);
    }
    writer.FinishInput();
  }
  proxy::Tokens tokens = writer.tokens();
  // All-zero counts mean no usage was reported and no text or call arguments were counted, as when
  // the upstream fails at once; the prompt is then estimated from the chat body.
  if (tokens == proxy::Tokens{}) tokens.prompt = proxy::estimatePromptTokens(chat_body);
  proxy::RecordTokens(ctx, tokens);
  // Tokens are recorded before this return, so an answer the client abandoned midway is still
  // counted.
  if (client_gone) co_return;
  const std::string closing = failure ? writer.Failed(*failure) : writer.Completed();
  co_await w.End(closing);
}

}  // namespace

ResponsesHandler::ResponsesHandler(proxy::Forwarder& forwarder, const proxy::Router& router,
                                   common::Logger& logger, db::Store& store)
    : forwarder_(forwarder), router_(router), logger_(logger), store_(store) {}

http::Awaitable<void> ResponsesHandler::Responses(http::Request& req, http::RequestContext& ctx,
                                                  http::ResponseWriter& w) {
  auto parsed = readResponsesRequest(req.body);
  if (!parsed) {
    w.Json(400, responsesErrorJSON("invalid_request_error", "invalid request body"));
    co_return;
  }
  const ResponsesRequest respReq = std::move(*parsed);
  if (respReq.model.empty()) {
    w.Json(400, responsesErrorJSON("invalid_request_error", "model is required"));
    co_return;
  }
  // Tests for presence, not content: an empty text "" is held as raw JSON and passes.
  if (!respReq.input) {
    w.Json(400, responsesErrorJSON("invalid_request_error", "input is required"));
    co_return;
  }
  // Set before the remaining checks, so a request refused for stored state or an unknown model is
  // logged with the model it asked for.
  if (ctx.log_entry) ctx.log_entry->model = respReq.model;
  if (auto refused = unsupportedState(respReq)) {
    w.Json(400, responsesErrorJSON("invalid_request_error", *refused));
    co_return;
  }
  auto found = router_.Resolve(respReq.model);
  if (!found) {
    w.Json(404, responsesErrorJSON("not_found", found.error().message));
    co_return;
  }
  const proxy::Route route = std::move(*found);
  proxy::RecordRoute(ctx, route);
  const proxy::AdmitArgs admit{.route = &route, .body = req.body};
  const auto admitted = co_await proxy::AdmitRequest(forwarder_, ctx, w, admit, kResponsesDialect);
  if (!admitted) co_return;
  // Providers that speak chat completions get the OpenAI form with a Bearer key, whatever
  // their type; a provider whose chat needs translating goes through its adapter when the
  // bridge is attached.
  const proxy::ProviderAdapter& own = proxy::AdapterFor(route.provider->provider_type);
  // Without the bridge, a provider whose chat needs translating is also handled by the
  // OpenAI-compatible adapter. handleUpstream derives its own flag from the adapter passed here,
  // so this choice settles the request body, log texts and stream handling together.
  const bool translated = own.TranslatesChat() && gemini_ != nullptr;
  co_await handleUpstream(ctx, w, route, respReq,
                          translated ? own : proxy::OpenAICompatibleAdapter());
}

http::Awaitable<void> ResponsesHandler::handleUpstream(http::RequestContext& ctx,
                                                       http::ResponseWriter& w,
                                                       const proxy::Route& route,
                                                       const ResponsesRequest& respReq,
                                                       const proxy::ProviderAdapter& adapter) {
  const models::Provider& provider = *route.provider;
  const std::string upstreamModel(route.upstream_name);
  const bool translated = adapter.TranslatesChat();
  auto resp_id = generateResponseID();
  auto msg_id = generateMessageID();
  if (!resp_id || !msg_id) {
    w.Json(500, responsesErrorJSON("server_error", "failed to create response id"));
    co_return;
  }
  // Recorded before the body is built, so a request whose input cannot be translated still has its
  // summary.
  models::FactsOf(ctx).request_summary = extractResponsesSummary(respReq);
  auto chat_body = buildChatCompletionsBody(respReq, upstreamModel);
  if (!chat_body) {
    w.Json(400, responsesErrorJSON("invalid_request_error", chat_body.error().message));
    co_return;
  }
  // A copy, because chat_body is needed again for prompt estimates after body has been translated
  // or merged.
  std::string body = *chat_body;
  if (translated) {
    // The chat body is ours and well formed: what the bridge cannot take is the client's input
    // (an image given by URL, for one).
    auto request = adapter.ChatRequest(body);
    if (!request) {
      w.Json(400, responsesErrorJSON("invalid_request_error", request.error().message));
      co_return;
    }
    body = std::move(*request);
  } else if (route.entry && !route.entry->extra_body.empty()) {
    body = proxy::MergeExtraBody(body, route.entry->extra_body);
  }

  const bool stream = respReq.stream;
  const proxy::Outgoing out{.model = upstreamModel, .stream = stream, .body = body};
  auto sent =
      co_await proxy::SendToProvider(forwarder_, logger_, ctx, w, provider, adapter, out,
                                     translated ? kGeminiLogs : kChatLogs, kResponsesDialect);
  if (!sent) co_return;
  http::UpstreamResponse& resp = *sent->response;

  // A substring search, so a value with parameters such as "text/event-stream; charset=utf-8"
  // matches too.
  const bool event_stream =
      resp.Header("Content-Type").find("text/event-stream") != std::string_view::npos;
  // A chat-completions upstream may stream although the client did not ask for it; its answer is
  // then relayed as Responses events. For a translated provider only the request's own flag
  // decides.
  if (stream || (!translated && event_stream)) {
    const int64_t created_at = std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
    ResponsesStreamWriter writer(*resp_id, *msg_id, upstreamModel, created_at);
    const std::unique_ptr<proxy::ChatReframer> reframer =
        translated ? adapter.ChatStream(upstreamModel) : nullptr;
    co_await streamResponses(ctx, w, resp, writer, reframer.get(), *chat_body);
    co_return;
  }

  auto answer = co_await resp.body.ReadAll(proxy::kMaxUpstreamBodyBytes);
  resp.body = http::BodyReader();
  if (!answer) {
    kResponsesDialect.answer_failure(w, {proxy::Failure::Kind::kReadFailed, {}});
    co_return;
  }
  const std::string chat = adapter.ChatAnswer(*answer, upstreamModel);
  proxy::Tokens tokens = adapter.ChatUsage(*answer);
  // Usage is read from the raw answer, in the provider's own form; if all counts are zero, both
  // sides are estimated, the completion from the translated chat.
  if (tokens == proxy::Tokens{}) {
    tokens.prompt = proxy::estimatePromptTokens(*chat_body);
    tokens.completion = proxy::estimateCompletionTokens(chat);
  }
  proxy::RecordTokens(ctx, tokens);
  models::FactsOf(ctx).response_summary = proxy::ExtractResponseSummary(chat);
  w.Send(resp.status, chatCompletionsToResponses(chat, upstreamModel, *resp_id, *msg_id),
         "application/json");
}

std::unique_ptr<ResponsesHandler> NewResponsesHandler(proxy::Forwarder& forwarder,
                                                      const proxy::Router& router,
                                                      common::Logger& logger, db::Store& store) {
  return std::make_unique<ResponsesHandler>(forwarder, router, logger, store);
}

}  // namespace corvane::api
