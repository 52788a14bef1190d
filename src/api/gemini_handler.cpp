#include "api/gemini_handler.hpp"

#include <string>
#include <utility>

#include "common/json.hpp"
#include "api/gemini.hpp"
#include "api/model_route.hpp"
#include "api/provider_route.hpp"
#include "proxy/attempts.hpp"
#include "proxy/usage.hpp"

namespace corvane::api {
namespace {

// A non-streamed upstream answer larger than this is refused rather than held in memory.
constexpr size_t kMaxAnswerBytes = size_t{64} << 20;

constexpr proxy::AttemptLogs kChatLogs{
    .rate_limited = "gemini rate limited (429), switching to next key",
    .unavailable = "gemini service unavailable (503), retrying",
    .send_failed = "gemini upstream request failed",
};

bool isEventStream(const http::UpstreamResponse& resp) {
  return resp.Header("Content-Type").find("text/event-stream") != std::string_view::npos;
}

void recordTokens(http::RequestContext& ctx, const proxy::Tokens& t) {
  ctx.prompt_tokens = t.prompt;
  ctx.completion_tokens = t.completion;
  ctx.input_cache_tokens = t.cache;
}

// Relays a Gemini event stream as OpenAI chunks, each piece flushed as it arrives, ending with
// "data: [DONE]" when the upstream ended cleanly with a success status. A stream that breaks
// off (a read error, a time-out, a line over the re-framer's limit) is cut, not ended, so the
// client cannot take it for a complete answer. Records the tokens of the last usage seen, or
// estimates from the texts.
http::Awaitable<void> relayStream(http::RequestContext& ctx, http::ResponseWriter& w,
                                  http::UpstreamResponse& resp, const std::string& model,
                                  std::string_view request_body) {
  w.SetHeader("Content-Type", "text/event-stream");
  w.SetHeader("Cache-Control", "no-cache");
  w.SetHeader("Connection", "keep-alive");
  GeminiStreamReader reader(model);
  if (!co_await w.BeginStream(resp.status)) co_return;
  bool broken = false;
  bool client_gone = false;
  std::string out;
  while (true) {
    auto piece = co_await resp.body.Read();
    if (!piece) {
      broken = true;
      break;
    }
    if (piece->empty()) break;
    out.clear();
    if (!reader.Feed(*piece, out)) broken = true;
    if (!out.empty() && !co_await w.Write(out)) {
      client_gone = true;
      break;
    }
    if (broken) break;
  }
  resp.body = http::BodyReader();  // abandons what the upstream still had to send
  if (broken) {
    w.Abort();
  } else if (!client_gone) {
    out.clear();
    reader.Finish(out);
    if (resp.status >= 200 && resp.status < 300) out.append("data: [DONE]\n\n");
    co_await w.End(out);
  }

  proxy::Tokens t = parseGeminiUsage(reader.last_usage());
  if (t == proxy::Tokens{}) t.prompt = proxy::estimatePromptTokens(request_body);
  if (t.completion == 0) t.completion = static_cast<int64_t>(reader.content().size() / 4);
  recordTokens(ctx, t);
}

}  // namespace

GeminiHandler::GeminiHandler(proxy::Forwarder& forwarder, const proxy::Router& router,
                             common::Logger& logger)
    : forwarder_(forwarder), router_(router), logger_(logger) {}

http::Awaitable<void> GeminiHandler::ChatCompletions(http::Request& req, http::RequestContext& ctx,
                                                     http::ResponseWriter& w) {
  auto fields = readChatModel(req.body, w);
  if (!fields) co_return;
  const std::string model = std::move(fields->model);
  const auto route = resolveModel(router_, model, ctx, w);
  if (!route) co_return;
  const proxy::ProviderRef& provider = route->provider;

  auto translated = translateOpenAIToGemini(req.body);
  if (!translated) {
    w.Json(500, json::ErrorBody(translated.error().message));
    co_return;
  }
  ctx.request_summary = std::move(fields->summary);

  const bool stream = fields->stream;
  const auto build = [&](std::string_view key) {
    return http::UpstreamRequest("POST", geminiURL(provider->base_url, model, key, stream),
                                 {{"Content-Type", "application/json"}}, translated->body);
  };
  proxy::KeyAttempt out =
      co_await proxy::RunKeyAttempts(forwarder_, logger_, ctx, *provider, build, kChatLogs);
  if (out.kind == proxy::KeyAttempt::Kind::kCreateFailed) {
    w.Json(500, json::ErrorBody("failed to create request"));
    co_return;
  }
  if (out.kind == proxy::KeyAttempt::Kind::kSendFailed) {
    w.Json(502, json::ErrorBody("upstream request failed: " + out.error.message));
    co_return;
  }
  ctx.provider_key_index = out.key_index;
  http::UpstreamResponse& resp = *out.response;

  if (stream || isEventStream(resp)) {
    co_await relayStream(ctx, w, resp, model, req.body);
    co_return;
  }
  auto body = co_await resp.body.ReadAll(kMaxAnswerBytes);
  resp.body = http::BodyReader();
  if (!body) {
    w.Json(500, json::ErrorBody("failed to read response"));
    co_return;
  }
  recordTokens(ctx, parseGeminiUsage(*body));
  std::string answer = translateGeminiToOpenAI(*body, model);
  ctx.response_summary = proxy::ExtractResponseSummary(answer);
  w.Send(resp.status, std::move(answer), "application/json");
}

std::unique_ptr<GeminiHandler> NewGeminiHandler(proxy::Forwarder& forwarder,
                                                const proxy::Router& router,
                                                common::Logger& logger) {
  return std::make_unique<GeminiHandler>(forwarder, router, logger);
}

}  // namespace corvane::api
