#pragma once
// What the administration checks trust of a request's origin. A web page open in a browser on
// the gateway's machine reaches 127.0.0.1 as a loopback peer, and a DNS-rebinding page does too:
// the peer address alone must not stand for "a program of this machine's operator". A request
// is trusted as local only when it also names a loopback host and comes from no page or from a
// page of the gateway itself.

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

// A loopback peer that addresses a loopback host, with no Origin or the gateway's own.
bool isTrustedLocal(const http::Request& req);

// A media type of JSON: "application/json" or "<type>/<subtype>+json", parameters ignored.
bool isJSONContentType(std::string_view content_type);

// For administration routes: a POST, PUT or DELETE from a foreign Origin gets 403
// {"error":"cross-origin request refused"} (with or without a session: no other site may make
// the browser of a logged-in administrator change anything), and one with a body that is not
// declared JSON gets 415 {"error":"content type must be application/json"} (a plain form or
// text/plain post needs no preflight, a JSON one does).
http::Middleware AdminRequestGuard();

}  // namespace corvane::middleware
