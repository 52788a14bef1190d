#pragma once
// The request logger: gives each client request an id ("X-Request-ID" on the answer), lets the
// checks, handlers and forwarder record what they learn on the request's context, and when the
// chain returns writes one "request" log line and hands one request-log row to the batched
// writer. The client's answer never waits for the database.
//
// Not logged: paths under "/admin/", exactly "/v1/models" and exactly "/".

#include "common/logger.hpp"
#include "common/metrics.hpp"
#include "db/request_log_writer.hpp"
#include "http/engine.hpp"

namespace corvane::middleware {

// `logger` and `writer` must outlive the middleware.
// `metrics`, when given, counts every logged request (dialect, model, provider, status, duration
// and tokens).
http::Middleware RequestLogger(common::Logger& logger, db::RequestLogWriter& writer,
                               common::Metrics* metrics = nullptr);

}  // namespace corvane::middleware
