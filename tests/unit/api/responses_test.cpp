// The Responses API's pure parts: input parsing, the chat body, the conversion of a chat
// completion, summaries, and the event stream written from chat chunks.

#include "api/responses.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxy/providers/gemini_wire.hpp"

namespace corvane::api {
namespace {

// Reads a body the test expects to be well formed. On failure it records the body and returns an
// empty request, so the caller carries on; ASSERT_TRUE cannot be used in a function that returns a
// value.
ResponsesRequest request(std::string body) {
  auto r = readResponsesRequest(body);
  EXPECT_TRUE(r.has_value()) << body;
  return r.value_or(ResponsesRequest{});
}

// Each input form and option: the chat body sent upstream, and where it matters the Gemini body
// the bridge makes of it.
TEST(ResponsesTranslateTest, RequestBecomesChatBody) {
  struct Case {
    std::string name;
    // The model is left out of these bodies because the name sent upstream is the second argument
    // of buildChatCompletionsBody, "up" in every row.
    std::string body;
    // Compared as exact text. Objects built by the translation have their members sorted by name,
    // while a tool's "parameters" and a format's "schema" keep the client's order, as in "type"
    // before "properties".
    std::string chat;
    // Gemini knows a function result by name, not by id, so call_1 has to be looked up among the
    // earlier calls to give get_weather. An output that is a JSON object becomes the response as
    // it is; plain text such as noon is wrapped as {"content":"noon"}.
    std::string gemini;  // "": not checked
  };
  // Text parts are joined by a line feed into one string, but a single image turns the content
  // into a list. Calls that follow an assistant message are added to it: "checking", call_1 and
  // call_2 become one message with two tool_calls. Zero for max_output_tokens or temperature
  // counts as not set and is left out, and so is parallel_tool_calls when there are no tools. A
  // null input gives one empty user message, while an empty list gives null messages.
  const std::vector<Case> cases = {
      {"text with instructions", R"({"input":"hi","instructions":"be brief"})",
       R"({"messages":[{"content":"be brief","role":"system"},{"content":"hi","role":"user"}],"model":"up"})",
       R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}],"systemInstruction":{"parts":[{"text":"be brief"}]}})"},
      {"system item and typed parts",
       R"({"input":[{"role":"system","content":"Answer briefly."},)"
       R"({"role":"user","content":[{"type":"input_text","text":"Hello"}]}]})",
       R"({"messages":[{"content":"Answer briefly.","role":"system"},{"content":"Hello","role":"user"}],"model":"up"})",
       R"({"contents":[{"role":"user","parts":[{"text":"Hello"}]}],"systemInstruction":{"parts":[{"text":"Answer briefly."}]}})"},
      {"message items, developer, output_text, parts joined",
       R"({"input":[{"type":"message","role":"developer","content":"d"},)"
       R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"a","annotations":[]}]},)"
       R"({"role":"user","content":[{"type":"input_text","text":"x"},{"type":"input_text","text":"<y>"}]}]})",
       R"({"messages":[{"content":"d","role":"system"},{"content":"a","role":"assistant"},)"
       R"({"content":"x\n\u003cy\u003e","role":"user"}],"model":"up"})",
       R"({"contents":[{"role":"model","parts":[{"text":"a"}]},{"role":"user","parts":[{"text":"x\n\u003cy\u003e"}]}],)"
       R"("systemInstruction":{"parts":[{"text":"d"}]}})"},
      {"image parts keep a list",
       R"({"input":[{"role":"user","content":[{"type":"input_text","text":"what?"},)"
       R"({"type":"input_image","image_url":"data:image/png;base64,AAAA","detail":"low"}]}]})",
       R"({"messages":[{"content":[{"text":"what?","type":"text"},{"image_url":{"detail":"low",)"
       R"("url":"data:image/png;base64,AAAA"},"type":"image_url"}],"role":"user"}],"model":"up"})",
       R"({"contents":[{"role":"user","parts":[{"text":"what?"},{"inlineData":{"mimeType":"image/png","data":"AAAA"}}]}]})"},
      {"function call and its output",
       R"({"input":[{"role":"user","content":"weather?"},)"
       R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"checking"}]},)"
       R"({"type":"function_call","id":"fc_1","call_id":"call_1","name":"get_weather","arguments":"{\"city\":\"Oslo\"}","status":"completed"},)"
       R"({"type":"function_call","call_id":"call_2","name":"get_time","arguments":"{}"},)"
       R"({"type":"function_call_output","call_id":"call_1","output":"{\"temp\":3}"},)"
       R"({"type":"function_call_output","call_id":"call_2","output":[{"type":"input_text","text":"noon"}]}]})",
       R"({"messages":[{"content":"weather?","role":"user"},{"content":"checking","role":"assistant","tool_calls":[)"
       R"({"function":{"arguments":"{\"city\":\"Oslo\"}","name":"get_weather"},"id":"call_1","type":"function"},)"
       R"({"function":{"arguments":"{}","name":"get_time"},"id":"call_2","type":"function"}]},)"
       R"({"content":"{\"temp\":3}","role":"tool","tool_call_id":"call_1"},)"
       R"({"content":"noon","role":"tool","tool_call_id":"call_2"}],"model":"up"})",
       R"({"contents":[{"role":"user","parts":[{"text":"weather?"}]},{"role":"model","parts":[{"text":"checking"},)"
       R"({"functionCall":{"name":"get_weather","args":{"city":"Oslo"}}},{"functionCall":{"name":"get_time","args":{}}}]},)"
       R"({"role":"user","parts":[{"functionResponse":{"name":"get_weather","response":{"temp":3}}},)"
       R"({"functionResponse":{"name":"get_time","response":{"content":"noon"}}}]}]})"},
      {"a call alone is an assistant message without text",
       R"({"input":[{"type":"function_call","call_id":"c","name":"f","arguments":"{}"}]})",
       R"({"messages":[{"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{}",)"
       R"("name":"f"},"id":"c","type":"function"}]}],"model":"up"})",
       R"({"contents":[{"role":"model","parts":[{"functionCall":{"name":"f","args":{}}}]}]})"},
      {"tools and output options",
       R"({"input":"q","tools":[{"type":"function","name":"f","description":"d",)"
       R"("parameters":{"type":"object","properties":{}},"strict":true}],)"
       R"("tool_choice":{"type":"function","name":"f"},"parallel_tool_calls":false,"user":"u",)"
       R"("text":{"format":{"type":"json_schema","name":"s","schema":{"type":"object"},"strict":true}},)"
       R"("max_output_tokens":64,"temperature":0.5,"top_p":0.9,"store":true,"metadata":{"k":"v"}})",
       R"({"max_tokens":64,"messages":[{"content":"q","role":"user"}],"model":"up","parallel_tool_calls":false,)"
       R"("response_format":{"json_schema":{"name":"s","schema":{"type":"object"},"strict":true},"type":"json_schema"},)"
       R"("temperature":0.5,"tool_choice":{"function":{"name":"f"},"type":"function"},)"
       R"("tools":[{"function":{"description":"d","name":"f","parameters":{"type":"object","properties":{}},)"
       R"("strict":true},"type":"function"}],"top_p":0.9,"user":"u"})",
       R"({"contents":[{"role":"user","parts":[{"text":"q"}]}],"generationConfig":{"maxOutputTokens":64,)"
       R"("temperature":0.5,"topP":0.9},"tools":[{"functionDeclarations":[{"description":"d","name":"f",)"
       R"("parametersJsonSchema":{"type":"object","properties":{}}}]}],)"
       R"("toolConfig":{"functionCallingConfig":{"allowedFunctionNames":["f"],"mode":"ANY"}}})"},
      {"tool choice by mode, json object, no parallel flag without tools",
       R"({"input":"q","tool_choice":"required","text":{"format":{"type":"json_object"}},)"
       R"("parallel_tool_calls":true,"tools":[]})",
       R"({"messages":[{"content":"q","role":"user"}],"model":"up",)"
       R"("response_format":{"type":"json_object"},"tool_choice":"required"})",
       ""},
      {"plain text format and stream",
       R"({"input":null,"text":{"format":{"type":"text"}},"stream":true,"max_output_tokens":0,"temperature":0})",
       R"({"messages":[{"content":"","role":"user"}],"model":"up","stream":true,)"
       R"("stream_options":{"include_usage":true}})",
       ""},
      {"empty list", R"({"input":[],"stream":false})", R"({"messages":null,"model":"up"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto chat = buildChatCompletionsBody(request(c.body), "up");
    // Both the comparison and the Gemini step dereference chat, so a refusal has to stop the test.
    ASSERT_TRUE(chat.has_value()) << chat.error().message;
    EXPECT_EQ(*chat, c.chat);
    if (c.gemini.empty()) continue;
    // The Gemini body is made from the chat body just built, not from the client's request. A
    // change to the chat form can therefore break this check as well.
    auto gemini = proxy::translateOpenAIToGemini(*chat);
    ASSERT_TRUE(gemini.has_value()) << gemini.error().message;
    EXPECT_EQ(gemini->body, c.gemini);
  }
}

