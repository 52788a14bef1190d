#pragma once
// Facts about a request's origin that the admin access decision (admin_access.hpp) uses, and the
// guard of the administration routes against other sites' pages.

#include <string>
#include <string_view>

#include "http/engine.hpp"

namespace corvane::middleware {

// Whether a Host header value names a loopback address or localhost, with any port or none:
// "localhost", "127.0.0.1:8080", "[::1]:8080".
bool isLoopbackHost(std::string_view host);

// The origin a page served by this gateway for the request would have: "https://" or "http://"
// followed by the request's Host.
std::string ownOrigin(const http::Request& req);

// The request carries an Origin header naming another origin than the gateway's own.
bool hasForeignOrigin(const http::Request& req);

// The methods of the administration routes that change something: POST, PUT and DELETE.
bool isChangingMethod(std::string_view method);

// A media type of JSON: "application/json" or "<type>/<subtype>+json", parameters ignored.
bool isJSONContentType(std::string_view content_type);

// For administration routes: what AdminAccess refuses for AdminArea::kGuard (a POST, PUT or
// DELETE from a foreign Origin gets 403 {"error":"cross-origin request refused"}, with or without
// a session: no other site may make the browser of a logged-in administrator change anything;
// a path under "/admin" with "//" or dot segments gets 400), and a change with a body that is
// not declared JSON gets 415 {"error":"content type must be application/json"} (a plain form or
// text/plain post needs no preflight, a JSON one does).
http::Middleware AdminRequestGuard();

}  // namespace corvane::middleware
