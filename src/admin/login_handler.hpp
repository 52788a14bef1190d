#pragma once
// The admin login, logout and session check routes, and the "session" cookie they manage.

#include "auth/auth_manager.hpp"
#include "common/logger.hpp"
#include "http/engine.hpp"

namespace corvane::api {

// When `address` must still wait after failed password checks: answers 429 {"error": "too many
// failed attempts"} with a Retry-After header and gives true.
bool throttled(auth::LoginThrottle& throttle, std::string_view address, http::ResponseWriter& w);

class LoginHandler {
 public:
  // `auth` and `logger` must outlive the handler.
  LoginHandler(auth::AuthManager& auth, common::Logger& logger) : auth_(auth), logger_(logger) {}

  // POST /admin/api/login: {"password", "remember"} from a JSON body, or else from the query.
  // 400 {"error":"invalid request"} when neither can be read, 400 {"error":"password required"},
  // 401 {"error":"invalid password"}; on success 200 {"success":true} and the session cookie.
  http::Awaitable<void> Login(http::Request& req, http::RequestContext& ctx,
                              http::ResponseWriter& w);
  // POST /admin/api/logout: ends the cookie's session if any, clears the cookie, 200
  // {"success":true}. Needs no valid session and never fails.
  http::Awaitable<void> Logout(http::Request& req, http::RequestContext& ctx,
                               http::ResponseWriter& w);
  // GET /admin/api/session: 200 {"authenticated":true} for a valid session cookie, else 401
  // {"authenticated":false}.
  http::Awaitable<void> CheckSession(http::Request& req, http::RequestContext& ctx,
                                     http::ResponseWriter& w);

 private:
  auth::AuthManager& auth_;
  common::Logger& logger_;
};

}  // namespace corvane::api
