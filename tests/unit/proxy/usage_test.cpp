#include "proxy/usage.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvane::proxy {
namespace {

// The std::string fill constructor repeats a single byte, so characters of several bytes need this
// loop.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.append(s);
  return out;
}

// The wanted counts stand in the order prompt, completion, cached.
struct TokensCase {
  std::string name;
  std::string body;
  Tokens want;
};

TEST(ParseTokens, ReadsUsageShape) {
  // Reasoning tokens are added to the completion count, 5 + 3 = 8, unless negative. The cache
  // count is the first non-zero one of cached, read and creation, not their sum: 4 and 7 give 4.
  const std::vector<TokensCase> cases = {
      {"plain", R"({"usage":{"prompt_tokens":10,"completion_tokens":5}})", {10, 5, 0}},
      {"reasoning added",
       R"({"usage":{"prompt_tokens":10,"completion_tokens":5,
           "completion_tokens_details":{"reasoning_tokens":3}}})",
       {10, 8, 0}},
      {"negative reasoning ignored",
       R"({"usage":{"completion_tokens":5,"completion_tokens_details":{"reasoning_tokens":-3}}})",
       {0, 5, 0}},
      {"cached wins",
       R"({"usage":{"prompt_tokens_details":{"cached_tokens":4},"cache_read_input_tokens":7}})",
       {0, 0, 4}},
      {"cache read when cached is 0",
       R"({"usage":{"prompt_tokens_details":{"cached_tokens":0},"cache_read_input_tokens":7,
           "cache_creation_input_tokens":9}})",
       {0, 0, 7}},
      {"cache creation last",
       R"({"usage":{"prompt_tokens_details":{"cached_tokens":0},"cache_read_input_tokens":0,
           "cache_creation_input_tokens":9}})",
       {0, 0, 9}},
      {"other names give only cache",
       R"({"usage":{"input_tokens":12,"output_tokens":3,"cache_read_input_tokens":2}})",
       {0, 0, 2}},
      {"names ignore case", R"({"Usage":{"PROMPT_TOKENS":3}})", {3, 0, 0}},
      {"unknown members of any type",
       R"({"id":[1,{"x":null},2.5],"usage":{"prompt_tokens":2,"note":"x"},"ok":true})",
       {2, 0, 0}},
      {"null count reads as 0",
       R"({"usage":{"prompt_tokens":null,"completion_tokens":1}})",
       {0, 1, 0}},
      {"invalid UTF-8 elsewhere",
       "{\"id\":\"\xff\xfe\",\"usage\":{\"prompt_tokens\":4}}",
       {4, 0, 0}},
      {"later usage replaces", R"({"usage":{"prompt_tokens":1},"usage":null})", {0, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseTokens(c.body), c.want) << c.name;
    EXPECT_EQ(ReadAnswer(c.body).tokens, c.want) << c.name;
  }
}

TEST(ParseTokens, UnreadableBodiesGiveZero) {
  // One bad member also loses the good ones: with "10" as a string, the completion count of 5 is
  // dropped as well. Numbers written as 10.0 or 1e2 are refused though their value is whole, and
  // 9223372036854775808 is one more than int64_t holds. A null count, by contrast, reads as 0 and
  // leaves the others standing.
  const std::vector<std::string> bodies = {
      "",
      "not json",
      "null",
      "[1,2]",
      R"("usage")",
      R"({"usage":null})",
      R"({"choices":[]})",
      R"({"usage":{"prompt_tokens":10} trailing)",
      // A named member of the wrong type fails the whole read.
      R"({"usage":"10"})",
      R"({"usage":{"prompt_tokens":"10","completion_tokens":5}})",
      R"({"usage":{"prompt_tokens":10.0,"completion_tokens":5}})",
      R"({"usage":{"prompt_tokens":1e2,"completion_tokens":5}})",
      R"({"usage":{"prompt_tokens":9223372036854775808,"completion_tokens":5}})",
      R"({"usage":{"completion_tokens":5,"completion_tokens_details":[3]}})",
      R"({"usage":{"completion_tokens":5,"prompt_tokens_details":{"cached_tokens":true}}})",
  };
  for (const auto& b : bodies) EXPECT_EQ(ParseTokens(b), (Tokens{0, 0, 0})) << b;
}

