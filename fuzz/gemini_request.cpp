// OpenAI chat request -> Gemini generateContent request. A body it accepts becomes one JSON
// object; one it refuses gets the bridge's error text, never a crash.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_util.hpp"
#include "proxy/providers/gemini_wire.hpp"

using namespace corvane;
using corvane::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto r = proxy::translateOpenAIToGemini(body);
  if (r) {
    Check(fuzz::IsJSON(r->body) && r->body.starts_with('{'), "Gemini request is not a JSON object",
          r->body);
  } else {
    Check(r.error().message.starts_with("failed to parse request: "), "unexpected error text",
          r.error().message);
  }
  return 0;
}
