/*
 * Checks the logger's output as text: one JSON object per line, with level, ts, caller and msg
 * first, then the fields of the call, then a stack trace for errors and fatals. Many tests collect
 * the lines in memory through a Capture, whose clock stands still until the test moves it, which
 * makes timestamps and per-second sampling predictable. The buffering tests give the logger a
 * temporary file instead and read it back both while the logger lives and after it is destroyed.
 * Two death tests let Fatal end a child process.
 */
#include "common/logger.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <simdjson.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace corvane::common {

// Outside the anonymous namespace so that the stack trace can name it.
void logFailureFromHere(Logger& logger) { logger.Error("store failed", {{"op", "insert"}}); }

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

// A logger writing into `lines` at a clock the test sets.
struct Capture {
  // Stays ahead of the logger, like the clock value, because the logger's two callbacks use both
  // through `this`. For the same reason a Capture must not be copied or moved.
  std::vector<std::string> lines;
  std::chrono::system_clock::time_point now{1733300000123456us};
  Logger logger{[this](std::string_view line) { lines.emplace_back(line); }, false,
                [this] { return now; }};
};

// The member names of one line, in order; fails the test when the line is not JSON.
std::vector<std::string> keysOf(const std::string& line) {
  // Owns the parsed document that the keys point into, so the names are copied into strings before
  // it goes away.
  simdjson::dom::parser parser;
  simdjson::dom::object obj;
  EXPECT_EQ(parser.parse(line).get(obj), simdjson::SUCCESS) << line;
  std::vector<std::string> keys;
  for (auto [key, value] : obj) keys.emplace_back(key);
  return keys;
}

TEST(Logger, LineLayoutAndFieldOrder) {
  Capture c;
  const corvane::Error err("open db: disk full");
  const std::string owned = "gpt-4o";
  // The logger reports the line where the Info call starts, so this must stay directly above that
  // call.
  const int line = __LINE__ + 1;
  c.logger.Info("request", {{"status", 200},
                            {"model", owned},
                            {"latency", 1500ms},
                            {"stream", true},
                            {"ratio", 0.25},
                            {"bytes", std::numeric_limits<uint64_t>::max()},
                            {"delta", int64_t{-3}},
                            {"error", err}});
  ASSERT_EQ(c.lines.size(), 1u);
  // Fields keep the order of the call. A duration is written in seconds (1500ms becomes 1.5), and
  // the largest uint64_t keeps all its digits instead of being rounded through a double.
  EXPECT_EQ(c.lines[0],
            "{\"level\":\"info\",\"ts\":1733300000.123456,\"caller\":\"common/logger_test.cpp:" +
                std::to_string(line) +
                "\",\"msg\":\"request\",\"status\":200,\"model\":\"gpt-4o\",\"latency\":1.5,"
                "\"stream\":true,\"ratio\":0.25,\"bytes\":18446744073709551615,\"delta\":-3,"
                "\"error\":\"open db: disk full\"}\n");

  c.logger.Warn("slow");
  ASSERT_EQ(c.lines.size(), 2u);
  EXPECT_THAT(c.lines[1], testing::StartsWith("{\"level\":\"warn\","));
  EXPECT_EQ(keysOf(c.lines[1]), (std::vector<std::string>{"level", "ts", "caller", "msg"}));
}

