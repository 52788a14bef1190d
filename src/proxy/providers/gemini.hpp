#pragma once
// Providers of type "gemini": chat requests are translated into generateContent requests and
// the answers and streams back (gemini_wire.hpp); the key travels in the URL's "key" query.

#include "proxy/providers/provider_adapter.hpp"

namespace corvane::proxy {

class Gemini : public ProviderAdapter {
 public:
  std::string ChatURL(std::string_view base_url, std::string_view model, std::string_view key,
                      bool stream) const override;
  std::string ModelsURL(std::string_view base_url, std::string_view key) const override;
  // None: the key is in the URL.
  void AddCredentials(http::HeaderList&, std::string_view) const override {}

  bool TranslatesChat() const override { return true; }
  Result<std::string> ChatRequest(std::string_view openai_body) const override;
  std::string ChatAnswer(std::string_view body, std::string_view model) const override;
  std::unique_ptr<ChatReframer> ChatStream(std::string model) const override;
  Tokens ChatUsage(std::string_view body) const override;

  http::UpstreamRequest ProbeRequest(std::string_view base_url, std::string_view model,
                                     std::string_view key) const override;
  http::UpstreamRequest SpeedTestRequest(std::string_view base_url, std::string_view model,
                                         std::string_view message, int64_t max_tokens,
                                         std::string_view key) const override;
  ToolAnswer ReadToolAnswer(std::string_view body) const override;
  // Half the characters of the text.
  int64_t EstimateToolTokens(std::string_view content) const override;
  std::optional<std::vector<models::ModelConfig>> ParseModels(std::string_view body) const override;
};

}  // namespace corvane::proxy
