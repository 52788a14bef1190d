/*
 * Runs the API-area access decision ahead of the chain, then either writes the refusal itself or
 * hands the request on, never both.
 */
#include "middleware/login.hpp"

namespace corvane::middleware {

http::Middleware LoginRequired(AdminAccess access) {
  return [access](http::Request& req, http::RequestContext&, http::ResponseWriter& w,
                  http::Next next) -> http::Awaitable<void> {
    if (const AdminDecision d = access.Decide(req, AdminArea::kApi); d != AdminDecision::kAllow) {
      AdminAccess::Refuse(d, w);
      co_return;
    }
    co_await next();
  };
}

}  // namespace corvane::middleware
