#pragma once
// The first check of the "/admin/api" group: a valid admin session, or a client on this machine.

#include <string_view>

#include "auth/auth_manager.hpp"
#include "http/engine.hpp"

namespace corvane::middleware {

// True for exactly the loopback texts "127.0.0.1" and "::1".
bool isLocalhost(std::string_view address);

// Whether the request carries a "session" cookie naming a live session.
bool hasValidSession(const http::Request& req, auth::AuthManager& auth);

// Lets through the login page and route, the admin static files, local clients (a loopback
// peer address that names a loopback Host and sends no Origin but the gateway's own: see
// isTrustedLocal), and requests with a valid session. Anything else gets 401 {"error":"login required"}
// when it wants JSON or targets "/admin/api/", else a 302 redirect to "/admin/login". The
// client address is the connection's peer address: forwarding headers are never consulted.
// `auth` must outlive the middleware.
http::Middleware LoginRequired(auth::AuthManager& auth);

}  // namespace corvane::middleware
