// The Responses API's pure parts: input parsing, the chat body, the conversion of a chat
// completion, summaries, and the event stream written from chat chunks.

#include "api/responses.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxy/providers/gemini_wire.hpp"

namespace corvane::api {
namespace {

using Items = std::vector<ResponsesInputItem>;

ResponsesRequest request(std::string body) {
  auto r = readResponsesRequest(body);
  EXPECT_TRUE(r.has_value()) << body;
  return r.value_or(ResponsesRequest{});
}

TEST(ResponsesInputTest, Parsing) {
  struct Case {
    std::string input;
    std::optional<Items> want;  // nullopt: the error
  };
  const std::vector<Case> cases = {
      {R"("hello")", Items{{"user", "hello"}}},
      {"null", Items{{"user", ""}}},
      {R"([{"role":"developer","content":"a","type":"message"},{"role":"user","content":"b"}])",
       Items{{"developer", "a"}, {"user", "b"}}},
      {"[]", Items{}},
      {R"([{"role":"user","content":[{"type":"input_text","text":"x"}]}])", std::nullopt},
      {"42", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto got = parseResponsesInput(c.input);
    if (c.want) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, "input must be a string or array of items");
      // The lenient form sends the input as JSON text.
      EXPECT_EQ(parseInputItems(c.input), (Items{{"user", c.input}}));
    }
  }
}

TEST(ResponsesInputTest, ChatBody) {
  struct Case {
    std::string body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"model":"x","input":"hi","instructions":"be brief"})",
       R"({"messages":[{"content":"be brief","role":"system"},{"content":"hi","role":"user"}],"model":"up"})"},
      {R"({"model":"x","input":[],"max_output_tokens":0,"temperature":0,"stream":false})",
       R"({"messages":null,"model":"up"})"},
      {R"({"model":"x","input":null,"max_output_tokens":64,"temperature":0.5,"top_p":0.9,"stream":true})",
       R"({"max_tokens":64,"messages":[{"content":"","role":"user"}],"model":"up","stream":true,)"
       R"("stream_options":{"include_usage":true},"temperature":0.5,"top_p":0.9})"},
      {R"({"model":"x","input":[{"role":"user","content":[{"type":"input_text","text":"<b>"}]}]})",
       R"({"messages":[{"content":"[{\"role\":\"user\",\"content\":[{\"type\":\"input_text\",\"text\":\"\\u003cb\\u003e\"}]}]","role":"user"}],"model":"up"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(buildChatCompletionsBody(request(c.body), "up"), c.want);
  }
}

TEST(ResponsesInputTest, RequestShapeAndSummary) {
  EXPECT_FALSE(readResponsesRequest(R"({"model":5})").has_value());
  EXPECT_FALSE(readResponsesRequest("[]").has_value());
  EXPECT_FALSE(request(R"({"model":"m"})").input.has_value());
  EXPECT_EQ(request(R"({"model":"m","input":null})").input, "null");

  const std::string long_text(250, 'e');
  EXPECT_EQ(extractResponsesSummary(request(R"({"input":")" + long_text + "\"}")),
            std::string(200, 'e') + "...");
  EXPECT_EQ(
      extractResponsesSummary(request(
          R"({"input":[{"role":"user","content":"a"},{"role":"assistant","content":"b"},{"role":"user","content":"c"}]})")),
      "c");
  EXPECT_EQ(extractResponsesSummary(request(R"({"input":[{"role":"system","content":"s"}]})")),
            "s");
  EXPECT_EQ(extractResponsesSummary(request(R"({"input":[]})")), "[]");
}

TEST(ResponsesConvertTest, ChatCompletionBecomesResponse) {
  struct Case {
    std::string name;
    std::string chat;
    std::string want;  // "": unchanged
  };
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
      {"an error document has no output", R"({"error":{"message":"bad"}})",
       R"({"id":"resp_1","object":"response","created_at":0,"model":"up","output":[]})"},
      {"not JSON", "oops", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chatCompletionsToResponses(c.chat, "up", "resp_1", "msg_1"),
              c.want.empty() ? c.chat : c.want);
  }
  EXPECT_EQ(responsesErrorJSON("not_found", "no provider found for model: x"),
            R"({"id":"","object":"response","created_at":0,"error":{"type":"not_found",)"
            R"("message":"no provider found for model: x"}})");
  auto id = generateResponseID();
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->size(), 5u + 24u);
  EXPECT_TRUE(id->starts_with("resp_"));
  EXPECT_NE(*id, *generateResponseID());
  EXPECT_TRUE(generateMessageID()->starts_with("msg_"));
}