TEST(Estimates, PromptTokens) {
  // Characters are summed over the messages before dividing: 3 + 4 = 7, and 7 / 4 rounds down to
  // 1.
  EXPECT_EQ(
      estimatePromptTokens(
          R"({"messages":[{"role":"system","content":"abc"},{"role":"user","content":"defg"}]})"),
      1);
  // 2 / 4 would round down to 0, but a prompt with some text counts as at least 1.
  EXPECT_EQ(estimatePromptTokens(R"({"messages":[{"role":"user","content":"ab"}]})"), 1);
  // Characters, not bytes: 8 CJK characters are 24 bytes.
  EXPECT_EQ(estimatePromptTokens(R"({"messages":[{"content":"漢字漢字漢字漢字"}]})"), 2);
  // Only "content" is part of the shape; an odd role does not matter.
  EXPECT_EQ(estimatePromptTokens(R"({"messages":[{"role":5,"content":"12345678"}]})"), 2);

  // Not chat-shaped: a quarter of the bytes.
  const std::string other = R"({"input":")" + std::string(85, 'x') + R"(","n":1})";
  // 10 bytes before the filler, 85 of filler and 8 after it make 103; a quarter of that rounds
  // down to 25.
  ASSERT_EQ(other.size(), 103u);
  EXPECT_EQ(estimatePromptTokens(other), 25);
  const std::string parts =
      R"({"messages":[{"role":"user","content":[{"type":"text","text":"hello there"}]}]})";
  // Content given as a list of parts does not fit the shape, so its text is not counted by itself
  // and the whole body is measured.
  EXPECT_EQ(estimatePromptTokens(parts), static_cast<int64_t>(parts.size() / 4));
  const std::string empty = R"({"messages":[{"role":"user","content":""}]})";
  // The shape fits here, but with no characters found the estimate still falls back to the bytes
  // of the body.
  EXPECT_EQ(estimatePromptTokens(empty), static_cast<int64_t>(empty.size() / 4));
  EXPECT_EQ(estimatePromptTokens(""), 0);
}

