// The Gemini bridge's translators, URL scheme and stream re-framer, as tables of cases.

#include "proxy/providers/gemini_wire.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::proxy {
namespace {

// 2023-11-14T22:13:20.123Z: ids and "created" are fixed.
std::chrono::system_clock::time_point fixedNow() {
  // The count is in milliseconds since the Unix epoch. Its last digits, 123, tell the two derived
  // values apart: "created" keeps whole seconds, 1700000000, while the id carries the full
  // 1700000000123.
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
}
// Two neighbouring members without braces, to be spliced between "choices" and "model". The
// expected answers list their members in alphabetical order and are compared as text, so this
// piece fits only at that place.
constexpr std::string_view kHead = R"("created":1700000000,"id":"chatcmpl-1700000000123")";

TEST(GeminiTranslateTest, OpenAIRequestBecomesGeminiRequest) {
  struct Case {
    std::string name;
    std::string body;
    std::string want;
  };
  // The tools case shows how results find their call. A tool message carries only an id, so "c1"
  // is looked up among the earlier assistant calls to give the name get_weather; an id that no
  // call used is dropped. Argument text is parsed into an object, with empty text becoming {}. A
  // result that is a JSON object is used as it is, while "noon" is wrapped as {"content":"noon"}.
  // Both results share one user turn.
  const std::vector<Case> cases = {
      {"system only", R"({"model":"m","messages":[{"role":"system","content":"be brief"}]})",
       R"({"contents":null,"systemInstruction":{"parts":[{"text":"be brief"}]}})"},
      {"last system wins",
       R"({"messages":[{"role":"system","content":"a"},{"role":"user","content":"hi"},)"
       R"({"role":"system","content":"b"}]})",
       R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}],)"
       R"("systemInstruction":{"parts":[{"text":"b"}]}})"},
      {"an empty last system removes it",
       R"({"messages":[{"role":"system","content":"a"},{"role":"system","content":""},)"
       R"({"role":"user","content":"hi"}]})",
       R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}]})"},
      {"roles compare exactly; others are dropped",
       R"({"messages":[{"role":"user","content":"q"},{"role":"assistant","content":"a"},)"
       R"({"role":"tool","content":"t"},{"role":"USER","content":"x"},)"
       R"({"role":"user","content":null}]})",
       R"({"contents":[{"role":"user","parts":[{"text":"q"}]},{"role":"model","parts":[{"text":"a"}]},)"
       R"({"role":"user","parts":[{"text":""}]}]})"},
      {"no positive setting, no generationConfig",
       R"({"messages":[],"temperature":0,"top_p":-1,"max_tokens":0,"top_k":-3})",
       R"({"contents":null})"},
      {"max_tokens alone", R"({"max_tokens":100,"temperature":-1})",
       R"({"contents":null,"generationConfig":{"maxOutputTokens":100}})"},
      {"every setting",
       R"({"max_tokens":5,"temperature":0.7,"top_p":0.9,"top_k":40,"stream":true})",
       R"({"contents":null,"generationConfig":{"maxOutputTokens":5,"temperature":0.7,"topP":0.9,"topK":40}})"},
      {"member names match without regard to case",
       R"({"Messages":[{"ROLE":"user","Content":"x"}]})",
       R"({"contents":[{"role":"user","parts":[{"text":"x"}]}]})"},
      {"text parts are joined, images become inline data",
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"look"},)"
       R"({"type":"text","text":"closely"},)"
       R"({"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0="}},)"
       R"({"type":"text","text":"<now>"}]}]})",
       R"({"contents":[{"role":"user","parts":[{"text":"look\nclosely"},)"
       R"({"inlineData":{"mimeType":"image/png","data":"iVBORw0="}},)"
       R"({"text":"\u003cnow\u003e"}]}]})"},
      {"tools, tool choice, calls and their results",
       R"({"tools":[{"type":"function","function":{"name":"get_weather","description":"Weather",)"
       R"("parameters":{"type":"object","properties":{"city":{"type":"string"}},"additionalProperties":false}}}],)"
       R"("tool_choice":{"type":"function","function":{"name":"get_weather"}},"messages":[)"
       R"({"role":"user","content":"weather?"},)"
       R"({"role":"assistant","content":null,"tool_calls":[)"
       R"({"id":"c1","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Oslo\"}"}},)"
       R"({"id":"c2","type":"function","function":{"name":"get_time","arguments":""}}]},)"
       R"({"role":"tool","tool_call_id":"c1","content":"{\"temp\":3}"},)"
       R"({"role":"tool","tool_call_id":"c2","content":"noon"},)"
       R"({"role":"tool","tool_call_id":"unknown","content":"x"}]})",
       R"({"contents":[{"role":"user","parts":[{"text":"weather?"}]},)"
       R"({"role":"model","parts":[{"functionCall":{"name":"get_weather","args":{"city":"Oslo"}}},)"
       R"({"functionCall":{"name":"get_time","args":{}}}]},)"
       R"({"role":"user","parts":[{"functionResponse":{"name":"get_weather","response":{"temp":3}}},)"
       R"({"functionResponse":{"name":"get_time","response":{"content":"noon"}}}]}],)"
       R"("tools":[{"functionDeclarations":[{"description":"Weather","name":"get_weather",)"
       R"("parametersJsonSchema":{"type":"object","properties":{"city":{"type":"string"}},"additionalProperties":false}}]}],)"
       R"("toolConfig":{"functionCallingConfig":{"allowedFunctionNames":["get_weather"],"mode":"ANY"}}})"},
      {"tool choice by word", R"({"tool_choice":"required"})",
       R"({"contents":null,"toolConfig":{"functionCallingConfig":{"mode":"ANY"}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = translateOpenAIToGemini(c.body);
    // The body is read through the result below, which needs a value, so a failed translation ends
    // the test here and prints its message.
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->body, c.want);
  }
  // The model does not appear in any expected body above. It is returned beside the body because
  // Gemini takes it in the URL, where geminiURL puts it.
  EXPECT_EQ(translateOpenAIToGemini(R"({"model":"gemini-pro"})")->model, "gemini-pro");
}

