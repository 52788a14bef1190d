#pragma once
// The Gemini bridge's pure parts: OpenAI chat requests into Gemini generateContent requests,
// Gemini answers and stream events back into OpenAI chat completions and chunks, the token
// counts of a Gemini answer, the Gemini URL scheme, and the re-framer that turns a Gemini
// server-sent event stream into an OpenAI chunk stream. No I/O; the handler feeds them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "proxy/sse_lines.hpp"
#include "proxy/usage.hpp"

namespace corvane::proxy {

// The wall clock the translators stamp ids and "created" with; tests pass a fixed one.
using WallClock = std::function<std::chrono::system_clock::time_point()>;
inline std::chrono::system_clock::time_point systemNow() {
  return std::chrono::system_clock::now();
}

struct GeminiRequest {
  std::string body;   // the generateContent request, compact JSON
  std::string model;  // the OpenAI request's "model"
};

// The Gemini request for an OpenAI chat-completions body. Roles "user" and "assistant" become
// contents of role "user" and "model"; the last "system" message is the system instruction
// (an empty one removes it); other roles are dropped. Settings above 0 go into
// "generationConfig". A "content" may be a text or a list of parts: text parts are joined,
// images given as data: URLs become inline data. Function "tools" and "tool_choice" become
// "tools" and "toolConfig"; an assistant's "tool_calls" become function calls and "tool"
// messages function responses. Errors: "failed to parse request: ..." for a body of the wrong
// shape.
Result<GeminiRequest> translateOpenAIToGemini(std::string_view body);

// The OpenAI finish reason for a Gemini one. A missing reason is "stop" in a whole answer and
// absent (empty) in a streamed chunk.
std::string mapFinishReason(std::string_view gemini, bool streamed);

// A `chat.completion` for a whole Gemini answer (function calls as "tool_calls" with new ids and
// finish reason "tool_calls"); the body unchanged when it is not a JSON
// object of the answer's shape (an error document without candidates translates to an empty
// "choices").
std::string translateGeminiToOpenAI(std::string_view body, std::string_view model,
                                    const WallClock& now = systemNow);

// A `chat.completion.chunk` for one Gemini stream event payload (first candidate only); the
// payload unchanged when it does not decode; nullopt when the event has no candidates.
std::optional<std::string> translateGeminiChunkToOpenAI(std::string_view chunkData,
                                                        std::string_view model,
                                                        const WallClock& now = systemNow);

// Prompt and completion tokens of a Gemini answer or event for the request log: completion is
// the larger of candidatesTokenCount and the sum of all candidatesTokensDetails; cache is 0.
proxy::Tokens parseGeminiUsage(std::string_view body);

// `s` with every byte outside the unreserved set (A-Z a-z 0-9 - . _ ~) written as %XX, so it
// can stand as one path segment or query value whatever it holds.
std::string percentEscape(std::string_view s);

// The generateContent URL of `model` under `base_url` (trailing "/" removed), streamed
// (":streamGenerateContent?alt=sse") or whole, with `key` in the "key" query parameter. Model
// and key are percent-escaped: a model name cannot change the upstream path or query.
std::string geminiURL(std::string_view base_url, std::string_view model, std::string_view key,
                      bool stream);

// What one re-framed stream has sent so far: its tool calls (numbered across the stream), and
// whether the role went out (in the first chunk, as OpenAI streams have it; client stream
// helpers refuse a choice without one).
struct GeminiStreamState {
  int64_t count = 0;
  bool role_sent = false;
};

// Re-frames a Gemini `:streamGenerateContent?alt=sse` body, fed in pieces as it arrives, into
// OpenAI `chat.completion.chunk` events ("data: {...}\n\n"). Lines may end in LF or CRLF and
// may be split anywhere between pieces; only "data: " lines are events; "[DONE]", empty
// payloads, every other line and lines over the line reader's limit are dropped.
class GeminiStreamReader {
 public:
  // An upstream line longer than this is skipped; the stream goes on.
  static constexpr std::size_t kMaxLineBytes = SSELineReader::kMaxLineBytes;

  explicit GeminiStreamReader(std::string model, WallClock now = systemNow);

  // Appends to `out` the events of every line `bytes` completes.
  void Feed(std::string_view bytes, std::string& out);
  // At the upstream's end: translates a last line that came without its line feed.
  void Finish(std::string& out);

  // The latest event payload that carried "usageMetadata"; empty until one is seen.
  const std::string& last_usage() const { return last_usage_; }
  // Every delta text written so far, joined.
  const std::string& content() const { return content_; }
  // Lines skipped for their length.
  std::size_t skipped_lines() const { return lines_.skipped(); }

 private:
  void line(std::string_view line, std::string& out);

  std::string model_;
  WallClock now_;
  SSELineReader lines_;
  std::string last_usage_;
  std::string content_;
  GeminiStreamState stream_;
};

}  // namespace corvane::proxy
