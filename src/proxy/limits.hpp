#pragma once
// Per-minute limits of client requests: a model's requests per minute, a client key's requests
// and tokens per minute. Every limit that applies to a request is asked in one call when the
// request is admitted; a token charge made from an estimate is corrected when the request ends.
//
// The interface is data only, so that a limiter shared by several instances (one script call
// against a store they all use) can stand in for the local one without changing its callers.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/response_writer.hpp"
#include "proxy/forward_state.hpp"

namespace corvane::proxy {

enum class LimitKind { kModelRPM, kKeyRPM, kKeyTPM };

// "model_rpm", "key_rpm", "key_tpm".
std::string_view LimitKindName(LimitKind kind);

// One limit a request counts against. Its bucket is (kind, id): the id is "<provider id>:<model
// limit name>" for a model, the key's id in decimal for a key.
struct LimitAsk {
  LimitKind kind = LimitKind::kKeyRPM;
  std::string id;
  int64_t per_minute = 0;  // the limit, > 0
  int64_t cost = 1;        // 1 for a request count; the token estimate for tokens
};

struct LimitVerdict {
  bool allowed = true;
  // Refused: which ask refused (its index) and whole seconds, at least 1, until it could take
  // the same cost.
  size_t refused = 0;
  int64_t retry_after_seconds = 0;
  // Admitted: the limiter's time of the charge, in milliseconds of its own clock; Settle finds
  // the charge by it.
  int64_t charged_at_ms = 0;
};

class Limiter {
 public:
  virtual ~Limiter() = default;

  // Admits a request when every ask has room for its cost in its last 60 seconds, and then
  // charges every ask; a refusal charges nothing.
  virtual http::Awaitable<LimitVerdict> Admit(std::vector<LimitAsk> asks) = 0;

  // Puts `actual` in place of the cost `ask` was charged at `charged_at_ms`: more is counted
  // from now on, less is given back while the charge is still inside the window; 0 releases
  // it. Never waits.
  virtual void Settle(const LimitAsk& ask, int64_t charged_at_ms, int64_t actual) = 0;
};

// The limiter of one process: a sliding 60-second window per bucket, kept as the charges made
// in it merged into slots of kMergeWithin (a charge counts as made at its slot's end, so a
// bucket holds at most 60 s / kMergeWithin entries and a charge leaves the window no earlier
// than 60 s after it was made, and at most kMergeWithin later). Any 60-second span admits at
// most the limit; nothing doubles at a window's edge. A cost larger than the whole limit is
// admitted only into an empty window, so one large request is slow rather than impossible.
// The shared limiter's script (db/shared_limits.cpp) counts the same way, slot for slot.
class LocalLimiter final : public Limiter {
 public:
  static constexpr std::chrono::milliseconds kWindow{60'000};
  static constexpr std::chrono::milliseconds kMergeWithin{50};

  explicit LocalLimiter(SteadyClock clock = [] { return std::chrono::steady_clock::now(); });

  http::Awaitable<LimitVerdict> Admit(std::vector<LimitAsk> asks) override;
  void Settle(const LimitAsk& ask, int64_t charged_at_ms, int64_t actual) override;

  // What Admit decides, without a coroutine.
  LimitVerdict AdmitNow(std::span<const LimitAsk> asks);
  // The cost counted in the bucket's last 60 seconds (for tests and diagnostics).
  int64_t Used(LimitKind kind, std::string_view id);
  size_t BucketCount();

 private:
  struct Charge {
    int64_t at_ms;  // the end of the charge's slot
    int64_t cost;
  };
  struct Window {
    std::deque<Charge> charges;  // oldest first
    int64_t used = 0;            // sum of the charges' costs
  };

  int64_t nowMs() const;
  static std::string bucketKey(LimitKind kind, std::string_view id);
  // The bucket's window with charges older than 60 seconds dropped; created when missing.
  Window& window(const std::string& key, int64_t now);
  // The end of the slot holding `ms`.
  static int64_t slotEnd(int64_t ms);
  // Adds `cost` to the slot of `now` (to the newest slot should the clock be behind it).
  static void charge(Window& w, int64_t now, int64_t cost);
  // Drops windows that have emptied, once the table has doubled since the last sweep.
  void sweep(int64_t now);

  SteadyClock clock_;
  std::chrono::steady_clock::time_point epoch_;
  // One lock over every bucket: an admission checks and charges all its asks as one step.
  std::mutex mu_;
  std::unordered_map<std::string, Window> windows_;  // guarded by mu_
  size_t sweep_at_ = 1024;                           // guarded by mu_
};

}  // namespace corvane::proxy