TEST(Logger, NumbersAndDurations) {
  struct Case {
    Field field;
    const char* want;
  };
  // Small and large numbers switch to an exponent: 1e-6 is still written out, 1e-7 is not. JSON
  // has no NaN or infinity, so those become strings. Durations of any unit come out as seconds, so
  // 250us is 0.00025 and 2min is 120.
  const Case cases[] = {
      {{"v", 0.0}, "0"},
      {{"v", -2.5}, "-2.5"},
      {{"v", 0.1}, "0.1"},
      {{"v", 123456789.125}, "123456789.125"},
      {{"v", 1e-6}, "0.000001"},
      {{"v", 1e-7}, "1e-7"},
      {{"v", 1e21}, "1e+21"},
      {{"v", -1.5e300}, "-1.5e+300"},
      {{"v", std::numeric_limits<double>::quiet_NaN()}, "\"NaN\""},
      {{"v", -std::numeric_limits<double>::infinity()}, "\"-Inf\""},
      {{"v", 250us}, "0.00025"},
      {{"v", std::chrono::nanoseconds(1)}, "1e-9"},
      {{"v", 2min}, "120"},
      {{"v", std::chrono::duration<double>(0.75)}, "0.75"},
  };
  for (const auto& tc : cases) {
    Capture c;
    c.logger.Info("n", {tc.field});
    ASSERT_EQ(c.lines.size(), 1u);
    EXPECT_THAT(c.lines[0], testing::EndsWith(std::string("\"v\":") + tc.want + "}\n"));
    // Only the parse matters here: it fails the test if the number form is not valid JSON.
    keysOf(c.lines[0]);
  }
}

TEST(Logger, EscapesLikeTheJsonWriter) {
  Capture c;
  c.logger.Info("a\"b\\c\nd\te\x01<f>&g\xe2\x80\xa8h\xff\xc3\xa9",
                {{"k<", "x\r\x7f"}, {"body", "\xed\xa0\x80 \xf0\x9f\x98\x80"}});
  ASSERT_EQ(c.lines.size(), 1u);
  EXPECT_THAT(c.lines[0], HasSubstr(R"("msg":"a\"b\\c\nd\te\u0001\u003cf\u003e\u0026g\u2028h\ufffd)"
                                    "\xc3\xa9\""));
  EXPECT_THAT(c.lines[0], HasSubstr("\"k\\u003c\":\"x\\r\x7f\""));
  // A UTF-16 surrogate encoded in UTF-8 is not text; a real 4-byte character passes.
  EXPECT_THAT(c.lines[0], HasSubstr("\"body\":\"\\ufffd\\ufffd\\ufffd \xf0\x9f\x98\x80\""));
  keysOf(c.lines[0]);
}

TEST(Logger, CallerPathFromSourceDirectory) {
  const struct {
    const char* file;
    const char* want;
  } cases[] = {
      {"/work/corvane/src/middleware/request_logger.cpp", "middleware/request_logger.cpp"},
      {"src/db/sqlite_store.cpp", "db/sqlite_store.cpp"},
      {"/home/src/corvane/src/proxy/forwarder.cpp", "proxy/forwarder.cpp"},
      {"/work/corvane/mysrc/api/openai.cpp", "api/openai.cpp"},
      {"/work/corvane/tests/unit/common/logger_test.cpp", "common/logger_test.cpp"},
      {"main.cpp", "main.cpp"},
  };
  // Each expected path is the last directory plus the file name, or the bare name when there is no
  // directory. Cutting the third path after its first src/ would wrongly give
  // corvane/src/proxy/forwarder.cpp.
  for (const auto& tc : cases) EXPECT_EQ(CallerPath(tc.file), tc.want) << tc.file;
}

TEST(Logger, StacktraceAtErrorAndFatalOnly) {
  Capture c;
  logFailureFromHere(c.logger);
  c.logger.Fatal("cannot start");
  c.logger.Info("still here");  // exit_on_fatal=false keeps the process alive
  c.logger.Warn("warned");
  ASSERT_EQ(c.lines.size(), 4u);

  for (int i : {0, 1}) {
    EXPECT_EQ(keysOf(c.lines[i]).back(), "stacktrace");
    // Must outlive `trace`, which is a view into the parser's memory.
    simdjson::dom::parser parser;
    std::string_view trace;
    ASSERT_EQ(parser.parse(c.lines[i])["stacktrace"].get(trace), simdjson::SUCCESS);
    // The trace starts at the caller, not inside the logger.
    EXPECT_THAT(std::string(trace), testing::Not(testing::StartsWith("corvane::common::Logger")));
    if (i == 0) {
      EXPECT_THAT(std::string(trace), testing::StartsWith("corvane::common::logFailureFromHere("))
          << trace;
    }
  }
  EXPECT_EQ(keysOf(c.lines[0]),
            (std::vector<std::string>{"level", "ts", "caller", "msg", "op", "stacktrace"}));
  EXPECT_THAT(c.lines[1], testing::StartsWith("{\"level\":\"fatal\","));
  EXPECT_THAT(c.lines[2], testing::Not(HasSubstr("stacktrace")));
  EXPECT_THAT(c.lines[3], testing::Not(HasSubstr("stacktrace")));
}

