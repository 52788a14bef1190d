#pragma once
// The request logger: gives each client request an id ("X-Request-ID" on the answer), lets the
// checks, handlers and forwarder record what they learn on the request's context, and when the
// chain returns writes one "request" log line and hands one request-log row to the batched
// writer. The client's answer never waits for the database.
//
// Not logged: paths under "/admin/", exactly "/v1/models" and exactly "/".

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/logger.hpp"
#include "common/metrics.hpp"
#include "db/request_log_writer.hpp"
#include "http/engine.hpp"

namespace corvane::middleware {

// The most bytes of a client's path or model that a log line or request-log row records: a
// longer text keeps its start and ends with kCutMarker, within the same bound.
inline constexpr size_t kMaxLoggedFieldBytes = 1024;
inline constexpr std::string_view kCutMarker = "...[cut]";

// `text` as a log line or row records it: at most kMaxLoggedFieldBytes, never splitting a
// character.
std::string CapLoggedField(std::string_view text);

// The metrics label of a finished request's model: the configured model name it resolved to, ""
// when it resolved to none. Given the provider the request was routed to (none when routing
// failed or never ran) and the model the log entry holds.
using ModelLabeler =
    std::function<std::string(std::optional<int64_t> provider_id, std::string_view model)>;

// `logger` and `writer` must outlive the middleware.
// `metrics`, when given, counts every logged request (dialect, model, provider, status, duration
// and tokens), with the model named by `labeler` (every request "unknown" without one).
http::Middleware RequestLogger(common::Logger& logger, db::RequestLogWriter& writer,
                               common::Metrics* metrics = nullptr, ModelLabeler labeler = {});

}  // namespace corvane::middleware
