#include "proxy/attempts.hpp"

#include <utility>

#include "models/request_facts.hpp"
#include "proxy/forward_state.hpp"
#include "proxy/forwarder_impl.hpp"
#include "proxy/wait.hpp"

namespace corvane::proxy {

std::string withoutSecret(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  constexpr std::string_view kRedacted = "[redacted]";
  for (size_t at = 0; (at = text.find(secret, at)) != std::string::npos;) {
    text.replace(at, secret.size(), kRedacted);
    at += kRedacted.size();
  }
  return text;
}

http::Awaitable<KeyAttempt> RunKeyAttempts(Forwarder& forwarder, common::Logger& logger,
                                           http::RequestContext& ctx,
                                           const models::Provider& provider, BuildAttempt build,
                                           const AttemptLogs& logs) {
  common::Metrics* metrics = forwarder.metrics();
  const int key_count =
      provider.keys && !provider.keys->empty() ? static_cast<int>(provider.keys->size()) : 1;
  int index = forwarder.GetCurrentKeyIndex(provider.id);
  int attempt = 0;
  int retries = 0;
  const bool virtual_target = !logs.target.empty();
  models::FactsOf(ctx).provider_name = provider.name;
  while (true) {
    const std::string& key = ProviderKeyAt(provider, index);
    auto sent = co_await forwarder.client().Send(build(key), &ctx.cancellation);
    if (!sent) {
      if (metrics) metrics->Attempt(provider.name, "send_failure");
      KeyAttempt out;
      out.kind = sent.error().kind == ErrorKind::kInvalidInput ? KeyAttempt::Kind::kCreateFailed
                                                               : KeyAttempt::Kind::kSendFailed;
      // The client drops URL queries from its texts; the key is cut out as well wherever
      // else it might appear.
      out.error = Error(withoutSecret(std::move(sent.error().message), key), sent.error().kind);
      if (out.kind == KeyAttempt::Kind::kSendFailed) {
        logSendFailure(logger, logs.send_failed, ctx, out.error);
      } else if (!logs.create_failed.empty()) {
        logger.Error(logs.create_failed, {{"error", out.error}});
      }
      co_return out;
    }
    const int status = sent->status;
    if (metrics) {
      metrics->Attempt(provider.name, status == 429   ? "429"
                                      : status == 503 ? "503"
                                      : status >= 400 ? "error"
                                                      : "ok");
    }
    if (status == 429 && attempt + 1 < key_count) {
      sent = std::unexpected(Error());  // closes the answer before the next attempt
      const int next = (index + 1) % key_count;
      if (virtual_target) {
        logger.Warn(logs.rate_limited,
                    {{"target", logs.target}, {"from_key_index", index}, {"to_key_index", next}});
      } else {
        logger.Warn(logs.rate_limited, {{"from_key_index", index}, {"to_key_index", next}});
      }
      index = forwarder.AdvanceKey(provider.id, key_count);
      if (metrics) metrics->KeyRotation(provider.name);
      ++attempt;
      retries = 0;
      continue;
    }
    if (status == 429 && virtual_target) {
      logger.Warn(logs.all_rate_limited, {{"target", logs.target}});
      KeyAttempt out;
      out.kind = KeyAttempt::Kind::kAllRateLimited;
      out.key_index = index;
      co_return out;
    }
    if (status == 503 && retries < kMaxRetries) {
      sent = std::unexpected(Error());
      const std::chrono::milliseconds delay = forwarder.retry_delay() * (1 << retries);
      ++retries;
      if (virtual_target) {
        logger.Warn(logs.unavailable, {{"target", logs.target},
                                       {"retry", retries},
                                       {"max_retries", kMaxRetries},
                                       {"delay", delay}});
      } else {
        logger.Warn(logs.unavailable,
                    {{"retry", retries}, {"max_retries", kMaxRetries}, {"delay", delay}});
      }
      // A client that leaves during the wait makes the next send fail at once.
      co_await waitFor(delay, &ctx.cancellation);
      continue;
    }
    KeyAttempt out;
    out.key_index = index;
    out.response = std::move(*sent);
    co_return out;
  }
}

}  // namespace corvane::proxy