TEST(LoggerDeathTest, FatalWritesItsLineAndExitsWithOne) {
  // This style starts the test binary again for the child instead of only forking. The pattern is
  // matched against the child's stderr, so it also pins where a default logger writes.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Logger logger;
        logger.Fatal("failed to init database", {{"error", "disk I/O error"}});
      },
      testing::ExitedWithCode(1),
      R"(\{"level":"fatal",.*"msg":"failed to init database","error":"disk I/O error")");
}

// A scratch file that a buffered logger writes to, read back as the messages of its lines.
struct LogFile {
  std::string path;
  int fd = -1;
  LogFile() {
    // A writable array, because mkstemp replaces the X characters in place.
    char name[] = "/tmp/corvane-logger-XXXXXX";
    fd = ::mkstemp(name);
    path = name;
  }
  ~LogFile() {
    ::close(fd);
    ::unlink(path.c_str());
  }
  std::vector<std::string> Msgs() const {
    // Reads through its own handle, so the write position of `fd` does not move.
    std::ifstream in(path);
    std::vector<std::string> msgs;
    for (std::string line; std::getline(in, line);) {
      // The marker is 7 characters long, so the message runs from at + 7 to the next quote. A line
      // without the marker comes back in angle brackets and breaks the comparison instead of being
      // skipped. Messages used with this helper must not contain quotes.
      const size_t at = line.find("\"msg\":\"");
      msgs.push_back(at == std::string::npos
                         ? "<" + line + ">"
                         : line.substr(at + 7, line.find('"', at + 7) - at - 7));
    }
    return msgs;
  }
};

using Msgs = std::vector<std::string>;

TEST(Logger, BufferedLinesGoOutInOrderAndNoneIsLost) {
  // Declared before the loggers so that the descriptor is still open when their destructors write
  // what is left, as happens with "e".
  LogFile f;
  {
    // Never on the timer here: only the events under test write.
    Logger logger(f.fd, std::chrono::hours(1));
    logger.Info("a");
    logger.Warn("b");
    EXPECT_EQ(f.Msgs(), Msgs{});
    logger.Error("c");  // at once, after what was gathered
    EXPECT_EQ(f.Msgs(), (Msgs{"a", "b", "c"}));
    logger.Info("d");
    logger.Flush();
    EXPECT_EQ(f.Msgs(), (Msgs{"a", "b", "c", "d"}));
    logger.Info("e");
  }
  EXPECT_EQ(f.Msgs(), (Msgs{"a", "b", "c", "d", "e"}));

  // Flushed while the batch waited: the wait ends with nothing to write.
  {
    Logger logger(f.fd, std::chrono::hours(1));
    logger.Info("e2");
    logger.Flush();
  }
  EXPECT_EQ(f.Msgs().size(), 6u);

  // A full batch does not wait for the timer.
  {
    Logger logger(f.fd, std::chrono::hours(1));
    // 50 lines per message: none is thinned out.
    std::vector<std::string> names;
    // 1000 lines over 20 names is 50 each, below the 100 per second at which sampling starts, even
    // if all fall within one second.
    for (int m = 0; m < 20; ++m) names.push_back("bulk" + std::to_string(m));
    for (int i = 0; i < 1000; ++i) logger.Info(names[i % 20], {{"pad", std::string(100, 'x')}});
    // Checked before the logger is destroyed, so its final write cannot help. With lines of about
    // 200 bytes, one 64 KiB batch is 65536 / 200 = 327 lines on top of the 6 already there.
    EXPECT_GE(f.Msgs().size(), 6u + 64 * 1024 / 200);
  }
  EXPECT_EQ(f.Msgs().size(), 1006u);

  // The timer writes a lone line.
  Logger logger(f.fd, std::chrono::milliseconds(5));
  logger.Info("f");
  bool seen = false;
  // Polls for up to about 10 seconds, so a slow machine does not fail the test. The logger is
  // still alive, so only the timer can have written the line.
  for (int i = 0; i < 1000 && !seen; ++i) {
    std::this_thread::sleep_for(10ms);
    seen = f.Msgs().size() == 1007u;
  }
  EXPECT_TRUE(seen);
  EXPECT_EQ(f.Msgs().back(), "f");
}

