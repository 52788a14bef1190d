#pragma once
// Structured logger: one JSON object per line on standard error.
//   {"level":"info","ts":1733300000.123456,"caller":"middleware/request_logger.cpp:88","msg":"request",<fields
//   in order>}
// Durations are written in seconds with a fraction; entries at error level and above carry
// "stacktrace"; within each second, entries with the same level and message beyond the first
// 100 are thinned to every 100th; Fatal writes its entry (and every line still buffered) and
// ends the process with status 1.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace corvane::common {

enum class Level { kInfo, kWarn, kError, kFatal };

// One named field. Holds views: the values must outlive the logging call (they always do,
// since the line is written before the call returns).
struct Field {
  enum class Kind { kString, kInt, kUint, kDouble, kBool, kDuration };
  std::string_view key;
  Kind kind = Kind::kString;
  std::string_view str;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  bool b = false;

  Field(std::string_view k, std::string_view v) : key(k), kind(Kind::kString), str(v) {}
  Field(std::string_view k, const std::string& v) : key(k), kind(Kind::kString), str(v) {}
  Field(std::string_view k, const char* v) : key(k), kind(Kind::kString), str(v) {}
  Field(std::string_view k, bool v) : key(k), kind(Kind::kBool), b(v) {}
  template <std::signed_integral T>
  requires(!std::same_as<T, bool>) Field(std::string_view k, T v)
      : key(k), kind(Kind::kInt), i(v) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Field(std::string_view k, T v)
      : key(k), kind(Kind::kUint), u(v) {}
  Field(std::string_view k, double v) : key(k), kind(Kind::kDouble), d(v) {}
  template <class Rep, class Period>
  Field(std::string_view k, std::chrono::duration<Rep, Period> v)
      : key(k),
        kind(Kind::kDuration),
        d(std::chrono::duration_cast<std::chrono::duration<double>>(v).count()) {}
  // An error is written as its message.
  Field(std::string_view k, const Error& e) : key(k), kind(Kind::kString), str(e.message) {}
};

// The "caller" path of a source file: the part after its "src/" directory
// ("middleware/request_logger.cpp"), or its last two components outside src/.
std::string_view CallerPath(std::string_view file);

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;  // gets each line with its '\n'

  // Writes to standard error, buffered as below.
  Logger();
  // Writes to the file descriptor `fd` (not closed by the logger). Info and warn lines are
  // collected and written together, at most `flush_every` after the first of them (or once
  // 64 KiB have gathered), so that a busy gateway makes one write per batch rather than one per
  // request; error and fatal lines, and Flush, write everything gathered at once. The
  // destructor and process exit write what is left.
  Logger(int fd, std::chrono::milliseconds flush_every);
  // Writes to the given sink (tests); `exit_on_fatal` false lets tests observe fatal lines.
  explicit Logger(Sink sink, bool exit_on_fatal = true);
  // As above with the clock that stamps "ts" and drives the per-second sampling (tests).
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  Logger(Sink sink, bool exit_on_fatal, Clock clock);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Info(std::string_view msg, std::initializer_list<Field> fields = {},
            std::source_location loc = std::source_location::current());
  void Warn(std::string_view msg, std::initializer_list<Field> fields = {},
            std::source_location loc = std::source_location::current());
  void Error(std::string_view msg, std::initializer_list<Field> fields = {},
             std::source_location loc = std::source_location::current());
  // Writes the entry, flushes and exits with status 1 (unless built with exit_on_fatal=false).
  void Fatal(std::string_view msg, std::initializer_list<Field> fields = {},
             std::source_location loc = std::source_location::current());

  void Log(Level level, std::string_view msg, std::initializer_list<Field> fields,
           std::source_location loc);
  // Writes every buffered line and whatever the process wrote through stdio.
  void Flush();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::common
