#pragma once
// The API-key check in front of the client routes, and the Bearer token reading it shares with
// the admin checks.

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/logger.hpp"
#include "db/store.hpp"
#include "http/engine.hpp"
#include "models/records.hpp"

namespace corvane::middleware {

// The token of the first "Authorization" header: everything after a leading "Bearer " (capital
// B, one blank), untrimmed; "" when the header is missing, has another scheme, or holds nothing
// after "Bearer ".
std::string_view extractBearerToken(const http::Request& req);

// VerifyApiKey of the store for event-loop threads. A key whose answer is in the store's memory
// is answered at once; otherwise the check runs through the store's Post (on its own thread)
// while this thread serves other requests, and the caller resumes on its own executor.
// A key past its expires_at is refused as unknown ("invalid api key").
http::Awaitable<Result<models::ApiKey>> VerifyApiKeyAsync(db::Store& store, std::string token);

// The check of the "/v1" routes. The key is the Bearer token of "Authorization", or, when the
// request has no "Authorization" header, the value of "x-api-key". A request without a key gets 401
// {"error":"missing or invalid authorization header"}, one whose key is unknown or inactive
// 401 {"error":"invalid api key"}; a verified key is recorded on the request. `store` must outlive
// the middleware. It is a head check: it runs before the request body is read.
//
// A store that fails while checking (not a missing or inactive key) answers 500 with the
// error's text, or 503 while the store is closing, and logs "verify api key" at error level
// when `logger` is given: a good key is never reported as invalid because the database failed.
http::Middleware AuthMiddleware(db::Store& store, common::Logger* logger = nullptr);

// The answer for a failed key check: 401 {"error":"invalid api key"} for a key the store does
// not know or has disabled, 500/503 for a store failure (see AuthMiddleware).
bool answerKeyFailure(const Error& error, http::ResponseWriter& w, common::Logger* logger);

}  // namespace corvane::middleware
