#include "common/logger.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/json_writer.hpp"

namespace corvane::common {

namespace {

// Per-second thinning: the first kSampleFirst entries of a level and message pass, then
// every kSampleThereafter-th.
constexpr uint64_t kSampleFirst = 100;
constexpr uint64_t kSampleThereafter = 100;
constexpr size_t kCountersPerLevel = 4096;
constexpr size_t kLevels = 4;

// Counts the entries of one level+message slot within the current second. Slots are shared
// by messages whose hashes collide; a race at a second boundary may lose a count, which only
// shifts the thinning by one entry.
struct Counter {
  std::atomic<int64_t> second{INT64_MIN};
  std::atomic<uint64_t> count{0};

  uint64_t incCheckReset(int64_t now_sec) {
    int64_t seen = second.load(std::memory_order_acquire);
    if (seen != now_sec && second.compare_exchange_strong(seen, now_sec)) {
      count.store(1, std::memory_order_release);
      return 1;
    }
    return count.fetch_add(1, std::memory_order_acq_rel) + 1;
  }
};

uint64_t fnv1a(std::string_view s) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

const char* levelName(Level level) {
  switch (level) {
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
    case Level::kFatal:
      return "fatal";
  }
  return "info";
}

size_t levelIndex(Level level) {
  const auto i = static_cast<size_t>(level);
  return i < kLevels ? i : 0;
}

// Strings and numbers as every JSON text of the gateway writes them.
void appendQuoted(std::string& out, std::string_view s) { json::AppendQuoted(out, s); }

// Shortest text that reads back as the same double (json::AppendDouble). JSON has no NaN or
// infinities, so those are written as the strings "NaN", "+Inf" and "-Inf".
void appendDouble(std::string& out, double v) {
  if (std::isnan(v)) {
    out.append("\"NaN\"");
    return;
  }
  if (std::isinf(v)) {
    out.append(v > 0 ? "\"+Inf\"" : "\"-Inf\"");
    return;
  }
  json::AppendDouble(out, v);
}

template <class T>
void appendInteger(std::string& out, T v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

std::string_view CallerPath(std::string_view file) {
  for (size_t pos = file.rfind("src/"); pos != std::string_view::npos;
       pos = pos == 0 ? std::string_view::npos : file.rfind("src/", pos - 1)) {
    if (pos == 0 || file[pos - 1] == '/') return file.substr(pos + 4);
  }
  const size_t last = file.rfind('/');
  if (last == std::string_view::npos || last == 0) return file;
  const size_t prev = file.rfind('/', last - 1);
  return prev == std::string_view::npos ? file : file.substr(prev + 1);
}

namespace {

// The call stack of the logging call, innermost first: per frame the demangled function
// ("?" when the module does not export it) and, indented on the next line, its module and
// offset. The frames up to the last of the logger's own are left out.
// g++ 12 at -O3 reports a false -Wrestrict in the inlined std::string assignments below
// (a known optimizer false positive); nothing here overlaps.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
std::string captureStack() {
  std::array<void*, 64> frames{};
  const int n = backtrace(frames.data(), static_cast<int>(frames.size()));
  if (n <= 0) return {};
  char** symbols = backtrace_symbols(frames.data(), n);
  if (symbols == nullptr) return {};

  struct Frame {
    std::string function;
    std::string location;
  };
  std::vector<Frame> parsed;
  parsed.reserve(static_cast<size_t>(n));
  size_t first = 0;
  for (int i = 0; i < n; ++i) {
    const std::string_view sym = symbols[i];
    // "module(mangled+0x1f) [0xaddr]" or "module(+0x1f) [0xaddr]"
    Frame f;
    const size_t open = sym.find('(');
    const size_t close = open == std::string_view::npos ? open : sym.find(')', open);
    if (close == std::string_view::npos) {
      f.function = "?";
      f.location = sym;
    } else {
      const std::string_view inner = sym.substr(open + 1, close - open - 1);
      const size_t plus = inner.rfind('+');
      const std::string mangled(
          inner.substr(0, plus == std::string_view::npos ? inner.size() : plus));
      if (mangled.empty()) {
        f.function = "?";
      } else {
        int status = 0;
        char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
        f.function = status == 0 && demangled != nullptr ? demangled : mangled;
        std::free(demangled);
      }
      f.location = sym.substr(0, open);
      if (plus != std::string_view::npos) f.location.append(inner.substr(plus));
    }
    // Only the innermost frames can be the logger's own; a caller deeper down that happens
    // to be a logger method must not cut the trace short.
    if (i < 8 && f.function.starts_with("corvane::common::Logger::")) first = parsed.size() + 1;
    parsed.push_back(std::move(f));
  }
  std::free(symbols);

  std::string out;
  for (size_t i = first; i < parsed.size(); ++i) {
    if (!out.empty()) out.push_back('\n');
    out.append(parsed[i].function).append("\n\t").append(parsed[i].location);
  }
  return out;
}
#pragma GCC diagnostic pop

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log stream
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Lines gathered for a file descriptor, written in batches by a thread of their own.
class Batcher {
 public:
  static constexpr size_t kMaxGathered = 64 * 1024;

  Batcher(int fd, std::chrono::milliseconds every) : fd_(fd), every_(every) {
    thread_ = std::thread([this] { run(); });
  }
  ~Batcher() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();  // writes what is left
  }
  Batcher(const Batcher&) = delete;
  Batcher& operator=(const Batcher&) = delete;

  // Adds a whole line; `now` writes it, after everything gathered before, before returning.
  void Add(std::string_view line, bool now) {
    std::unique_lock lock(mu_);
    const bool first = buf_.empty();
    buf_.append(line);
    if (now || buf_.size() >= kMaxGathered) return writeOut(lock);
    if (first) {
      lock.unlock();
      cv_.notify_one();
    }
  }

  void Flush() {
    std::unique_lock lock(mu_);
    writeOut(lock);
  }

 private:
  // Writes what is gathered and releases `lock`. The write lock is taken before `lock` is
  // released, so batches reach the descriptor in the order they were gathered.
  void writeOut(std::unique_lock<std::mutex>& lock) {
    if (buf_.empty()) return lock.unlock();
    std::lock_guard io(io_mu_);
    out_.swap(buf_);  // buf_ keeps the capacity of the batch before
    lock.unlock();
    writeAll(fd_, out_);
    out_.clear();
  }

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !buf_.empty(); });
      if (stop_) break;
      // The first line of a batch waits a moment for the others.
      cv_.wait_for(lock, every_, [&] { return stop_; });
      writeOut(lock);
      lock.lock();
    }
    writeOut(lock);
  }

  const int fd_;
  const std::chrono::milliseconds every_;
  std::mutex mu_;  // guards buf_ and stop_
  std::condition_variable cv_;
  std::string buf_;
  bool stop_ = false;
  std::mutex io_mu_;  // guards out_; one write at a time
  std::string out_;
  std::thread thread_;
};

}  // namespace

