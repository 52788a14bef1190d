/*
 * Counts failed checks in a map keyed by address, with one mutex around each public call. A caller
 * asks Wait before checking a password and then reports the outcome through Failure or Success;
 * Wait itself counts nothing.
 */
#include "auth/login_throttle.hpp"

#include <algorithm>
#include <utility>

namespace corvane::auth {

LoginThrottle::LoginThrottle(std::function<TimePoint()> now, size_t capacity)
    : now_(std::move(now)), capacity_(std::max<size_t>(capacity, 1)) {}

std::chrono::seconds LoginThrottle::Wait(std::string_view address) {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(std::string(address));
  if (it == entries_.end()) return std::chrono::seconds(0);
  const TimePoint t = now();
  if (t >= it->second.blocked_until) return std::chrono::seconds(0);
  // Rounds up so that 200 ms left reads as 1 s; zero would mean the address may try now.
  return std::chrono::ceil<std::chrono::seconds>(it->second.blocked_until - t);
}

void LoginThrottle::Failure(std::string_view address) {
  std::lock_guard lock(mu_);
  const TimePoint t = now();
  auto it = entries_.find(std::string(address));
  if (it == entries_.end()) {
    if (entries_.size() >= capacity_) evictOldest();
    it = entries_.emplace(std::string(address), freshEntry(t)).first;
  }
  Entry& e = it->second;
  // A quiet quarter of an hour forgives everything before it.
  if (t - e.last_seen > kWindow && t >= e.blocked_until) {
    e = freshEntry(t);
  }
  e.last_seen = t;
  if (++e.failures < kFreeFailures) return;
  // The fifth failure blocks for 1 s, the sixth for 2 s, the fourteenth for 512 s; the next would
  // be 1024 s and is cut to 900.
  e.blocked_until = t + e.next_wait;
  e.next_wait = std::min(e.next_wait * 2, kLongestWait);
}

void LoginThrottle::Success(std::string_view address) {
  std::lock_guard lock(mu_);
  entries_.erase(std::string(address));
}

size_t LoginThrottle::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// Scans the whole table; the caller holds mu_.
void LoginThrottle::evictOldest() {
  auto oldest = entries_.begin();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->second.last_seen < oldest->second.last_seen) oldest = it;
  }
  if (oldest != entries_.end()) entries_.erase(oldest);
}

}  // namespace corvane::auth
