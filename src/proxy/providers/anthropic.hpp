#pragma once
// Providers of type "anthropic": requests pass through untranslated (Messages to "/messages",
// chat completions to "/chat/completions"), with the key in "x-api-key" and the API version
// the gateway speaks in "anthropic-version".

#include "proxy/providers/provider_adapter.hpp"

namespace corvane::proxy {

// The Messages API version sent with every request unless the client names its own.
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";

class Anthropic : public ProviderAdapter {
 public:
  void AddCredentials(http::HeaderList& headers, std::string_view key) const override;
  bool PassesClientHeader(std::string_view name) const override;
  http::UpstreamRequest SpeedTestRequest(std::string_view base_url, std::string_view model,
                                         std::string_view message, int64_t max_tokens,
                                         std::string_view key) const override;
  ToolAnswer ReadToolAnswer(std::string_view body) const override;
  // Anthropic lists its models in the OpenAI shape.
  std::optional<std::vector<models::ModelConfig>> ParseModels(std::string_view body) const override;
};

}  // namespace corvane::proxy