// The event names of a written stream, in order.
std::vector<std::string> eventNames(const std::string& stream) {
  std::vector<std::string> names;
  for (size_t at = 0; (at = stream.find("event: ", at)) != std::string::npos;) {
    const size_t end = stream.find('\n', at);
    names.push_back(stream.substr(at + 7, end - at - 7));
    at = end;
  }
  return names;
}

TEST(ResponsesStreamTest, ChatChunksBecomeResponsesEvents) {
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
  for (size_t at = 0; at <= upstream.size(); at += 7) {
    ResponsesStreamWriter writer("resp_1", "msg_1", "up", 1700000000);
    std::string out = writer.Begin();
    EXPECT_FALSE(writer.Feed(std::string_view(upstream).substr(0, at), out));
    EXPECT_FALSE(writer.Feed(std::string_view(upstream).substr(at), out));
    writer.FinishInput();
    out += writer.Completed();
    if (first.empty()) first = out;
    ASSERT_EQ(out, first) << "split at " << at;
    EXPECT_EQ(writer.tokens(), (proxy::Tokens{5, 2, 3}));
  }
  EXPECT_EQ(
      eventNames(first),
      (std::vector<std::string>{
          "response.created", "response.output_item.added", "response.content_part.added",
          "response.output_text.delta", "response.output_text.delta", "response.output_text.done",
          "response.content_part.done", "response.output_item.done", "response.completed"}));
  EXPECT_NE(first.find(R"(data: {"response":{"created_at":1700000000,"id":"resp_1","model":"up",)"
                       R"("object":"response","output":[]},"type":"response.created"})"),
            std::string::npos);
  EXPECT_NE(first.find(R"({"content_index":0,"delta":"Hel","item_id":"msg_1","output_index":0,)"
                       R"("type":"response.output_text.delta"})"),
            std::string::npos);
  EXPECT_NE(first.find(R"({"content_index":0,"item_id":"msg_1","output_index":0,"text":"Hello",)"
                       R"("type":"response.output_text.done"})"),
            std::string::npos);
  EXPECT_NE(first.find(R"("status":"completed","usage":{"input_tokens":5,"output_tokens":2,)"
                       R"("total_tokens":10}},"type":"response.completed"})"),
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
  EXPECT_EQ(eventNames(out),
            (std::vector<std::string>{"response.output_text.delta", "response.output_text.done"}));
  writer.FinishInput();
  EXPECT_EQ(writer.text(), "0123456789");
  EXPECT_EQ(writer.tokens(), (proxy::Tokens{0, 2, 0}));
}

TEST(ResponsesStreamTest, UpstreamErrorsEndInFailure) {
  ResponsesStreamWriter writer("r", "m", "up", 1);
  std::string out;
  auto failed = writer.Feed(R"(data: {"choices":[{"delta":{"content":"Hi"}}]})"
                            "\n"
                            R"(data: {"error":{"message":"overloaded","type":"server_error"}})"
                            "\n",
                            out);
  ASSERT_EQ(failed, "overloaded");
  const std::string end = writer.Failed(*failed);
  EXPECT_EQ(eventNames(end), std::vector<std::string>{"response.failed"});
  EXPECT_NE(end.find(R"("error":{"code":"server_error","message":"overloaded"})"),
            std::string::npos);
  EXPECT_NE(end.find(R"("status":"failed")"), std::string::npos);
  EXPECT_EQ(upstreamErrorMessage(500, R"({"error":{"message":"boom"}})"),
            "upstream answered 500: boom");
  EXPECT_EQ(upstreamErrorMessage(502, "Bad Gateway\n"), "upstream answered 502: Bad Gateway");
}

TEST(ResponsesStreamTest, GeminiEventsThroughTheReframer) {
  proxy::GeminiStreamReader reframer("gem");
  ResponsesStreamWriter writer("r", "m", "gem", 1);
  std::string chunks;
  reframer.Feed(
      R"(data: {"candidates":[{"content":{"parts":[{"text":"Hi"}]},"finishReason":"STOP"}],)"
      R"("usageMetadata":{"promptTokenCount":4,"candidatesTokenCount":1}})"
      "\r\n\r\n",
      chunks);
  std::string out;
  EXPECT_FALSE(writer.Feed(chunks, out));
  EXPECT_EQ(writer.text(), "Hi");
  EXPECT_EQ(writer.tokens(), (proxy::Tokens{4, 1, 0}));
}

}  // namespace
}  // namespace corvane::api
