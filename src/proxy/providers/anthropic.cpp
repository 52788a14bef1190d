#include "common/text.hpp"
#include "proxy/providers/anthropic.hpp"

#include <utility>

#include "common/json.hpp"
#include "proxy/providers/answer_json.hpp"
#include "proxy/providers/provider_adapter.hpp"

namespace corvane::proxy {

bool Anthropic::PassesClientHeader(std::string_view name) const {
  static constexpr std::string_view kOwn[] = {"anthropic-version", "anthropic-beta", "x-api-key"};
  for (std::string_view h : kOwn) {
    if (common::EqualsIgnoreCase(name, h)) return true;
  }
  return ProviderAdapter::PassesClientHeader(name);
}

void Anthropic::AddCredentials(http::HeaderList& headers, std::string_view key) const {
  headers.emplace_back("x-api-key", std::string(key));
  headers.emplace_back("anthropic-version", std::string(kAnthropicVersion));
}

http::UpstreamRequest Anthropic::SpeedTestRequest(std::string_view base_url, std::string_view model,
                                                  std::string_view message, int64_t max_tokens,
                                                  std::string_view key) const {
  http::UpstreamRequest up;
  up.method = "POST";
  up.url = upstreamURL(base_url, "/messages");
  up.headers.emplace_back("Content-Type", "application/json");
  AddCredentials(up.headers, key);
  up.body = answer_json::userMessageBody(model, message, max_tokens, std::nullopt);
  return up;
}

ToolAnswer Anthropic::ReadToolAnswer(std::string_view body) const {
  return answer_json::readToolAnswer(body, [](const json::Object& root, ToolAnswer& out) {
    if (auto block = answer_json::firstObject(root, "content")) {
      auto t = block->GetString("text");
      if (t && *t) out.content = std::string(**t);
    }
    if (auto usage = answer_json::member(root, "usage")) {
      auto n = usage->GetInt("output_tokens");
      out.tokens = n ? n->value_or(0) : 0;
    }
  });
}

std::optional<std::vector<models::ModelConfig>> Anthropic::ParseModels(
    std::string_view body) const {
  return OpenAICompatibleAdapter().ParseModels(body);
}

}  // namespace corvane::proxy
