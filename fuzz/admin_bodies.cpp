// The administration bodies: a provider (with its models and keys), a provider key change, a
// client key, and an import of providers, read as their handlers read them. A body is decoded
// or refused with a message; a decoded provider is written back as JSON that parses and
// decodes again.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json_raw.hpp"
#include "fuzz_util.hpp"
#include "models/json.hpp"

using namespace corvane;
using corvane::fuzz::Check;

namespace {

void provider(std::string_view body) {
  models::Provider p;
  if (!models::DecodeProviderInto(p, body)) return;
  const auto written = models::ToJSON(p);
  if (!written) return;  // a value JSON cannot hold is reported, not written
  // Members kept as they came (extra_body values) may hold what the grammar allows and the
  // checker refuses, such as a lone surrogate escape: only a body that parses must come back
  // as JSON that parses.
  if (!fuzz::IsJSON(body)) return;
  Check(fuzz::IsJSON(*written), "written provider is not JSON", *written);
  Check(models::ParseProvider(*written).has_value(), "written provider does not decode", *written);
  if (p.models) {
    const auto models_json = models::ToJSON(*p.models);
    if (models_json) {
      Check(models::DecodeModelConfigs(*models_json).has_value(), "written models do not decode",
            *models_json);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  provider(body);

  models::ProviderKey k;
  (void)models::DecodeProviderKeyInto(k, body);
  models::ApiKey a;
  (void)models::DecodeApiKeyInto(a, body);
  (void)models::DecodeModelConfigs(body);
  (void)models::DecodeModelNames(body);

  auto obj = json::RawObject::Parse(body);
  if (!obj) return 0;
  // Key change and client key bodies.
  std::string text;
  int64_t n = 0;
  bool flag = true;
  (void)obj->ReadString("key_value", text);
  (void)obj->ReadBool("is_active", flag);
  (void)obj->ReadString("name", text);
  (void)obj->ReadInt("rate_limit_rpm", n);
  // Import: {"providers": [provider, ...]}, each item a provider body (null as {}).
  const auto raw = obj->Find("providers");
  if (raw && *raw != "null") {
    if (auto items = json::SplitArray(*raw)) {
      for (const std::string_view item : *items) provider(item == "null" ? "{}" : item);
    }
  }
  return 0;
}
