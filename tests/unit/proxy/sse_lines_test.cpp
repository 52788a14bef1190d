// The one line reader of upstream event streams: lines split anywhere, over-long lines skipped
// and counted, the stream going on after them.

#include "proxy/sse_lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::proxy {
namespace {

// Gathers the lines in order, copying each view into a string so that the result does not depend
// on the reader's buffer. The reader is passed by reference because callers go on to ask it for
// the unfinished rest or the skipped count.
std::vector<std::string> feedAll(SSELineReader& r, const std::vector<std::string_view>& pieces) {
  std::vector<std::string> lines;
  for (std::string_view p : pieces) {
    r.Feed(p, [&](std::string_view line) {
      lines.emplace_back(line);
      return true;
    });
  }
  return lines;
}

TEST(SSELineReader, SameLinesWhereverTheStreamIsCut) {
  // The carriage return stays on the first line and the empty line is delivered too. The last
  // piece has no line feed, so it is held back for TakeRest.
  const std::string stream = "data: {\"a\":1}\r\n\nevent: x\ndata: [DONE]\npartial";
  const std::vector<std::string> want = {"data: {\"a\":1}\r", "", "event: x", "data: [DONE]"};
  // The bound is inclusive, so the first and last rounds feed an empty piece before or after the
  // whole stream.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    SSELineReader r;
    const std::string_view s = stream;
    EXPECT_EQ(feedAll(r, {s.substr(0, cut), s.substr(cut)}), want);
    EXPECT_EQ(r.TakeRest(), "partial");
    EXPECT_EQ(r.TakeRest(), "");
  }
}

TEST(SSELineReader, OverLongLinesAreSkippedCountedAndTheStreamGoesOn) {
  const size_t limit = SSELineReader::kMaxLineBytes;
  const std::string exact(limit, 'e');
  const std::string over(limit + 1, 'o');
  struct Case {
    std::string name;
    std::vector<std::string_view> pieces;
    std::vector<std::string> want;
    size_t skipped;
  };
  const std::string exact_line = exact + "\n";
  const std::string over_line = over + "\nnext\n";
  // The pieces are views into these strings, which therefore have to outlive the cases.
  const std::string_view over_view = over_line;
  // The line feed does not count towards the limit. In the last case the line is counted as
  // skipped as soon as limit + 1 bytes have come, without waiting for its end.
  const Case cases[] = {
      {"exactly the limit is read", {exact_line}, {exact}, 0},
      {"one byte more in one piece", {over_line}, {"next"}, 1},
      {"one byte more over two pieces",
       {over_view.substr(0, 10), over_view.substr(10)},
       {"next"},
       1},
      {"no line feed yet", {over_view.substr(0, limit + 1)}, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SSELineReader r;
    EXPECT_EQ(feedAll(r, c.pieces), c.want);
    EXPECT_EQ(r.skipped(), c.skipped);
  }
}

TEST(SSELineReader, StopsWhereTheCallerSays) {
  SSELineReader r;
  std::vector<std::string> lines;
  // The line that stops the reading is itself delivered; "b" is not, although it came in the same
  // piece.
  const bool went_on = r.Feed("a\nstop\nb\n", [&](std::string_view line) {
    lines.emplace_back(line);
    return line != "stop";
  });
  EXPECT_FALSE(went_on);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "stop"}));
}

// The line is trimmed before the prefix is looked for, and the prefix includes its space and must
// come first.
TEST(EventPayload, TrimsLineAndPayload) {
  EXPECT_EQ(EventPayload(" data:  {\"x\":1} \r"), "{\"x\":1}");
  EXPECT_EQ(EventPayload("data: [DONE]"), "[DONE]");
  EXPECT_EQ(EventPayload("data:{}"), std::nullopt);
  EXPECT_EQ(EventPayload("event: data: x"), std::nullopt);
}

}  // namespace
}  // namespace corvane::proxy
