#pragma once
// Request limits and upstream-key rotation kept in Redis, so that several gateway instances
// count one budget and skip the same rate-limited keys.
//
// Limits are sliding 60-second windows counted exactly as the local limiter counts them
// (proxy::LocalLimiter): per bucket, the charges of the last 60 s on Redis's clock, merged into
// slots of 50 ms, so any 60-second span admits at most the limit and adding Redis to a second
// instance neither loosens nor tightens a limit. One script call checks and counts every limit
// of a request at once, all or nothing: when one refuses, none is counted, and a refusal is not
// counted either. A cost above a whole minute's limit is let into an empty window only. Idle
// buckets expire.
//
// Key rotation per provider is one hash: the current key index, and the keys cooling down after
// a 429 with their deadlines (absolute, Redis's clock). Two instances cooling the same key keep
// the later deadline.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "db/redis.hpp"

namespace corvane::db {

// One limit a request must pass: its bucket (kind, owner id, name), how many units a minute it
// allows, and what this request costs (1 for requests, an estimate for tokens).
struct SharedLimit {
  std::string kind;  // "model", "key_rpm", "key_tpm", ...
  std::string id;    // the owner: a provider id, a client key id
  std::string name;  // a model's name, or empty
  int64_t per_minute = 0;
  int64_t cost = 1;
};

struct SharedVerdict {
  bool allowed = true;
  int refused = -1;                         // index of the limit that refused, when not allowed
  std::chrono::milliseconds retry_after{};  // when that limit would let this request through
};

// A provider's shared key state as read at one moment.
struct SharedKeyState {
  int index = 0;                                     // the current key index (0 when never rotated)
  int64_t now_ms = 0;                                // Redis's clock at the read
  std::vector<std::pair<int64_t, int64_t>> cooling;  // key id -> deadline (ms), still ahead

  bool IsCooling(int64_t key_id) const;
};

struct SharedAdmission {
  SharedVerdict verdict;
  SharedKeyState keys;  // read only when a provider was named
};

class SharedLimits {
 public:
  // Keys are named "<prefix>:window:..." and "<prefix>:keys:<provider id>".
  explicit SharedLimits(RedisClient& redis, std::string prefix = "corvane");

  // Checks and counts `limits` in one round trip (limits with per_minute <= 0 are not asked);
  // with provider_id > 0, that provider's key state is read in the same round trip.
  boost::asio::awaitable<Result<SharedAdmission>> Admit(std::span<const SharedLimit> limits,
                                                        int64_t provider_id = 0);

  // Corrects a charge made at `charged_at_ms` (Redis's clock, as Admit gave it) by `delta` units
  // once the real cost is known: more is counted from now on, less is given back from the
  // charge's slot while that is still in the window, never below nothing.
  boost::asio::awaitable<Result<void>> Settle(const SharedLimit& limit, int64_t charged_at_ms,
                                              int64_t delta);

  // The provider's shared key state (one round trip).
  boost::asio::awaitable<Result<SharedKeyState>> KeyState(int64_t provider_id);

  // After a 429 on key `key_id`: it cools until now + retry_after (a later deadline already
  // stored wins) and `next_index` becomes the provider's current key. Gives the deadline kept.
  boost::asio::awaitable<Result<int64_t>> CoolKey(int64_t provider_id, int64_t key_id,
                                                  std::chrono::milliseconds retry_after,
                                                  int next_index);

  RedisClient& redis() { return redis_; }

  // For tests: the scripts take their time (ms) from `now_ms` instead of Redis's clock. Set
  // before any call.
  void SetClock(std::function<int64_t()> now_ms) { clock_ = std::move(now_ms); }

 private:
  std::string clockArg() const;
  std::string bucketKey(const SharedLimit& limit) const;
  std::string keysKey(int64_t provider_id) const;

  RedisClient& redis_;
  const std::string prefix_;
  std::function<int64_t()> clock_;  // empty: Redis's own
};

}  // namespace corvane::db
