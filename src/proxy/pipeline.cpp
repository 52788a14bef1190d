#include "proxy/pipeline.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include "common/json.hpp"
#include "models/request_facts.hpp"
#include "proxy/forwarder_impl.hpp"

namespace corvane::proxy {

namespace {

bool startsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && http::EqualsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

// Whether a `Connection` header of the client names `name` as a hop-by-hop header of its own.
bool nominatedByConnection(std::span<const std::string_view> connection, std::string_view name) {
  for (std::string_view value : connection) {
    while (!value.empty()) {
      const size_t comma = value.find(',');
      std::string_view token = value.substr(0, comma);
      while (!token.empty() && (token.front() == ' ' || token.front() == '\t'))
        token.remove_prefix(1);
      while (!token.empty() && (token.back() == ' ' || token.back() == '\t'))
        token.remove_suffix(1);
      if (http::EqualsIgnoreCase(token, name)) return true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return false;
}

// Upstream answer headers that describe the upstream connection, not the answer (our server
// frames the answer to the client itself); cookies and origin policies: an upstream must not
// set cookies, HSTS, alternative services or a content policy for the gateway's origin (the
// console lives there); its content-type options, which the relay sets itself.
bool skipUpstreamHeader(std::string_view name) {
  static constexpr std::string_view kSkipped[] = {
      "Connection",
      "Keep-Alive",
      "Transfer-Encoding",
      "Content-Length",
      "Trailer",
      "Upgrade",
      "Set-Cookie",
      "Set-Cookie2",
      "Strict-Transport-Security",
      "Alt-Svc",
      "Content-Security-Policy",
      "Content-Security-Policy-Report-Only",
      "X-Content-Type-Options",
  };
  for (std::string_view s : kSkipped) {
    if (http::EqualsIgnoreCase(name, s)) return true;
  }
  return startsWithIgnoreCase(name, "Proxy-");
}

bool isEventStream(const http::UpstreamResponse& resp) {
  return resp.Header("Content-Type").find("text/event-stream") != std::string_view::npos;
}

// Relays a provider's event stream re-framed as OpenAI chunks, each piece flushed as it
// arrives, ending with "data: [DONE]" when the upstream ended cleanly with a success status. A
// stream that breaks off (a read error, a time-out) is cut, not ended, so the client cannot
// take it for a complete answer. Records the tokens of the last usage seen, or estimates from
// the texts.
http::Awaitable<void> relayReframed(http::RequestContext& ctx, http::ResponseWriter& w,
                                    http::UpstreamResponse& resp, ChatReframer& reader,
                                    std::string_view request_body) {
  w.SetHeader("Content-Type", "text/event-stream");
  w.SetHeader("Cache-Control", "no-cache");
  w.SetHeader("Connection", "keep-alive");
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
    reader.Feed(*piece, out);
    if (!out.empty() && !co_await w.Write(out)) {
      client_gone = true;
      break;
    }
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

  RecordTokens(ctx, StreamCounts(reader.usage(), request_body, reader.content().size()));
}

}  // namespace

http::HeaderList UpstreamHeaders(const ProviderAdapter& adapter, std::string_view key,
                                 const http::Headers* client, bool skip_x_api_key) {
  http::HeaderList out;
  out.reserve(8);
  adapter.AddCredentials(out, key);
  out.emplace_back("Content-Type", "application/json");
  // Answers come back as they are encoded, and the gateway reads usage from them.
  out.emplace_back("Accept-Encoding", "identity");
  if (!client) return out;
  size_t own = out.size();  // out[0, own) are ours; a client header of the same name wins
  const std::vector<std::string_view> connection = client->GetAll("Connection");

  for (const auto& f : *client) {
    if (!adapter.PassesClientHeader(f.name)) continue;
    if (skip_x_api_key && http::EqualsIgnoreCase(f.name, "x-api-key")) continue;
    const auto same = [&](const auto& h) { return http::EqualsIgnoreCase(h.first, f.name); };
    if (std::any_of(out.begin() + static_cast<std::ptrdiff_t>(own), out.end(), same)) {
      continue;  // only the first value of a repeated client header
    }
    if (nominatedByConnection(connection, f.name)) continue;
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

PreparedBody PrepareBody(const models::ModelConfig* entry, const RequestFields& fields,
                         std::string_view body, std::optional<std::string_view> rename) {
  PreparedBody out;
  out.body = body;
  // A body that is not an object is sent as it is: no extra body, no limit.
  out.entry = fields.ok && fields.object ? entry : nullptr;
  const bool renamed = rename && *rename != fields.model;
  const bool merged = out.entry && !out.entry->extra_body.empty();
  if (!renamed && !merged) return out;
  auto obj = json::RawObject::Parse(body);
  if (!obj) return out;
  if (renamed) obj->SetString("model", *rename);
  if (merged) {
    for (const auto& [name, raw] : out.entry->extra_body) {
      (void)obj->Set(name, raw);  // a value that is not valid JSON is skipped
    }
  }
  obj->SerializeTo(out.rewritten);
  out.body = out.rewritten;
  return out;
}

void RecordTokens(http::RequestContext& ctx, const Tokens& t) {
  // Upstream counts can be absurd: their sum must not overflow.
  int64_t sum = 0;
  const bool overflow = __builtin_add_overflow(t.prompt, t.completion, &sum) ||
                        __builtin_add_overflow(sum, t.cache, &sum);
  if (overflow ? (t.prompt <= 0 && t.completion <= 0 && t.cache <= 0) : sum <= 0) return;
  models::RequestFacts& facts = models::FactsOf(ctx);
  facts.prompt_tokens = t.prompt;
  facts.completion_tokens = t.completion;
  facts.input_cache_tokens = t.cache;
}

void RecordRoute(http::RequestContext& ctx, const Route& route) {
  models::RequestFacts& facts = models::FactsOf(ctx);
  facts.provider_id = route.provider->id;
  const models::ModelConfig* priced = PricedEntry(route);
  facts.prices = priced != nullptr ? models::PricesOf(*priced) : std::nullopt;
}

http::Awaitable<std::optional<KeyAttempt>> SendToProvider(
    Forwarder& forwarder, common::Logger& logger, http::RequestContext& ctx,
    http::ResponseWriter& w, const models::Provider& provider, const ProviderAdapter& adapter,
    const Outgoing& out, const AttemptLogs& logs, const Dialect& dialect) {
  // A pass-through URL is the same for every key; a chat URL may carry the key.
  const std::string fixed_url =
      out.path.empty() ? std::string() : upstreamURL(provider.base_url, out.path);
  const auto build = [&](std::string_view key) {
    std::string url = out.path.empty()
                          ? adapter.ChatURL(provider.base_url, out.model, key, out.stream)
                          : fixed_url;
    return http::UpstreamRequest(
        std::string(out.method), std::move(url),
        UpstreamHeaders(adapter, key, out.client_headers, out.skip_x_api_key),
        std::string(out.body));
  };
  KeyAttempt sent = co_await RunKeyAttempts(forwarder, logger, ctx, provider, build, logs);
  switch (sent.kind) {
    case KeyAttempt::Kind::kCreateFailed:
      dialect.answer_failure(w, {Failure::Kind::kCreateFailed, {}});
      co_return std::nullopt;
    case KeyAttempt::Kind::kSendFailed:
      dialect.answer_failure(w, {Failure::Kind::kSendFailed, std::move(sent.error.message)});
      co_return std::nullopt;
    case KeyAttempt::Kind::kAllRateLimited:
      co_return sent;
    case KeyAttempt::Kind::kAnswer:
      break;
  }
  models::FactsOf(ctx).provider_key_index = sent.key_index;
  co_return sent;
}

// --- relays ----------------------------------------------------------------------------------

http::Awaitable<void> RelayAsIs(Forwarder& forwarder, http::RequestContext& ctx,
                                http::ResponseWriter& w, http::UpstreamResponse& resp,
                                const ProviderAdapter& adapter, std::string_view path,
                                std::string_view original_body, bool stream,
                                const Dialect& dialect) {
  common::Metrics* metrics = forwarder.metrics();
  for (const auto& [name, value] : resp.headers) {
    // The request's id is the gateway's own; the upstream's goes on under a name of its own.
    if (http::EqualsIgnoreCase(name, "X-Request-ID")) {
      w.AddHeader("X-Upstream-Request-ID", value);
    } else if (!skipUpstreamHeader(name)) {
      w.AddHeader(name, value);
    }
  }
  // An upstream's answer is served from the gateway's origin: never sniffed into a page.
  w.AddHeader("X-Content-Type-Options", "nosniff");

  if (stream || isEventStream(resp)) {
    resp.headers = http::HeaderList();  // passed on: a long stream does not hold them twice
    const std::unique_ptr<StreamTally> tally = adapter.PassedStream(path);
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
    tally->Feed(first_piece);
    // The whole answer came with the headers: it goes out, ended, in one write.
    const bool whole = rest.empty() && resp.body.Finished();
    if (co_await w.BeginStream(resp.status, first_piece, whole)) {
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
      bool ended = whole;
      while (!client_gone && !ended) {
        while (!rest.empty()) {
          const std::string_view piece = rest.substr(0, kRelayChunkBytes);
          rest.remove_prefix(piece.size());
          tally->Feed(piece);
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

    RecordTokens(ctx, tally->Counts(original_body));
    if (auto summary = tally->Summary())
      models::FactsOf(ctx).response_summary = std::move(*summary);
    co_return;
  }

  auto body = co_await resp.body.ReadAll(kMaxUpstreamBodyBytes);
  resp.body = http::BodyReader();
  if (!body) {
    // Our error text is not in the upstream's encoding.
    w.headers().Del("Content-Encoding");
    dialect.answer_failure(w, {Failure::Kind::kReadFailed, {}});
    co_return;
  }
  AnswerFacts answer = adapter.PassedAnswer(path, original_body, *body);
  RecordTokens(ctx, answer.tokens);
  models::FactsOf(ctx).response_summary = std::move(answer.summary);
  const std::string_view content_type = resp.Header("Content-Type");
  if (content_type.empty()) {
    w.Send(resp.status, std::move(*body));
  } else {
    w.Send(resp.status, std::move(*body), content_type);
  }
}

http::Awaitable<void> RelayTranslated(http::RequestContext& ctx, http::ResponseWriter& w,
                                      http::UpstreamResponse& resp, const ProviderAdapter& adapter,
                                      const std::string& model, std::string_view request_body,
                                      bool stream, const Dialect& dialect) {
  if (stream || isEventStream(resp)) {
    const std::unique_ptr<ChatReframer> reader = adapter.ChatStream(model);
    if (reader) {
      co_await relayReframed(ctx, w, resp, *reader, request_body);
      co_return;
    }
  }
  auto body = co_await resp.body.ReadAll(kMaxUpstreamBodyBytes);
  resp.body = http::BodyReader();
  if (!body) {
    dialect.answer_failure(w, {Failure::Kind::kReadFailed, {}});
    co_return;
  }
  RecordTokens(ctx, adapter.ChatUsage(*body));
  std::string answer = adapter.ChatAnswer(*body, model);
  models::FactsOf(ctx).response_summary = ExtractResponseSummary(answer);
  w.Send(resp.status, std::move(answer), "application/json");
}

}  // namespace corvane::proxy
