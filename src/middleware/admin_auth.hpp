#pragma once
// The second check of the "/admin/api" group: records a client API key sent along and confirms
// the admin access decision.

#include "db/store.hpp"
#include "http/engine.hpp"
#include "middleware/admin_access.hpp"

namespace corvane::middleware {

// A Bearer key the store accepts is recorded on the request (a key alone opens nothing: access is
// AdminAccess's decision for the API area). A request the decision refuses (a session that
// expired after LoginRequired let it through) gets 401
// {"error":"authentication required for remote access"}. The key check runs on the store's
// thread when it is not in memory, never blocking the event loop. `store` must outlive the
// middleware.
http::Middleware AdminAuth(db::Store& store, AdminAccess access);

}  // namespace corvane::middleware
