// Holds many concurrent streamed chat completions open against one HTTP/1.1 endpoint and
// reports how many were open at once, how many ended cleanly, and the memory of a watched
// process while they were open.
//
// Each connection sends one POST /v1/chat/completions with "stream": true and reads the
// answer to its end: status 200, a chunked (or close-delimited) SSE body holding
// "data: [DONE]". Anything else counts as a failure.
//
// Usage: stream_client --port P --key K [--host 127.0.0.1] [--streams 10000] [--model M]
//                      [--chunks 20] [--chunk-delay-ms 1000] [--open-rate 2000]
//                      [--watch-pid PID] [--timeout-s 120]
// Prints one line: STREAMS opened=.. peak_open=.. completed=.. failed=.. unfinished=..
//                  rss_peak_kb=.. rss_at_peak_open_kb=.. fds_peak=.. all_open_s=.. total_s=..
//                  first_error=".."
// (memory and descriptors are those of --watch-pid, sampled every 100 ms)

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Drives many non-blocking sockets from one thread with a single epoll loop. Each pass opens the
// connections that are due, samples the watched process and dispatches ready events: onWritable
// sends the request, then onReadable splits off the response head and feeds the rest to
// BodyReader. A connection's State selects the handler, and finish ends it once, closing the
// socket and updating the totals. Events carry an index into a vector sized once at the start. The
// exit status is 0 only if no stream failed or stayed unfinished.
struct Options {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  std::string key;
  std::string model = "gpt-bench";
  int streams = 10'000;
  int chunks = 20;
  int chunk_delay_ms = 1000;
  int open_rate = 2000;  // new connections per second
  int watch_pid = 0;
  int timeout_s = 120;
};

// Connections move from left to right. kDone is reached only from kBody, kFailed from any state
// before the last two.
enum class State { kConnecting, kWriting, kHead, kBody, kDone, kFailed };

// Decodes a chunked body incrementally and watches for the end-of-stream event.
struct BodyReader {
  enum class Mode { kChunked, kUntilClose } mode = Mode::kChunked;
  // For "5\r\nhello\r\n0\r\n\r\n" the steps are kSize (5), kData, kDataEnd, kSize (0), then
  // kTrailer, where the empty line sets ended.
  enum class Step { kSize, kData, kDataEnd, kTrailer } step = Step::kSize;
  // Holds an incomplete size or trailer line, or the line break after a chunk, until the next feed
  // brings the rest.
  std::string line;
  size_t left = 0;
  std::string tail;  // last bytes of decoded data, to find "[DONE]" across reads
  bool saw_done = false;
  bool ended = false;
  bool bad = false;

  void data(std::string_view d) {
    if (saw_done) return;
    tail.append(d);
    if (tail.find("data: [DONE]") != std::string::npos) saw_done = true;
    // Trimming comes after the search, so a long piece is searched whole. The marker has 12
    // characters, so the 32 kept cover one split across calls.
    if (tail.size() > 32) tail.erase(0, tail.size() - 32);
  }

  // Input may be cut at any byte, since all progress lives in the members. In kUntilClose mode
  // ended stays false, and the caller judges the body when the peer closes.
  void feed(std::string_view in) {
    if (mode == Mode::kUntilClose) {
      data(in);
      return;
    }
    size_t i = 0;
    while (i < in.size() && !ended && !bad) {
      switch (step) {
        case Step::kSize:
        case Step::kTrailer: {
          const size_t nl = in.find('\n', i);
          if (nl == std::string_view::npos) {
            line.append(in.substr(i));
            i = in.size();
            // Bounds the memory an endless line without a newline can take.
            if (line.size() > 1024) bad = true;
            break;
          }
          line.append(in.substr(i, nl - i));
          i = nl + 1;
          if (!line.empty() && line.back() == '\r') line.pop_back();
          if (step == Step::kTrailer) {
            if (line.empty()) ended = true;
            line.clear();
            break;
          }
          size_t n = 0;
          // Parsing stops at the first character that is not a hex digit, so an extension is
          // ignored: "1a;x=y" gives 26. No digits at all, or a number too large for size_t, marks
          // the body bad.
          auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), n, 16);
          if (ec != std::errc()) {
            bad = true;
            break;
          }
          line.clear();
          if (n == 0) {
            step = Step::kTrailer;
          } else {
            left = n;
            step = Step::kData;
          }
          break;
        }
        case Step::kData: {
          // A chunk may span several reads: with 100 bytes left and 60 available, 60 are taken and
          // left becomes 40.
          const size_t take = std::min(left, in.size() - i);
          data(in.substr(i, take));
          left -= take;
          i += take;
          if (left == 0) step = Step::kDataEnd;
          break;
        }
        case Step::kDataEnd: {
          line.push_back(in[i++]);
          // A lone "\r" matches neither branch and waits for the next byte, which may come in a
          // later read.
          if (line == "\r\n" || line == "\n") {
            line.clear();
            step = Step::kSize;
          } else if (line.size() >= 2 || (line[0] != '\r' && line[0] != '\n')) {
            bad = true;
          }
          break;
        }
      }
    }
  }
};