TEST(Estimates, CompletionTokens) {
  struct Case {
    std::string body;
    int64_t want;
  };
  const std::string noText = R"({"choices":[{"message":{"content":""}}]})";
  const std::string badType = R"({"choices":[{"message":{"content":["x"]}}],"pad":"12345678"})";
  // Within a choice the message content is tried first, then the delta, then the text, with empty
  // or null passing on to the next. In the case of three choices, 8 characters give 2; the 16 of
  // the last choice are not added. Without text, or with content of a wrong type, the whole body
  // is measured.
  const std::vector<Case> cases = {
      {R"({"choices":[{"message":{"content":"12345678"}}]})", 2},
      {R"({"choices":[{"message":{"content":"ab"}}]})", 1},
      {R"({"choices":[{"message":{"content":""},"delta":{"content":"1234"}}]})", 1},
      {R"({"choices":[{"message":{"content":null},"text":"123456789012"}]})", 3},
      // The first choice with text counts alone.
      {R"({"choices":[{"text":""},{"text":"12345678"},{"text":"1234567890123456"}]})", 2},
      {noText, static_cast<int64_t>(noText.size() / 4)},
      {badType, static_cast<int64_t>(badType.size() / 4)},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(estimateCompletionTokens(c.body), c.want) << c.body;
}

TEST(Truncate, CountsCodePoints) {
  // Text of exactly the limit comes back unchanged, without dots.
  EXPECT_EQ(Truncate(std::string(200, 'a'), 200), std::string(200, 'a'));
  const std::string cut = Truncate(std::string(500, 'a'), 200);
  EXPECT_EQ(cut, std::string(200, 'a') + "...");
  // The limit covers the characters kept, and the three dots come on top: 200 + 3.
  EXPECT_EQ(cut.size(), 203u);

  const std::string cjk = repeat("漢", 300);
  EXPECT_EQ(Truncate(cjk, 200), repeat("漢", 200) + "...");
  EXPECT_EQ(Truncate(repeat("漢", 200), 200), repeat("漢", 200));
  // A 4-byte character straddling the limit stays whole.
  EXPECT_EQ(Truncate(std::string(199, 'a') + "😀😀", 200), std::string(199, 'a') + "😀...");
  // With a limit of 0, any text at all is cut down to the dots, while empty text has nothing to
  // cut and gets none.
  EXPECT_EQ(Truncate("abc", 0), "...");
  EXPECT_EQ(Truncate("", 0), "");
}

TEST(Truncate, InvalidBytesCountOnceEach) {
  // Stray bytes are one character each and come through untouched.
  EXPECT_EQ(Truncate(std::string(250, '\xff'), 200), std::string(200, '\xff') + "...");
  // A cut-off sequence: its lead byte is a character of its own.
  const std::string s = std::string(199, 'a') + "\xE2\x82" + "bc";
  // The 199 letters and the lead byte fill the 200 places. The \x82 after it is already character
  // 201 and is dropped with the rest.
  EXPECT_EQ(Truncate(s, 200), std::string(199, 'a') + "\xE2...");
  // Overlong and surrogate forms are invalid bytes, not characters.
  EXPECT_EQ(Truncate("\xC0\xAF\xED\xA0\x80z", 5), "\xC0\xAF\xED\xA0\x80...");
  // The fourth byte is missing, so these are three characters of one byte, of which two fit.
  EXPECT_EQ(Truncate("\xF0\x9F\x98", 2), "\xF0\x9F...");
}

// Shared by the request and response tables below.
struct SummaryCase {
  std::string name;
  std::string body;
  std::string want;
};

TEST(ExtractRequestSummary, PicksTheTextAskedAbout) {
  // These bodies have names because they serve both as input and as the wanted result: the summary
  // falls back to the raw body.
  const std::string sysAsst =
      R"({"messages":[{"role":"system","content":"S"},{"role":"assistant","content":"A"}]})";
  const std::string emptyInput = R"({"input":[]})";
  const std::string numberInput = R"({"input":5})";
  const std::string partsWithInput =
      R"({"messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}],"input":"x"})";
  // The last user message is preferred, then a lone message of another role, then "input", then
  // the raw body. A user message with null content still counts as found and gives empty text, and
  // so does a null "input"; an empty list or a number there falls through to the raw body. Content
  // parts fail the read as a whole, so even a readable "input" beside them goes unused.
  const std::vector<SummaryCase> cases = {
      {"user among others",
       R"({"messages":[{"role":"system","content":"S"},{"role":"user","content":"U"},
           {"role":"assistant","content":"A"}]})",
       "U"},
      {"last user wins",
       R"({"messages":[{"role":"user","content":"1"},{"role":"assistant","content":"A"},
           {"role":"user","content":"2"}]})",
       "2"},
      {"lone system", R"({"messages":[{"role":"system","content":"S"}]})", "S"},
      {"system and assistant fall through to raw body", sysAsst, sysAsst},
      {"system and assistant fall through to input",
       R"({"messages":[{"role":"system","content":"S"},{"role":"assistant","content":"A"}],
           "input":"hi"})",
       "hi"},
      {"role is case-sensitive", R"({"messages":[{"role":"User","content":"U"}],"input":"i"})",
       "i"},
      {"user with null content", R"({"messages":[{"role":"user","content":null}]})", ""},
      {"input text", R"({"input":"hello"})", "hello"},
      {"input items: last user",
       R"({"input":[{"role":"user","content":"a"},{"role":"assistant","content":"b"}]})", "a"},
      {"input items: assistant only", R"({"input":[{"role":"assistant","content":"b"}]})", "b"},
      {"input null", R"({"input":null})", ""},
      {"input empty list", emptyInput, emptyInput},
      {"input number", numberInput, numberInput},
      {"input items with parts", R"({"input":[{"role":"user","content":[1]}],"k":1})",
       R"({"input":[{"role":"user","content":[1]}],"k":1})"},
      {"content parts fail the whole read", partsWithInput, partsWithInput},
      {"not JSON", "plain text", "plain text"},
      {"long user text",
       R"({"messages":[{"role":"user","content":")" + std::string(500, 'q') + R"("}]})",
       std::string(200, 'q') + "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractRequestSummary(c.body), c.want) << c.name;

  // The raw body is cut like any other text: of its 401 characters, 200 stay, followed by the
  // dots.
  const std::string longRaw = "x" + std::string(400, 'y');
  EXPECT_EQ(ExtractRequestSummary(longRaw), Truncate(longRaw, 200));
}

