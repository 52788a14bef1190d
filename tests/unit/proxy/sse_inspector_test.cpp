#include "proxy/sse_inspector.hpp"

#include <gtest/gtest.h>

#include <string>

#include "proxy/usage.hpp"

namespace corvane::proxy {
namespace {

std::string deltaEvent(std::string_view text) {
  return R"(data: {"choices":[{"index":0,"delta":{"content":")" + std::string(text) + "\"}}]}\n\n";
}

const std::string kUsage = R"({"choices":[],"usage":{"prompt_tokens":9,"completion_tokens":4}})";

TEST(SSEInspector, CollectsDeltasAndLastUsage) {
  const std::string stream = ": keep-alive\n\nevent: message\n" + deltaEvent("Hel") +
                             deltaEvent("lo") + "data: " + kUsage + "\n\ndata: [DONE]\n\n";
  SSEInspector whole;
  whole.Feed(stream);
  EXPECT_EQ(whole.content_bytes(), 5u);  // "Hello"
  EXPECT_EQ(whole.last_usage(), kUsage);
  EXPECT_EQ(ParseTokens(whole.last_usage()), (Tokens{9, 4, 0}));

  // Any split of the stream gives the same result; a byte at a time is the hardest.
  SSEInspector bytes;
  for (const char c : stream) bytes.Feed(std::string_view(&c, 1));
  EXPECT_EQ(bytes.content_bytes(), whole.content_bytes());
  EXPECT_EQ(bytes.last_usage(), whole.last_usage());
}

TEST(SSEInspector, LineSplitOverTwoFeedsIsExaminedOnceComplete) {
  SSEInspector in;
  in.Feed(R"(data: {"choices":[{"delta":{"content":"a)");
  EXPECT_EQ(in.content_bytes(), 0u);  // ""
  in.Feed("b\"}}]}\r\n");  // CRLF: the carriage return is trimmed
  EXPECT_EQ(in.content_bytes(), 2u);  // "ab"
}

TEST(SSEInspector, LastLineWithoutLineFeedIsNeverExamined) {
  SSEInspector in;
  in.Feed(deltaEvent("x"));
  in.Feed("data: " + kUsage);
  EXPECT_EQ(in.content_bytes(), 1u);  // "x"
  EXPECT_EQ(in.last_usage(), "");
}

TEST(SSEInspector, PayloadHandling) {
  SSEInspector in;
  in.Feed("data: " + kUsage + "\n");
  // "usage": null still replaces the kept copy, before any decoding.
  in.Feed("data: {\"usage\":null}\n");
  EXPECT_EQ(in.last_usage(), R"({"usage":null})");
  EXPECT_EQ(ParseTokens(in.last_usage()), (Tokens{0, 0, 0}));
  // Even a payload that is not JSON is kept when it names "usage".
  in.Feed("data: \"usage\" broken\n");
  EXPECT_EQ(in.last_usage(), "\"usage\" broken");
  // The marker is the quoted word: a longer member name does not count.
  in.Feed("data: {\"usage_tokens\":1}\n");
  EXPECT_EQ(in.last_usage(), "\"usage\" broken");

  SSEInspector c;
  c.Feed("data:{\"choices\":[{\"delta\":{\"content\":\"no space\"}}]}\n");  // needs "data: "
  c.Feed(
      "  data:   {\"choices\":[{\"delta\":{\"content\":\"A\"}},"
      "{\"delta\":{\"content\":\"\"}},{\"delta\":{\"content\":\"B\"}}]}  \n");
  // One choice of the wrong shape skips the whole line.
  c.Feed("data: {\"choices\":[{\"delta\":{\"content\":\"C\"}},{\"delta\":{\"content\":[1]}}]}\n");
  c.Feed("data: {\"choices\":[{\"delta\":{\"role\":\"assistant\",\"content\":null}}]}\n");
  c.Feed("data: [DONE]\n");
  c.Feed("data: \n");
  EXPECT_EQ(c.content_bytes(), 2u);  // "AB"
}

TEST(SSEInspector, OverlongLineIsDroppedAndLaterLinesStillRead) {
  const std::size_t limit = SSEInspector::kMaxLineBytes;
  // Exactly at the limit: still examined.
  const std::string prefix = R"(data: {"usage":{"prompt_tokens":1},"pad":")";
  const std::string atLimit = prefix + std::string(limit - prefix.size() - 2, 'p') + "\"}";
  ASSERT_EQ(atLimit.size(), limit);
  SSEInspector ok;
  ok.Feed(atLimit + "\n");
  EXPECT_EQ(ParseTokens(ok.last_usage()), (Tokens{1, 0, 0}));

  // One byte over, arriving in pieces with no line feed for a long time, then in one chunk.
  const std::string over = prefix + std::string(limit - prefix.size() - 1, 'p') + "\"}";
  SSEInspector pieces;
  for (std::size_t i = 0; i < over.size(); i += 4096) pieces.Feed(over.substr(i, 4096));
  pieces.Feed("\n" + deltaEvent("after"));
  EXPECT_EQ(pieces.last_usage(), "");
  EXPECT_EQ(pieces.content_bytes(), 5u);  // "after"

  SSEInspector single;
  single.Feed(over + "\n" + deltaEvent("after"));
  EXPECT_EQ(single.last_usage(), "");
  EXPECT_EQ(single.content_bytes(), 5u);  // "after"

  // A hostile upstream that never sends a line feed: the rest of the line is skipped.
  SSEInspector hostile;
  const std::string junk(64 * 1024, 'j');
  for (int i = 0; i < 40; ++i) hostile.Feed(junk);
  hostile.Feed("data: " + kUsage + "\n" + deltaEvent("z"));
  EXPECT_EQ(hostile.last_usage(), "");
  EXPECT_EQ(hostile.content_bytes(), 1u);  // "z"
}

}  // namespace
}  // namespace corvane::proxy
