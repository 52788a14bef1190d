#pragma once
// The forwarder's shared state and the building blocks that plain and virtual-model
// forwarding have in common: the upstream attempt loop and the answer writer.

#include <chrono>
#include <memory>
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

// 503 retries per key before the 503 is passed on.
inline constexpr int kMaxRetries = 3;

// Logs a failed send: at error level, or at warn level when the client has left (which
// cancelled the exchange).
void logSendFailure(common::Logger& logger, std::string_view msg, const http::RequestContext& ctx,
                    const Error& error);

struct Forwarder::Impl {
  Impl(common::Logger& l, ForwarderOptions o)
      : logger(l),
        client(o.client),
        retry_delay(o.retry_delay),
        limiter(o.limiter ? std::move(o.limiter)
                          : std::make_shared<LocalLimiter>(std::move(o.clock))),
        metrics(o.metrics) {}

  common::Logger& logger;
  http::Client client;
  std::chrono::milliseconds retry_delay;
  KeyIndexMap keys;
  VirtualIndexMap virtual_starts;
  std::shared_ptr<Limiter> limiter;
  common::Metrics* metrics;  // nullptr: nothing counted
};

}  // namespace corvane::proxy