// What cannot be translated is refused by name, never sent as JSON text or dropped.
TEST(ResponsesTranslateTest, UntranslatableRequestsAreRefused) {
  struct Case {
    std::string body;
    std::string message;
  };
  // What is allowed depends on the place: input_image is accepted in a message but refused in a
  // function output, and its message says "here" for that reason. An image given by file id fails
  // although its type is supported, because there is no stored file to fetch.
  const std::vector<Case> cases = {
      {R"({"input":[{"role":"user","content":[{"type":"input_file","file_id":"file-1"}]}]})",
       R"(unsupported input content part type "input_file": only input_text, output_text and input_image are supported)"},
      {R"({"input":[{"role":"user","content":[{"type":"input_image","file_id":"file-1"}]}]})",
       "input_image parts need an image_url (a URL or a data: URL); file ids are not supported"},
      {R"({"input":[{"type":"function_call_output","call_id":"c","output":[{"type":"input_image","image_url":"x"}]}]})",
       R"(unsupported input content part type "input_image": only input_text and output_text are supported here)"},
      {R"({"input":[{"role":"tool","content":"x"}]})",
       R"(unsupported input role "tool": use system, developer, user or assistant)"},
      {R"({"input":[{"type":"reasoning","summary":[]}]})",
       R"(unsupported input item type "reasoning": only message, function_call and function_call_output are supported)"},
      {R"({"input":[{"type":"item_reference","id":"msg_1"}]})",
       "item references are not supported: stored responses are not kept; send the whole "
       "conversation as input"},
      {R"({"input":[{"type":"function_call","name":"f","arguments":"{}"}]})",
       "function_call items need a call_id text"},
      {R"({"input":[{"content":"x"}]})", "input message items need a role"},
      {R"({"input":[{"role":"user","content":7}]})",
       "input content must be a string or a list of parts"},
      {R"({"input":42})", "input must be a string or a list of items"},
      {R"({"input":"q","tools":[{"type":"web_search_preview"}]})",
       R"(unsupported tool type "web_search_preview": only function tools are supported)"},
      {R"({"input":"q","tools":[{"type":"file_search","vector_store_ids":["vs"]}]})",
       R"(unsupported tool type "file_search": only function tools are supported)"},
      {R"({"input":"q","tools":[{"type":"computer_use_preview","display_width":1}]})",
       R"(unsupported tool type "computer_use_preview": only function tools are supported)"},
      {R"({"input":"q","tools":[{"type":"function","description":"nameless"}]})",
       "function tools need a name text and a text description"},
      {R"({"input":"q","tool_choice":{"type":"web_search_preview"}})",
       R"(unsupported tool_choice type "web_search_preview": only a function can be chosen)"},
      {R"({"input":"q","tool_choice":"any"})",
       R"(unsupported tool_choice "any": use auto, none or required)"},
      {R"({"input":"q","text":{"format":{"type":"grammar"}}})",
       R"(unsupported text.format type "grammar": use text, json_object or json_schema)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Reading does not judge these parts: request() would record a failure if it did. Even
    // "input":42 passes the reader and is refused while the chat body is built.
    auto chat = buildChatCompletionsBody(request(c.body), "up");
    // On an unexpected success the body that was built is printed, which shows how the unsupported
    // part was translated.
    ASSERT_FALSE(chat.has_value()) << *chat;
    EXPECT_EQ(chat.error().message, c.message);
  }

  // Stored state is refused; "store" itself is accepted and changes nothing.
  EXPECT_EQ(unsupportedState(request(R"({"input":"q","previous_response_id":"resp_1"})")),
            "stored responses are not supported: previous_response_id cannot be used; send the "
            "whole conversation as input");
  EXPECT_EQ(unsupportedState(request(R"({"input":"q","conversation":"conv_1"})")),
            "stored responses are not supported: conversation cannot be used; send the whole "
            "conversation as input");
  // A null conversation counts as not given, so a client that sends the member without a value is
  // not refused.
  EXPECT_EQ(unsupportedState(request(R"({"input":"q","store":true,"conversation":null})")),
            std::nullopt);
}

TEST(ResponsesInputTest, RequestShapeAndSummary) {
  // A model of the wrong type or a body that is not an object fails in the reader itself, before
  // any translation.
  EXPECT_FALSE(readResponsesRequest(R"({"model":5})").has_value());
  EXPECT_FALSE(readResponsesRequest("[]").has_value());
  // A missing input and a null one are kept apart. The first has no value, which the handler
  // answers with "input is required"; the second is held as the JSON text null and becomes an
  // empty user message.
  EXPECT_FALSE(request(R"({"model":"m"})").input.has_value());
  EXPECT_EQ(request(R"({"model":"m","input":null})").input, "null");

  // 250 bytes are over the limit, so the summary is the first 200 followed by three dots, 203 in
  // all.
  const std::string long_text(250, 'e');
  EXPECT_EQ(extractResponsesSummary(request(R"({"input":")" + long_text + "\"}")),
            std::string(200, 'e') + "...");
  // With several user messages the last one is the summary, since a client resends the whole
  // conversation and the newest question stands at its end.
  EXPECT_EQ(
      extractResponsesSummary(request(
          R"({"input":[{"role":"user","content":"a"},{"role":"assistant","content":"b"},{"role":"user","content":"c"}]})")),
      "c");
  // Without a user message the text of another message is used.
  EXPECT_EQ(extractResponsesSummary(request(R"({"input":[{"role":"system","content":"s"}]})")),
            "s");
  // With no text to be found the summary falls back to the input's JSON.
  EXPECT_EQ(extractResponsesSummary(request(R"({"input":[]})")), "[]");
  // The text of the parts, not the JSON; the instructions are not the input.
  EXPECT_EQ(extractResponsesSummary(
                request(R"({"instructions":"i","input":[{"role":"developer","content":"d"},)"
                        R"({"role":"user","content":[{"type":"input_text","text":"Hello"}]},)"
                        R"({"type":"function_call_output","call_id":"c","output":"3"}]})")),
            "Hello");
  // The fallback takes the developer item and still passes over the instructions, although both
  // end up as system text in the chat body.
  EXPECT_EQ(extractResponsesSummary(
                request(R"({"instructions":"i","input":[{"role":"developer","content":"d"}]})")),
            "d");
}

