#pragma once
// The forwarder's side of the state several instances share in Redis (db::SharedLimits): key
// rotation and request limits, with the rule that Redis never fails a request. When a call
// fails (time-out, breaker open, connection lost, error reply) the request goes on with this
// process's own state; each such request is counted in /metrics and a warning is logged at most
// once a minute.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/error.hpp"
#include "common/logger.hpp"
#include "common/metrics.hpp"
#include "db/shared_limits.hpp"
#include "http/response_writer.hpp"

namespace corvane::proxy {

// Cooling time of a key that answered 429 without a usable Retry-After.
inline constexpr std::chrono::seconds kDefaultKeyCooling{5};
// The longest Retry-After a key is set aside for.
inline constexpr std::chrono::seconds kMaxKeyCooling{3600};

// How long an upstream's 429 asks to wait: "Retry-After" in whole seconds (an HTTP date or
// anything else gives the default), at most kMaxKeyCooling.
std::chrono::milliseconds RetryAfterOf(std::string_view header);

class SharedState {
 public:
  SharedState(db::SharedLimits& limits, common::Logger& logger, common::Metrics* metrics);

  // The provider's shared key state; nullopt: use the local key index for this request. When
  // this thread's last Admit read it along with a request's limits a moment ago, that read is
  // used and no call is made.
  http::Awaitable<std::optional<db::SharedKeyState>> Keys(int64_t provider_id);

  // Records a 429 on a key for every instance (see SharedLimits::CoolKey); false when Redis did
  // not take it.
  http::Awaitable<bool> CoolKey(int64_t provider_id, int64_t key_id,
                                std::chrono::milliseconds retry_after, int next_index);

  // Checks and counts a request's limits (and reads a provider's key state when provider_id >
  // 0, for the Keys call of the same request) in one round trip; nullopt: count this request
  // locally.
  http::Awaitable<std::optional<db::SharedAdmission>> Admit(std::span<const db::SharedLimit> limits,
                                                            int64_t provider_id = 0);

  // Corrects a charge made at `charged_at_ms` (Redis's clock) once the real usage is known (see
  // SharedLimits::Settle); a failure is counted like the others.
  http::Awaitable<void> Settle(const db::SharedLimit& limit, int64_t charged_at_ms, int64_t delta);

  // Counts a request that went on with local state (for `use`: "keys", "limits"), warning at
  // most once a minute.
  void FellBack(std::string_view use, const Error& error);

 private:
  db::SharedLimits& limits_;
  common::Logger& logger_;
  common::Metrics* metrics_;
  std::atomic<int64_t> last_warning_{0};  // steady-clock seconds of the last warning; 0: none
};

}  // namespace corvane::proxy