// fd is -1 both before the socket exists and after finish has closed it; the event loop and the
// final clean-up rely on that.
struct Conn {
  int fd = -1;
  State state = State::kConnecting;
  size_t written = 0;
  std::string head;
  BodyReader body;
  // Set when the connection is counted in open_now, so that finish takes it off only if it was
  // added.
  bool got_first_byte = false;
};

long readRssKb(int pid, const char* field) {
  if (pid <= 0) return 0;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const size_t flen = std::strlen(field);
  while (std::getline(in, line)) {
    // A line such as "VmRSS:    1234 kB" gives 1234, as atol skips the blanks and stops before the
    // unit. The result is 0 if the process or the field is not there.
    if (line.compare(0, flen, field) == 0) return std::atol(line.c_str() + flen);
  }
  return 0;
}

// Open descriptors of a process: each stream needs some in the process it passes through.
long countFds(int pid) {
  if (pid <= 0) return 0;
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return 0;
  long n = 0;
  while (const dirent* e = readdir(d)) {
    // Skips "." and ".."; the other entries are one per descriptor.
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

int parseInt(const char* s, const char* flag) {
  char* end = nullptr;
  const long v = std::strtol(s, &end, 10);
  // Rejects empty text, trailing characters such as "20x", and values outside 0 to 1,000,000,000,
  // which keeps the cast to int in range.
  if (end == s || *end != '\0' || v < 0 || v > 1'000'000'000) {
    std::fprintf(stderr, "bad value for %s: %s\n", flag, s);
    std::exit(2);
  }
  return static_cast<int>(v);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", argv[i]);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--host") {
      o.host = next();
    } else if (a == "--port") {
      // Clamped before the cast, which would turn 65536 into 0.
      o.port = static_cast<uint16_t>(std::min(parseInt(next(), "--port"), 65535));
    } else if (a == "--key") {
      o.key = next();
    } else if (a == "--model") {
      o.model = next();
    } else if (a == "--streams") {
      o.streams = parseInt(next(), "--streams");
    } else if (a == "--chunks") {
      o.chunks = parseInt(next(), "--chunks");
    } else if (a == "--chunk-delay-ms") {
      o.chunk_delay_ms = parseInt(next(), "--chunk-delay-ms");
    } else if (a == "--open-rate") {
      // With a rate of 0 the opening formula in the loop would stay at one connection for the
      // whole run.
      o.open_rate = std::max(1, parseInt(next(), "--open-rate"));
    } else if (a == "--watch-pid") {
      o.watch_pid = parseInt(next(), "--watch-pid");
    } else if (a == "--timeout-s") {
      o.timeout_s = parseInt(next(), "--timeout-s");
    } else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (o.port == 0) {
    std::fprintf(stderr, "--port is required\n");
    return 2;
  }

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(o.port);
  // Only dotted IPv4 addresses are accepted; a name such as "localhost" is refused, not resolved.
  if (inet_pton(AF_INET, o.host.c_str(), &addr.sin_addr) != 1) {
    std::fprintf(stderr, "bad host %s\n", o.host.c_str());
    return 2;
  }

  std::string body = "{\"model\":\"" + o.model +
                     "\",\"stream\":true,\"bench_chunks\":" + std::to_string(o.chunks) +
                     ",\"bench_chunk_delay_ms\":" + std::to_string(o.chunk_delay_ms) +
                     ",\"messages\":[{\"role\":\"user\",\"content\":\"Tell me a long story.\"}]}";
  std::string request = "POST /v1/chat/completions HTTP/1.1\r\nHost: " + o.host + ":" +
                        std::to_string(o.port) + "\r\nContent-Type: application/json\r\n";
  if (!o.key.empty()) request += "Authorization: Bearer " + o.key + "\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;

  const int ep = epoll_create1(EPOLL_CLOEXEC);
  std::vector<Conn> conns(static_cast<size_t>(o.streams));
  int opened = 0, open_now = 0, peak_open = 0, completed = 0, failed = 0;
  long rss_peak = 0, rss_at_peak_open = 0, fds_peak = 0;
  int first_errno = 0;
  const auto start = Clock::now();
  double all_open_at = -1;

  auto finish = [&](size_t idx, bool ok) {
    Conn& c = conns[idx];
    // Makes a second call for the same connection harmless, so it is counted once.
    if (c.state == State::kDone || c.state == State::kFailed) return;
    if (c.got_first_byte) --open_now;
    c.state = ok ? State::kDone : State::kFailed;
    ok ? ++completed : ++failed;
    if (c.fd >= 0) {
      epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
      ::close(c.fd);
      c.fd = -1;
    }
    c.head.clear();
    // clear keeps the buffer's capacity; shrinking asks for the memory back, which adds up over
    // thousands of connections.
    c.head.shrink_to_fit();
  };

  auto onReadable = [&](size_t idx) {
    Conn& c = conns[idx];
    char buf[16384];
    for (;;) {
      const ssize_t n = ::read(c.fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) {
        // The peer closed: fine only for a close-delimited body that held its last event.
        const bool ok = c.state == State::kBody && c.body.mode == BodyReader::Mode::kUntilClose &&
                        c.body.saw_done;
        finish(idx, ok);
        return;
      }
      // A stream counts as open from its first response byte, not from the TCP connect.
      if (!c.got_first_byte) {
        c.got_first_byte = true;
        ++open_now;
        peak_open = std::max(peak_open, open_now);
        if (open_now == o.streams && all_open_at < 0)
          all_open_at = std::chrono::duration<double>(Clock::now() - start).count();
      }
      std::string_view in(buf, static_cast<size_t>(n));
      if (c.state == State::kHead) {
        c.head.append(in);
        // Searches the whole head gathered so far, because the blank line can be split between two
        // reads.
        const size_t hend = c.head.find("\r\n\r\n");
        if (hend == std::string::npos) {
          if (c.head.size() > 65536) return finish(idx, false);
          continue;
        }
        const std::string_view head(c.head.data(), hend);
        if (!head.starts_with("HTTP/1.1 200") && !head.starts_with("HTTP/1.0 200")) {
          std::fprintf(stderr, "stream %zu: %.*s\n", idx, static_cast<int>(head.find("\r\n")),
                       head.data());
          return finish(idx, false);
        }
        // Header names are case-insensitive, so the search runs on a lower-case copy.
        std::string lower(head);
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (lower.find("transfer-encoding: chunked") == std::string::npos)
          c.body.mode = BodyReader::Mode::kUntilClose;
        // The read that completes the head may already hold body bytes; they are copied out before
        // head is cleared.
        const std::string rest = c.head.substr(hend + 4);
        c.head.clear();
        c.state = State::kBody;
        c.body.feed(rest);
      } else if (c.state == State::kBody) {
        c.body.feed(in);
      }
      if (c.state == State::kBody) {
        if (c.body.bad) return finish(idx, false);
        // The last chunk alone is not success: a body that ends without the "[DONE]" event fails.
        if (c.body.ended) return finish(idx, c.body.saw_done);
      }
    }
  };

  auto onWritable = [&](size_t idx) {
    Conn& c = conns[idx];
    if (c.state == State::kConnecting) {
      int err = 0;
      socklen_t len = sizeof err;
      // A non-blocking connect reports its end as writability, whether it worked or not; SO_ERROR
      // tells which.
      getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        if (first_errno == 0) first_errno = err;
        return finish(idx, false);
      }
      c.state = State::kWriting;
    }
    while (c.written < request.size()) {
      const ssize_t n =
          ::send(c.fd, request.data() + c.written, request.size() - c.written, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      // The socket buffer is full. written keeps the position, and EPOLLOUT is still registered,
      // so the next event resumes there.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n < 0) {
        if (first_errno == 0) first_errno = errno;
        return finish(idx, false);
      }
      c.written += static_cast<size_t>(n);
    }
    c.state = State::kHead;
    epoll_event e{};
    // EPOLLOUT is dropped once the request is sent; an idle socket is nearly always writable and
    // would wake every epoll_wait at once.
    e.events = EPOLLIN | EPOLLRDHUP;
    e.data.u64 = idx;
    epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &e);
  };

  auto openOne = [&]() {
    // Counts attempts, so a connection that fails right here is included in opened as well as
    // failed.
    const size_t idx = static_cast<size_t>(opened++);
    Conn& c = conns[idx];
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) {
      if (first_errno == 0) first_errno = errno;
      return finish(idx, false);
    }
    const int one = 1;
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 &&
        errno != EINPROGRESS) {
      if (first_errno == 0) first_errno = errno;
      return finish(idx, false);
    }
    epoll_event e{};
    e.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
    e.data.u64 = idx;
    epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &e);
  };

  std::vector<epoll_event> events(1024);
  // Set one second back so that the first pass takes a sample.
  auto last_sample = Clock::now() - std::chrono::seconds(1);
  const auto deadline = start + std::chrono::seconds(o.timeout_s);
  while (completed + failed < o.streams) {
    const auto now = Clock::now();
    if (now > deadline) break;
    // Open connections at the configured rate.
    const double elapsed = std::chrono::duration<double>(now - start).count();
    // The extra 1 opens the first connection at once. At 2000 per second, 1001 are due after 0.5
    // s; a slow pass is caught up in the next one.
    const int due = std::min(o.streams, static_cast<int>(elapsed * o.open_rate) + 1);
    while (opened < due) openOne();

    if (now - last_sample >= std::chrono::milliseconds(100)) {
      last_sample = now;
      const long rss = readRssKb(o.watch_pid, "VmRSS:");
      rss_peak = std::max(rss_peak, rss);
      // Keeps the largest sample taken while the open count stood at its highest so far.
      if (open_now == peak_open) rss_at_peak_open = std::max(rss_at_peak_open, rss);
      fds_peak = std::max(fds_peak, countFds(o.watch_pid));
    }
    // The 20 ms limit lets the loop open connections, sample and check the deadline even when no
    // socket is ready.
    const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 20);
    for (int i = 0; i < n; ++i) {
      const size_t idx = events[static_cast<size_t>(i)].data.u64;
      const uint32_t ev = events[static_cast<size_t>(i)].events;
      Conn& c = conns[idx];
      if (c.fd < 0) continue;
      if (c.state == State::kConnecting || c.state == State::kWriting) {
        if (ev & EPOLLOUT) onWritable(idx);
        // onWritable runs first because it can record the socket's own error; ECONNRESET is noted
        // only if no errno was kept before. A connection that has just reached kHead is spared, so
        // its answer can still be read.
        if (c.fd >= 0 && (ev & (EPOLLERR | EPOLLHUP)) && c.state != State::kHead) {
          if (first_errno == 0) first_errno = ECONNRESET;
          finish(idx, false);
        }
        if (c.fd >= 0 && c.state == State::kHead && (ev & EPOLLIN)) onReadable(idx);
      } else if (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
        onReadable(idx);
      }
    }
  }
  // After a timeout this includes streams that were never opened: 100 asked for, 90 completed and
  // 4 failed leave 6.
  const int unfinished = o.streams - completed - failed;
  for (size_t i = 0; i < conns.size(); ++i) {
    if (conns[i].fd >= 0) ::close(conns[i].fd);
  }
  // all_open_s prints -1.0 if the streams were never all open at the same moment.
  std::printf(
      "STREAMS opened=%d peak_open=%d completed=%d failed=%d unfinished=%d rss_peak_kb=%ld "
      "rss_at_peak_open_kb=%ld fds_peak=%ld all_open_s=%.1f total_s=%.1f first_error=\"%s\"\n",
      opened, peak_open, completed, failed, unfinished, rss_peak, rss_at_peak_open, fds_peak,
      all_open_at, std::chrono::duration<double>(Clock::now() - start).count(),
      first_errno ? std::strerror(first_errno) : "");
  return failed == 0 && unfinished == 0 ? 0 : 1;
}