TEST(ResponsesConvertTest, ChatCompletionBecomesResponse) {
  struct Case {
    std::string name;
    std::string chat;
    std::string want;  // "": unchanged
  };
  // Only the first choice is converted, so "other" does not appear. The ids are those passed in,
  // and a call's item id ends in its position, fc_1_0 then fc_1_1, while call_id keeps the
  // upstream's value because the client sends it back with the result. Null content gives no
  // message item. Usage is left out when the upstream sent none, and a missing creation time
  // becomes 0.
  const std::vector<Case> cases = {
      {"first choice and usage",
       R"({"id":"c","object":"chat.completion","created":1700000001,"model":"gpt","choices":[)"
       R"({"index":0,"message":{"role":"assistant","content":"Hi"},"finish_reason":"stop"},)"
       R"({"index":1,"message":{"role":"assistant","content":"other"},"finish_reason":"stop"}],)"
       R"("usage":{"prompt_tokens":3,"completion_tokens":1,"total_tokens":4}})",
       R"({"id":"resp_1","object":"response","created_at":1700000001,"model":"up","output":[)"
       R"({"content":[{"annotations":[],"text":"Hi","type":"output_text"}],"id":"msg_1",)"
       R"("role":"assistant","status":"completed","type":"message"}],)"
       R"("usage":{"input_tokens":3,"output_tokens":1,"total_tokens":4}})"},
      {"tool calls become function_call items",
       R"({"id":"c","object":"chat.completion","created":1,"model":"gpt","choices":[{"index":0,)"
       R"("message":{"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function",)"
       R"("function":{"name":"f","arguments":"{\"a\":1}"}},{"id":"call_2","type":"function",)"
       R"("function":{"name":"g","arguments":"{}"}}]},"finish_reason":"tool_calls"}]})",
       R"({"id":"resp_1","object":"response","created_at":1,"model":"up","output":[)"
       R"({"arguments":"{\"a\":1}","call_id":"call_1","id":"fc_1_0","name":"f","status":"completed",)"
       R"("type":"function_call"},{"arguments":"{}","call_id":"call_2","id":"fc_1_1","name":"g",)"
       R"("status":"completed","type":"function_call"}]})"},
      {"text and a call",
       R"({"id":"c","object":"chat.completion","created":1,"model":"gpt","choices":[{"index":0,)"
       R"("message":{"role":"assistant","content":"ok","tool_calls":[{"id":"call_1","type":"function",)"
       R"("function":{"name":"f","arguments":"{}"}}]},"finish_reason":"tool_calls"}]})",
       R"({"id":"resp_1","object":"response","created_at":1,"model":"up","output":[)"
       R"({"content":[{"annotations":[],"text":"ok","type":"output_text"}],"id":"msg_1",)"
       R"("role":"assistant","status":"completed","type":"message"},)"
       R"({"arguments":"{}","call_id":"call_1","id":"fc_1_0","name":"f","status":"completed",)"
       R"("type":"function_call"}]})"},
      {"an error document has no output", R"({"error":{"message":"bad"}})",
       R"({"id":"resp_1","object":"response","created_at":0,"model":"up","output":[]})"},
      {"not JSON", "oops", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Text that is not JSON comes back as it was, so "oops" is compared with itself.
    EXPECT_EQ(chatCompletionsToResponses(c.chat, "up", "resp_1", "msg_1"),
              c.want.empty() ? c.chat : c.want);
  }
  // No response exists for an error of our own, so the id is empty and the time 0, but the members
  // stay for clients that expect them.
  EXPECT_EQ(responsesErrorJSON("not_found", "no provider found for model: x"),
            R"({"id":"","object":"response","created_at":0,"error":{"type":"not_found",)"
            R"("message":"no provider found for model: x"}})");
  auto id = generateResponseID();
  ASSERT_TRUE(id.has_value());
  // The prefix "resp_" has 5 characters and 24 follow it.
  EXPECT_EQ(id->size(), 5u + 24u);
  EXPECT_TRUE(id->starts_with("resp_"));
  // Two calls in a row must differ, so the id cannot rest on a fixed value or on a coarse clock
  // alone.
  EXPECT_NE(*id, *generateResponseID());
  EXPECT_TRUE(generateMessageID()->starts_with("msg_"));
}

