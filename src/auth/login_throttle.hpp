#pragma once
// Slows password guessing: failed password checks are counted per client address (forgotten
// after 15 minutes without one); from the fifth failure on the address must wait before its next try, one second at first,
// twice as long after each further failure, at most 15 minutes. A success forgets the address.
// The table is bounded: when it is full, the address seen longest ago makes room.

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace corvane::auth {

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  static constexpr int kFreeFailures = 5;
  static constexpr std::chrono::minutes kWindow{15};
  static constexpr std::chrono::seconds kFirstWait{1};
  static constexpr std::chrono::seconds kLongestWait{15 * 60};
  static constexpr size_t kDefaultCapacity = 10000;

  explicit LoginThrottle(std::function<TimePoint()> now = {},
                         size_t capacity = kDefaultCapacity);

  // How long `address` must still wait before its password may be checked; zero when it may
  // try now. Rounded up to whole seconds (a Retry-After value).
  std::chrono::seconds Wait(std::string_view address);
  void Failure(std::string_view address);
  void Success(std::string_view address);

  size_t size() const;

 private:
  struct Entry {
    int failures = 0;
    TimePoint window_start;
    TimePoint blocked_until;
    TimePoint last_seen;
    std::chrono::seconds next_wait = kFirstWait;
  };

  static Entry freshEntry(TimePoint t) {
    Entry e;
    e.window_start = t;
    e.last_seen = t;
    return e;
  }
  TimePoint now() const { return now_ ? now_() : Clock::now(); }
  void evictOldest();

  std::function<TimePoint()> now_;
  size_t capacity_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace corvane::auth
