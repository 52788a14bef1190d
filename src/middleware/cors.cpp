/*
 * Puts the CORS headers on the response before the rest of the chain runs, so later handlers,
 * including those that refuse the request, answer with the headers already set.
 */
#include "middleware/cors.hpp"

namespace corvane::middleware {
namespace {

bool isAdminPath(std::string_view path) {
  // The prefix carries no trailing slash, so "/admin" itself matches as well as everything below
  // it.
  return path.starts_with("/admin") || path == "/api/genToken";
}

}  // namespace

http::Middleware CORS() {
  return [](http::Request& req, http::RequestContext&, http::ResponseWriter& w,
            http::Next next) -> http::Awaitable<void> {
    if (isAdminPath(req.path)) {
      if (req.method == "OPTIONS") {
        w.Send(204);
        co_return;
      }
      co_await next();
      co_return;
    }
    w.SetHeader("Access-Control-Allow-Origin", "*");
    w.SetHeader("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
    w.SetHeader("Access-Control-Allow-Headers", "Authorization, Content-Type, X-Request-ID");
    // Preflights end here: no logging, no credential check.
    if (req.method == "OPTIONS") {
      w.Send(204);
      co_return;
    }
    co_await next();
  };
}

}  // namespace corvane::middleware
