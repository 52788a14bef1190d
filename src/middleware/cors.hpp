#pragma once
// Cross-origin access for browser clients: every answer allows any origin, and a preflight
// (OPTIONS) request is answered at once without running anything after this middleware.

#include "http/engine.hpp"

namespace corvane::middleware {

http::Middleware CORS();

}  // namespace corvane::middleware
