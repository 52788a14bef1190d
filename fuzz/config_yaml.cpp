// The config reader: any text decodes to a configuration or to an error naming the file, never
// a crash or an exception; defaults then fill what is missing.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.hpp"
#include "fuzz_util.hpp"

using namespace corvane;
using corvane::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cfg = config::Parse(text, "config.yaml");
  if (!cfg) {
    Check(cfg.error().message.find("config.yaml") != std::string::npos,
          "error does not name the file", cfg.error().message);
    return 0;
  }
  config::ApplyDefaults(*cfg);
  Check(cfg->server.port > 0, "no port after defaults");
  return 0;
}
