#pragma once
// The forwarder's shared state and the building blocks that plain and virtual-model
// forwarding have in common: the upstream attempt loop and the answer writer.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/logger.hpp"
#include "http/client.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "models/records.hpp"
#include "proxy/forward_state.hpp"
#include "proxy/forwarder.hpp"

namespace corvane::proxy {

// A non-streamed upstream answer larger than this is refused rather than held in memory.
inline constexpr size_t kMaxUpstreamBodyBytes = size_t{64} << 20;
// Streamed answers are relayed in pieces of at most this many bytes, each flushed at once.
inline constexpr size_t kRelayChunkBytes = 4096;
// 503 retries per key before the 503 is passed on.
inline constexpr int kMaxRetries = 3;

// Logs a failed send: at error level, or at warn level when the client has left (which
// cancelled the exchange).
void logSendFailure(common::Logger& logger, std::string_view msg, const http::RequestContext& ctx,
                    const Error& error);

// {"error": "rate limit exceeded", "model": name}.
std::string rateLimitBody(std::string_view model);

// base_url without its trailing "/" followed by path.
std::string upstreamURL(std::string_view base_url, std::string_view path);

// The headers sent upstream: the provider type's credentials with `key`, Content-Type, then the
// client's headers (first value each) without Authorization, Content-Type, Cookie, Expect and
// the framing and hop-by-hop ones, and without "x-api-key" when `skip_x_api_key` (it carried
// the gateway key); a copied header replaces the forwarder's own of the same name.
http::HeaderList upstreamHeaders(const models::Provider& provider, std::string_view key,
                                 const http::Headers& client, bool skip_x_api_key = false);

struct Forwarder::Impl {
  Impl(common::Logger& l, ForwarderOptions o)
      : logger(l),
        client(o.client),
        retry_delay(o.retry_delay),
        limiters(std::move(o.clock)),
        metrics(o.metrics) {}

  // Passes an upstream answer on to the client and records token counts (and, for whole
  // answers, the response summary) on ctx. `originalBody` feeds the prompt estimate.
  http::Awaitable<void> writeUpstreamResp(http::RequestContext& ctx, http::ResponseWriter& w,
                                          http::UpstreamResponse& resp,
                                          std::string_view originalBody, bool isStream);

  common::Logger& logger;
  http::Client client;
  std::chrono::milliseconds retry_delay;
  KeyIndexMap keys;
  VirtualIndexMap virtual_starts;
  RateLimiters limiters;
  common::Metrics* metrics;  // nullptr: nothing counted
};

}  // namespace corvane::proxy
