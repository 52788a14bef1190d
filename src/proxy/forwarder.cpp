#include "proxy/forwarder.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "common/json.hpp"
#include "proxy/attempts.hpp"
#include "proxy/forwarder_impl.hpp"
#include "common/json_reader.hpp"
#include "proxy/sse_inspector.hpp"
#include "proxy/usage.hpp"
#include "proxy/wait.hpp"

namespace corvane::proxy {

namespace {

constexpr AttemptLogs kLogs{
    .rate_limited = "rate limited (429), switching to next key",
    .unavailable = "service unavailable (503), retrying",
    .send_failed = "upstream request failed",
};

bool startsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && http::EqualsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

// Client headers never copied upstream: the gateway credential and our body type, the
// client's cookies (the gateway's session among them), and the framing, expectation and
// hop-by-hop headers, which the upstream client writes for the body actually sent.
bool skipClientHeader(std::string_view name) {
  static constexpr std::string_view kSkipped[] = {
      "Authorization",     "Content-Type", "Host",       "Content-Length",
      "Transfer-Encoding", "Trailer",      "Connection", "Keep-Alive",
      "Upgrade",           "TE",           "Cookie",     "Expect",
  };
  if (name.empty() || name.front() == ':') return true;  // HTTP/2 pseudo-headers
  for (std::string_view s : kSkipped) {
    if (http::EqualsIgnoreCase(name, s)) return true;
  }
  return startsWithIgnoreCase(name, "Proxy-");
}

// Upstream answer headers that describe the upstream connection, not the answer (our server
// frames the answer to the client itself), and cookies: an upstream must not set any for the
// gateway's origin in the client's browser.
bool skipUpstreamHeader(std::string_view name) {
  static constexpr std::string_view kSkipped[] = {
      "Connection", "Keep-Alive", "Transfer-Encoding", "Content-Length",
      "Trailer",    "Upgrade",    "Set-Cookie",        "Set-Cookie2",
  };
  for (std::string_view s : kSkipped) {
    if (http::EqualsIgnoreCase(name, s)) return true;
  }
  return startsWithIgnoreCase(name, "Proxy-");
}

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

void recordTokens(http::RequestContext& ctx, const Tokens& t) {
  if (t.prompt + t.completion + t.cache <= 0) return;
  ctx.prompt_tokens = t.prompt;
  ctx.completion_tokens = t.completion;
  ctx.input_cache_tokens = t.cache;
}

}  // namespace

// --- pure helpers --------------------------------------------------------------------------

http::Client NewHTTPClient(std::chrono::seconds timeout) {
  http::ClientOptions options;
  options.timeout = timeout;
  return http::Client(options);
}

std::string MergeExtraBody(std::string_view body,
                           const std::map<std::string, std::string>& extraBody) {
  if (extraBody.empty()) return std::string(body);
  auto obj = corvane::json::RawObject::Parse(body);
  if (!obj) return std::string(body);
  for (const auto& [name, raw] : extraBody) {
    (void)obj->Set(name, raw);  // a value that is not valid JSON is skipped
  }
  return obj->Serialize();
}

RequestFields ReadRequestFields(std::string_view body) {
  RequestFields out;
  std::optional<std::string> summary;
  // A body with bytes that are not UTF-8 is refused like any other malformed body; the log's
  // summary still reads it, each such byte as U+FFFD.
  const bool valid_utf8 = simdjson::validate_utf8(body.data(), body.size());
  json::WithDocument(body, [&](json::Element root) {
    summary = RequestSummaryIn(root);
    if (!valid_utf8 || (!root.is_null() && !root.is_object())) return true;
    out.object = root.is_object();
    std::string_view model;
    bool stream_valid = true;
    out.ok = json::ReadObject(root, [&](std::string_view key, json::Element v) {
      if (json::KeyIs(key, "model")) return json::ReadText(v, model);
      if (json::KeyIs(key, "stream")) {
        // Anything but true counts as false: a "stream" of the wrong type must not make the
        // body look undecodable and so switch off the model's limits and extra body.
        bool stream = false;
        const bool is_bool = v.get_bool().get(stream) == simdjson::SUCCESS;
        stream_valid = is_bool || v.is_null();
        out.stream = is_bool && stream;
      }
      return true;
    });
    if (!out.ok) {
      out = RequestFields{};
      return true;
    }
    out.model = model;
    out.stream_valid = stream_valid;
    return true;
  }, json::InvalidUtf8::kReplace);
  out.summary = summary ? std::move(*summary) : Truncate(body, kSummaryChars);
  return out;
}

void logSendFailure(common::Logger& logger, std::string_view msg, const http::RequestContext& ctx,
                    const Error& error) {
  // A client that left is not an upstream fault: no error entry (and stack) for it.
  if (ctx.cancellation.IsCancelled()) {
    logger.Warn(msg, {{"error", error}});
  } else {
    logger.Error(msg, {{"error", error}});
  }
}

std::string rateLimitBody(std::string_view model) {
  corvane::json::Writer w;
  w.BeginObject().Key("error").String("rate limit exceeded").Key("model").String(model).EndObject();
  return w.Finish().value_or(std::string());
}

std::string upstreamURL(std::string_view base_url, std::string_view path) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  std::string url;
  url.reserve(base_url.size() + path.size());
  url.append(base_url).append(path);
  return url;
}

