#include "proxy/sse_inspector.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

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
  in.Feed("b\"}}]}\r\n");             // CRLF: the carriage return is trimmed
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

// The quick event reader must read every payload it answers for exactly as the document reader
// does (content bytes and the usage marker), and must answer for the shapes streams send.
struct QuickCase {
  std::string payload;
  bool quick;  // the quick reader is expected to answer
};

// `reader` has read earlier payloads of the stream (or none).
void expectAgrees(sse_detail::QuickEventReader& reader, const std::string& payload,
                  std::optional<bool> expect_quick = {}) {
  std::vector<std::string_view> scratch;
  bool marker = false;
  const auto quick = reader.Read(payload, marker);
  if (expect_quick) {
    EXPECT_EQ(quick.has_value(), *expect_quick) << payload;
  }
  if (!quick) return;
  EXPECT_EQ(*quick, sse_detail::FullDeltaBytes(payload, scratch)) << payload;
  EXPECT_EQ(marker, payload.find("\"usage\"") != std::string::npos) << payload;
}

void expectAgrees(const std::string& payload, std::optional<bool> expect_quick = {}) {
  sse_detail::QuickEventReader fresh;
  expectAgrees(fresh, payload, expect_quick);
}

const std::vector<QuickCase>& quickCases() {
  static const std::vector<QuickCase> cases = {
      // What streams send.
      {R"({"id":"c-1","object":"chat.completion.chunk","created":1700000000,"model":"m",)"
       R"("choices":[{"index":0,"delta":{"role":"assistant","content":"Hi"},"logprobs":null,)"
       R"("finish_reason":null}]})",
       true},
      {R"({"id":"c","choices":[],"usage":{"prompt_tokens":9,"completion_tokens":4,)"
       R"("total_tokens":13,"prompt_tokens_details":{"cached_tokens":0}}})",
       true},
      {R"({"usage":null})", true},
      {R"( { "choices" : [ { "delta" : { "content" : "a b" } } , null , {"delta":null} ] } )",
       true},
      {R"({"choices":[{"delta":{"content":"x\n\"q\"\\\/\b\f\r\t"}}]})", true},
      {R"({"choices":[{"delta":{"content":"\u0041\u00e9\u20ac\u0000"}}]})", true},
      {"{\"choices\":[{\"delta\":{\"content\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"}}]}", true},
      {R"({"Choices":[{"DELTA":{"Content":"abc"}}]})", true},
      {R"({"choices":null})", true},
      {R"({"choices":[{"delta":{"content":null}}]})", true},
      {R"({"x":[1,-2,3.25,0,-0.5,true,false,null,{"y":[[]]},{}],"choices":[]})", true},
      {R"({"note":"usage","choices":[]})", true},      // the word as a value
      {R"({"note":"a \"usage","choices":[]})", true},  // ... after an escaped quote
      {R"({"note":"a \\"usage","choices":[]})", false},
      {R"({"note":"usages","choices":[]})", true},
      {R"({"note":"\"usage\"x","choices":[]})", true},
      // Left to the document reader.
      {R"({"choices":[{"delta":{"content":"a"}}],"choices":[]})", false},
      {R"({"choices":[{"delta":{"content":"a"},"delta":{}}]})", false},
      {R"({"choices":[{"delta":{"content":"a","content":"b"}}]})", false},
      {R"({"choices":[{"delta":{"content":1}}]})", false},
      {R"({"choices":[{"delta":[]}]})", false},
      {R"({"choices":[1]})", false},
      {R"({"choices":{}})", false},
      {R"({"cho\u0069ces":[{"delta":{"content":"a"}}]})", false},
      {R"({"choices":[{"delta":{"content":"\ud83d\ude00"}}]})", false},
      {R"({"choices":[{"delta":{"content":"\udc00"}}]})", false},
      {R"({"n":1e5,"choices":[]})", false},
      {R"({"n":1234567890123456,"choices":[]})", false},
      {"{\"choices\":[{\"delta\":{\"content\":\"\xff\"}}]}", false},
      {"{\"choices\":[{\"delta\":{\"content\":\"\xed\xa0\x80\"}}]}", false},
      {"{\"choices\":[{\"delta\":{\"content\":\"a\x01\"}}]}", false},
      {R"([{"choices":[]}])", false},
      {R"(null)", false},
      {R"({"choices":[]} x)", false},
      {R"({"choices":[],})", false},
      {R"({"a":01})", false},
      {R"({"a":1.})", false},
      {R"({"a":tru})", false},
      {R"({"a":"\x"})", false},
      {R"({"a":"\u12g4"})", false},
      {R"({"a":"open)", false},
      {"", false},
  };
  return cases;
}

