#pragma once
// Providers of type "openai" and every type the gateway does not know: the OpenAI wire form
// with a Bearer key.

#include "proxy/providers/provider_adapter.hpp"

namespace corvane::proxy {

class OpenAICompatible : public ProviderAdapter {
 public:
  void AddCredentials(http::HeaderList& headers, std::string_view key) const override;
  bool PassesClientHeader(std::string_view name) const override;
  http::UpstreamRequest SpeedTestRequest(std::string_view base_url, std::string_view model,
                                         std::string_view message, int64_t max_tokens,
                                         std::string_view key) const override;
  bool SpeedTestStreams() const override { return true; }
  ToolAnswer ReadToolAnswer(std::string_view body) const override;
  std::optional<ToolEvent> ReadToolEvent(std::string_view payload) const override;
  bool EchoesErrorBodies() const override { return true; }
  std::optional<std::vector<models::ModelConfig>> ParseModels(std::string_view body) const override;
};

}  // namespace corvane::proxy
