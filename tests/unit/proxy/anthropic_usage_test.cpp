// Token counts and summaries of Anthropic Messages answers, whole and streamed, and how the
// adapters read answers passed on as they are.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "proxy/providers/anthropic.hpp"
#include "proxy/providers/provider_adapter.hpp"
#include "proxy/usage.hpp"

namespace corvane::proxy {
namespace {

// Checks how token counts and a short text summary are drawn from Anthropic Messages answers,
// first from whole JSON bodies, then from event streams, and last through the provider adapters
// that choose a reader by provider type and path. Small helpers build the inputs by pasting JSON
// fragments into fixed envelopes without escaping, so callers must pass fragments that are already
// valid at that spot. Tables of named cases then hold the expected counts, and each case gets a
// fresh reader or call, so nothing carries over between them.
std::string answer(std::string_view usage, std::string_view content) {
  return R"({"id":"msg_1","type":"message","role":"assistant","content":)" + std::string(content) +
         R"(,"stop_reason":"end_turn","usage":)" + std::string(usage) + "}";
}

// The two blocks are joined with no separator, so the space in "Hello world" comes from the second
// block itself.
const std::string kTextBlocks =
    R"([{"type":"text","text":"Hello"},{"type":"text","text":" world"}])";

// Usage and content are read independently: a bad count still leaves the summary, and odd content
// still leaves the counts. Within the usage it is all or nothing, so an output count given as the
// string "5" also discards the valid input count of 10.
TEST(MessagesAnswer, TokensAndSummary) {
  // In the saturating case the input is already at this limit and 5 cached tokens are added to it.
  // The sum stays at the limit instead of wrapping to a negative number, and the output count of
  // -3 becomes 0.
  const int64_t max = std::numeric_limits<int64_t>::max();
  struct Case {
    std::string name;
    std::string body;
    Tokens want;
    std::string summary;
  };
  // The third expected number is the cache-read count, or the cache-written count when nothing was
  // read. With 20 written and 100 read the prompt is 10 + 20 + 100 = 130 and the third number is
  // 100, not 120; with 20 written and 0 read they are 30 and 20.
  const std::vector<Case> cases = {
      {"plain usage",
       answer(R"({"input_tokens":10,"output_tokens":5})", kTextBlocks),
       {10, 5, 0},
       "Hello world"},
      // The prompt counts every input token, cached or not, as OpenAI's "prompt_tokens" does.
      {"cache read and written",
       answer(
           R"({"input_tokens":10,"cache_creation_input_tokens":20,"cache_read_input_tokens":100,)"
           R"("output_tokens":5})",
           kTextBlocks),
       {130, 5, 100},
       "Hello world"},
      {"cache written only",
       answer(R"({"input_tokens":10,"cache_creation_input_tokens":20,"cache_read_input_tokens":0,)"
              R"("output_tokens":5})",
              kTextBlocks),
       {30, 5, 20},
       "Hello world"},
      {"only text blocks make the summary",
       answer(
           R"({"input_tokens":1,"output_tokens":2})",
           R"([{"type":"thinking","thinking":"hmm","signature":"x"},{"type":"text","text":"Sure."},)"
           R"({"type":"tool_use","id":"t","name":"f","input":{"text":"no"}}])"),
       {1, 2, 0},
       "Sure."},
      {"no usage", R"({"content":[{"type":"text","text":"hi"}]})", {}, "hi"},
      {"usage null", answer("null", "[]"), {}, ""},
      {"a count of the wrong type drops the usage",
       answer(R"({"input_tokens":10,"output_tokens":"5"})", kTextBlocks),
       {},
       "Hello world"},
      {"odd content keeps the usage",
       answer(R"({"input_tokens":3,"output_tokens":4})", "\"text\""),
       {3, 4, 0},
       ""},
      {"absurd counts saturate",
       answer(
           R"({"input_tokens":9223372036854775807,"cache_read_input_tokens":5,"output_tokens":-3})",
           "[]"),
       {max, 0, 5},
       ""},
      {"not JSON", "upstream exploded", {}, ""},
      {"empty", "", {}, ""},
  };
  for (const auto& c : cases) {
    const AnswerFacts got = ReadMessagesAnswer(c.body);
    EXPECT_EQ(got.tokens, c.want) << c.name;
    EXPECT_EQ(got.summary, c.summary) << c.name;
  }

  // The summary rules of the OpenAI path: 200 characters (not bytes) and "...".
  const std::string cjk = [] {
    std::string s;
    // Each round appends one character of three bytes, so a limit that counted bytes would cut at
    // a different place.
    for (int i = 0; i < 150; ++i) s += "\xE4\xB8\xAD";  // U+4E2D
    return s;
  }();
  // Each block alone is 150 characters and under the limit; only the joined text of 300 exceeds
  // it. This shows that the cut applies to the whole summary and not block by block.
  const std::string two =
      R"([{"type":"text","text":")" + cjk + R"("},{"type":"text","text":")" + cjk + R"("}])";
  EXPECT_EQ(ReadMessagesAnswer(answer("{}", two)).summary, Truncate(cjk + cjk, kSummaryChars));
  EXPECT_EQ(ReadMessagesAnswer(answer("{}", two)).summary.size(), 200u * 3 + 3);
}

// The blank line at the end is what completes a server-sent event; without it the next event would
// run into this one.
std::string event(std::string_view type, std::string_view json) {
  return "event: " + std::string(type) + "\ndata: " + std::string(json) + "\n\n";
}

std::string textDelta(std::string_view text) {
  return event("content_block_delta",
               R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" +
                   std::string(text) + R"("}})");
}

