#pragma once
// The upstream attempt loop of every dialect: one attempt per provider key, starting at the
// forwarder's current key; a 429 with keys left advances the shared key index and tries the
// next key; a 503 is retried with the same key after growing waits (the count restarts after a
// key change); a send failure ends the loop. The caller says how to build the request for a key
// and which warnings to write, and answers the client in its own dialect.

#include <optional>
#include <string_view>
#include <type_traits>

#include "common/error.hpp"
#include "common/logger.hpp"
#include "http/client.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "models/records.hpp"
#include "proxy/forwarder.hpp"

namespace corvane::proxy {

// The messages of the loop's log lines.
struct AttemptLogs {
  std::string_view rate_limited;        // warning: a 429 moves on to the next key
  std::string_view unavailable;         // warning: a 503 is retried after a wait
  std::string_view send_failed;         // error (warning when the client left): sending failed
  std::string_view create_failed = {};  // error, when given: the request could not be built
  // The virtual model target being tried, if any: it is named first in each warning, and a 429
  // from its last key ends the loop with kAllRateLimited (after this warning) instead of being
  // passed on.
  std::string_view target = {};
  std::string_view all_rate_limited = {};
};

// How the loop ended.
struct KeyAttempt {
  enum class Kind {
    kAnswer,          // `response` holds the answer to pass on
    kCreateFailed,    // the request could not be built (a malformed base URL, say)
    kSendFailed,      // connection error, time-out or cancellation; already logged
    kAllRateLimited,  // every key of a virtual target answered 429
  };
  Kind kind = Kind::kAnswer;
  std::optional<http::UpstreamResponse> response;
  int key_index = 0;  // the key the answer came with
  Error error;        // for kCreateFailed and kSendFailed; never holds the key
};

// Builds the upstream request for one key: a reference to the caller's callable (which must
// outlive the loop), so that an attempt loop per request allocates nothing for it.
class BuildAttempt {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, BuildAttempt>)
      BuildAttempt(const F& f)  // NOLINT: converts from any callable, like std::function
      : obj_(&f), call_([](const void* o, std::string_view key) {
          return (*static_cast<const F*>(o))(key);
        }) {}
  http::UpstreamRequest operator()(std::string_view key) const { return call_(obj_, key); }

 private:
  const void* obj_;
  http::UpstreamRequest (*call_)(const void*, std::string_view);
};

// Runs the attempts with the forwarder's client, key state, 503 waits and metrics, and names
// the provider on `ctx`. Every exchange is tied to the client's request: when it goes away, the
// exchange and any wait end at once.
http::Awaitable<KeyAttempt> RunKeyAttempts(Forwarder& forwarder, common::Logger& logger,
                                           http::RequestContext& ctx,
                                           const models::Provider& provider, BuildAttempt build,
                                           const AttemptLogs& logs);

// `text` with every occurrence of `secret` replaced by "[redacted]", for messages that must
// never carry an upstream key. Empty secrets leave the text as it is.
std::string withoutSecret(std::string text, std::string_view secret);

}  // namespace corvane::proxy