http::HeaderList upstreamHeaders(const models::Provider& provider, std::string_view key,
                                 const http::Headers& client, bool skip_x_api_key) {
  http::HeaderList out;
  out.reserve(client.size() + 3);
  if (provider.provider_type == "anthropic") {
    out.emplace_back("x-api-key", std::string(key));
    out.emplace_back("anthropic-version", "2023-06-01");
  } else if (provider.provider_type != "gemini") {
    // A gemini provider's key travels in the URL, which only the Gemini bridge builds.
    std::string bearer = "Bearer ";
    bearer.append(key);
    out.emplace_back("Authorization", std::move(bearer));
  }
  out.emplace_back("Content-Type", "application/json");
  size_t own = out.size();  // out[0, own) are ours; a client header of the same name wins

  for (const auto& f : client) {
    if (skipClientHeader(f.name)) continue;
    if (skip_x_api_key && http::EqualsIgnoreCase(f.name, "x-api-key")) continue;
    const auto same = [&](const auto& h) { return http::EqualsIgnoreCase(h.first, f.name); };
    if (std::any_of(out.begin() + static_cast<std::ptrdiff_t>(own), out.end(), same)) {
      continue;  // only the first value of a repeated client header
    }
    const auto ours =
        std::find_if(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(own), same);
    if (ours != out.begin() + static_cast<std::ptrdiff_t>(own)) {
      out.erase(ours);
      --own;
    }
    out.emplace_back(f.name, f.value);
  }
  return out;
}

// --- answer writer ---------------------------------------------------------------------------

http::Awaitable<void> Forwarder::Impl::writeUpstreamResp(http::RequestContext& ctx,
                                                         http::ResponseWriter& w,
                                                         http::UpstreamResponse& resp,
                                                         std::string_view originalBody,
                                                         bool isStream) {
  for (const auto& [name, value] : resp.headers) {
    if (!skipUpstreamHeader(name)) w.AddHeader(name, value);
  }

  if (isStream || contains(resp.Header("Content-Type"), "text/event-stream")) {
    SSEInspector inspector;
    bool broken = false;
    // Bytes that came with the headers go out with ours, and the last ones with the end of the
    // stream: a short stream costs the client's connection a write or two, not one per piece.
    std::string chunk;
    if (resp.body.Ready()) {
      if (auto first = co_await resp.body.Read(); first) chunk = std::move(*first);
    }
    std::string_view rest = chunk;
    const std::string_view first_piece = rest.substr(0, kRelayChunkBytes);
    rest.remove_prefix(first_piece.size());
    inspector.Feed(first_piece);
    if (co_await w.BeginStream(resp.status, first_piece)) {
      if (metrics && ctx.log_entry) {
        metrics->FirstByte(std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                                         ctx.log_entry->start_steady)
                               .count());
      }
      // Counted on this reactor until the relay ends, however it ends.
      struct OpenStream {
        common::Metrics* m;
        explicit OpenStream(common::Metrics* mm) : m(mm) {
          if (m) m->StreamOpened();
        }
        ~OpenStream() {
          if (m) m->StreamClosed();
        }
      } open_stream(metrics);
      bool client_gone = false;
      bool ended = false;
      while (!client_gone && !ended) {
        while (!rest.empty()) {
          const std::string_view piece = rest.substr(0, kRelayChunkBytes);
          rest.remove_prefix(piece.size());
          inspector.Feed(piece);
          if (rest.empty() && resp.body.Finished()) {
            ended = true;
            client_gone = !co_await w.End(piece);
            break;
          }
          if (!co_await w.Write(piece)) {
            client_gone = true;  // stop reading: dropping the answer cancels the upstream
            break;
          }
        }
        if (client_gone || ended) break;
        auto next = co_await resp.body.Read();
        if (!next) {
          broken = true;
          break;
        }
        if (next->empty()) break;
        chunk = std::move(*next);
        rest = chunk;
      }
      resp.body = http::BodyReader();
      // An upstream that broke off (or ran out of time) must not look like a complete answer.
      if (broken) {
        w.Abort();
      } else if (!client_gone && !ended) {
        co_await w.End();
      }
    }
    resp.body = http::BodyReader();

    Tokens t = ParseTokens(inspector.last_usage());
    if (t == Tokens{}) t.prompt = estimatePromptTokens(originalBody);
    if (t.completion == 0 && !inspector.content().empty()) {
      t.completion = static_cast<int64_t>(inspector.content().size() / 4);
    }
    recordTokens(ctx, t);
    co_return;
  }

  auto body = co_await resp.body.ReadAll(kMaxUpstreamBodyBytes);
  resp.body = http::BodyReader();
  if (!body) {
    // Our error text is not in the upstream's encoding.
    w.headers().Del("Content-Encoding");
    w.Json(500, corvane::json::ErrorBody("failed to read response"));
    co_return;
  }
  AnswerFacts answer = ReadAnswer(*body);
  Tokens t = answer.tokens;
  if (t == Tokens{}) {
    t.prompt = estimatePromptTokens(originalBody);
    t.completion = estimateCompletionTokens(*body);
  }
  recordTokens(ctx, t);
  ctx.response_summary = std::move(answer.summary);
  const std::string_view content_type = resp.Header("Content-Type");
  if (content_type.empty()) {
    w.Send(resp.status, std::move(*body));
  } else {
    w.Send(resp.status, std::move(*body), content_type);
  }
}