std::string messageStart(std::string_view usage) {
  return event("message_start",
               R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":)"
               R"("assistant","content":[],"usage":)" +
                   std::string(usage) + "}}");
}

// The usage sits beside "delta" here, whereas message_start nests it inside "message", so a reader
// has to look in two places.
std::string messageDelta(std::string_view usage) {
  return event("message_delta",
               R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":)" +
                   std::string(usage) + "}");
}

// The block opens with an empty text, which must add nothing to the summary or the byte count.
const std::string kBlockStart =
    event("content_block_start",
          R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
const std::string kStop = event("message_stop", R"({"type":"message_stop"})");

struct StreamCase {
  std::string name;
  std::string stream;
  Tokens want;
  std::string summary;
  std::size_t text_bytes;
};

// Input counts come from message_start and the output count from the latest usage seen. With
// deltas of 7 and then 9 the output is 9, not 1 + 7 + 9 = 17. If the stream ends before any
// message_delta, the 1 from message_start stands.
std::vector<StreamCase> streamCases() {
  const std::string start = messageStart(R"({"input_tokens":10,"cache_creation_input_tokens":0,)"
                                         R"("cache_read_input_tokens":50,"output_tokens":1})");
  const std::string body =
      kBlockStart + event("ping", R"({"type":"ping"})") + textDelta("Hel") + textDelta("lo");
  return {
      {"usage in message_start and message_delta",
       start + body + messageDelta(R"({"output_tokens":12})") + kStop,
       {60, 12, 50},
       "Hello",
       5},
      // Newer API versions repeat the input counts at the end: taken once, not twice.
      {"counts repeated in message_delta",
       start + body +
           messageDelta(R"({"input_tokens":10,"cache_read_input_tokens":50,"output_tokens":12})") +
           kStop,
       {60, 12, 50},
       "Hello",
       5},
      {"cumulative deltas",
       messageStart(R"({"input_tokens":4,"output_tokens":1})") + body +
           messageDelta(R"({"output_tokens":7})") + messageDelta(R"({"output_tokens":9})") + kStop,
       {4, 9, 0},
       "Hello",
       5},
      {"cache written",
       messageStart(R"({"input_tokens":4,"cache_creation_input_tokens":30})") + body +
           messageDelta(R"({"output_tokens":2})"),
       {34, 2, 30},
       "Hello",
       5},
      {"cut before message_delta", start + body, {60, 1, 50}, "Hello", 5},
      {"no usage", body + kStop, {}, "Hello", 5},
      {"other deltas are not text",
       start +
           event("content_block_delta",
                 R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta",)"
                 R"("thinking":"let me see"}})") +
           event("content_block_delta",
                 R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta",)"
                 R"("partial_json":"{\"a\":"}})") +
           textDelta("ok") + kStop,
       {60, 1, 50},
       "ok",
       2},
      {"error event and CRLF lines",
       "event: message_start\r\ndata: " +
           std::string(R"({"type":"message_start","message":{"usage":{"input_tokens":3}}})") +
           "\r\n\r\n" +
           event("error", R"({"type":"error","error":{"type":"overloaded_error","message":"x"}})"),
       {3, 0, 0},
       "",
       0},
  };
}

// Network reads can end anywhere, so the result must not depend on how the bytes are split. Each
// stream is fed whole, then in two pieces at each possible position, then one byte at a time.
TEST(MessagesStream, UsageAndTextsWhereverTheStreamIsCut) {
  for (const auto& c : streamCases()) {
    SCOPED_TRACE(c.name);
    MessagesStreamReader whole;
    whole.Feed(c.stream);
    EXPECT_EQ(whole.usage(), c.want);
    EXPECT_EQ(whole.summary(), c.summary);
    EXPECT_EQ(whole.text_bytes(), c.text_bytes);

    // Both ends are included, so an empty first piece and an empty second piece are tried as well.
    // The cuts also fall inside JSON strings and between the CR and LF of a line ending.
    for (std::size_t cut = 0; cut <= c.stream.size(); ++cut) {
      MessagesStreamReader two;
      two.Feed(std::string_view(c.stream).substr(0, cut));
      two.Feed(std::string_view(c.stream).substr(cut));
      // ASSERT ends the test at the first bad cut, where EXPECT would repeat much the same failure
      // for the remaining positions.
      ASSERT_EQ(two.usage(), c.want) << "cut at " << cut;
      ASSERT_EQ(two.summary(), c.summary) << "cut at " << cut;
      ASSERT_EQ(two.text_bytes(), c.text_bytes) << "cut at " << cut;
    }
    MessagesStreamReader bytes;
    // The view points at the loop variable, which is gone after each round, so the reader must
    // copy the bytes of an unfinished line instead of keeping the view.
    for (const char ch : c.stream) bytes.Feed(std::string_view(&ch, 1));
    EXPECT_EQ(bytes.usage(), c.want);
    EXPECT_EQ(bytes.summary(), c.summary);
  }
}

