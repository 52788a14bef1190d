#include "api/model_route.hpp"

#include "common/json.hpp"
#include "http/request.hpp"

namespace corvane::api {
Result<proxy::RequestFields> readModelRequest(std::string_view body, bool with_stream) {
  proxy::RequestFields fields = proxy::ReadRequestFields(body);
  if (!fields.ok || (with_stream && !fields.stream_valid)) {
    return std::unexpected(Error::Invalid("invalid request body"));
  }
  return fields;
}

std::optional<std::string> rewriteModel(std::string_view body, std::string_view model) {
  auto obj = json::RawObject::Parse(body);
  if (!obj) return std::nullopt;
  obj->SetString("model", model);
  std::string out;
  // The forwarder may parse the body in place; keep the spare bytes the server gives bodies.
  out.reserve(body.size() + model.size() + 16 + http::kBodyPadding);
  obj->SerializeTo(out);
  return out;
}

}  // namespace corvane::api
