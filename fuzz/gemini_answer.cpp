// Gemini answers back into OpenAI ones: whole answers, single stream events, usage, and the
// stream re-framer fed an upstream event stream cut at chosen places. What they write parses
// (or is the upstream's text passed on unchanged), the stream is well-formed server-sent
// events, and the re-framed stream is the same whatever the cuts.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_util.hpp"
#include "proxy/providers/gemini_wire.hpp"

using namespace corvane;
using corvane::fuzz::Check;

namespace {

std::chrono::system_clock::time_point fixedNow() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
}

struct Reframed {
  std::string out;
  std::string usage;
  std::string content;
};

Reframed reframe(std::string_view model, const std::vector<std::string_view>& pieces) {
  proxy::GeminiStreamReader reader{std::string(model), fixedNow};
  Reframed r;
  for (const std::string_view p : pieces) reader.Feed(p, r.out);
  reader.Finish(r.out);
  r.usage = reader.last_usage();
  r.content = reader.content();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  const std::string model = fdp.ConsumeRandomLengthString(32);
  const std::string body = fdp.ConsumeRandomLengthString(size);
  const std::vector<std::string_view> cuts = fuzz::CutAt(fdp, body);

  const std::string whole = proxy::translateGeminiToOpenAI(body, model, fixedNow);
  Check(whole == body || fuzz::IsJSON(whole), "translated answer is not JSON", whole);
  if (const auto chunk = proxy::translateGeminiChunkToOpenAI(body, model, fixedNow)) {
    Check(*chunk == body || fuzz::IsJSON(*chunk), "translated chunk is not JSON", *chunk);
  }
  const proxy::Tokens t = proxy::parseGeminiUsage(body);
  Check(t.prompt >= 0 && t.completion >= 0, "negative token count", body);

  const Reframed at_once = reframe(model, {body});
  const Reframed in_pieces = reframe(model, cuts);
  fuzz::CheckSSE(at_once.out, /*raw_ok=*/true);
  Check(fuzz::WithoutCallIDs(at_once.out) == fuzz::WithoutCallIDs(in_pieces.out),
        "the cuts changed the re-framed stream", body);
  Check(at_once.usage == in_pieces.usage, "the cuts changed the usage", body);
  Check(at_once.content == in_pieces.content, "the cuts changed the content", body);
  return 0;
}
