#include "http/message_util.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>

#include "http/request.hpp"
#include "http/url.hpp"

namespace corvane::http {

bool SplitTarget(std::string_view target, std::string_view& path, std::string_view& query) {
  if (target == "*") {
    path = target;
    query = {};
    return true;
  }
  if (!target.starts_with('/')) {
    const size_t scheme = target.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return false;
    const size_t slash = target.find_first_of("/?", scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    if (target.starts_with('?')) {
      path = "/";
      query = target.substr(1);
      return true;
    }
  }
  const size_t q = target.find('?');
  path = target.substr(0, q);
  // Only the first '?' splits: "/p?a?b" has the query "a?b". "/p" and "/p?" both give an empty
  // query.
  query = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
  return true;
}

bool IsSafeHeader(std::string_view name, std::string_view value) {
  return IsToken(name) && IsSafeHeaderValue(value);
}

bool IsFramingHeader(std::string_view name) {
  return EqualsIgnoreCase(name, "Content-Length") || EqualsIgnoreCase(name, "Transfer-Encoding") ||
         EqualsIgnoreCase(name, "Connection") || EqualsIgnoreCase(name, "Keep-Alive");
}

bool IsConnectionSpecificHeader(std::string_view name) {
  return IsFramingHeader(name) || EqualsIgnoreCase(name, "Upgrade") ||
         EqualsIgnoreCase(name, "Proxy-Connection");
}

bool BodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

size_t BodyLimitFor(size_t max_body_bytes,
                    const std::vector<std::pair<std::string, size_t>>& limits_by_prefix,
                    std::string_view raw_path) {
  if (limits_by_prefix.empty()) return max_body_bytes;
  std::optional<std::string> decoded;
  if (raw_path.find('%') != std::string_view::npos) {
    decoded = PercentDecode(raw_path);
    if (!decoded) return max_body_bytes;  // refused as a malformed target later
    // The view now points into decoded, which is declared outside this block so that it outlives
    // the loop below.
    raw_path = *decoded;
  }
  // List order decides: with "/v1" ahead of "/v1/files", the second entry is never reached.
  for (const auto& [prefix, limit] : limits_by_prefix) {
    if (raw_path.starts_with(prefix)) return std::min(limit, max_body_bytes);
  }
  return max_body_bytes;
}

std::string FormatHttpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[40];
  // The day and month names come from the tables above, so the locale cannot change them. A
  // four-digit year gives 29 characters, which fits buf with its terminator.
  const int n = std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                              kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900,
                              tm.tm_hour, tm.tm_min, tm.tm_sec);
  return std::string(buf, static_cast<size_t>(std::max(n, 0)));
}

// The view refers to this thread's cached string. Copy it if it must outlive a later call on the
// same thread, which may rewrite the text.
std::string_view HttpDateNow() {
  thread_local std::time_t cached_sec = 0;
  thread_local std::string cached;
  const std::time_t now = std::time(nullptr);
  // Testing for inequality also refreshes the text when the clock is set back.
  if (now != cached_sec) {
    cached = FormatHttpDate(now);
    cached_sec = now;
  }
  return cached;
}

}  // namespace corvane::http
