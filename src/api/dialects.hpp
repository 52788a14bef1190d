#pragma once
// How each client dialect answers what went wrong before an upstream answer could be passed
// on: its statuses and error-body shape. The forwarding pipeline calls these; nothing else
// turns a failure into an answer.

#include <string>
#include <string_view>

#include "proxy/pipeline.hpp"

namespace corvane::api {

// OpenAI chat completions and embeddings, and the Gemini bridge behind them:
// {"error": text}, with "model" beside it for a model's rate limit.
extern const proxy::Dialect kOpenAIDialect;
// Anthropic Messages: the same shape as the OpenAI endpoints.
extern const proxy::Dialect kMessagesDialect;
// The Responses API: its own error object (responsesErrorJSON).
extern const proxy::Dialect kResponsesDialect;

// {"error": "rate limit exceeded", "model": name}.
std::string rateLimitBody(std::string_view model);

}  // namespace corvane::api
