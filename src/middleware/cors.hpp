#pragma once
// Cross-origin access for browser clients of the client API: every answer allows any origin,
// and a preflight (OPTIONS) request is answered at once without running anything after this
// middleware. Administration paths ("/admin...", "/api/genToken") get no CORS headers at all,
// preflights included: their pages are served from the gateway's own origin, and no other
// page may read or drive them.

#include "http/engine.hpp"

namespace corvane::middleware {

http::Middleware CORS();

}  // namespace corvane::middleware
