// The request-field reader and the raw-object rewriting: what every dialect does to a client's
// body before it goes upstream (read model and stream once, set "model", merge the model's
// extra_body). Whatever is written must parse, keep the members it did not touch, and be read
// back to the same fields.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "api/model_route.hpp"
#include "common/json_raw.hpp"
#include "common/text.hpp"
#include "fuzz_util.hpp"
#include "proxy/forwarder.hpp"
#include "proxy/usage.hpp"

using namespace corvane;
using corvane::fuzz::Check;
using corvane::fuzz::IsJSON;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  const std::string model = fdp.ConsumeRandomLengthString(64);
  const std::string extra_name = fdp.ConsumeRandomLengthString(16);
  const std::string extra_value = fdp.ConsumeRandomLengthString(128);
  const std::string body = fdp.ConsumeRemainingBytesAsString();

  const proxy::RequestFields fields = proxy::ReadRequestFields(body);
  const auto checked = api::readModelRequest(body, true);
  Check(checked.has_value() == (fields.ok && fields.stream_valid), "readModelRequest disagrees");
  // The fields' walk also reads the summary: it must be what the summary's own read gives.
  Check(fields.summary == proxy::ExtractRequestSummary(body), "summary disagrees", body);

  const auto obj = json::RawObject::Parse(body);
  if (obj) {
    const std::string again = obj->Serialize();
    // Numbers past a double's range are JSON, but the checker refuses them: such bodies are
    // kept as they came.
    Check(IsJSON(again) || !IsJSON(body), "serialized object is not JSON", again);
    const auto reparsed = json::RawObject::Parse(again);
    Check(reparsed && reparsed->Serialize() == again, "serialization is not stable", again);
  }

  const auto rewritten = api::rewriteModel(body, model);
  Check(rewritten.has_value() == obj.has_value(), "rewriteModel and Parse disagree", body);
  if (rewritten) {
    Check(IsJSON(*rewritten) || !IsJSON(body), "rewritten body is not JSON", *rewritten);
    const proxy::RequestFields after = proxy::ReadRequestFields(*rewritten);
    // Members named "model" or "stream" in other case may be read in another order once the
    // members are sorted: only bodies without them are compared.
    bool other_case = false;
    for (const auto& m : obj->Members()) {
      other_case |= (m.name != "model" && common::EqualsIgnoreCase(m.name, "model")) ||
                    (m.name != "stream" && common::EqualsIgnoreCase(m.name, "stream"));
    }
    // The writer replaces bytes that are not UTF-8 (U+FFFD): such a model reads back changed.
    if (!other_case && fields.ok && simdjson::validate_utf8(model.data(), model.size())) {
      Check(after.ok && after.model == model, "rewritten model does not read back", *rewritten);
      Check(after.stream == fields.stream, "rewriting changed stream", *rewritten);
    }
  }

  std::map<std::string, std::string> extra{{extra_name, extra_value}};
  const std::string merged = proxy::MergeExtraBody(body, extra);
  if (merged != body) {
    Check(IsJSON(merged) || !IsJSON(body) || !IsJSON(extra_value), "merged body is not JSON",
          merged);
    const auto m = json::RawObject::Parse(merged);
    Check(m.has_value(), "merged body is not an object", merged);
  }
  return 0;
}
