#include "proxy/limits.hpp"

#include <algorithm>
#include <utility>

namespace corvane::proxy {

std::string_view LimitKindName(LimitKind kind) {
  switch (kind) {
    case LimitKind::kModelRPM:
      return "model_rpm";
    case LimitKind::kKeyRPM:
      return "key_rpm";
    case LimitKind::kKeyTPM:
      return "key_tpm";
  }
  return "unknown";
}

LocalLimiter::LocalLimiter(SteadyClock clock) : clock_(std::move(clock)), epoch_(clock_()) {}

int64_t LocalLimiter::nowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_() - epoch_).count();
}

std::string LocalLimiter::bucketKey(LimitKind kind, std::string_view id) {
  std::string key(LimitKindName(kind));
  key.push_back('\0');
  key.append(id);
  return key;
}

LocalLimiter::Window& LocalLimiter::window(const std::string& key, int64_t now) {
  Window& w = windows_[key];
  while (!w.charges.empty() && now - w.charges.front().at_ms >= kWindow.count()) {
    w.used -= w.charges.front().cost;
    w.charges.pop_front();
  }
  return w;
}

int64_t LocalLimiter::slotEnd(int64_t ms) {
  const int64_t slot = kMergeWithin.count();
  const int64_t start = ms >= 0 ? ms / slot * slot : -((-ms + slot - 1) / slot * slot);
  return start + slot;
}

void LocalLimiter::charge(Window& w, int64_t now, int64_t cost) {
  const int64_t at = slotEnd(now);
  if (!w.charges.empty() && w.charges.back().at_ms >= at) {
    w.charges.back().cost += cost;
  } else {
    w.charges.push_back({at, cost});
  }
  w.used += cost;
}

void LocalLimiter::sweep(int64_t now) {
  if (windows_.size() < sweep_at_) return;
  std::erase_if(windows_, [now](const auto& entry) {
    const auto& charges = entry.second.charges;
    return charges.empty() || now - charges.back().at_ms >= kWindow.count();
  });
  sweep_at_ = std::max<size_t>(1024, windows_.size() * 2);
}

http::Awaitable<LimitVerdict> LocalLimiter::Admit(std::vector<LimitAsk> asks) {
  co_return AdmitNow(asks);
}

LimitVerdict LocalLimiter::AdmitNow(std::span<const LimitAsk> asks) {
  std::lock_guard lock(mu_);
  const int64_t now = nowMs();
  std::vector<Window*> windows;
  windows.reserve(asks.size());
  for (size_t i = 0; i < asks.size(); ++i) {
    const LimitAsk& ask = asks[i];
    Window& w = window(bucketKey(ask.kind, ask.id), now);
    windows.push_back(&w);
    // A cost over the whole limit fits only an empty window.
    const int64_t cost = std::min(ask.cost, ask.per_minute);
    if (w.used + cost <= ask.per_minute || w.used == 0) continue;
    // Refused: the charges that must leave the window before the cost fits, oldest first.
    const int64_t excess = w.used + cost - ask.per_minute;
    int64_t freed = 0;
    int64_t wait_ms = kWindow.count();
    for (const Charge& c : w.charges) {
      freed += c.cost;
      if (freed >= excess) {
        wait_ms = c.at_ms + kWindow.count() - now;
        break;
      }
    }
    return LimitVerdict{.allowed = false,
                        .refused = i,
                        .retry_after_seconds = std::max<int64_t>(1, (wait_ms + 999) / 1000)};
  }
  for (size_t i = 0; i < asks.size(); ++i) {
    charge(*windows[i], now, std::max<int64_t>(0, asks[i].cost));
  }
  sweep(now);
  return LimitVerdict{.allowed = true, .charged_at_ms = now};
}

void LocalLimiter::Settle(const LimitAsk& ask, int64_t charged_at_ms, int64_t actual) {
  const int64_t delta = std::max<int64_t>(0, actual) - ask.cost;
  if (delta == 0) return;
  std::lock_guard lock(mu_);
  const int64_t now = nowMs();
  Window& w = window(bucketKey(ask.kind, ask.id), now);
  if (delta > 0) {
    // Used beyond the estimate: counted from now, as the tokens were spent up to now.
    charge(w, now, delta);
    return;
  }
  // Less than charged: given back from the slot holding the charge, unless it has left the
  // window already.
  const int64_t at = slotEnd(charged_at_ms);
  auto it = std::lower_bound(w.charges.begin(), w.charges.end(), at,
                             [](const Charge& c, int64_t end) { return c.at_ms < end; });
  if (it == w.charges.end() || it->at_ms != at) return;
  const int64_t refund = std::min(-delta, it->cost);
  it->cost -= refund;
  w.used -= refund;
}

int64_t LocalLimiter::Used(LimitKind kind, std::string_view id) {
  std::lock_guard lock(mu_);
  return window(bucketKey(kind, id), nowMs()).used;
}

size_t LocalLimiter::BucketCount() {
  std::lock_guard lock(mu_);
  return windows_.size();
}

}  // namespace corvane::proxy
