// The provider adapters as tables over provider types: URLs, credential headers, the admin
// tools' requests and answers, and model lists.

#include "proxy/providers/provider_adapter.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "models/json.hpp"
#include "proxy/pipeline.hpp"

namespace corvane::proxy {
namespace {

// Where the model and the key go depends on the type. Gemini has both in the URL and so escapes
// them, "m/x" to m%2Fx and "k&1" to k%261. The others send the key in a header, where it stays as
// it is, and their chat URL depends on neither the model nor the streaming flag.
TEST(ProviderAdapters, URLsAndCredentialsByType) {
  struct Case {
    std::string type;
    std::string chat, stream, models;
    http::HeaderList credentials;
  };
  // The two slashes at the end check that each adapter trims the base before adding its path.
  const std::string base = "http://h/v1//";
  const Case cases[] = {
      {"openai",
       "http://h/v1/chat/completions",
       "http://h/v1/chat/completions",
       "http://h/v1/models",
       {{"Authorization", "Bearer k&1"}}},
      // Any other type, and a differently cased known one, is OpenAI-compatible.
      {"Gemini",
       "http://h/v1/chat/completions",
       "http://h/v1/chat/completions",
       "http://h/v1/models",
       {{"Authorization", "Bearer k&1"}}},
      {"anthropic",
       "http://h/v1/chat/completions",
       "http://h/v1/chat/completions",
       "http://h/v1/models",
       {{"x-api-key", "k&1"}, {"anthropic-version", "2023-06-01"}}},
      // The key in the query, escaped like the model.
      {"gemini",
       "http://h/v1/models/m%2Fx:generateContent?key=k%261",
       "http://h/v1/models/m%2Fx:streamGenerateContent?alt=sse&key=k%261",
       "http://h/v1/models?key=k%261",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const ProviderAdapter& a = AdapterFor(c.type);
    EXPECT_EQ(a.ChatURL(base, "m/x", "k&1", false), c.chat);
    EXPECT_EQ(a.ChatURL(base, "m/x", "k&1", true), c.stream);
    EXPECT_EQ(a.ModelsURL(base, "k&1"), c.models);
    // Starts empty for each type, so the comparison also shows that Gemini adds no header at all;
    // its key is already in the URL.
    http::HeaderList h;
    a.AddCredentials(h, "k&1");
    EXPECT_EQ(h, c.credentials);
  }
  // Checks the characters that would otherwise change the query: & would start another parameter,
  // = would look like a value, # would cut the rest off as a fragment, and a space is not allowed
  // in a URL.
  EXPECT_EQ(AdapterFor("gemini").ModelsURL("http://h/v1beta", "a&b=c#d e"),
            "http://h/v1beta/models?key=a%26b%3Dc%23d%20e");
}

// The probe has a fixed text and a limit of 5 tokens, while the speed test takes both from its
// caller. Only the OpenAI speed test streams, with "stream":true and a matching Accept header.
// Anthropic's probe goes to /chat/completions, but its speed test goes to /messages, so the two
// must not be folded into one URL.
TEST(ProviderAdapters, ToolRequestsByType) {
  struct Case {
    std::string type;
    std::string probe_url, probe_body, speed_url, speed_body;
    http::HeaderList speed_headers;
  };
  const Case cases[] = {
      {"openai",
       "http://h/chat/completions",
       R"({"max_tokens":5,"messages":[{"content":"hi","role":"user"}],"model":"m","stream":false})",
       "http://h/chat/completions",
       R"({"max_tokens":200,"messages":[{"content":"yo","role":"user"}],"model":"m","stream":true})",
       {{"Content-Type", "application/json"},
        {"Accept", "text/event-stream"},
        {"Authorization", "Bearer k"}}},
      {"anthropic",
       "http://h/chat/completions",
       R"({"max_tokens":5,"messages":[{"content":"hi","role":"user"}],"model":"m","stream":false})",
       "http://h/messages",
       R"({"max_tokens":200,"messages":[{"content":"yo","role":"user"}],"model":"m"})",
       {{"Content-Type", "application/json"},
        {"x-api-key", "k"},
        {"anthropic-version", "2023-06-01"}}},
      {"gemini",
       "http://h/models/m:generateContent?key=k",
       R"({"contents":[{"parts":[{"text":"hi"}],"role":"user"}],)"
       R"("generationConfig":{"maxOutputTokens":5}})",
       "http://h/models/m:generateContent?key=k",
       R"({"contents":[{"parts":[{"text":"yo"}],"role":"user"}],)"
       R"("generationConfig":{"maxOutputTokens":200}})",
       {{"Content-Type", "application/json"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const ProviderAdapter& a = AdapterFor(c.type);
    const http::UpstreamRequest probe = a.ProbeRequest("http://h", "m", "k");
    EXPECT_EQ(probe.method, "POST");
    EXPECT_EQ(probe.url, c.probe_url);
    // Compared as text, so member order matters. Gemini's "parts" comes before "role" here, the
    // reverse of what translateOpenAIToGemini writes.
    EXPECT_EQ(probe.body, c.probe_body);
    // The arguments after the model are the prompt and the largest number of answer tokens; they
    // come back as "yo" and 200 in each expected body.
    const http::UpstreamRequest speed = a.SpeedTestRequest("http://h", "m", "yo", 200, "k");
    EXPECT_EQ(speed.url, c.speed_url);
    EXPECT_EQ(speed.body, c.speed_body);
    EXPECT_EQ(speed.headers, c.speed_headers);
  }
}

TEST(ToolAnswers, TokensAndContentByProviderType) {
  struct Case {
    std::string type, body;
    int64_t tokens;
    std::string content;
  };
  const Case cases[] = {
      {"openai", "", 0, ""},
      {"openai", R"({"choices":[{"message":{"content":"hello"}}],"usage":{"completion_tokens":7}})",
       7, "hello"},
      {"openai",
       R"({"choices":[],"usage":{"completion_tokens":7,"completion_tokens_details":{"reasoning_tokens":5}}})",
       12, ""},
      // Without usage: a quarter of the first choice's bytes.
      {"openai", R"({"choices":[{"message":{"content":"123456789"}}]})", 2, "123456789"},
      {"openai", R"({"choices":[]})", 0, ""},
      {"openai", R"({"usage":{"completion_tokens":"7"}})", 0, ""},
      {"anthropic", R"({"content":[{"type":"text","text":"hey"}],"usage":{"output_tokens":3}})", 3,
       "hey"},
      {"anthropic", R"({"content":[{"type":"text","text":"hey"}]})", 0, "hey"},
      {"gemini",
       R"({"candidates":[{"content":{"parts":[{"text":"a"},{"text":"b"}]}}],"usageMetadata":{)"
       R"("candidatesTokenCount":4,"candidatesTokensDetails":[{"modality":"TEXT","tokenCount":3},)"
       R"({"modality":"AUDIO","tokenCount":3}]}})",
       6, "ab"},
      {"gemini", R"({"candidates":[],"usageMetadata":{"candidatesTokenCount":9}})", 9, ""},
      {"gemini", R"({"candidates":[{"content":{"parts":[{"text":"x"}]}}]})", 0, "x"},
      {"gemini", "not json", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.body);
    // No case has an error result: an empty, malformed or mistyped body reads as 0 tokens and
    // empty content.
    const ToolAnswer answer = AdapterFor(c.type).ReadToolAnswer(c.body);
    EXPECT_EQ(answer.tokens, c.tokens);
    EXPECT_EQ(answer.content, c.content);
  }
  // Only a Gemini answer without counts is estimated from its text: half its characters.
  EXPECT_EQ(AdapterFor("gemini").EstimateToolTokens("h\u00e9llo"), 2);
  EXPECT_EQ(AdapterFor("anthropic").EstimateToolTokens("hello"), 0);
  // OpenAI's own estimate is made while the answer is read, from the bytes of the first choice, so
  // this one adds nothing.
  EXPECT_EQ(AdapterFor("openai").EstimateToolTokens("hello"), 0);
}

// Turns a result into text so that a table can hold it. "none" can't be mistaken for a list, since
// a JSON list starts with a bracket.
std::string listJSON(const std::optional<std::vector<models::ModelConfig>>& list) {
  if (!list) return "none";
  return models::ToJSON(*list).value();
}

// The "data" list is tried first and "models" second. One bad element, such as a price given as
// text, rejects its whole list instead of being left out, and a list without elements counts as no
// result.
TEST(ParseModelList, ShapesFallbacksAndFailures) {
  struct Case {
    std::string name, body, want;
  };
  // In the first case, model "a" has no max_input_tokens and takes its context_window, 1000, while
  // "b" has both and keeps 200. Prices beside the id win over those in "pricing", 2 over 9, and
  // inside it "input" and "output" win over "prompt" and "completion", 1 over 7 and 4 over 8. A
  // negative limit is left out. The name "models/" stays whole, since removing the prefix would
  // leave it empty.
  const Case cases[] = {
      {"openai, every fallback",
       R"({"data":[{"id":"a","object":"model","created":1,"owned_by":"x","max_tokens":10,)"
       R"("context_window":1000,"pricing":{"prompt":0.5,"completion":1.5,"cache_input":0.1}},)"
       R"({"id":"b","max_input_tokens":200,"context_window":1000,"input_price":2,)"
       R"("output_price":3,"input_cache_price":0.25,"pricing":{"input":9,"output":9}},)"
       R"({"id":"c","max_tokens":-5,"pricing":{"input":1,"prompt":7,"output":4,"completion":8}}]})",
       R"([{"name":"a","display_name":"a","max_tokens":10,"max_input_tokens":1000,)"
       R"("input_price":0.5,"output_price":1.5,"input_cache_price":0.1},)"
       R"({"name":"b","display_name":"b","max_input_tokens":200,"input_price":2,)"
       R"("output_price":3,"input_cache_price":0.25},)"
       R"({"name":"c","display_name":"c","input_price":1,"output_price":4}])"},
      {"gemini, prefix stripped",
       R"({"models":[{"name":"models/gemini-pro","version":"001",)"
       R"("input_price":1},{"name":"models/"},{"name":"plain","output_price":2}]})",
       R"([{"name":"gemini-pro","display_name":"gemini-pro","input_price":1},)"
       R"({"name":"models/","display_name":"models/"},)"
       R"({"name":"plain","display_name":"plain","output_price":2}])"},
      {"price as text fails the shape", R"({"data":[{"id":"a","pricing":{"prompt":"0.5"}}]})",
       "none"},
      {"integer with a fraction fails", R"({"data":[{"id":"a","max_tokens":1.5}]})", "none"},
      {"data not a list", R"({"data":{"id":"a"}})", "none"},
      {"empty and null lists", R"({"data":[],"models":null})", "none"},
      {"bad openai shape falls to gemini", R"({"data":[{"id":1}],"models":[{"name":"g"}]})",
       R"([{"name":"g","display_name":"g"}])"},
      {"not an object", R"([{"id":"a"}])", "none"},
      {"not JSON", "<html>", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(listJSON(ParseModelList(c.body)), c.want);
  }
}

}  // namespace
}  // namespace corvane::proxy