TEST(MessagesStream, LongTextsAreSummarisedLikeWholeAnswers) {
  MessagesStreamReader r;
  std::string all;
  for (int i = 0; i < 100; ++i) {
    const std::string piece = "abc\xC3\xA9";  // four characters, five bytes
    all += piece;
    r.Feed(textDelta(piece));
  }
  // The 100 pieces make 400 characters in 500 bytes. The summary is shortened to the character
  // limit, while text_bytes goes on counting past it and ends at the full 500.
  EXPECT_EQ(r.summary(), Truncate(all, kSummaryChars));
  EXPECT_EQ(r.text_bytes(), all.size());
}

// The adapters' reading of answers passed on as they are: Messages answers of anthropic
// providers by their own usage, everything else as before.
TEST(PassedAnswers, ByProviderTypeAndPath) {
  const Anthropic anthropic;
  const ProviderAdapter& openai = OpenAICompatibleAdapter();
  const std::string request =
      R"({"model":"claude","max_tokens":9,"messages":[{"role":"user","content":"hello there"}]})";
  // Taken from the same function the adapters are expected to agree with, so the cases check that
  // an estimate is used without fixing its value here.
  const int64_t prompt_estimate = estimatePromptTokens(request);
  const std::string cached =
      answer(R"({"input_tokens":10,"cache_read_input_tokens":100,"output_tokens":5})", kTextBlocks);
  const std::string bare = R"({"content":[{"type":"text","text":"twelve chars"}]})";
  const std::string chat =
      R"({"choices":[{"message":{"content":"hi"}}],"usage":{"prompt_tokens":7,"completion_tokens":2}})";

  struct Case {
    std::string name;
    const ProviderAdapter* adapter;
    std::string path;
    std::string body;
    Tokens want;
    std::string summary;
  };
  // Without usage the output is estimated as a quarter of the bytes, rounded down: "twelve chars"
  // has 12, giving 3. With no text the body itself is measured, and the 14 bytes of {"content":[]}
  // also give 3. The OpenAI reader finds neither of its own token counts in the Messages usage and
  // reports 0 for both, not estimates, yet still picks up the 100 cached tokens.
  const std::vector<Case> cases = {
      {"messages with usage", &anthropic, "/messages", cached, {110, 5, 100}, "Hello world"},
      {"messages without usage: estimates over the text blocks",
       &anthropic,
       "/messages",
       bare,
       {prompt_estimate, 3, 0},
       "twelve chars"},
      {"messages without text: a quarter of the bytes",
       &anthropic,
       "/messages",
       R"({"content":[]})",
       {prompt_estimate, 3, 0},
       ""},
      {"the chat endpoint of an anthropic provider",
       &anthropic,
       "/chat/completions",
       chat,
       {7, 2, 0},
       "hi"},
      {"an openai provider reads OpenAI usage only", &openai, "/messages", cached, {0, 0, 100}, ""},
  };
  for (const auto& c : cases) {
    const AnswerFacts got = c.adapter->PassedAnswer(c.path, request, c.body);
    EXPECT_EQ(got.tokens, c.want) << c.name;
    EXPECT_EQ(got.summary, c.summary) << c.name;
  }

  // The stream carries no usage, so both counts must be estimated: the prompt from the request,
  // the output from the 12 text bytes, 12 / 4 = 3.
  const std::string stream = textDelta("Hello, world") + kStop;
  auto messages = anthropic.PassedStream("/messages");
  messages->Feed(stream);
  EXPECT_EQ(messages->Counts(request), (Tokens{prompt_estimate, 3, 0}));
  EXPECT_EQ(messages->Summary(), "Hello, world");

  // The same bytes on the chat path hold no text that reader knows. The output is therefore 0, and
  // the summary is absent, which is distinct from an empty string.
  auto chat_stream = anthropic.PassedStream("/chat/completions");
  chat_stream->Feed(stream);
  EXPECT_EQ(chat_stream->Counts(request), (Tokens{prompt_estimate, 0, 0}));
  EXPECT_EQ(chat_stream->Summary(), std::nullopt);
}

}  // namespace
}  // namespace corvane::proxy
