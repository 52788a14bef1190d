#pragma once
// The first check of the "/admin/api" group and of GET /metrics: the admin access decision
// (middleware/admin_access.hpp) for the API area.

#include "http/engine.hpp"
#include "middleware/admin_access.hpp"

namespace corvane::middleware {

// Lets through what AdminAccess allows for AdminArea::kApi: the login page and route, the admin
// static files, trusted local clients and requests with a valid session. Anything else gets
// 401 {"error":"login required"} when it wants JSON or targets "/admin/api/", a 302 redirect to
// "/admin/login" otherwise (or the 400/403 of a bad path or a foreign origin). The client
// address is the connection's peer address: forwarding headers never stand in for it.
http::Middleware LoginRequired(AdminAccess access);

}  // namespace corvane::middleware