TEST(LoggerDeathTest, FatalWritesTheBufferedLinesFirst) {
  // The "threadsafe" style would run the test body again in the child and create a second scratch
  // file, leaving this one empty.
  GTEST_FLAG_SET(death_test_style, "fast");  // the child writes to the parent's file
  LogFile f;
  EXPECT_EXIT(
      {
        Logger logger(f.fd, std::chrono::hours(1));
        logger.Info("before");
        logger.Fatal("the end");
      },
      testing::ExitedWithCode(1), "");
  EXPECT_EQ(f.Msgs(), (Msgs{"before", "the end"}));
}

TEST(Logger, SamplesPerSecondLevelAndMessage) {
  Capture c;
  const auto count = [&c](std::string_view prefix) {
    size_t n = 0;
    for (const auto& l : c.lines) n += l.starts_with(prefix) ? 1 : 0;
    return n;
  };
  // The clock stands still, so all calls fall within one second. "cold" and the warning are each
  // logged at 50, 100, up to 350, which is 7 times.
  for (int i = 1; i <= 350; ++i) {
    c.logger.Info("hot", {{"i", i}});
    if (i % 50 == 0) {
      c.logger.Info("cold");
      c.logger.Warn("hot");
    }
  }
  // 1..100, then the 200th and 300th.
  std::vector<std::string> kept;
  for (const auto& l : c.lines) {
    // The "i" field keeps out the "hot" warnings, which carry no fields.
    if (l.find("\"msg\":\"hot\",\"i\":") != std::string::npos) {
      kept.push_back(l.substr(l.find("\"i\":")));
    }
  }
  ASSERT_EQ(kept.size(), 102u);
  EXPECT_EQ(kept[99], "\"i\":100}\n");
  EXPECT_EQ(kept[100], "\"i\":200}\n");
  EXPECT_EQ(kept[101], "\"i\":300}\n");
  // Another message, or the same message at another level, counts on its own.
  EXPECT_EQ(count("{\"level\":\"warn\""), 7u);
  EXPECT_EQ(c.lines.size(), 102u + 7u + 7u);

  // A new second starts the count again.
  c.now += 1s;
  c.lines.clear();
  // Calls 101 to 150 are dropped, and the 200th is not reached.
  for (int i = 0; i < 150; ++i) c.logger.Info("hot");
  EXPECT_EQ(c.lines.size(), 100u);
}

TEST(Logger, ConcurrentLinesStayWhole) {
  // `lines` has no lock, so this relies on the logger calling the sink from one thread at a time.
  Capture c;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&c, t] {
      const std::string msg = "worker " + std::to_string(t);
      // 50 lines per message stay below the sampling limit, so all 4 * 50 = 200 must arrive, each
      // with four standard keys plus "i" and "pad".
      for (int i = 0; i < 50; ++i) c.logger.Info(msg, {{"i", i}, {"pad", std::string(200, 'x')}});
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(c.lines.size(), 200u);
  for (const auto& l : c.lines) EXPECT_EQ(keysOf(l).size(), 6u);
}

}  // namespace
}  // namespace corvane::common