struct Logger::Impl {
  Sink sink;
  bool exit_on_fatal = true;
  Clock clock;
  std::mutex write_mu;               // one whole line per sink call, lines never interleave
  std::unique_ptr<Batcher> batcher;  // instead of the sink, for buffered descriptors
  std::array<Counter, kLevels * kCountersPerLevel> counters;

  bool sampled(Level level, std::string_view msg, int64_t now_sec) {
    Counter& c = counters[levelIndex(level) * kCountersPerLevel + fnv1a(msg) % kCountersPerLevel];
    const uint64_t n = c.incCheckReset(now_sec);
    return n <= kSampleFirst || (n - kSampleFirst) % kSampleThereafter == 0;
  }
};

// Short enough that a line never seems late to someone reading the log.
constexpr auto kStderrFlushEvery = std::chrono::milliseconds(10);

Logger::Logger() : Logger(STDERR_FILENO, kStderrFlushEvery) {}

Logger::Logger(int fd, std::chrono::milliseconds flush_every)
    : Logger(Sink(), true, [] { return std::chrono::system_clock::now(); }) {
  impl_->batcher = std::make_unique<Batcher>(fd, flush_every);
}

Logger::Logger(Sink sink, bool exit_on_fatal)
    : Logger(std::move(sink), exit_on_fatal, [] { return std::chrono::system_clock::now(); }) {}

