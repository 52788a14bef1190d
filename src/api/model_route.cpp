#include "api/model_route.hpp"

#include "common/json.hpp"
#include "http/request.hpp"
#include "proxy/json_shape.hpp"

namespace corvane::api {
namespace {

// A true/false member: null keeps the value, anything but a boolean fails.
bool readBool(proxy::json::Element e, bool& out) {
  if (e.is_null()) return true;
  return e.get_bool().get(out) == simdjson::SUCCESS;
}

}  // namespace

Result<ModelRequest> readModelRequest(std::string_view body, bool with_stream) {
  ModelRequest req;
  const bool ok = proxy::json::WithDocument(body, [&](proxy::json::Element root) {
    return proxy::json::ReadObject(root, [&](std::string_view key, proxy::json::Element value) {
      if (proxy::json::KeyIs(key, "model")) {
        std::string_view model;
        if (!proxy::json::ReadText(value, model)) return false;
        if (!value.is_null()) req.model.assign(model);
        return true;
      }
      if (with_stream && proxy::json::KeyIs(key, "stream")) return readBool(value, req.stream);
      return true;
    });
  });
  if (!ok) return std::unexpected(Error::Invalid("invalid request body"));
  return req;
}

std::string_view shortModelName(const models::Provider& provider, std::string_view model) {
  const std::string& name = provider.name;
  if (model.size() > name.size() && model.starts_with(name) && model[name.size()] == '.') {
    return model.substr(name.size() + 1);
  }
  return model;
}

std::string_view upstreamModelName(const models::Provider& provider, std::string_view short_name) {
  if (provider.models) {
    for (const models::ModelConfig& m : *provider.models) {
      if (m.display_name == short_name && m.name != short_name) return m.name;
    }
  }
  return short_name;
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