// A failure names the member at fault, and for nested members the path to it, from the outside in:
// "messages", then "content", then the reason. An image given by a web address is refused rather
// than passed on, since inline data needs the bytes themselves.
TEST(GeminiTranslateTest, UntranslatableRequestsNameTheFault) {
  // Each pair is a request body and the start of the message it must produce.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not json", "failed to parse request: "},
      {"[]", "failed to parse request: expected object"},
      {R"({"messages":[{"role":"user","content":5}]})", "failed to parse request: \"messages\""},
      {R"({"max_tokens":"many"})", "failed to parse request: \"max_tokens\""},
      {R"({"stream":"yes"})", "failed to parse request: \"stream\""},
      {R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"https://x/a.png"}}]}]})",
       "failed to parse request: \"messages\": \"content\": only images given as base64 data: "
       "URLs"},
      {R"({"messages":[{"role":"user","content":[{"type":"input_audio"}]}]})",
       "failed to parse request: \"messages\": \"content\": unsupported content part type"},
  };
  for (const auto& [body, prefix] : cases) {
    SCOPED_TRACE(body);
    auto got = translateOpenAIToGemini(body);
    ASSERT_FALSE(got.has_value());
    // Only the start is fixed, which leaves the wording of the detail after it free to change. The
    // full message is printed when the start differs.
    EXPECT_TRUE(got.error().message.starts_with(prefix)) << got.error().message;
  }
}

// The two columns differ only for an empty reason. A whole answer is over, so it must report
// something and gets "stop"; a stream event without a reason is usually followed by others, so the
// reason stays empty. Values outside the table's known names are passed on in lower case, as OTHER
// becomes "other".
TEST(GeminiTranslateTest, FinishReasonTable) {
  struct Case {
    std::string gemini, whole, streamed;
  };
  const std::vector<Case> cases = {
      {"STOP", "stop", "stop"},
      {"MAX_TOKENS", "length", "length"},
      {"SAFETY", "content_filter", "content_filter"},
      {"RECITATION", "content_filter", "content_filter"},
      {"BLOCKLIST", "content_filter", "content_filter"},
      {"PROHIBITED_CONTENT", "content_filter", "content_filter"},
      {"SPII", "content_filter", "content_filter"},
      {"", "stop", ""},
      {"OTHER", "other", "other"},
      {"stop", "stop", "stop"},  // case matters: lower-cased as any other value
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gemini);
    // The second argument says whether the reason comes from a stream event.
    EXPECT_EQ(mapFinishReason(c.gemini, false), c.whole);
    EXPECT_EQ(mapFinishReason(c.gemini, true), c.streamed);
  }
}