// The event names of a written stream, in order.
std::vector<std::string> eventNames(const std::string& stream) {
  std::vector<std::string> names;
  // Every round starts the search where the last name ended. If the final line has no line feed,
  // end is npos: substr then takes the rest and the next find returns npos, which ends the loop.
  for (size_t at = 0; (at = stream.find("event: ", at)) != std::string::npos;) {
    const size_t end = stream.find('\n', at);
    // Skips the 7 bytes of "event: ". For "event: response.created" at 0 the line feed is at 23,
    // which leaves 16 bytes, the whole name.
    names.push_back(stream.substr(at + 7, end - at - 7));
    at = end;
  }
  return names;
}

TEST(ResponsesStreamTest, ChatChunksBecomeResponsesEvents) {
  // The usage comes in a chunk of its own with no choices, after the finish reason, so the writer
  // has to go on reading once the text is done.
  const std::string upstream =
      R"(data: {"choices":[{"index":0,"delta":{"role":"assistant","content":"Hel"},"finish_reason":null}]})"
      "\n\n"
      R"(data: {"choices":[{"index":0,"delta":{"content":"lo"},"finish_reason":"stop"}]})"
      "\n\n"
      R"(data: {"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":2,"total_tokens":7,)"
      R"("prompt_tokens_details":{"cached_tokens":3}}})"
      "\n\ndata: [DONE]\n\n";
  // Split at every position: the events are the same.
  std::string first;
  // The cuts lie seven bytes apart, starting at 0, where the first piece is empty. They fall
  // inside lines, so the writer has to keep an unfinished line until the next Feed brings the
  // rest.
  for (size_t at = 0; at <= upstream.size(); at += 7) {
    // The writer carries the sequence number, the text so far and any unfinished line, so each
    // round needs a new one. Ids and time are passed in, which lets whole outputs be compared.
    ResponsesStreamWriter writer("resp_1", "msg_1", "up", 1700000000);
    std::string out = writer.Begin();
    // Feed appends events to out and returns a value only when the upstream reported an error.
    EXPECT_FALSE(writer.Feed(std::string_view(upstream).substr(0, at), out));
    EXPECT_FALSE(writer.Feed(std::string_view(upstream).substr(at), out));
    // FinishInput comes before Completed, so a last line without a line feed is still read for its
    // usage before the closing event is written.
    writer.FinishInput();
    out += writer.Completed();
    if (first.empty()) first = out;
    ASSERT_EQ(out, first) << "split at " << at;
    // Prompt, completion and cached tokens, in that order; the cached count comes from
    // prompt_tokens_details.
    EXPECT_EQ(writer.tokens(), (proxy::Tokens{5, 2, 3}));
  }
  // The item and its content part are opened by the first text, so the role alone does not
  // announce them. "Hel" and "lo" give one delta each, and the nine events are numbered 0 to 8.
  EXPECT_EQ(
      eventNames(first),
      (std::vector<std::string>{
          "response.created", "response.output_item.added", "response.content_part.added",
          "response.output_text.delta", "response.output_text.delta", "response.output_text.done",
          "response.content_part.done", "response.output_item.done", "response.completed"}));
  EXPECT_NE(
      first.find(
          R"(data: {"response":{"created_at":1700000000,"id":"resp_1","model":"up",)"
          R"("object":"response","output":[]},"sequence_number":0,"type":"response.created"})"),
      std::string::npos);
  // The three opening events take 0, 1 and 2, so the first delta is 3.
  EXPECT_NE(first.find(R"({"content_index":0,"delta":"Hel","item_id":"msg_1","output_index":0,)"
                       R"("sequence_number":3,"type":"response.output_text.delta"})"),
            std::string::npos);
  // The second delta takes 4, so this event is 5. It repeats the joined text, which the writer
  // therefore has to keep.
  EXPECT_NE(first.find(R"({"content_index":0,"item_id":"msg_1","output_index":0,)"
                       R"("sequence_number":5,"text":"Hello","type":"response.output_text.done"})"),
            std::string::npos);
  EXPECT_NE(first.find(R"("status":"completed","usage":{"input_tokens":5,"output_tokens":2,)"
                       R"("total_tokens":10}},"sequence_number":8,"type":"response.completed"})"),
            std::string::npos)
      << first;
}

