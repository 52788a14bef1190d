#include "proxy/attempts.hpp"

#include <utility>

#include "models/request_facts.hpp"
#include "proxy/forward_state.hpp"
#include "proxy/forwarder_impl.hpp"
#include "proxy/shared_state.hpp"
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

namespace {

int64_t keyIdAt(const models::Provider& provider, int index) {
  if (!provider.keys || index < 0 || static_cast<size_t>(index) >= provider.keys->size()) return 0;
  return (*provider.keys)[static_cast<size_t>(index)].id;
}

// The first key from `start` on that no instance has set aside after a 429; -1 when every key
// is cooling.
int firstUsableKey(const models::Provider& provider, const db::SharedKeyState& state, int start,
                   int key_count) {
  for (int i = 0; i < key_count; ++i) {
    const int index = (start + i) % key_count;
    if (!state.IsCooling(keyIdAt(provider, index))) return index;
  }
  return -1;
}

}  // namespace

http::Awaitable<KeyAttempt> RunKeyAttempts(Forwarder& forwarder, common::Logger& logger,
                                           http::RequestContext& ctx,
                                           const models::Provider& provider, BuildAttempt build,
                                           const AttemptLogs& logs) {
  common::Metrics* metrics = forwarder.metrics();
  const int key_count =
      provider.keys && !provider.keys->empty() ? static_cast<int>(provider.keys->size()) : 1;
  // With Redis, every instance starts at the shared current key and passes over the keys any
  // of them saw answer 429 until their Retry-After has passed. Without it (or when it does not
  // answer) the local index serves.
  std::optional<db::SharedKeyState> shared_keys;
  if (SharedState* shared = forwarder.shared(); shared && key_count > 1 && provider.id > 0) {
    shared_keys = co_await shared->Keys(provider.id);
  }
  int index = forwarder.GetCurrentKeyIndex(provider.id);
  if (shared_keys) {
    const int start = shared_keys->index % key_count;
    const int usable = firstUsableKey(provider, *shared_keys, start, key_count);
    index = usable >= 0 ? usable : start;
  }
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
    int next = (index + 1) % key_count;
    if (status == 429 && shared_keys) {
      // The key is set aside for every instance (here at once); the next is one none has set
      // aside. When every key is cooling, this 429 is the answer.
      const std::chrono::milliseconds cooling = RetryAfterOf(sent->Header("Retry-After"));
      const int64_t key_id = keyIdAt(provider, index);
      shared_keys->cooling.emplace_back(key_id, shared_keys->now_ms + cooling.count());
      next = firstUsableKey(provider, *shared_keys, next, key_count);
      co_await forwarder.shared()->CoolKey(provider.id, key_id, cooling,
                                           next >= 0 ? next : (index + 1) % key_count);
    }
    if (status == 429 && attempt + 1 < key_count && next >= 0) {
      sent = std::unexpected(Error());  // closes the answer before the next attempt
      if (virtual_target) {
        logger.Warn(logs.rate_limited,
                    {{"target", logs.target}, {"from_key_index", index}, {"to_key_index", next}});
      } else {
        logger.Warn(logs.rate_limited, {{"from_key_index", index}, {"to_key_index", next}});
      }
      if (shared_keys) {
        // The local index follows too, for requests made while Redis does not answer.
        forwarder.AdvanceKey(provider.id, key_count);
        index = next;
      } else {
        index = forwarder.AdvanceKey(provider.id, key_count);
      }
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
