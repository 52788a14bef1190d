/*
 * Drives a Metrics object through its recording calls, renders it to text and checks single series
 * in that text. Counts come from several threads and are added up at render time, while gauges
 * such as open connections are handed to Render by the caller. Further tests cover how label
 * values are escaped, shortened or replaced, and how a request path maps to a dialect name.
 */
#include "common/metrics.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace corvane::common {
namespace {

// The value of the line that starts with `series` followed by a space; -1 when absent.
double valueOf(const std::string& text, const std::string& series) {
  // The newline and the space pin the whole series name, so a longer name that contains this one
  // does not match. A series on the very first line of the text would not be found.
  const std::string needle = "\n" + series + " ";
  const size_t at = text.find(needle);
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + needle.size()));
}

TEST(MetricsTest, ThreadShardsAreSummedOnScrape) {
  Metrics m;
  constexpr int kThreads = 4, kEach = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        // 0.2 seconds lies between the 0.1 and 0.25 bounds. Buckets are cumulative, so the 0.1
        // bucket stays at 0 while 0.25 and +Inf both hold all 4000 requests.
        m.Request("openai", "gpt-4o", "main", 200, 0.2, 10, 5);
        m.Attempt("main", i % 2 == 0 ? "ok" : "429");
        m.Cost("gpt-4o", 0.25);
      }
      m.KeyRotation("main");
      m.StreamOpened();
      m.FirstByte(400);  // past the last bucket: only in +Inf
    });
  }
  // The threads have ended before the scrape, so their counts must outlive them.
  for (auto& t : threads) t.join();
  // One stream closes on another thread than the one that opened it: the sum still holds.
  m.StreamClosed();

  const std::string text =
      m.Render({.open_connections = 3, .open_http2_streams = 4, .log_queue_depth = 2});
  constexpr double kAll = kThreads * kEach;
  EXPECT_EQ(
      valueOf(
          text,
          R"(corvane_requests_total{dialect="openai",model="gpt-4o",provider="main",status="200"})"),
      kAll);
  EXPECT_EQ(valueOf(text, R"(corvane_upstream_attempts_total{provider="main",outcome="429"})"),
            kAll / 2);
  EXPECT_EQ(valueOf(text, R"(corvane_key_rotations_total{provider="main"})"), kThreads);
  EXPECT_EQ(valueOf(text, R"(corvane_prompt_tokens_total{model="gpt-4o"})"), 10 * kAll);
  EXPECT_EQ(valueOf(text, R"(corvane_completion_tokens_total{model="gpt-4o"})"), 5 * kAll);
  // 0.25 is exact in binary, so 4000 additions give 1000 without rounding drift.
  EXPECT_DOUBLE_EQ(valueOf(text, R"(corvane_cost_usd_total{model="gpt-4o"})"), 0.25 * kAll);
  EXPECT_EQ(valueOf(text, R"(corvane_request_duration_seconds_bucket{le="0.1"})"), 0);
  EXPECT_EQ(valueOf(text, R"(corvane_request_duration_seconds_bucket{le="0.25"})"), kAll);
  EXPECT_EQ(valueOf(text, R"(corvane_request_duration_seconds_bucket{le="+Inf"})"), kAll);
  EXPECT_EQ(valueOf(text, R"(corvane_stream_first_byte_seconds_bucket{le="300"})"), 0);
  EXPECT_EQ(valueOf(text, R"(corvane_stream_first_byte_seconds_count)"), kThreads);
  // Four opened on the workers minus one closed on the main thread leaves 3.
  EXPECT_EQ(valueOf(text, "corvane_open_streams"), kThreads - 1);
  EXPECT_EQ(valueOf(text, "corvane_open_connections"), 3);
  EXPECT_EQ(valueOf(text, "corvane_open_http2_streams"), 4);
  EXPECT_EQ(valueOf(text, "corvane_request_log_queue_depth"), 2);
}

TEST(MetricsTest, LabelValuesAreEscaped) {
  Metrics m;
  m.Request("openai", "a\"b\\c\nd", "", 500, 1, 0, 0);
  // In the raw string \n is a backslash and an n, so a real line break in the label would fail; it
  // would split the series over two lines.
  EXPECT_NE(m.Render({}).find(R"(model="a\"b\\c\nd")"), std::string::npos);
}

TEST(MetricsTest, LabelValuesAreCappedAndAnEmptyModelIsUnknown) {
  Metrics m;
  // One byte over the limit, the smallest input that has to be cut.
  const std::string provider(Metrics::kMaxLabelValueBytes + 1, 'p');
  m.Request("openai", std::string(200 * 1024, 'm'), provider, 200, 1, 0, 0);
  m.Request("openai", "", "", 404, 1, 0, 0);
  const std::string text = m.Render({});
  // The model alone is 204800 bytes, so one uncut copy anywhere would break this bound.
  EXPECT_LT(text.size(), 8192u);
  // The three dots count towards the limit: kMaxLabelValueBytes - 3 letters plus "..." is exactly
  // the maximum. The closing quote shows that nothing follows.
  const std::string cut = std::string(Metrics::kMaxLabelValueBytes - 3, 'p') + "...\"";
  EXPECT_NE(text.find("provider=\"" + cut), std::string::npos) << text;
  EXPECT_NE(text.find(R"(model="unknown",provider="",status="404")"), std::string::npos) << text;
}

TEST(MetricsTest, DialectOfPath) {
  // The Gemini path carries the model and the action, so it cannot be matched as one fixed string.
  // An unknown path gives "other", not an empty name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/v1/chat/completions", "openai"},
      {"/v1/messages", "anthropic"},
      {"/v1/responses", "responses"},
      {"/v1beta/models/gemini-pro:generateContent", "gemini"},
      {"/nope", "other"},
  };
  for (const auto& [path, dialect] : cases) EXPECT_EQ(DialectOfPath(path), dialect) << path;
}

}  // namespace
}  // namespace corvane::common