TEST(ExtractResponseSummary, FirstChoiceMessage) {
  // A later choice is not consulted when the first has no message. A body that can't be read gives
  // empty text here, not the raw body as for requests. The limit counts characters: 200 of "é" are
  // 400 bytes.
  const std::vector<SummaryCase> cases = {
      {"first choice",
       R"({"choices":[{"message":{"content":"one"}},{"message":{"content":"two"}}]})", "one"},
      {"empty choices", R"({"choices":[]})", ""},
      {"no choices", R"({"id":"x"})", ""},
      {"first choice without message", R"({"choices":[{"index":0}]})", ""},
      {"content parts", R"({"choices":[{"message":{"content":[{"text":"x"}]}}]})", ""},
      {"not JSON", "oops", ""},
      {"long", R"({"choices":[{"message":{"content":")" + repeat("é", 250) + R"("}}]})",
       repeat("é", 200) + "..."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExtractResponseSummary(c.body), c.want) << c.name;
    EXPECT_EQ(ReadAnswer(c.body).summary, c.want) << c.name;
  }
}

TEST(ReadAnswer, UsageAndSummaryReadOnTheirOwn) {
  struct Case {
    std::string name;
    std::string body;
    Tokens tokens;
    std::string summary;
  };
  const std::vector<Case> cases = {
      {"bad usage, summary still read",
       R"({"usage":"x","choices":[{"message":{"content":"hi"}}]})",
       {},
       "hi"},
      {"bad choices, usage still read",
       R"({"choices":5,"usage":{"prompt_tokens":3}})",
       {3, 0, 0},
       ""},
      {"repeats read over the earlier ones",
       R"({"choices":[{"message":{"content":"a"}}],"usage":{"prompt_tokens":1},
           "choices":[{"message":{"content":"b"}}],"usage":{"completion_tokens":2}})",
       {1, 2, 0},
       "b"},
      {"a bad repeat spoils its read only",
       R"({"usage":{"prompt_tokens":1},"usage":5,"choices":[{"message":{"content":"c"}}]})",
       {},
       "c"},
      {"deep unknown members",
       R"({"x":[[[[{"y":[{}]}]]]],"n":-1.5e300,
           "usage":{"prompt_tokens":2},"choices":[{"message":{"content":"d"}}]})",
       {2, 0, 0},
       "d"},
      // The parser refuses the whole document: the caller falls back to estimates.
      {"a number past 64 bits anywhere",
       R"({"n":123456789012345678901234567890,"usage":{"prompt_tokens":2}})",
       {},
       ""},
      {"escaped text",
       R"({"choices":[{"message":{"content":"a\"b\u00e9\n"}}]})",
       {},
       "a\"b\xC3\xA9\n"},
      {"not an object", R"([{"usage":{"prompt_tokens":1}}])", {}, ""},
      {"truncated", R"({"usage":{"prompt_tokens":1},"choices":[)", {}, ""},
  };
  for (const auto& c : cases) {
    const AnswerFacts facts = ReadAnswer(c.body);
    EXPECT_EQ(facts.tokens, c.tokens) << c.name;
    EXPECT_EQ(facts.summary, c.summary) << c.name;
    EXPECT_EQ(ParseTokens(c.body), c.tokens) << c.name;
    EXPECT_EQ(ExtractResponseSummary(c.body), c.summary) << c.name;
  }
}

// Truncate leaves stray bytes as they are, so the replacement has to come from reading the JSON.
// Had that read failed, the summary would be the raw body instead.
TEST(ExtractRequestSummary, InvalidUtf8InsideStringsReadsAsReplacement) {
  // The message still reads; the bad byte becomes U+FFFD rather than failing the body.
  EXPECT_EQ(ExtractRequestSummary("{\"messages\":[{\"role\":\"user\",\"content\":\"a\xff\"}]}"),
            "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace corvane::proxy