// Choices are numbered by position: the first case reports index 3 and still gets 0. A total given
// by the upstream is kept, 9 in the second case although 1 + 2 is 3; without one it is the sum, 5
// + 7 = 12. Only the THINK entry becomes reasoning_tokens.
TEST(GeminiTranslateTest, WholeAnswerBecomesChatCompletion) {
  struct Case {
    std::string name;
    std::string body;
    std::string want;  // "" : the body unchanged
  };
  const std::vector<Case> cases = {
      {"parts joined, usage with thought tokens",
       R"({"candidates":[{"content":{"role":"model","parts":[{"text":"a"},{"text":"b"},{"text":"c"}]},)"
       R"("finishReason":"STOP","index":3}],"usageMetadata":{"promptTokenCount":5,)"
       R"("candidatesTokenCount":7,"candidatesTokensDetails":[{"modality":"THINK","tokenCount":4},)"
       R"({"modality":"TEXT","tokenCount":3}]},"modelVersion":"x"})",
       R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"abc","role":"assistant"}}],)" +
           std::string(kHead) +
           R"(,"model":"gem","object":"chat.completion","usage":{"completion_tokens":7,)"
           R"("completion_tokens_details":{"reasoning_tokens":4},"prompt_tokens":5,"total_tokens":12}})"},
      {"two candidates, reported total, no finish reason",
       R"({"candidates":[{"content":{"parts":[{"text":"x"}]}},{"content":{"parts":[]},"finishReason":"MAX_TOKENS"}],)"
       R"("usageMetadata":{"promptTokenCount":1,"candidatesTokenCount":2,"totalTokenCount":9}})",
       R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"x","role":"assistant"}},)"
       R"({"finish_reason":"length","index":1,"message":{"content":"","role":"assistant"}}],)" +
           std::string(kHead) +
           R"(,"model":"gem","object":"chat.completion","usage":{"completion_tokens":2,"prompt_tokens":1,"total_tokens":9}})"},
      {"an error document has no choices and no usage",
       R"({"error":{"code":400,"message":"API key not valid","status":"INVALID_ARGUMENT"}})",
       R"({"choices":[],)" + std::string(kHead) + R"(,"model":"gem","object":"chat.completion"})"},
      {"not JSON passes unchanged", "upstream exploded", ""},
      {"wrong shape passes unchanged", R"({"candidates":"none"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empty text can serve as the mark for "unchanged" because no case expects an empty answer.
    // This translator has no error result: a body it can't read goes to the client as it came.
    EXPECT_EQ(translateGeminiToOpenAI(c.body, "gem", fixedNow), c.want.empty() ? c.body : c.want);
  }
}

