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
#include "common/json_writer.hpp"
#include "proxy/sse_lines.hpp"
#include "proxy/usage.hpp"

namespace corvane::api {

// The members of a Responses request that are read; others are ignored ("store" among them:
// nothing is stored, so asking for it changes nothing).
struct ResponsesRequest {
  std::string model;
  std::optional<std::string> input;  // raw JSON; absent when the request has none
  std::string instructions;
  int64_t max_output_tokens = 0;
  double temperature = 0;
  double top_p = 0;
  bool stream = false;
  // Raw JSON of the tool and output options, absent when not sent (or null).
  std::optional<std::string> tools;
  std::optional<std::string> tool_choice;
  std::optional<std::string> text;
  std::optional<bool> parallel_tool_calls;
  std::string user;
  // State kept by a server that stores responses; this gateway keeps none.
  std::string previous_response_id;
  bool conversation = false;
};

// A function call an assistant message made.
struct ChatToolCall {
  std::string id;
  std::string name;
  std::string arguments;

  bool operator==(const ChatToolCall&) const = default;
};

// One chat-completions message made from the Responses input.
struct ChatMessage {
  std::string role{};
  std::string content{};       // compact JSON: a text, a list of text and image parts, or null
  std::string text{};          // the text parts joined, for summaries and estimates
  std::string tool_call_id{};  // role "tool"
  std::vector<ChatToolCall> tool_calls{};  // role "assistant"

  bool operator==(const ChatMessage&) const = default;
};

// Decodes a request body (names matched without regard to case, a member of the wrong type is an
// error).
Result<ResponsesRequest> readResponsesRequest(std::string_view body);

// Why a request cannot be served here (it points at stored state), or nullopt.
std::optional<std::string> unsupportedState(const ResponsesRequest& req);

// The chat messages for a request: the instructions as a first "system" message, then the input:
// a text (null reads as empty) is one "user" message; a list holds message items (bare
// role/content objects or "type":"message"; "developer" is "system") whose content is a text
// or a list of input_text/output_text/input_image parts, "function_call" items (assistant
// tool calls, joined to the assistant message before them) and "function_call_output" items
// ("tool" messages). Anything else is an Invalid error naming what is not supported.
Result<std::vector<ChatMessage>> responsesInputToMessages(const ResponsesRequest& req);

// The chat-completions body for `req`: "messages"; "model"; "stream" with "stream_options"
// asking for usage when streamed; "max_tokens", "temperature", "top_p" when above 0; function
// "tools", "tool_choice", "parallel_tool_calls", "response_format" (from "text"."format") and
// "user" when given. Members in name order. Errors (Invalid) name the input, tool or format
// that cannot be translated.
Result<std::string> buildChatCompletionsBody(const ResponsesRequest& req,
                                             std::string_view upstreamModel);

// The Responses object for a chat completion (first choice only): its text as a message item,
// its tool calls as "function_call" items; the body unchanged when it is not a chat completion.
std::string chatCompletionsToResponses(std::string_view chatBody, std::string_view model,
                                       std::string_view respID, std::string_view msgID);

// The request-log summary: the text of the last "user" message, else of the first message, else
// the raw input; cut to 200 characters.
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
// "response.created"; output items opened and closed in order as the answer needs them: the
// message item (its text part added, one "response.output_text.delta" per piece of text, one
// "response.output_text.done" per finish reason) and a "function_call" item per tool call (its
// arguments as "response.function_call_arguments.delta" and ".done"); at the end either the
// closing "response.completed" with every item and the usage, or "response.failed" with the
// error when the upstream failed. Every event carries its "sequence_number".
class ResponsesStreamWriter {
 public:
  // A line longer than this is skipped unread.
  static constexpr std::size_t kMaxLineBytes = proxy::SSELineReader::kMaxLineBytes;

  ResponsesStreamWriter(std::string respID, std::string msgID, std::string model,
                        int64_t createdAt);

  // The opening event.
  std::string Begin();
  // Appends the events of every event line `bytes` completes. An upstream event carrying an
  // "error" member is reported by the return value (its message), and ends the useful part of
  // the stream.
  std::optional<std::string> Feed(std::string_view bytes, std::string& out);
  // At the upstream's end: a last line without line feed can still supply usage.
  void FinishInput();

  // The closing events of an answer that ended well.
  std::string Completed();
  // The closing event of an answer whose upstream failed.
  std::string Failed(std::string_view message);

  // Usage for the request log: the last usage the upstream reported, or, when it reported none,
  // a quarter of the bytes of the text and call arguments as completion tokens.
  proxy::Tokens tokens() const;
  const std::string& text() const { return full_content_; }

 private:
  // One output item: the message, or a function call.
  struct Item {
    bool call = false;
    std::string id{};
    std::string call_id{};   // call
    std::string name{};      // call
    std::string text{};      // the message's text, or the call's arguments
    int64_t chat_index = 0;  // call: its index among the chunks' tool calls
    bool text_done = false;  // message: a "response.output_text.done" was written
    bool done = false;
  };

  std::optional<std::string> line(std::string_view line, std::string& out);
  void event(std::string& out, std::string_view name, std::string_view fields,
             std::string_view after = {});
  void writeItem(json::Writer& w, const Item& item) const;
  Item& openMessage(std::string& out);
  void openCall(std::string& out, int64_t chat_index, std::string_view call_id,
                std::string_view name);
  void textDone(std::string& out, Item& item);
  void close(std::string& out);
  void writeResponse(std::string& out, std::string_view status, bool with_output,
                     std::string_view error) const;

  std::string resp_id_;
  std::string msg_id_;
  std::string model_;
  int64_t created_at_;
  std::string full_content_;
  std::string final_usage_;
  std::vector<Item> items_;
  std::optional<size_t> open_;  // the item being written, if any
  int64_t sequence_ = 0;
  int64_t call_bytes_ = 0;
  proxy::SSELineReader lines_;
};

}  // namespace corvane::api
