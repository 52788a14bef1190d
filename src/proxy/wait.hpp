#pragma once
// A wait on the calling reactor's timer that never blocks the thread and ends early when the
// request it was started for is cancelled.

#include <chrono>

#include "http/cancellation.hpp"
#include "http/response_writer.hpp"

namespace corvane::proxy {

// Waits `d`; false when `cancel` fired before or during the wait.
http::Awaitable<bool> waitFor(std::chrono::milliseconds d, http::Cancellation* cancel);

}  // namespace corvane::proxy