// --- Forwarder -------------------------------------------------------------------------------

Forwarder::Forwarder(common::Logger& logger) : Forwarder(logger, ForwarderOptions{}) {}

Forwarder::Forwarder(common::Logger& logger, ForwarderOptions options)
    : impl_(std::make_unique<Impl>(logger, std::move(options))) {}

Forwarder::~Forwarder() = default;

int Forwarder::GetCurrentKeyIndex(int64_t provider_id) const {
  return impl_->keys.GetCurrentKeyIndex(provider_id);
}

int Forwarder::AdvanceKey(int64_t provider_id, int key_count) {
  return impl_->keys.AdvanceKey(provider_id, key_count);
}

int Forwarder::getVirtualModelIndex(int64_t provider_id, std::string_view model) const {
  return impl_->virtual_starts.getVirtualModelIndex(provider_id, model);
}

const http::Client& Forwarder::client() const { return impl_->client; }

std::chrono::milliseconds Forwarder::retry_delay() const { return impl_->retry_delay; }

common::Metrics* Forwarder::metrics() const { return impl_->metrics; }

http::Awaitable<void> Forwarder::Forward(http::Request& req, http::RequestContext& ctx,
                                         http::ResponseWriter& w, const Route& route,
                                         std::string_view path, const RequestFields& fields) {
  const models::Provider& provider = *route.provider;
  ctx.request_summary = fields.summary;

  // A body that is not an object is sent as it is: no extra body, no limit.
  const models::ModelConfig* entry = fields.ok && fields.object ? route.entry : nullptr;
  std::string merged;
  const bool has_extra = entry && !entry->extra_body.empty();
  if (has_extra) merged = MergeExtraBody(req.body, entry->extra_body);
  const std::string& body = has_extra ? merged : req.body;

  if (entry && entry->rpm > 0 &&
      !impl_->limiters.checkModelRPM(provider.id, limitName(*entry), entry->rpm)) {
    w.Json(429, rateLimitBody(limitName(*entry)));
    co_return;
  }

  const std::string url = upstreamURL(provider.base_url, path);
  const auto build = [&](std::string_view key) {
    return http::UpstreamRequest(
        req.method, url, upstreamHeaders(provider, key, req.headers, ctx.key_in_x_api_key), body);
  };
  KeyAttempt out = co_await RunKeyAttempts(*this, impl_->logger, ctx, provider, build, kLogs);
  switch (out.kind) {
    case KeyAttempt::Kind::kCreateFailed:
      w.Json(500, corvane::json::ErrorBody("failed to create request"));
      co_return;
    case KeyAttempt::Kind::kSendFailed:
    case KeyAttempt::Kind::kAllRateLimited:  // not produced without a target
      w.Json(502, corvane::json::ErrorBody("upstream request failed: " + out.error.message));
      co_return;
    case KeyAttempt::Kind::kAnswer:
      break;
  }
  ctx.provider_key_index = out.key_index;
  co_await impl_->writeUpstreamResp(ctx, w, *out.response, body, fields.stream);
}

}  // namespace corvane::proxy
