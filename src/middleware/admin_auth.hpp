#pragma once
// The second check of the "/admin/api" group: a client API key, an admin session, or a client
// on this machine or a private network.

#include "auth/auth_manager.hpp"
#include "db/store.hpp"
#include "http/engine.hpp"

namespace corvane::middleware {

// A Bearer key the store accepts is recorded on the request and lets the request through; so does a
// valid session, or a peer address that is loopback or begins with "192.168." or "10.". Anything
// else gets 401 {"error":"authentication required for remote access"}. Run after LoginRequired,
// which already refuses every remote client without a session. The key check runs on the
// store's thread when it is not in memory, never blocking the event loop. `store` and `auth`
// must outlive the middleware.
http::Middleware AdminAuth(db::Store& store, auth::AuthManager& auth);

}  // namespace corvane::middleware