TEST(ResponsesStreamTest, EstimatesAndEdgeCases) {
  // No usage: a quarter of the text's bytes; a finish reason without text gives a done event only;
  // a last line without line feed gives usage but no text.
  ResponsesStreamWriter writer("r", "m", "up", 1);
  std::string out;
  writer.Feed(R"(data: {"choices":[{"delta":{"content":"0123456789"}}]})"
              "\n"
              R"(data: {"choices":[{"delta":{"content":""},"finish_reason":"length"}]})"
              "\n"
              R"(data: {"choices":[{"delta":{"content":"late"}}],"usage":null})",
              out);
  // The finish reason closes the text alone. The part and the item are closed later, by Completed
  // or by the start of a tool call, so their done events are not in the output yet. The empty
  // content brings no delta.
  EXPECT_EQ(eventNames(out),
            (std::vector<std::string>{"response.output_item.added", "response.content_part.added",
                                      "response.output_text.delta", "response.output_text.done"}));
  writer.FinishInput();
  // "late" came on the unfinished line, which FinishInput reads for usage alone. Its text was
  // never sent as a delta, so it must not show up in the kept text either.
  EXPECT_EQ(writer.text(), "0123456789");
  // The text has 10 bytes, and 10 / 4 rounds down to 2. The null usage does not count as a report,
  // and the prompt is not estimated, so it stays 0.
  EXPECT_EQ(writer.tokens(), (proxy::Tokens{0, 2, 0}));
}

