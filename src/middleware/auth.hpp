#pragma once
// The API-key check in front of the client routes, and the Bearer token reading it shares with
// the admin checks.

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "db/store.hpp"
#include "http/engine.hpp"
#include "models/records.hpp"

namespace corvane::middleware {

// The token of the first "Authorization" header: everything after a leading "Bearer " (capital
// B, one blank), untrimmed; "" when the header is missing, has another scheme, or holds nothing
// after "Bearer ".
std::string_view extractBearerToken(const http::Request& req);

// VerifyApiKey of the store for event-loop threads. A key whose answer is in the store's memory
// is answered at once; otherwise the check runs on the store thread while this thread serves
// other requests, and the caller resumes on its own executor. With a store that has no such
// split the check is the plain synchronous call.
http::Awaitable<Result<models::ApiKey>> VerifyApiKeyAsync(db::Store& store, std::string token);

// The check of the "/v1" routes. The key is the Bearer token of "Authorization", or, when the
// request has no "Authorization" header, the value of "x-api-key". A request without a key gets 401
// {"error":"missing or invalid authorization header"}, one whose key is unknown or inactive
// 401 {"error":"invalid api key"}; a verified key goes into ctx.api_key. `store` must outlive
// the middleware.
http::Middleware AuthMiddleware(db::Store& store);

}  // namespace corvane::middleware
