#pragma once
// The Responses API's pure parts: reading a Responses request, the chat-completions request
// built from it, the Responses object made from a chat completion, ids, summaries, error
// answers, and the writer that turns a chat-completions event stream into Responses events.
// No I/O; the handler feeds them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "proxy/sse_lines.hpp"
#include "proxy/usage.hpp"

namespace corvane::api {

// The members of a Responses request that are read; others are ignored.
struct ResponsesRequest {
  std::string model;
  std::optional<std::string> input;  // raw JSON; absent when the request has none
  std::string instructions;
  int64_t max_output_tokens = 0;
  double temperature = 0;
  double top_p = 0;
  bool stream = false;
};

struct ResponsesInputItem {
  std::string role;
  std::string content;

  bool operator==(const ResponsesInputItem&) const = default;
};

// Decodes a request body (names matched without regard to case, a member of the wrong type is an
// error).
Result<ResponsesRequest> readResponsesRequest(std::string_view body);

// "input" as items: a text (null reads as empty) is one "user" item; a list of objects with text
// "role" and "content" is taken as it is. Anything else: "input must be a string or array of
// items".
Result<std::vector<ResponsesInputItem>> parseResponsesInput(std::string_view input);
// The same, falling back to one "user" item holding the raw JSON of "input" (a list whose
// contents are structured parts reaches the model as JSON text).
std::vector<ResponsesInputItem> parseInputItems(std::string_view input);

// The chat-completions body for `req`: the instructions as a first "system" message, then the
// input items; "model"; "stream" with "stream_options" asking for usage when streamed; and
// "max_tokens", "temperature", "top_p" when above 0. Members in name order.
std::string buildChatCompletionsBody(const ResponsesRequest& req, std::string_view upstreamModel);

// The Responses object for a chat completion (first choice only); the body unchanged when it is
// not a chat completion.
std::string chatCompletionsToResponses(std::string_view chatBody, std::string_view model,
                                       std::string_view respID, std::string_view msgID);

// The request-log summary: the last "user" item, else the first item, else the raw input; cut
// to 200 characters.
std::string extractResponsesSummary(const ResponsesRequest& req);

// "resp_" / "msg_" and 24 lower-case hexadecimal digits from the system's random source.
Result<std::string> generateResponseID();
Result<std::string> generateMessageID();

// The Responses error answer: {"id":"","object":"response","created_at":0,"error":{...}}.
// `type` is one of "invalid_request_error", "not_found", "server_error", "upstream_error".
std::string responsesErrorJSON(std::string_view type, std::string_view message);

// "upstream answered <status>" followed by the "error"."message" of an error document, or the
// start of a body that is not one.
std::string upstreamErrorMessage(int status, std::string_view body);

// Writes the Responses event stream of one answer, fed the bytes of an OpenAI chat-completions
// event stream (from the upstream, or from the Gemini re-framer) as they arrive:
// "response.created", the message item and its text part being added, one
// "response.output_text.delta" per piece of text, one "response.output_text.done" per finish
// reason, and at the end either the closing "response.completed" with the text and usage, or
// "response.failed" with the error when the upstream failed.
class ResponsesStreamWriter {
 public:
  // A line longer than this is skipped unread.
  static constexpr std::size_t kMaxLineBytes = proxy::SSELineReader::kMaxLineBytes;

  ResponsesStreamWriter(std::string respID, std::string msgID, std::string model,
                        int64_t createdAt);

  // The opening events.
  std::string Begin();
  // Appends the events of every event line `bytes` completes. An upstream event carrying an
  // "error" member is reported by the return value (its message), and ends the useful part of
  // the stream.
  std::optional<std::string> Feed(std::string_view bytes, std::string& out);
  // At the upstream's end: a last line without line feed can still supply usage.
  void FinishInput();

  // The closing events of an answer that ended well.
  std::string Completed() const;
  // The closing event of an answer whose upstream failed.
  std::string Failed(std::string_view message) const;

  // Usage for the request log: the last usage the upstream reported, or, when it reported none,
  // a quarter of the text's bytes as completion tokens.
  proxy::Tokens tokens() const;
  const std::string& text() const { return full_content_; }

 private:
  std::optional<std::string> line(std::string_view line, std::string& out);
  void writeResponse(std::string& out, std::string_view status, bool with_output,
                     std::string_view error) const;

  std::string resp_id_;
  std::string msg_id_;
  std::string model_;
  int64_t created_at_;
  std::string full_content_;
  std::string final_usage_;
  proxy::SSELineReader lines_;
};

}  // namespace corvane::api
