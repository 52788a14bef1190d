// URL and percent-decoding helpers: the server's target splitting and decoding, query and
// cookie reads, the upstream client's URL splitting and redaction, and the escaping that keeps
// a model name or key inside one path segment or query value.

#include "http/url.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_util.hpp"
#include "http/message_util.hpp"
#include "http/request.hpp"
#include "proxy/providers/gemini_wire.hpp"

using namespace corvane;
using corvane::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  const std::string a = fdp.ConsumeRandomLengthString(512);
  const std::string b = fdp.ConsumeRemainingBytesAsString();

  std::string_view path, query;
  if (http::SplitTarget(a, path, query)) {
    Check(path.size() + query.size() <= a.size(), "target parts longer than the target", a);
    if (const auto decoded = http::PercentDecode(path)) {
      Check(decoded->size() <= path.size(), "decoded path longer than its text", a);
    }
  }
  if (const auto decoded = http::PercentDecode(a, true)) {
    Check(decoded->size() <= a.size(), "decoded text longer than its text", a);
  }

  http::Request req;
  req.raw_query = a;
  req.headers.Add("Cookie", b);
  (void)req.QueryParam("key");
  (void)req.QueryParams("model");
  (void)req.Cookie("session");

  // Escaped text decodes back to itself and stays one path segment.
  const std::string escaped = proxy::percentEscape(a);
  Check(escaped.find_first_of("/?#&=") == std::string::npos, "escape left a delimiter", escaped);
  const auto back = http::PercentDecode(escaped);
  Check(back && *back == a, "escape does not decode back", a);

  const std::string url = proxy::geminiURL(b, a, a, fdp.ConsumeBool());
  if (auto t = http::SplitUrl(b)) {
    Check(!t->target.empty() && t->target[0] == '/', "target does not start with /", b);
    Check(t->port != 0, "no port", b);
    (void)t->Origin();
  }
  if (auto t = http::SplitUrl(url)) (void)t->Origin();

  const std::string without = http::WithoutKeyParam(a);
  Check(without.size() <= a.size(), "query grew without its key", a);
  const std::string redacted = http::RedactUrls(b, a);
  (void)redacted;
  (void)http::IsToken(a);
  (void)http::IsSafeHeaderValue(b);
  return 0;
}
