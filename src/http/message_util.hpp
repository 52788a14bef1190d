#pragma once
// Pure pieces of the server's message handling, shared by its HTTP/1.1 and HTTP/2 paths:
// request targets, which answer headers may be sent, body limits, the Date header.

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::http {

// Splits a request target into the raw path and the raw query. Origin form "/p?q", absolute
// form "http://host/p?q", and "*". False for anything else.
bool SplitTarget(std::string_view target, std::string_view& path, std::string_view& query);

// A header that would split the answer (CR, LF or NUL in it, or a name that is not a token) is
// dropped rather than sent.
bool IsSafeHeader(std::string_view name, std::string_view value);

// Headers the server frames itself on HTTP/1.1; a handler's values for them are not passed on.
bool IsFramingHeader(std::string_view name);

// Headers that HTTP/2 forbids in a message (they describe one HTTP/1.1 connection), and the
// framing ones: never sent on an HTTP/2 stream.
bool IsConnectionSpecificHeader(std::string_view name);

// Whether an answer with this status carries a body.
bool BodyAllowed(int status);

// The body limit for a request to `raw_path` (as sent, percent escapes and all): the first
// matching prefix's limit, at most `max_body_bytes`.
size_t BodyLimitFor(size_t max_body_bytes,
                    const std::vector<std::pair<std::string, size_t>>& limits_by_prefix,
                    std::string_view raw_path);

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHttpDate(std::time_t t);

// FormatHttpDate of now, formatted once per second per thread.
std::string_view HttpDateNow();

}  // namespace corvane::http
