/*
 * Charges rate limits through state shared in Redis, and turns to a local limiter when that call
 * fails. Admit returns a stamp whose sign records which side took the charge, and Settle reads the
 * sign to correct the cost on that same side. Shared corrections run on a separate thread's event
 * loop, so Settle returns without waiting for them.
 */
#include "proxy/shared_limiter.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <charconv>

namespace corvane::proxy {

namespace {

// Charges made in Redis are told apart from the local limiter's (which stamps them with its
// own milliseconds, 0 or more) by a negative stamp.
constexpr int64_t redisStamp(int64_t redis_ms) { return -1 - redis_ms; }
// Undoes redisStamp: 0 ms is stored as -1 and 5 ms as -6. The extra 1 keeps time 0 negative.
constexpr int64_t redisMs(int64_t stamp) { return -1 - stamp; }

// The provider a model limit belongs to (its id is "<provider id>:<name>"), whose key state is
// read in the same call; 0 when the request has no model limit.
int64_t providerOf(const std::vector<LimitAsk>& asks) {
  for (const LimitAsk& ask : asks) {
    if (ask.kind != LimitKind::kModelRPM) continue;
    int64_t id = 0;
    const auto [end, ec] = std::from_chars(ask.id.data(), ask.id.data() + ask.id.size(), id);
    // An id counts only if digits are followed by a colon: "12:abc" gives 12, while a bare "12" is
    // skipped.
    if (ec == std::errc() && end != ask.id.data() + ask.id.size() && *end == ':') return id;
  }
  return 0;
}

db::SharedLimit sharedLimit(const LimitAsk& ask) {
  return db::SharedLimit{.kind = std::string(LimitKindName(ask.kind)),
                         .id = ask.id,
                         .name = {},
                         .per_minute = ask.per_minute,
                         .cost = ask.cost};
}

}  // namespace

SharedLimiter::SharedLimiter(SharedState& shared, std::shared_ptr<Limiter> local)
    : shared_(shared),
      local_(std::move(local)),
      keep_running_(settle_loop_.get_executor()),
      settle_thread_([this] { settle_loop_.run(); }) {}

SharedLimiter::~SharedLimiter() {
  keep_running_.reset();
  // Stopping the loop makes run() return even with settlements still queued; those are dropped, so
  // join() does not wait for them.
  settle_loop_.stop();
  settle_thread_.join();
}

http::Awaitable<LimitVerdict> SharedLimiter::Admit(std::vector<LimitAsk> asks) {
  std::vector<db::SharedLimit> limits;
  limits.reserve(asks.size());
  for (const LimitAsk& ask : asks) limits.push_back(sharedLimit(ask));
  auto admitted = co_await shared_.Admit(limits, providerOf(asks));
  // The asks are still intact here because the shared limits were built as copies, so the local
  // limiter can take them over.
  if (!admitted) co_return co_await local_->Admit(std::move(asks));
  const db::SharedVerdict& v = admitted->verdict;
  LimitVerdict out;
  out.allowed = v.allowed;
  if (v.allowed) {
    out.charged_at_ms = redisStamp(admitted->keys.now_ms);
  } else {
    out.refused = static_cast<size_t>(v.refused);
    // Rounds milliseconds up to whole seconds, at least 1: 1500 becomes 2, and 0 becomes 1.
    out.retry_after_seconds = std::max<int64_t>(1, (v.retry_after.count() + 999) / 1000);
  }
  co_return out;
}

void SharedLimiter::Settle(const LimitAsk& ask, int64_t charged_at_ms, int64_t actual) {
  if (charged_at_ms >= 0) return local_->Settle(ask, charged_at_ms, actual);
  // The delta is signed: a cost of 100 with 30 used gives -70. A negative actual counts as 0.
  const int64_t delta = std::max<int64_t>(0, actual) - ask.cost;
  if (delta == 0) return;
  // The slot is taken before the check, so concurrent callers cannot pass the cap together; a
  // refused one gives its slot back.
  if (pending_.fetch_add(1, std::memory_order_relaxed) >= kMaxPendingSettles) {
    pending_.fetch_sub(1, std::memory_order_relaxed);
    shared_.FellBack("limits", Error::Unavailable("redis: too many settlements waiting"));
    return;
  }
  boost::asio::co_spawn(
      settle_loop_,
      [this, limit = sharedLimit(ask), at = redisMs(charged_at_ms),
       delta]() -> http::Awaitable<void> {
        co_await shared_.Settle(limit, at, delta);
        pending_.fetch_sub(1, std::memory_order_relaxed);
      },
      boost::asio::detached);
}

}  // namespace corvane::proxy
