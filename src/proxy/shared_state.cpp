#include "proxy/shared_state.hpp"

#include <charconv>

namespace corvane::proxy {

namespace {

constexpr std::chrono::seconds kWarningEvery{60};
// How long key state read with a request's limits stands in for a read of its own: the attempt
// loop follows the admission at once, on the same thread.
constexpr std::chrono::milliseconds kReuseKeysWithin{5};

// The key state the last admission on this thread read along with its limits.
struct ReadWithLimits {
  // Also marks the slot as filled: null means there is nothing to reuse.
  const SharedState* owner = nullptr;
  int64_t provider_id = 0;
  std::chrono::steady_clock::time_point at;
  db::SharedKeyState state;
};
// One slot per thread, so it needs no lock.
thread_local ReadWithLimits t_read_with_limits;

int64_t steadySeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::chrono::milliseconds RetryAfterOf(std::string_view header) {
  while (!header.empty() && (header.front() == ' ' || header.front() == '\t')) {
    header.remove_prefix(1);
  }
  while (!header.empty() && (header.back() == ' ' || header.back() == '\t')) {
    header.remove_suffix(1);
  }
  int64_t secs = 0;
  const auto [end, ec] = std::from_chars(header.data(), header.data() + header.size(), secs);
  // The whole header must be a number of seconds: an empty value, "12abc", "-3" or an HTTP date
  // gets the default.
  if (header.empty() || ec == std::errc::invalid_argument || end != header.data() + header.size() ||
      secs < 0) {
    return kDefaultKeyCooling;
  }
  // When the number is too large for int64_t, from_chars leaves secs at 0, so the error code has
  // to be tested along with the value.
  if (ec == std::errc::result_out_of_range || secs > kMaxKeyCooling.count()) return kMaxKeyCooling;
  return std::chrono::seconds(secs);
}

SharedState::SharedState(db::SharedLimits& limits, common::Logger& logger, common::Metrics* metrics)
    : limits_(limits), logger_(logger), metrics_(metrics) {}

void SharedState::FellBack(std::string_view use, const Error& error) {
  // Counted before the throttle below, so the metric sees every fallback, including those not
  // logged.
  if (metrics_) metrics_->RedisFallback(use);
  const int64_t now = steadySeconds();
  int64_t last = last_warning_.load(std::memory_order_relaxed);
  // A stored 0 means no warning yet. After a warning at second 100, failures up to second 159 stay
  // silent and one at 160 may log.
  if (last != 0 && now - last < kWarningEvery.count()) return;
  // Several threads can pass the time test together; the exchange lets one of them log and sends
  // the others back.
  if (!last_warning_.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  logger_.Warn("redis unavailable, using this instance's own limits and key state",
               {{"error", error.message}});
}

http::Awaitable<std::optional<db::SharedKeyState>> SharedState::Keys(int64_t provider_id) {
  ReadWithLimits& last = t_read_with_limits;
  // The owner is compared too, because another SharedState may have filled this thread's slot.
  if (last.owner == this && last.provider_id == provider_id) {
    last.owner = nullptr;  // used once
    if (std::chrono::steady_clock::now() - last.at <= kReuseKeysWithin) {
      co_return std::move(last.state);
    }
  }
  auto state = co_await limits_.KeyState(provider_id);
  if (!state) {
    FellBack("keys", state.error());
    co_return std::nullopt;
  }
  co_return std::move(*state);
}

http::Awaitable<bool> SharedState::CoolKey(int64_t provider_id, int64_t key_id,
                                           std::chrono::milliseconds retry_after, int next_index) {
  // Emptied before the call, since state read earlier does not know of this cooling and Keys would
  // otherwise still offer the key as it was.
  if (t_read_with_limits.provider_id == provider_id) t_read_with_limits.owner = nullptr;
  auto kept = co_await limits_.CoolKey(provider_id, key_id, retry_after, next_index);
  if (!kept) {
    FellBack("keys", kept.error());
    co_return false;
  }
  co_return true;
}

http::Awaitable<std::optional<db::SharedAdmission>> SharedState::Admit(
    std::span<const db::SharedLimit> limits, int64_t provider_id) {
  auto admitted = co_await limits_.Admit(limits, provider_id);
  if (!admitted) {
    FellBack("limits", admitted.error());
    co_return std::nullopt;
  }
  if (provider_id > 0) {
    // The key state is copied, not moved, because the caller gets the full admission below and
    // reads its keys as well. An id of 0 means no provider was named, so there is nothing to keep.
    t_read_with_limits = {this, provider_id, std::chrono::steady_clock::now(), admitted->keys};
  }
  co_return std::move(*admitted);
}

http::Awaitable<void> SharedState::Settle(const db::SharedLimit& limit, int64_t charged_at_ms,
                                          int64_t delta) {
  auto settled = co_await limits_.Settle(limit, charged_at_ms, delta);
  if (!settled) FellBack("limits", settled.error());
}

}  // namespace corvane::proxy