// The single-event translator keeps no state, so its deltas have no "role"; GeminiStreamReader
// adds that to the first chunk. Unlike a whole answer, an event uses only its first candidate, and
// its total is always computed: 3 + 4 = 7 is expected although the upstream says 99.
TEST(GeminiTranslateTest, StreamEventBecomesChunk) {
  struct Case {
    std::string name;
    std::string payload;
    // No value means that nothing is sent for this event, which differs from sending the payload
    // unchanged.
    std::optional<std::string> want;
  };
  // The closing brace is left off so that a case can add "usage" after "object".
  const std::string tail =
      std::string(kHead) + R"(,"model":"gem","object":"chat.completion.chunk")";
  const std::vector<Case> cases = {
      {"text without finish reason",
       R"({"candidates":[{"content":{"parts":[{"text":"Hel"},{"text":"lo"}]}},{"content":{"parts":[{"text":"ignored"}]}}]})",
       R"({"choices":[{"delta":{"content":"Hello"},"index":0}],)" + tail + "}"},
      {"finish reason and usage (details not used)",
       R"({"candidates":[{"content":{"parts":[]},"finishReason":"SAFETY"}],"usageMetadata":)"
       R"({"promptTokenCount":3,"candidatesTokenCount":4,"totalTokenCount":99,)"
       R"("candidatesTokensDetails":[{"modality":"THINK","tokenCount":2}]}})",
       R"({"choices":[{"delta":{"content":""},"finish_reason":"content_filter","index":0}],)" +
           tail + R"(,"usage":{"completion_tokens":4,"prompt_tokens":3,"total_tokens":7}})"},
      {"usage without candidates is dropped",
       R"({"usageMetadata":{"promptTokenCount":3,"candidatesTokenCount":4}})", std::nullopt},
      {"undecodable passes unchanged", "{oops", "{oops"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(translateGeminiChunkToOpenAI(c.payload, "gem", fixedNow), c.want);
  }
}

// Gemini gives call arguments as an object and reports STOP after a call. OpenAI clients expect
// the arguments as JSON text inside a string and the reason "tool_calls", so both are converted,
// in whole answers and in streams.
TEST(GeminiTranslateTest, FunctionCallsComeBackAsToolCalls) {
  const std::string call = R"({"functionCall":{"name":"get_weather","args":{"city":"Oslo"}}})";
  const std::string whole = translateGeminiToOpenAI(
      R"({"candidates":[{"content":{"parts":[)" + call + R"(]},"finishReason":"STOP"}]})", "gem",
      fixedNow);
  // The comparison stops at "call_" because the rest of the id is not fixed by this test.
  EXPECT_TRUE(whole.starts_with(
      R"({"choices":[{"finish_reason":"tool_calls","index":0,"message":{"content":"","role":"assistant",)"
      R"("tool_calls":[{"function":{"arguments":"{\"city\":\"Oslo\"}","name":"get_weather"},"id":"call_)"))
      << whole;

  // In a stream the calls are numbered across events, and a later STOP still means tool_calls.
  GeminiStreamReader reader("gem", fixedNow);
  std::string out;
  // Two events with the same call: the first has no finish reason, the second ends with STOP.
  // Equal names and arguments must still count as two calls.
  const std::string events = "data: " + std::string(R"({"candidates":[{"content":{"parts":[)") +
                             call + "]}}]}\n\n" +
                             "data: " + R"({"candidates":[{"content":{"parts":[)" + call +
                             R"(]},"finishReason":"STOP"}]})" + "\n\n";
  reader.Feed(events, out);
  // The role comes with the first call, and only there.
  EXPECT_TRUE(out.starts_with(R"(data: {"choices":[{"delta":{"content":"","role":"assistant",)"
                              R"("tool_calls":[{"function":{"arguments":"{\"city\":\"Oslo\"}")"))
      << out;
  // The search starts one place after the first "role", so finding nothing means there is no
  // second one. That a first exists is checked just above.
  EXPECT_EQ(out.find(R"("role")", out.find(R"("role")") + 1), std::string::npos);
  // The inner index numbers the tool call and the outer one the choice. The first event goes
  // straight from the delta to the choice index, so it has no finish_reason.
  EXPECT_NE(out.find(R"("index":0,"type":"function"}]},"index":0})"), std::string::npos) << out;
  // The second call gets index 1 although it is the first in its own event, so the reader has to
  // keep the count between events. The choice index stays 0.
  EXPECT_NE(out.find(R"("index":1,"type":"function"}]},"finish_reason":"tool_calls","index":0})"),
            std::string::npos)
      << out;
}

// The second case reports 5 output tokens while its details add up to 4 + 3 = 7, and 7 is what is
// logged. Details of every modality are added here, unlike the reasoning count of a whole answer,
// which takes THINK alone.
TEST(GeminiTranslateTest, UsageForTheRequestLog) {
  struct Case {
    std::string body;
    proxy::Tokens want;
  };
  const std::vector<Case> cases = {
      {R"({"usageMetadata":{"promptTokenCount":5,"candidatesTokenCount":7,"candidatesTokensDetails":)"
       R"([{"modality":"THINK","tokenCount":4},{"modality":"TEXT","tokenCount":3}]}})",
       {5, 7, 0}},
      {R"({"usageMetadata":{"promptTokenCount":5,"candidatesTokenCount":5,"candidatesTokensDetails":)"
       R"([{"modality":"THINK","tokenCount":4},{"modality":"TEXT","tokenCount":3}]}})",
       {5, 7, 0}},
      {R"({"candidates":[]})", {}},
      {"not json", {}},
      // A negative count from the upstream counts as none.
      {R"({"usageMetadata":{"promptTokenCount":-3,"candidatesTokenCount":4}})", {0, 4, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // A body without usage, or one that is not JSON, gives default Tokens rather than an error, so
    // a caller can pass any answer.
    EXPECT_EQ(parseGeminiUsage(c.body), c.want);
  }
}

TEST(GeminiTranslateTest, URLEscapesModelAndKey) {
  // Slashes at the end of the base are dropped, so the path has no empty segment. Letters, digits,
  // dots, hyphens and underscores need no escaping and stay readable.
  EXPECT_EQ(geminiURL("https://g.example/v1beta//", "gemini-2.0-flash", "AIza_k-1", false),
            "https://g.example/v1beta/models/gemini-2.0-flash:generateContent?key=AIza_k-1");
  // Streaming changes the method after the colon and adds alt=sse, which asks for server-sent
  // events, the "data:" lines that GeminiStreamReader reads.
  EXPECT_EQ(geminiURL("https://g.example/v1beta", "gemini-pro", "k", true),
            "https://g.example/v1beta/models/gemini-pro:streamGenerateContent?alt=sse&key=k");
  // A client's model text cannot leave its path segment or add to the query.
  EXPECT_EQ(geminiURL("http://h", "../x?alt=json#f", "a&b=c d", false),
            "http://h/models/..%2Fx%3Falt%3Djson%23f:generateContent?key=a%26b%3Dc%20d");
}

// A recorded stream with what upstreams put around the events: an event name, a comment, a
// blank data line, a data line without the space, an upstream's own [DONE], CRLF endings.
std::string recordedStream(std::string_view eol) {
  std::string s;
  // The ending is added to every line, the last one included, so the recording never stops in the
  // middle of a line.
  auto line = [&](std::string_view l) { s.append(l).append(eol); };
  line(R"(data: {"candidates":[{"content":{"parts":[{"text":"Hel"}],"role":"model"}}]})");
  line("");
  line("event: message");
  line(": keep-alive");
  line("data:   ");
  // This is a complete event, but without the space after the colon it is not taken as data. Its
  // text must be missing from both the output and the collected content.
  line(R"(data:{"candidates":[{"content":{"parts":[{"text":"dropped"}]}}]})");
  line(R"(data: {"candidates":[{"content":{"parts":[{"text":"lo"}]},"finishReason":"STOP"}],)"
       R"("usageMetadata":{"promptTokenCount":2,"candidatesTokenCount":1}})");
  line("");
  // Usage without candidates produces no chunk, yet it must be remembered: its 3 output tokens
  // replace the 1 of the event before as the count to log.
  line(R"(data: {"usageMetadata":{"promptTokenCount":2,"candidatesTokenCount":3}})");
  // The upstream's end mark is not passed on; the expected events contain no [DONE].
  line("data: [DONE]");
  return s;
}

// The full output for recordedStream, the same for both line endings. The usage is that of the
// second event, 2 + 1 = 3, because the later count arrives without a candidate and is not sent to
// the client.
const std::string kWantEvents =
    // The first chunk carries the role, as OpenAI streams do.
    std::string(R"(data: {"choices":[{"delta":{"content":"Hel","role":"assistant"},"index":0}],)") +
    std::string(kHead) + R"(,"model":"gem","object":"chat.completion.chunk"})" + "\n\n" +
    R"(data: {"choices":[{"delta":{"content":"lo"},"finish_reason":"stop","index":0}],)" +
    std::string(kHead) +
    R"(,"model":"gem","object":"chat.completion.chunk","usage":{"completion_tokens":1,"prompt_tokens":2,"total_tokens":3}})" +
    "\n\n";

TEST(GeminiStreamReaderTest, SameEventsWhereverTheStreamIsSplit) {
  for (std::string_view eol : {"\n", "\r\n"}) {
    const std::string stream = recordedStream(eol);
    // The upper bound is included, so the first and the last round each feed one empty piece. In
    // between, the cut falls inside "data:", inside the JSON and, with CRLF, between the carriage
    // return and the line feed.
    for (size_t at = 0; at <= stream.size(); ++at) {
      // A reader holds an unfinished line, the collected text and whether the role was sent, so
      // each split needs a fresh one.
      GeminiStreamReader reader("gem", fixedNow);
      std::string out;
      reader.Feed(std::string_view(stream).substr(0, at), out);
      reader.Feed(std::string_view(stream).substr(at), out);
      reader.Finish(out);
      // Stops at the first bad split, as one fault would otherwise be reported for a great many
      // positions.
      ASSERT_EQ(out, kWantEvents) << "split at " << at << (eol.size() == 2 ? " (CRLF)" : "");
      EXPECT_EQ(reader.content(), "Hello");
      // The last usage is kept as JSON that parseGeminiUsage can read, and gives 3 output tokens
      // from the final event, not the 1 that was streamed.
      EXPECT_EQ(parseGeminiUsage(reader.last_usage()), (proxy::Tokens{2, 3, 0}));
    }
  }
}

TEST(GeminiStreamReaderTest, UndecodablePayloadWithCarriageReturnStaysOneEvent) {
  // Passed on unchanged, but a carriage return would end the line for the client's event
  // reader and let the rest pose as a field of its own.
  GeminiStreamReader reader("gem", fixedNow);
  std::string out;
  // The first two carriage returns lie inside the payload, while the third belongs to the line
  // ending and disappears.
  reader.Feed("data: {\"candidates\"\r,\"x\"\rdata: {}\r\n\n", out);
  // Each inner carriage return becomes a line break followed by its own "data: ". A client joins
  // such lines into one event, and the text "data: {}" from the payload stays content because it
  // now has a prefix before it.
  EXPECT_EQ(out, "data: {\"candidates\"\ndata: ,\"x\"\ndata: data: {}\n\n");
}

TEST(GeminiStreamReaderTest, LastEventWithoutLineFeedIsTranslatedAtTheEnd) {
  GeminiStreamReader reader("gem", fixedNow);
  std::string out;
  reader.Feed(R"(data: {"candidates":[{"content":{"parts":[{"text":"Hel"}]}}]})", out);
  EXPECT_EQ(out, "");  // nothing before the line is complete
  // The end of the stream stands in for the missing line feed, so the held line is handled like
  // any other.
  reader.Finish(out);
  // Takes the first expected event up to its blank line; the 2 keeps the two line feeds that close
  // it.
  EXPECT_EQ(out, kWantEvents.substr(0, kWantEvents.find("\n\n") + 2));
}

TEST(GeminiStreamReaderTest, OverLongLineIsSkippedAndTheStreamGoesOn) {
  GeminiStreamReader reader("gem", fixedNow);
  std::string out;
  const std::string piece(64 * 1024, 'x');
  // Runs until more than the limit has been fed without a line feed, whatever the limit is and
  // whether or not it is a multiple of the piece size.
  for (size_t total = 0; total <= GeminiStreamReader::kMaxLineBytes; total += piece.size()) {
    reader.Feed(piece, out);
  }
  // The long line ends in the same piece that brings the next one, so the reader must stop
  // skipping at the line feed and not at the end of the piece.
  reader.Feed(
      piece + "\n" + R"(data: {"candidates":[{"content":{"parts":[{"text":"Hel"}]}}]})" + "\n",
      out);
  // The line came in many pieces but counts once.
  EXPECT_EQ(reader.skipped_lines(), 1u);
  EXPECT_EQ(reader.content(), "Hel");
  EXPECT_NE(out.find(R"("delta":{"content":"Hel","role":"assistant"})"), std::string::npos) << out;
  // One line of exactly the limit, with its line feed in the same piece, is still read.
  GeminiStreamReader exact("gem", fixedNow);
  // The 60 makes room for what surrounds the text: 6 bytes of "data: ", 45 of JSON before it and 7
  // after, 58 in all. The line is thus 2 bytes under the limit.
  const std::string payload = R"({"candidates":[{"content":{"parts":[{"text":")" +
                              std::string(GeminiStreamReader::kMaxLineBytes - 60, 'a') + "\"}]}}]}";
  const std::string line = "data: " + payload;
  // Guards the sum above: if the JSON around the text grew, the line would be skipped and the size
  // check below would fail for the wrong reason.
  ASSERT_LE(line.size(), GeminiStreamReader::kMaxLineBytes);
  out.clear();
  exact.Feed(line + "\n", out);
  EXPECT_EQ(exact.content().size(), GeminiStreamReader::kMaxLineBytes - 60);
}

}  // namespace
}  // namespace corvane::proxy