// The sequence numbers of a written stream, in order.
std::vector<int> sequenceNumbers(const std::string& stream) {
  std::vector<int> seen;
  constexpr std::string_view kKey = "\"sequence_number\":";
  // Steps past the key that was found, or the same one would be found again. stoi stops at the
  // comma after the digits, so the rest of the stream can be handed to it.
  for (size_t at = 0; (at = stream.find(kKey, at)) != std::string::npos; at += kKey.size()) {
    // Only the events' own numbers: the nested response objects have none.
    seen.push_back(std::stoi(stream.substr(at + kKey.size())));
  }
  return seen;
}

TEST(ResponsesStreamTest, ToolCallsBecomeFunctionCallItems) {
  // The finish reason is pasted in as JSON, so null needs no quotes while a real reason has to
  // bring its own, as in the last chunk below.
  const auto chunk = [](std::string_view delta, std::string_view finish = "null") {
    return R"(data: {"choices":[{"index":0,"delta":)" + std::string(delta) +
           R"(,"finish_reason":)" + std::string(finish) + "}]}\n\n";
  };
  // The first call's arguments arrive as an empty string, then {"a" and then :1}, and only the
  // chunk that opens it has an id and a name. Later pieces are matched to their call by index, and
  // the chunk with index 1 is what ends the first call.
  const std::string upstream =
      chunk(R"({"role":"assistant","content":"Let me check"})") +
      chunk(
          R"({"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"f","arguments":""}}]})") +
      chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"a\""}}]})") +
      chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":":1}"}}]})") +
      chunk(
          R"({"tool_calls":[{"index":1,"id":"call_2","type":"function","function":{"name":"g","arguments":"{}"}}]})") +
      chunk("{}", R"("tool_calls")") + "data: [DONE]\n\n";
  ResponsesStreamWriter writer("resp_1", "msg_1", "up", 1);
  std::string out = writer.Begin();
  EXPECT_FALSE(writer.Feed(upstream, out));
  writer.FinishInput();
  out += writer.Completed();
  // One item is closed before the next is opened: the text message ends when the first call
  // starts, without waiting for a finish reason. The empty first piece of arguments gives no
  // delta, so the first call has two deltas from three chunks. The last call is closed before the
  // response completes.
  EXPECT_EQ(eventNames(out),
            (std::vector<std::string>{
                "response.created", "response.output_item.added", "response.content_part.added",
                "response.output_text.delta", "response.output_text.done",
                "response.content_part.done", "response.output_item.done",
                "response.output_item.added", "response.function_call_arguments.delta",
                "response.function_call_arguments.delta", "response.function_call_arguments.done",
                "response.output_item.done", "response.output_item.added",
                "response.function_call_arguments.delta", "response.function_call_arguments.done",
                "response.output_item.done", "response.completed"}));
  const std::vector<int> seq = sequenceNumbers(out);
  // Stops before the loop below could read past the end of seq.
  ASSERT_EQ(seq.size(), 17u);
  // Numbers run from 0 without gaps across text and call events, so there is one counter for the
  // stream, not one per item.
  for (int i = 0; i < 17; ++i) EXPECT_EQ(seq[i], i);
  // The message holds output index 0, so the first call gets 1. An item is announced with empty
  // arguments and in_progress, even when its pieces come soon after.
  EXPECT_NE(out.find(R"({"item":{"arguments":"","call_id":"call_1","id":"fc_1_0","name":"f",)"
                     R"("status":"in_progress","type":"function_call"},"output_index":1,)"),
            std::string::npos);
  // A delta carries just the new piece. The client joins the pieces by item_id.
  EXPECT_NE(out.find(R"({"delta":":1}","item_id":"fc_1_0","output_index":1,)"), std::string::npos);
  // The done event carries the whole arguments, joined from {"a" and :1}.
  EXPECT_NE(out.find(R"({"arguments":"{\"a\":1}","item_id":"fc_1_0","name":"f","output_index":1,)"),
            std::string::npos);
  // The completed response holds every item, each completed.
  const size_t completed = out.rfind("event: response.completed");
  // The search starts at the completed event, because the same items also appear one by one in the
  // done events before it.
  EXPECT_NE(
      out.find(
          R"("output":[{"content":[{"annotations":[],"text":"Let me check","type":"output_text"}],)"
          R"("id":"msg_1","role":"assistant","status":"completed","type":"message"},)"
          R"({"arguments":"{\"a\":1}","call_id":"call_1","id":"fc_1_0","name":"f","status":"completed",)"
          R"("type":"function_call"},{"arguments":"{}","call_id":"call_2","id":"fc_1_1","name":"g",)"
          R"("status":"completed","type":"function_call"}],"status":"completed")",
          completed),
      std::string::npos)
      << out.substr(completed);

  // A Gemini call, through the re-framer: one call item and no empty message.
  proxy::GeminiStreamReader reframer("gem");
  std::string chunks;
  // The reader turns Gemini events into chat chunks, which are then fed to a ResponsesStreamWriter
  // as if a chat upstream had sent them. The writer needs no Gemini code of its own.
  reframer.Feed(
      R"(data: {"candidates":[{"content":{"parts":[{"functionCall":{"name":"f","args":{"a":1}}}]},)"
      R"("finishReason":"STOP"}]})"
      "\r\n\r\n",
      chunks);
  // A second writer, as the one above has already completed its response and its numbering has
  // moved on.
  ResponsesStreamWriter gem("r", "msg_2", "gem", 1);
  std::string events = gem.Begin();
  EXPECT_FALSE(gem.Feed(chunks, events));
  events += gem.Completed();
  // The call is the first item: no message is opened when there is no text, so the client does not
  // get an empty one.
  EXPECT_EQ(eventNames(events),
            (std::vector<std::string>{"response.created", "response.output_item.added",
                                      "response.function_call_arguments.delta",
                                      "response.function_call_arguments.done",
                                      "response.output_item.done", "response.completed"}));
  // Gemini sends no id with a call, so one has to be made up for call_id. Its ending is not known
  // to the test, which checks the prefix alone.
  EXPECT_NE(events.find(R"("output":[{"arguments":"{\"a\":1}","call_id":"call_)"),
            std::string::npos)
      << events;
}

TEST(ResponsesStreamTest, UpstreamErrorsEndInFailure) {
  ResponsesStreamWriter writer("r", "m", "up", 1);
  std::string out;
  // The delta before the error has already been written to out when Feed returns the message, so
  // the failure has to follow text the client has seen.
  auto failed = writer.Feed(R"(data: {"choices":[{"delta":{"content":"Hi"}}]})"
                            "\n"
                            R"(data: {"error":{"message":"overloaded","type":"server_error"}})"
                            "\n",
                            out);
  // The message is dereferenced in the next step, and a missing one must stop the test before
  // that.
  ASSERT_EQ(failed, "overloaded");
  const std::string end = writer.Failed(*failed);
  // Failed writes a single event. The text item that is still open gets no done events, so a
  // client cannot take the partial text for a finished answer.
  EXPECT_EQ(eventNames(end), std::vector<std::string>{"response.failed"});
  EXPECT_NE(end.find(R"("error":{"code":"server_error","message":"overloaded"})"),
            std::string::npos);
  EXPECT_NE(end.find(R"("status":"failed")"), std::string::npos);
  // The message is taken from the error document when the body is one. Other bodies are quoted as
  // text with the trailing line feed removed, as for the 502 below.
  EXPECT_EQ(upstreamErrorMessage(500, R"({"error":{"message":"boom"}})"),
            "upstream answered 500: boom");
  EXPECT_EQ(upstreamErrorMessage(502, "Bad Gateway\n"), "upstream answered 502: Bad Gateway");
}

TEST(ResponsesStreamTest, GeminiEventsThroughTheReframer) {
  proxy::GeminiStreamReader reframer("gem");
  ResponsesStreamWriter writer("r", "m", "gem", 1);
  std::string chunks;
  // Text, finish reason and usage share one event here, so the re-framed chunks must carry all
  // three.
  reframer.Feed(
      R"(data: {"candidates":[{"content":{"parts":[{"text":"Hi"}]},"finishReason":"STOP"}],)"
      R"("usageMetadata":{"promptTokenCount":4,"candidatesTokenCount":1}})"
      "\r\n\r\n",
      chunks);
  std::string out;
  EXPECT_FALSE(writer.Feed(chunks, out));
  // Text and tokens can be read straight after Feed; neither Completed nor FinishInput has been
  // called.
  EXPECT_EQ(writer.text(), "Hi");
  // The upstream reported no cached tokens, so the third count is 0.
  EXPECT_EQ(writer.tokens(), (proxy::Tokens{4, 1, 0}));
}

}  // namespace
}  // namespace corvane::api
