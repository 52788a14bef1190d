#pragma once
// Token accounting and short summaries for the request log, computed from raw request and
// answer bodies. Pure functions: they never fail (unreadable input falls back to estimates or
// to the raw text) and may run on any number of threads at once.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_reader.hpp"

namespace corvane::proxy {

// Token counts of one exchange.
struct Tokens {
  int64_t prompt = 0;
  int64_t completion = 0;
  int64_t cache = 0;

  bool operator==(const Tokens&) const = default;
};

// Summaries are cut to this many characters, plus "...".
inline constexpr std::size_t kSummaryChars = 200;

// The usage an upstream reports in an answer body or one streamed event payload; zeros when
// the body holds none or is not shaped like an OpenAI answer. Completion includes reasoning
// tokens; cache is the first non-zero of cached, cache-read and cache-creation tokens.
Tokens ParseTokens(std::string_view body);
// The same read from a document already parsed.
Tokens TokensIn(json::Element root);

// Prompt tokens guessed from a chat request: a quarter of the characters of its message
// texts (at least 1), else a quarter of the body's bytes.
int64_t estimatePromptTokens(std::string_view body);

// The counts of a streamed answer: the usage it reported; where it reported none, the prompt
// estimated from `request_body` and the completion a quarter of its texts' bytes (no minimum).
Tokens StreamCounts(Tokens reported, std::string_view request_body, std::size_t text_bytes);

// Completion tokens guessed from a non-streamed answer: a quarter of the characters of the
// first choice with text (at least 1), else a quarter of the body's bytes.
int64_t estimateCompletionTokens(std::string_view respBody);

// The text a request asks about: the last user message, a lone system message, the
// Responses API "input", or else the raw body; cut by Truncate.
std::string ExtractRequestSummary(std::string_view body);
// The summary of a request document already parsed; nullopt where ExtractRequestSummary falls
// back to the raw body.
std::optional<std::string> RequestSummaryIn(json::Element root);

// RequestSummaryIn fed one root member at a time, for a reader that walks the body's members
// for more than the summary: members are given in order while ok() holds.
class RequestSummaryReader {
 public:
  RequestSummaryReader();
  ~RequestSummaryReader();
  // Reads one member of the root object; a "messages" of the wrong shape ends the summary.
  void Member(std::string_view key, json::Element value);
  bool ok() const { return ok_; }
  // The summary of the members read (nullopt once !ok()).
  std::optional<std::string> Finish() const;

  struct Message {
    std::string_view role;
    std::string_view content;
  };

 private:
  bool ok_ = true;
  std::vector<Message> messages_;
  std::optional<json::Element> input_;  // kept raw: any JSON value, null included
};

// The first choice's message text of a chat-completion answer, cut by Truncate; empty when
// the body has no choices or is not such an answer.
std::string ExtractResponseSummary(std::string_view body);
std::string ResponseSummaryIn(json::Element root);

// ParseTokens and ExtractResponseSummary of one answer body, parsed once.
struct AnswerFacts {
  Tokens tokens;
  std::string summary;
};
AnswerFacts ReadAnswer(std::string_view body);

// s when it has at most n characters (code points), else its first n characters followed by
// "...". An invalid UTF-8 byte counts as one character; valid sequences are never split.
std::string Truncate(std::string_view s, std::size_t n);

}  // namespace corvane::proxy
