// The server's HTTP/1.1 request reader (head, Content-Length and chunked bodies with
// extensions and trailers, pipelined requests, header and body limits, per-path body limits,
// target decoding) fed a connection's bytes cut into reads at chosen places. The requests and
// refusals are the same whatever the cuts, and no body passes its limit.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_util.hpp"
#include "http/message_util.hpp"
#include "http/request_prep.hpp"

using namespace corvane;
using corvane::fuzz::Check;

namespace {

std::string describe(const std::vector<http::ReadOutcome>& rs) {
  std::string s;
  for (const auto& r : rs) {
    s += std::to_string(r.status) + " " + r.request.method + " " + r.request.target + " " +
         r.request.path + " ?" + r.request.raw_query + " v" + std::to_string(r.request.version) +
         (r.keep_alive ? " keep" : " close") + "\n";
    for (const auto& f : r.request.headers) s += f.name + ": " + f.value + "\n";
    s += std::to_string(r.request.body.size()) + ":" + r.request.body + "\n";
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  http::ServerOptions o;
  // Small limits, so that inputs reach them.
  o.max_header_bytes = fdp.ConsumeIntegralInRange<size_t>(16, 4096);
  o.max_body_bytes = fdp.ConsumeIntegralInRange<size_t>(0, 4096);
  o.body_limits_by_prefix = {{"/admin/", fdp.ConsumeIntegralInRange<size_t>(0, 512)}};
  const std::string bytes = fdp.ConsumeRandomLengthString(size);
  const std::vector<std::string_view> cuts = fuzz::CutAt(fdp, bytes);

  const auto at_once = http::ReadRequestsFromBytes(o, {bytes});
  const auto in_pieces = http::ReadRequestsFromBytes(o, cuts);
  // Beast's parser may refuse a malformed or overlong header as soon as one buffer shows it
  // (400, 431) and wait for more bytes with another (the header deadline then cuts the
  // client). Either way that request is refused; everything before it must agree.
  auto withoutTrailingRefusal = [](std::vector<http::ReadOutcome> rs) {
    if (!rs.empty() && rs.back().status != 0) rs.pop_back();
    return rs;
  };
  const std::string a = describe(withoutTrailingRefusal(at_once));
  const std::string b = describe(withoutTrailingRefusal(in_pieces));
  Check(
      a == b, "the cuts changed what was read",
      bytes + "\n--- at once:\n" + a + "--- in " + std::to_string(cuts.size()) + " pieces:\n" + b);

  for (const auto& r : at_once) {
    if (r.status != 0) {
      Check(r.status == 400 || r.status == 413 || r.status == 431, "unexpected refusal", a);
      continue;
    }
    std::string_view raw_path, raw_query;
    Check(http::SplitTarget(r.request.target, raw_path, raw_query), "accepted a bad target", a);
    const size_t limit = http::BodyLimitFor(o, r.request.target);
    Check(r.request.body.size() <= limit, "body over its limit", a);
  }
  return 0;
}
