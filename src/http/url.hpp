#pragma once
// The pure URL and header helpers of the upstream client: splitting a request URL into what a
// connection needs, the checks a request passes before anything is sent, and the redaction
// that keeps queries and user info out of error texts. No I/O; table-tested.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace corvane::http {

// What the client needs of an absolute http or https URL.
struct UrlTarget {
  bool tls = false;          // https
  std::string host;          // a name, or an IP address without brackets
  bool host_is_ip = false;   // an IP literal: no SNI, the certificate must name the address
  uint16_t port = 0;         // the scheme's default when the URL names none
  std::string host_header;   // the authority as written, without user info ("[::1]:8443")
  std::string target;        // path and query, "/" for an empty path; no fragment
  std::string user_info;     // "user:password", percent-decoded; empty when absent

  // "https://host:443": scheme, lower-case host and port. Two URLs share connections and
  // credentials only when their origins are equal.
  std::string Origin() const;
};

// Splits an absolute http or https URL. Bytes that may not appear in a URL's path or query
// (non-ASCII, `{`, `|`, ...) are percent-encoded first, as browsers and curl do; a URL that is
// still malformed, or of another scheme, is kInvalidInput. The error text never carries the
// URL's query or user info.
Result<UrlTarget> SplitUrl(std::string_view url);

// RFC 9110 token: what a method or a header name may hold.
bool IsToken(std::string_view s);

// A header value that can't split the request: no CR, LF or NUL.
bool IsSafeHeaderValue(std::string_view v);

// A header that authenticates the request to its origin: it never follows a redirect to
// another one.
bool IsCredentialHeader(std::string_view name);

// `query` without its "key" parameters (where a key may travel).
std::string WithoutKeyParam(std::string_view query);

// `text` with the query and user info of every URL in it removed; the URL's text of `url`
// (which may be malformed) loses its query too. For error texts and logs.
std::string RedactUrls(std::string_view text, std::string_view url = {});

}  // namespace corvane::http
