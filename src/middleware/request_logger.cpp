#include "middleware/request_logger.hpp"

#include <chrono>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/crypto.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "models/request_facts.hpp"

namespace corvane::middleware {
namespace {

// Random version-4 UUIDs from a per-thread buffer of cryptographically random bytes: asking the
// generator for 16 bytes per request costs a system call and a provider lookup each time.
class UUIDSource {
 public:
  // "" when the generator fails.
  std::string Next() {
    if (used_ + 16 > buf_.size()) {
      auto fresh = common::RandomBytes(kRefill);
      if (!fresh) return {};
      buf_ = std::move(*fresh);
      used_ = 0;
    }
    unsigned char b[16];
    std::memcpy(b, buf_.data() + used_, 16);
    std::memset(buf_.data() + used_, 0, 16);  // handed-out bytes are not kept
    used_ += 16;
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(36, '-');
    size_t o = 0;
    for (int i = 0; i < 16; ++i) {
      if (o == 8 || o == 13 || o == 18 || o == 23) ++o;
      out[o++] = kHex[b[i] >> 4];
      out[o++] = kHex[b[i] & 0x0F];
    }
    return out;
  }

 private:
  static constexpr size_t kRefill = 4096;
  std::string buf_;
  size_t used_ = 0;
};

std::string newRequestID() {
  thread_local UUIDSource source;
  return source.Next();
}

bool excluded(std::string_view path) {
  return path.starts_with("/admin/") || path == "/v1/models" || path == "/" || path == "/metrics";
}

// First match wins: a path with both "/embeddings" and "/messages" is an embedding request.
std::string_view requestType(std::string_view path) {
  if (path == "/v1/chat/completions") return "chat";  // the usual one, without the searches
  if (path.contains("/embeddings")) return "embedding";
  if (path.contains("/messages")) return "message";
  if (path.contains("/responses")) return "responses";
  return "chat";
}

// Writes the log line, counts the metrics and queues the row of an answered request. A plain
// function rather than part of the middleware's coroutine, so that the row is built on the
// stack and not kept in the coroutine's frame while a long answer streams.
void logAnswered(common::Logger& logger, db::RequestLogWriter& writer, common::Metrics* metrics,
                 const ModelLabeler& labeler, const http::Request& req, http::RequestContext& ctx,
                 const http::ResponseWriter& w, std::chrono::steady_clock::time_point start,
                 bool faulted) {
  const auto latency = std::chrono::steady_clock::now() - start;
  models::RequestLog row;
  if (ctx.log_entry) {
    row.request_id = std::move(ctx.log_entry->request_id);
    row.model = CapLoggedField(ctx.log_entry->model);
    row.request_type = std::move(ctx.log_entry->request_type);
  } else {
    // A handler dropped the entry: the id is still known, the model is not.
    row.request_id = ctx.request_id.value_or("");
    row.request_type = requestType(req.path);
  }
  row.status_code = faulted && !w.committed() ? 500 : w.status();
  row.is_error = row.status_code >= 400;
  row.latency_ms = std::chrono::duration_cast<std::chrono::milliseconds>(latency).count();
  std::optional<models::RequestFacts> none;  // a request refused before anything was recorded
  models::RequestFacts* recorded = models::FindFactsOf(ctx);
  models::RequestFacts& facts = recorded ? *recorded : none.emplace();
  if (facts.api_key) {
    row.api_key_id = facts.api_key->id;
    row.api_key_name = std::move(facts.api_key->name);
  }
  row.provider_id = facts.provider_id;
  row.provider_key_index = facts.provider_key_index.value_or(0);
  row.prompt_tokens = facts.prompt_tokens.value_or(0);
  row.completion_tokens = facts.completion_tokens.value_or(0);
  row.input_cache_tokens = facts.input_cache_tokens.value_or(0);
  row.cost_usd = models::CostUSD(facts.prices, row.prompt_tokens, row.completion_tokens,
                                 row.input_cache_tokens);
  if (facts.request_summary) row.request_summary = std::move(*facts.request_summary);
  if (facts.response_summary) row.response_summary = std::move(*facts.response_summary);

  // The path and model are the client's text, of any length: both are capped (a path within
  // the cap is logged from the request, without a copy).
  std::string capped_path;
  const std::string_view path = req.path.size() <= kMaxLoggedFieldBytes
                                    ? std::string_view(req.path)
                                    : std::string_view(capped_path = CapLoggedField(req.path));
  logger.Info("request", {{"request_id", row.request_id},
                          {"method", req.method},
                          {"path", path},
                          {"status", row.status_code},
                          {"latency", latency},
                          {"model", row.model},
                          {"type", row.request_type},
                          {"prompt_tokens", row.prompt_tokens},
                          {"completion_tokens", row.completion_tokens},
                          {"input_cache_tokens", row.input_cache_tokens}});

  if (metrics) {
    const std::string label =
        labeler && ctx.log_entry ? labeler(facts.provider_id, ctx.log_entry->model) : std::string();
    metrics->Request(common::DialectOfPath(req.path), label, facts.provider_name.value_or(""),
                     static_cast<int>(row.status_code),
                     std::chrono::duration<double>(latency).count(), row.prompt_tokens,
                     row.completion_tokens);
    if (row.cost_usd && *row.cost_usd > 0) metrics->Cost(label, *row.cost_usd);
  }
  row.created_at = common::Now();
  writer.Enqueue(std::move(row));
}

}  // namespace

std::string CapLoggedField(std::string_view text) {
  if (text.size() <= kMaxLoggedFieldBytes) return std::string(text);
  std::string out(
      text.substr(0, utf8::PrefixWithin(text, kMaxLoggedFieldBytes - kCutMarker.size())));
  out.append(kCutMarker);
  return out;
}

http::Middleware RequestLogger(common::Logger& logger, db::RequestLogWriter& writer,
                               common::Metrics* metrics, ModelLabeler labeler) {
  return [&logger, &writer, metrics, labeler = std::move(labeler)](
             http::Request& req, http::RequestContext& ctx, http::ResponseWriter& w,
             http::Next next) -> http::Awaitable<void> {
    if (excluded(req.path)) {
      co_await next();
      co_return;
    }

    const auto start = std::chrono::steady_clock::now();
    {
      http::LogEntry& entry = ctx.log_entry.emplace();
      // The random source failing is no reason to refuse the request; its row keeps an empty id.
      entry.request_id = newRequestID();
      entry.start_time = common::Now();
      entry.start_steady = start;
      entry.request_type = requestType(req.path);
      ctx.request_id = entry.request_id;
      w.SetHeader("X-Request-ID", entry.request_id);
    }

    // A fault further down still gets its row (with the 500 that recovery answers), then goes
    // on to recovery unchanged.
    std::exception_ptr fault;
    try {
      co_await next();
    } catch (...) {
      fault = std::current_exception();
    }

    logAnswered(logger, writer, metrics, labeler, req, ctx, w, start, fault != nullptr);

    if (fault) std::rethrow_exception(fault);
  };
}

}  // namespace corvane::middleware