Logger::Logger(Sink sink, bool exit_on_fatal, Clock clock) : impl_(std::make_unique<Impl>()) {
  impl_->sink = std::move(sink);
  impl_->exit_on_fatal = exit_on_fatal;
  impl_->clock = std::move(clock);
}

Logger::~Logger() = default;

void Logger::Info(std::string_view msg, std::initializer_list<Field> fields,
                  std::source_location loc) {
  Log(Level::kInfo, msg, fields, loc);
}

void Logger::Warn(std::string_view msg, std::initializer_list<Field> fields,
                  std::source_location loc) {
  Log(Level::kWarn, msg, fields, loc);
}

void Logger::Error(std::string_view msg, std::initializer_list<Field> fields,
                   std::source_location loc) {
  Log(Level::kError, msg, fields, loc);
}

void Logger::Fatal(std::string_view msg, std::initializer_list<Field> fields,
                   std::source_location loc) {
  Log(Level::kFatal, msg, fields, loc);
}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Field> fields,
                 std::source_location loc) {
  const auto now = impl_->clock().time_since_epoch();
  const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  const int64_t now_sec = now_ns >= 0 ? now_ns / 1'000'000'000 : (now_ns + 1) / 1'000'000'000 - 1;

  if (impl_->sampled(level, msg, now_sec)) {
    std::string line;
    line.reserve(256);
    line.append("{\"level\":\"").append(levelName(level)).append("\",\"ts\":");
    appendDouble(line, static_cast<double>(now_ns) / 1e9);
    line.append(",\"caller\":");
    std::string caller(CallerPath(loc.file_name()));
    caller.push_back(':');
    appendInteger(caller, loc.line());
    appendQuoted(line, caller);
    line.append(",\"msg\":");
    appendQuoted(line, msg);
    for (const Field& f : fields) {
      line.push_back(',');
      appendQuoted(line, f.key);
      line.push_back(':');
      switch (f.kind) {
        case Field::Kind::kString:
          appendQuoted(line, f.str);
          break;
        case Field::Kind::kInt:
          appendInteger(line, f.i);
          break;
        case Field::Kind::kUint:
          appendInteger(line, f.u);
          break;
        case Field::Kind::kDouble:
        case Field::Kind::kDuration:
          appendDouble(line, f.d);
          break;
        case Field::Kind::kBool:
          line.append(f.b ? "true" : "false");
          break;
      }
    }
    if (level == Level::kError || level == Level::kFatal) {
      line.append(",\"stacktrace\":");
      appendQuoted(line, captureStack());
    }
    line.append("}\n");

    if (impl_->batcher) {
      impl_->batcher->Add(line, level == Level::kError || level == Level::kFatal);
    } else {
      std::lock_guard lock(impl_->write_mu);
      impl_->sink(line);
    }
  }

  // A fatal entry ends the process even when sampling dropped its line.
  if (level == Level::kFatal && impl_->exit_on_fatal) {
    Flush();
    std::_Exit(1);
  }
}

void Logger::Flush() {
  if (impl_->batcher) impl_->batcher->Flush();
  // Lines go to a sink whole and unbuffered; waiting for the write lock lets a line
  // being written by another thread finish first.
  std::lock_guard lock(impl_->write_mu);
  std::fflush(nullptr);  // and whatever else the process wrote through stdio
}

}  // namespace corvane::common