// Events of one stream, read in this order by one reader.
const std::vector<QuickCase>& streamCases() {
  // Read on from the bytes they share, up to the first choice's delta.
  const std::string delta = R"({"id":"c","choices":[{"index":0,"delta":)";
  const std::string head = delta + R"({"content":)";
  static const std::vector<QuickCase> events = {
      {delta + R"({"role":"assistant","content":""}}]})", true},
      {head + R"("Hel"}}]})", true},
      {delta + R"({},"finish_reason":"stop"}]})", true},
      {delta + R"(null}]})", true},
      {delta + R"([]}]})", false},
      {head + R"("lo"},"finish_reason":null},{"delta":{"content":"x"}}]})", true},
      {head + R"(null}}],"usage":{"prompt_tokens":1}})", true},
      {head + R"("a\"usage"}}]})", true},
      // The bytes after the delta again: what they added is added again.
      {head + R"("a"}},{"delta":{"content":"xy"}}],"usage":null})", true},
      {head + R"("bcd"}},{"delta":{"content":"xy"}}],"usage":null})", true},
      {head + R"("e"}},{"delta":{"content":"xy"}}],"usage":null} )", true},
      {head + R"("e"}},{"delta":{"content":"xy"}}],"usage":null}])", false},
      {head + R"("a"}}]} [])", false},
      {head + R"("a","content":"b"}}]})", false},
      {head + R"("a"},"delta":{}}]})", false},
      {head + R"("a"}}],"choices":[]})", false},
      {head + R"(1}}]})", false},
      {R"({"id":"d","choices":[{"delta":{"content":"new"}}]})", true},
      {head + R"("again"}}]})", true},
  };
  return events;
}

TEST(SSEInspector, QuickReaderAgreesWithDocumentReader) {
  for (const QuickCase& c : quickCases()) expectAgrees(c.payload, c.quick);
  std::string deep;
  for (int i = 0; i < 100; ++i) deep += "[";
  for (int i = 0; i < 100; ++i) deep += "]";
  expectAgrees(R"({"d":)" + deep + "}", false);

  // Read on from the bytes a stream's events share, up to the first choice's delta.
  sse_detail::QuickEventReader stream;
  for (const QuickCase& c : streamCases()) expectAgrees(stream, c.payload, c.quick);
}

TEST(SSEInspector, QuickReaderAgreesOnMutatedPayloads) {
  // Every payload above with bytes replaced, inserted or dropped at random (fixed seed), read
  // from the start and read on after its unchanged original: the quick reader gives up or
  // agrees.
  std::mt19937 rng(20270105);
  const std::string bytes = "{}[]\",:\\u0aZ9.-e \n\x01\x80\xc3\xa9";
  std::vector<QuickCase> all = quickCases();
  all.insert(all.end(), streamCases().begin(), streamCases().end());
  for (const QuickCase& c : all) {
    if (c.payload.empty()) continue;
    for (int round = 0; round < 300; ++round) {
      std::string m = c.payload;
      const int edits = 1 + static_cast<int>(rng() % 3);
      for (int e = 0; e < edits && !m.empty(); ++e) {
        const size_t at = rng() % m.size();
        const char b = bytes[rng() % bytes.size()];
        switch (rng() % 3) {
          case 0:
            m[at] = b;
            break;
          case 1:
            m.insert(m.begin() + static_cast<std::ptrdiff_t>(at), b);
            break;
          default:
            m.erase(at, 1);
        }
      }
      expectAgrees(m);
      // Read twice first: from the start, then on from where the stream's events part.
      sse_detail::QuickEventReader after_original;
      bool marker = false;
      (void)after_original.Read(c.payload, marker);
      (void)after_original.Read(c.payload, marker);
      expectAgrees(after_original, m);
    }
  }
}

}  // namespace
}  // namespace corvane::proxy
