#pragma once
// Providers of type "anthropic": requests pass through untranslated (Messages to "/messages",
// chat completions to "/chat/completions"), with the key in "x-api-key" and the API version
// the gateway speaks in "anthropic-version".

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "proxy/providers/provider_adapter.hpp"
#include "proxy/sse_lines.hpp"

namespace corvane::proxy {

// The usage members of a Messages answer or stream event. The log's counts follow the OpenAI
// meaning, where the prompt includes cached tokens: prompt = input + cache read + cache
// creation (Anthropic's "input_tokens" leaves both out), completion = output, cache = cache
// read, or cache creation when no tokens were read.
struct MessagesUsage {
  int64_t input = 0;
  int64_t output = 0;
  int64_t cache_creation = 0;
  int64_t cache_read = 0;

  // Keeps the larger of each member: a stream repeats counts (message_start, then the
  // cumulative message_delta), which must not be added up.
  void Merge(const MessagesUsage& other);
  Tokens ToTokens() const;
};

// Token counts (zeros when the answer reports no usage) and summary (the texts of its "text"
// content blocks, joined and cut by Truncate) of a whole Messages answer.
AnswerFacts ReadMessagesAnswer(std::string_view body);

// Watches a Messages event stream: usage from "message_start" ("message"."usage") and
// "message_delta" ("usage"), the texts of "text_delta" deltas for the summary and estimate.
// Lines are examined once their line feed has arrived.
class MessagesStreamReader {
 public:
  void Feed(std::string_view chunk);
  // The usage reported so far, zeros when none.
  Tokens usage() const { return usage_.ToTokens(); }
  // The bytes of every delta text seen so far.
  std::size_t text_bytes() const { return text_bytes_; }
  // The summary of the texts seen so far.
  std::string summary() const { return Truncate(head_, kSummaryChars); }

 private:
  void inspectLine(std::string_view line);

  SSELineReader lines_;
  MessagesUsage usage_;
  std::size_t text_bytes_ = 0;
  std::string head_;  // the texts' start, one character past the summary's length at most
  std::size_t head_chars_ = 0;
};

// The Messages API version sent with every request unless the client names its own.
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";
// The Messages endpoint under a provider's base URL.
inline constexpr std::string_view kMessagesEndpoint = "/messages";

class Anthropic : public ProviderAdapter {
 public:
  void AddCredentials(http::HeaderList& headers, std::string_view key) const override;
  bool PassesClientHeader(std::string_view name) const override;
  http::UpstreamRequest SpeedTestRequest(std::string_view base_url, std::string_view model,
                                         std::string_view message, int64_t max_tokens,
                                         std::string_view key) const override;
  ToolAnswer ReadToolAnswer(std::string_view body) const override;
  // Answers from "/messages" are read in the Messages form; others (the OpenAI-compatible
  // chat endpoint) as OpenAI ones.
  AnswerFacts PassedAnswer(std::string_view path, std::string_view request_body,
                           std::string_view answer) const override;
  std::unique_ptr<StreamTally> PassedStream(std::string_view path) const override;
  // Anthropic lists its models in the OpenAI shape.
  std::optional<std::vector<models::ModelConfig>> ParseModels(std::string_view body) const override;
};

}  // namespace corvane::proxy
