// A small, fast OpenAI-shaped upstream for load tests: HTTP/1.1 keep-alive on epoll, one event
// loop per thread (SO_REUSEPORT when more than one).
//
//   POST /v1/chat/completions   a chat.completion with usage; with "stream": true an SSE answer
//                               of N content chunks, a finish chunk, a usage chunk and
//                               "data: [DONE]". N and the wait between chunks come from the
//                               flags, or per request from the body members "bench_chunks" and
//                               "bench_chunk_delay_ms".
//   GET  /stats                 {"requests":..,"streams":..,"open_connections":..,
//                               "accepted_connections":..}
//
// Usage: fake_upstream_fast [--host 127.0.0.1] [--port 0] [--threads 1] [--chunks 20]
//                           [--chunk-delay-ms 0]
//        fake_upstream_fast --free-port       prints a free loopback port and exits
// Prints "PORT <n>" on standard output once it listens; exits 0 on SIGTERM or SIGINT.

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

// Limits how much input may pile up without a blank line ending the headers. Together with
// kMaxBodyBytes it also caps everything a connection may hold unread.
constexpr size_t kMaxHeaderBytes = 64 * 1024;
constexpr size_t kMaxBodyBytes = 16 * 1024 * 1024;
constexpr int kMaxChunks = 100'000;

struct Options {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  int threads = 1;
  int chunks = 20;
  int chunk_delay_ms = 0;
};

// Shared by the loops of all threads, hence atomic. The counters are plain tallies that order
// nothing, so relaxed increments are enough, and /stats answered by one loop covers the others
// too.
std::atomic<bool> g_stop{false};
std::atomic<uint64_t> g_requests{0};
std::atomic<uint64_t> g_streams{0};
std::atomic<int64_t> g_open{0};
std::atomic<uint64_t> g_accepted{0};

// Steady clock, so a change of the wall clock cannot stretch or skip the wait between chunks. Only
// differences of these values mean anything; the "created" fields use the system clock instead.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Folds ASCII letters only, independent of the locale, which is all that header names and the
// compared values need.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Position just after `"name"` and the colon that follows it, or npos. Enough for the flat
// request bodies load generators send; the answer does not depend on nesting.
size_t memberValue(std::string_view body, std::string_view name) {
  std::string key;
  key.reserve(name.size() + 2);
  // The quotes are part of the key, so "stream" does not match inside "stream_options".
  key.append("\"").append(name).append("\"");
  size_t pos = 0;
  while ((pos = body.find(key, pos)) != std::string_view::npos) {
    size_t i = pos + key.size();
    while (i < body.size() &&
           (body[i] == ' ' || body[i] == '\t' || body[i] == '\n' || body[i] == '\r'))
      ++i;
    if (i < body.size() && body[i] == ':') {
      ++i;
      while (i < body.size() &&
             (body[i] == ' ' || body[i] == '\t' || body[i] == '\n' || body[i] == '\r'))
        ++i;
      return i;
    }
    // The text was a string value and not a member name. In {"x":"model","model":"m"} the first
    // hit is followed by a comma, so the search goes on to the second.
    pos += key.size();
  }
  return std::string_view::npos;
}

bool boolMember(std::string_view body, std::string_view name) {
  const size_t i = memberValue(body, name);
  return i != std::string_view::npos && body.substr(i).starts_with("true");
}

// Reads the leading digits, so 12.5 gives 12. A missing member, a value that is no number and one
// too large for int all give nullopt, and the caller falls back to its flag.
std::optional<int> intMember(std::string_view body, std::string_view name) {
  const size_t i = memberValue(body, name);
  if (i == std::string_view::npos) return std::nullopt;
  int v = 0;
  auto [p, ec] = std::from_chars(body.data() + i, body.data() + body.size(), v);
  if (ec != std::errc()) return std::nullopt;
  return v;
}

// The model name echoed back; only plain names (no escapes) are taken over.
std::string modelMember(std::string_view body) {
  const size_t i = memberValue(body, "model");
  if (i == std::string_view::npos || i >= body.size() || body[i] != '"') return "gpt-bench";
  const size_t end = body.find('"', i + 1);
  if (end == std::string_view::npos || end - i - 1 > 128) return "gpt-bench";
  std::string_view m = body.substr(i + 1, end - i - 1);
  if (m.find('\\') != std::string_view::npos) return "gpt-bench";
  return std::string(m);
}

constexpr std::string_view kAnswerText =
    "Here is a concise answer to your question. Load balancing spreads requests over several "
    "upstream services so that no single one is overwhelmed; a gateway in front of them can "
    "retry failed calls, rotate credentials and keep a log of every request for later analysis. "
    "Keep connections alive to avoid handshakes.";

constexpr std::string_view kWords[] = {"Load ", "balancing ", "spreads ",  "requests ",
                                       "over ", "several ",   "upstream ", "services, ",
                                       "so ",   "that "};

// Wraps one event as one HTTP chunk: size in hex, CRLF, data, CRLF. "data: [DONE]" with its two
// newlines is 14 bytes, so its size line is "e".
void appendChunkedEvent(std::string& out, std::string_view event) {
  char size[16];
  const int n = std::snprintf(size, sizeof size, "%zx\r\n", event.size());
  out.append(size, static_cast<size_t>(n));
  out.append(event);
  out.append("\r\n");
}

// State of one streamed answer. An undelayed stream lives only inside answer(); a delayed one is
// moved into its Conn and advanced by fireTimers().
struct Stream {
  std::string id;
  std::string model;
  int64_t created = 0;
  int total = 0;  // content chunks
  int sent = 0;   // content chunks sent so far
  int delay_ms = 0;
};

// Inserts delta_json and finish as raw JSON, so a finish reason must bring its own quotes
// ("\"stop\"") while null comes bare. The model is not escaped either, which works because
// modelMember() turns away names with a quote or backslash.
std::string chunkEvent(const Stream& s, std::string_view delta_json, std::string_view finish) {
  std::string e;
  e.reserve(256);
  e.append("data: {\"id\":\"").append(s.id);
  e.append("\",\"object\":\"chat.completion.chunk\",\"created\":");
  e.append(std::to_string(s.created));
  e.append(",\"model\":\"").append(s.model);
  e.append("\",\"system_fingerprint\":\"fp_bench\",\"choices\":[{\"index\":0,\"delta\":");
  e.append(delta_json);
  e.append(",\"logprobs\":null,\"finish_reason\":").append(finish).append("}]}\n\n");
  return e;
}

void appendContentChunk(std::string& out, const Stream& s, int i) {
  std::string delta = "{\"content\":\"";
  // The words repeat after ten: chunk 12 takes index 2, "spreads ".
  delta.append(kWords[i % std::size(kWords)]);
  delta.append("\"}");
  appendChunkedEvent(out, chunkEvent(s, delta, "null"));
}

// Ends a stream in the order clients expect: finish chunk, usage chunk with empty choices, then
// [DONE]. Each content chunk counts as one token, so 20 chunks after a 250-token prompt report a
// total of 270.
void appendStreamEnd(std::string& out, const Stream& s, int prompt_tokens) {
  appendChunkedEvent(out, chunkEvent(s, "{}", "\"stop\""));
  std::string usage = "data: {\"id\":\"";
  usage.append(s.id);
  usage.append("\",\"object\":\"chat.completion.chunk\",\"created\":");
  usage.append(std::to_string(s.created));
  usage.append(",\"model\":\"").append(s.model);
  usage.append("\",\"system_fingerprint\":\"fp_bench\",\"choices\":[],\"usage\":{");
  usage.append("\"prompt_tokens\":").append(std::to_string(prompt_tokens));
  usage.append(",\"completion_tokens\":").append(std::to_string(s.total));
  usage.append(",\"total_tokens\":").append(std::to_string(prompt_tokens + s.total));
  usage.append("}}\n\n");
  appendChunkedEvent(out, usage);
  appendChunkedEvent(out, "data: [DONE]\n\n");
  // The zero-size chunk ends the HTTP body. Without it a client on a kept-alive connection would
  // go on waiting after [DONE].
  out.append("0\r\n\r\n");
}

// One client connection, owned by the loop that accepted it. Bytes gather in `in` until a request
// is complete; answers gather in `out`, of which the first out_off bytes are already sent.
struct Conn {
  int fd = -1;
  // Tells this connection from an earlier one with the same descriptor number; timers carry a copy
  // of it.
  uint64_t gen = 0;
  std::string in;
  std::string out;
  size_t out_off = 0;
  bool want_out = false;  // EPOLLOUT armed
  bool close_after = false;
  // Set once 100 Continue is queued for the current request, and reset when its body is complete.
  bool sent_continue = false;
  std::optional<Stream> stream;  // a delayed stream in progress
  int prompt_tokens = 0;
};

// Wake-up for the next chunk of a delayed stream. It names the connection by fd and gen instead of
// a pointer, since the connection may be gone by the time it is due.
struct Timer {
  int64_t due;
  int fd;
  uint64_t gen;
  // Used through std::greater, which puts the earliest due time on top of the priority queue.
  bool operator>(const Timer& o) const { return due > o.due; }
};

// One thread's event loop with its own epoll set, connections and timers, so none of these needs a
// lock. Methods that return false have destroyed the Conn they were given, and the caller must not
// touch it again.
class Loop {
 public:
  Loop(int listen_fd, const Options& opts, int stop_fd)
      : listen_fd_(listen_fd), opts_(opts), stop_fd_(stop_fd) {}

  void run() {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0) {
      std::perror("epoll_create1");
      std::exit(1);
    }
    add(listen_fd_, EPOLLIN);
    // The eventfd is never read, so it stays readable once written. A single write therefore wakes
    // every loop that watches it.
    add(stop_fd_, EPOLLIN);
    std::vector<epoll_event> events(512);
    while (!g_stop.load(std::memory_order_relaxed)) {
      int timeout = -1;
      // Sleeps until the earliest timer is due, not at all if it is overdue, and without limit
      // when there is none. Delays are clamped to an hour, so the difference fits an int.
      if (!timers_.empty())
        timeout = static_cast<int>(std::max<int64_t>(0, timers_.top().due - nowMs()));
      const int n = epoll_wait(ep_, events.data(), static_cast<int>(events.size()), timeout);
      if (n < 0 && errno != EINTR) {
        std::perror("epoll_wait");
        break;
      }
      // After EINTR n is -1, so this loop is skipped and only the timers are looked at.
      for (int i = 0; i < n; ++i) {
        const int fd = events[static_cast<size_t>(i)].data.fd;
        const uint32_t ev = events[static_cast<size_t>(i)].events;
        if (fd == listen_fd_) {
          acceptAll();
        } else if (fd == stop_fd_) {
          g_stop = true;
        } else {
          onEvent(fd, ev);
        }
      }
      fireTimers();
    }
    for (auto& [fd, c] : conns_) ::close(fd);
    conns_.clear();
    ::close(ep_);
  }

 private:
  void add(int fd, uint32_t ev) {
    epoll_event e{};
    e.events = ev;
    e.data.fd = fd;
    epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &e);
  }
  void mod(int fd, uint32_t ev) {
    epoll_event e{};
    e.events = ev;
    e.data.fd = fd;
    epoll_ctl(ep_, EPOLL_CTL_MOD, fd, &e);
  }

  void acceptAll() {
    for (;;) {
      // The new socket does not inherit O_NONBLOCK from the listener on Linux, so it is asked for
      // here; a blocking socket would stall every connection of this loop.
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;  // EAGAIN, or out of descriptors: the kernel keeps the rest queued
      }
      const int one = 1;
      // Sends small chunks at once; with Nagle's algorithm on, a short event could wait for the
      // acknowledgement of the one before it.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto c = std::make_unique<Conn>();
      c->fd = fd;
      c->gen = ++gen_;
      conns_[fd] = std::move(c);
      g_open.fetch_add(1, std::memory_order_relaxed);
      g_accepted.fetch_add(1, std::memory_order_relaxed);
      add(fd, EPOLLIN | EPOLLRDHUP);
    }
  }

  // Takes fd by value because callers pass c.fd, which dies with the erased Conn. Any timer still
  // queued for the connection is dropped later by fireTimers().
  void closeConn(int fd) {
    auto it = conns_.find(fd);
    if (it == conns_.end()) return;
    epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    conns_.erase(it);
    g_open.fetch_sub(1, std::memory_order_relaxed);
  }

  void onEvent(int fd, uint32_t ev) {
    auto it = conns_.find(fd);
    if (it == conns_.end()) return;
    Conn& c = *it->second;
    if (ev & EPOLLOUT) {
      // flush() may have closed the connection, in which case c is already gone.
      if (!flush(c)) return;
    }
    if (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
      char buf[65536];
      for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
          c.in.append(buf, static_cast<size_t>(n));
          // Also limits what a client can pipeline while a delayed stream keeps process() from
          // consuming input.
          if (c.in.size() > kMaxHeaderBytes + kMaxBodyBytes) {
            closeConn(fd);
            return;
          }
          // A short read means the socket is empty for now, which saves a further read just to see
          // EAGAIN. The epoll set is level-triggered, so anything that arrives later, including
          // the end of input, is reported again.
          if (static_cast<size_t>(n) < sizeof buf) break;
          continue;
        }
        if (n == 0) {
          // The end of the client's input closes the connection at once, along with any stream or
          // unsent output.
          closeConn(fd);
          return;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        closeConn(fd);
        return;
      }
      if (!process(c)) return;
      flush(c);
    }
  }

  // Writes what is pending; false when the connection was closed.
  bool flush(Conn& c) {
    while (c.out_off < c.out.size()) {
      const ssize_t n =
          ::send(c.fd, c.out.data() + c.out_off, c.out.size() - c.out_off, MSG_NOSIGNAL);
      if (n > 0) {
        c.out_off += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // EPOLLOUT is armed only while output is stuck. A level-triggered set would otherwise
        // report the writable socket on every wait and keep the loop spinning.
        if (!c.want_out) {
          c.want_out = true;
          mod(c.fd, EPOLLIN | EPOLLOUT | EPOLLRDHUP);
        }
        return true;
      }
      closeConn(c.fd);
      return false;
    }
    c.out.clear();
    c.out_off = 0;
    if (c.want_out) {
      c.want_out = false;
      mod(c.fd, EPOLLIN | EPOLLRDHUP);
    }
    // The output may run empty between two chunks of a delayed stream, so the close waits until
    // the stream is finished as well.
    if (c.close_after && !c.stream) {
      closeConn(c.fd);
      return false;
    }
    return true;
  }

  // Answers every complete request in the input; false when the connection was closed.
  bool process(Conn& c) {
    // Stops at a delayed stream, because a later answer must not land between its chunks, and
    // after a request that closes the connection. What is left stays in c.in.
    while (!c.stream && !c.close_after) {
      const size_t hend = c.in.find("\r\n\r\n");
      if (hend == std::string::npos) {
        if (c.in.size() > kMaxHeaderBytes) {
          closeConn(c.fd);
          return false;
        }
        return true;
      }
      // A view into c.in, as are the request line and header values below. They stay valid only
      // until the erase at the end of this round.
      const std::string_view head(c.in.data(), hend);
      const size_t line_end = head.find("\r\n");
      const std::string_view request_line = head.substr(0, line_end);
      size_t content_length = 0;
      bool chunked = false, expect_continue = false, close = false;
      size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
      while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        if (e == std::string_view::npos) e = head.size();
        const std::string_view line = head.substr(pos, e - pos);
        // After the last line this lies past the end of head, which ends the loop.
        pos = e + 2;
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = trim(line.substr(0, colon));
        const std::string_view value = trim(line.substr(colon + 1));
        if (iequals(name, "content-length")) {
          std::from_chars(value.data(), value.data() + value.size(), content_length);
        } else if (iequals(name, "transfer-encoding")) {
          chunked = value.find("chunked") != std::string_view::npos;
        } else if (iequals(name, "expect")) {
          expect_continue = iequals(value, "100-continue");
        } else if (iequals(name, "connection")) {
          close = iequals(value, "close");
        }
      }
      // Comes after the header loop, so HTTP/1.0 closes whatever the Connection header said.
      if (request_line.ends_with("HTTP/1.0")) close = true;
      if (content_length > kMaxBodyBytes) {
        closeConn(c.fd);
        return false;
      }

      std::string body;
      size_t consumed = 0;
      if (chunked) {
        // The body is decoded afresh on each call until its last chunk has arrived, so no decoder
        // state is kept between reads.
        auto decoded = decodeChunked(std::string_view(c.in).substr(hend + 4), body);
        if (decoded == kBad) {
          closeConn(c.fd);
          return false;
        }
        if (decoded == kIncomplete) {
          maybeContinue(c, expect_continue);
          return true;
        }
        consumed = hend + 4 + decoded;
      } else {
        if (c.in.size() < hend + 4 + content_length) {
          maybeContinue(c, expect_continue);
          return true;
        }
        body.assign(c.in, hend + 4, content_length);
        consumed = hend + 4 + content_length;
      }
      // Must be set before answer(), which decides from it whether to send "Connection: close".
      // The close itself happens in flush(), once the output has gone out.
      c.close_after = close;
      c.sent_continue = false;
      answer(c, request_line, body);
      // Only now may the input go, since request_line points into it. Bytes after this request are
      // kept for the next round.
      c.in.erase(0, consumed);
    }
    return true;
  }

  // The two largest size_t values, which no real count of consumed bytes can reach.
  static constexpr size_t kIncomplete = static_cast<size_t>(-1);
  static constexpr size_t kBad = static_cast<size_t>(-2);

  // Decodes a chunked body; gives the bytes consumed, kIncomplete or kBad.
  static size_t decodeChunked(std::string_view in, std::string& body) {
    size_t pos = 0;
    for (;;) {
      const size_t e = in.find("\r\n", pos);
      if (e == std::string_view::npos) return kIncomplete;
      size_t n = 0;
      // Parsing stops at the first character that is no hex digit, so a chunk extension such as
      // ";name=value" is skipped.
      auto [p, ec] = std::from_chars(in.data() + pos, in.data() + e, n, 16);
      if (ec != std::errc() || n > kMaxBodyBytes || body.size() + n > kMaxBodyBytes) return kBad;
      pos = e + 2;
      if (n == 0) {
        // Trailers, if any, end with an empty line.
        const size_t end = in.find("\r\n", pos);
        if (end == std::string_view::npos) return kIncomplete;
        if (end == pos) return pos + 2;
        const size_t tend = in.find("\r\n\r\n", pos);
        if (tend == std::string_view::npos) return kIncomplete;
        return tend + 4;
      }
      // Waits for the data and its closing CRLF together, so a chunk is appended whole or not at
      // all.
      if (in.size() < pos + n + 2) return kIncomplete;
      body.append(in.substr(pos, n));
      pos += n + 2;
    }
  }

  // process() parses the same headers again on each read until the body is complete; the flag
  // keeps the interim answer from going out more than once. It is only queued here, and the
  // caller's flush sends it.
  void maybeContinue(Conn& c, bool expect_continue) {
    if (expect_continue && !c.sent_continue) {
      c.sent_continue = true;
      c.out.append("HTTP/1.1 100 Continue\r\n\r\n");
    }
  }

  // Queues the answer to one complete request in c.out; sending is left to the caller's flush. A
  // delayed stream queues only its start and leaves the rest to fireTimers().
  void answer(Conn& c, std::string_view request_line, std::string_view body) {
    const bool is_post = request_line.starts_with("POST ");
    const size_t sp = request_line.find(' ');
    std::string_view target =
        sp == std::string_view::npos ? std::string_view() : request_line.substr(sp + 1);
    // "/v1/chat/completions?x=1 HTTP/1.1" is cut first at the space, then at the question mark. If
    // either is absent, find gives npos and substr keeps the whole text.
    target = target.substr(0, target.find(' '));
    target = target.substr(0, target.find('?'));

    if (request_line.starts_with("GET ") && target == "/stats") {
      char buf[200];
      const int n = std::snprintf(buf, sizeof buf,
                                  "{\"requests\":%llu,\"streams\":%llu,\"open_connections\":%lld,"
                                  "\"accepted_connections\":%llu}",
                                  static_cast<unsigned long long>(g_requests.load()),
                                  static_cast<unsigned long long>(g_streams.load()),
                                  static_cast<long long>(g_open.load()),
                                  static_cast<unsigned long long>(g_accepted.load()));
      whole(c, 200, "application/json", std::string_view(buf, static_cast<size_t>(n)));
      return;
    }
    // Only the end of the path counts, so any base path in front of /chat/completions works.
    if (!is_post || !target.ends_with("/chat/completions")) {
      whole(c, 404, "application/json",
            R"({"error":{"message":"unknown endpoint","type":"invalid_request_error"}})");
      return;
    }
    g_requests.fetch_add(1, std::memory_order_relaxed);
    const uint64_t serial = ++serial_;
    // A rough estimate of four bytes per token over the whole JSON body: 1,000 bytes count as 250.
    const int prompt_tokens = static_cast<int>(body.size() / 4);
    Stream s;
    s.id = "chatcmpl-bench" + std::to_string(serial);
    s.model = modelMember(body);
    s.created = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();

    if (!boolMember(body, "stream")) {
      std::string json;
      json.reserve(768);
      json.append("{\"id\":\"").append(s.id);
      json.append("\",\"object\":\"chat.completion\",\"created\":")
          .append(std::to_string(s.created));
      json.append(",\"model\":\"").append(s.model);
      json.append(
          "\",\"choices\":[{\"index\":0,\"message\":{\"role\":\"assistant\",\"content\":\"");
      json.append(kAnswerText);
      json.append("\",\"refusal\":null},\"logprobs\":null,\"finish_reason\":\"stop\"}],");
      json.append("\"usage\":{\"prompt_tokens\":").append(std::to_string(prompt_tokens));
      json.append(",\"completion_tokens\":64,\"total_tokens\":");
      json.append(std::to_string(prompt_tokens + 64));
      json.append(",\"prompt_tokens_details\":{\"cached_tokens\":0}},");
      json.append("\"system_fingerprint\":\"fp_bench\"}");
      whole(c, 200, "application/json", json);
      return;
    }

    g_streams.fetch_add(1, std::memory_order_relaxed);
    // The request's own value wins over the flag, and both are clamped. With 0 or less the stream
    // has the role chunk and the end but no content.
    s.total = std::clamp(intMember(body, "bench_chunks").value_or(opts_.chunks), 0, kMaxChunks);
    s.delay_ms = std::clamp(intMember(body, "bench_chunk_delay_ms").value_or(opts_.chunk_delay_ms),
                            0, 3'600'000);
    c.out.append(
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\n"
        "Transfer-Encoding: chunked\r\nCache-Control: no-cache\r\nx-request-id: bench-");
    c.out.append(std::to_string(serial));
    c.out.append(c.close_after ? "\r\nConnection: close\r\n\r\n" : "\r\n\r\n");
    appendChunkedEvent(c.out, chunkEvent(s, R"({"role":"assistant","content":""})", "null"));
    // Without a delay the whole stream is built in memory now and goes out in as few writes as the
    // socket takes, with no timer involved.
    if (s.delay_ms == 0) {
      for (int i = 0; i < s.total; ++i) appendContentChunk(c.out, s, i);
      appendStreamEnd(c.out, s, prompt_tokens);
      return;
    }
    // The rest follows on the timer; no further request is read on this connection until then.
    c.prompt_tokens = prompt_tokens;
    c.stream = std::move(s);
    // Reads the delay from c.stream because s has just been moved from.
    timers_.push(Timer{nowMs() + c.stream->delay_ms, c.fd, c.gen});
  }

  void whole(Conn& c, int status, std::string_view type, std::string_view body) {
    char head[256];
    const int n =
        std::snprintf(head, sizeof head,
                      "HTTP/1.1 %d %s\r\nContent-Type: %.*s\r\nContent-Length: %zu\r\n"
                      "openai-processing-ms: 1\r\n%s\r\n",
                      status, status == 200 ? "OK" : "Not Found", static_cast<int>(type.size()),
                      type.data(), body.size(), c.close_after ? "Connection: close\r\n" : "");
    c.out.append(head, static_cast<size_t>(n));
    c.out.append(body);
  }

  // Sends one chunk for each timer that is due. With 20 chunks and a delay of 50 ms they leave
  // about 50, 100 and so on up to 1,000 ms after the start, and the end of the stream goes out
  // together with the last one.
  void fireTimers() {
    const int64_t now = nowMs();
    while (!timers_.empty() && timers_.top().due <= now) {
      const Timer t = timers_.top();
      timers_.pop();
      auto it = conns_.find(t.fd);
      // The connection has closed, or its descriptor number now belongs to a newer one with
      // another gen.
      if (it == conns_.end() || it->second->gen != t.gen || !it->second->stream) continue;
      Conn& c = *it->second;
      Stream& s = *c.stream;
      if (s.sent < s.total) {
        appendContentChunk(c.out, s, s.sent);
        ++s.sent;
      }
      if (s.sent >= s.total) {
        appendStreamEnd(c.out, s, c.prompt_tokens);
        c.stream.reset();
      } else {
        // The delay is at least 1 ms here, so the new timer is due after `now` and this loop ends.
        timers_.push(Timer{now + s.delay_ms, c.fd, c.gen});
      }
      if (!flush(c)) continue;
      // A request pipelined behind the stream is answered now.
      if (!c.stream && !c.in.empty()) {
        if (process(c)) flush(c);
      }
    }
  }

  int listen_fd_;
  // A reference, so the Options in main() must outlive the loop.
  const Options& opts_;
  int stop_fd_;
  int ep_ = -1;
  uint64_t gen_ = 0;
  // Counted per loop, so with several threads two loops can each hand out chatcmpl-bench1.
  uint64_t serial_ = 0;
  std::unordered_map<int, std::unique_ptr<Conn>> conns_;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
};

int listenOn(const std::string& host, uint16_t port, bool reuseport) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Has to be set before bind, and on each socket that shares the port, the first one included.
  if (reuseport) setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // Takes numeric IPv4 addresses only, no host names. A malformed one does not set errno, so it is
  // set here for the caller's message.
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || listen(fd, 4096) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Gives the port the kernel chose when 0 was asked for.
uint16_t boundPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

int parseInt(const char* s, const char* flag) {
  char* end = nullptr;
  const long v = std::strtol(s, &end, 10);
  // Rejects an empty value, trailing text such as "12x", and negative or huge numbers. An
  // overflowing value comes back from strtol as LONG_MAX and fails the upper bound.
  if (end == s || *end != '\0' || v < 0 || v > 1'000'000'000) {
    std::fprintf(stderr, "bad value for %s: %s\n", flag, s);
    std::exit(2);
  }
  return static_cast<int>(v);
}

}  // namespace

int main(int argc, char** argv) {
  Options opts;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", argv[i]);
        std::exit(2);
      }
      // Advances the loop's own i, so the value is not taken for a flag in the next round.
      return argv[++i];
    };
    if (a == "--free-port") {
      const int fd = listenOn("127.0.0.1", 0, false);
      if (fd < 0) return 1;
      std::printf("%u\n", boundPort(fd));
      ::close(fd);
      return 0;
    } else if (a == "--host") {
      opts.host = next();
    } else if (a == "--port") {
      opts.port = static_cast<uint16_t>(std::min(parseInt(next(), "--port"), 65535));
    } else if (a == "--threads") {
      opts.threads = std::clamp(parseInt(next(), "--threads"), 1, 64);
    } else if (a == "--chunks") {
      opts.chunks = std::min(parseInt(next(), "--chunks"), kMaxChunks);
    } else if (a == "--chunk-delay-ms") {
      opts.chunk_delay_ms = parseInt(next(), "--chunk-delay-ms");
    } else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }

  // Signals are taken by a waiting thread; the loops see an eventfd.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Must come before any thread starts: threads inherit the mask, and sigwait() below relies on
  // the signals being blocked everywhere.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  const int stop_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);

  std::vector<int> listeners;
  const bool reuse = opts.threads > 1;
  const int first = listenOn(opts.host, opts.port, reuse);
  if (first < 0) {
    std::fprintf(stderr, "listen on %s:%u: %s\n", opts.host.c_str(), opts.port,
                 std::strerror(errno));
    return 1;
  }
  const uint16_t port = boundPort(first);
  listeners.push_back(first);
  // The other listeners bind the port the first one got, so --port 0 still ends in one port shared
  // by all threads.
  for (int i = 1; i < opts.threads; ++i) {
    const int fd = listenOn(opts.host, port, true);
    if (fd < 0) {
      std::fprintf(stderr, "listen: %s\n", std::strerror(errno));
      return 1;
    }
    listeners.push_back(fd);
  }
  std::printf("PORT %u\n", port);
  // A pipe makes standard output fully buffered, and a parent waiting for the PORT line would not
  // see it without the flush. Clients may connect already; the kernel queues them until the loops
  // run.
  std::fflush(stdout);

  std::vector<std::unique_ptr<Loop>> loops;
  std::vector<std::thread> threads;
  for (int fd : listeners) loops.push_back(std::make_unique<Loop>(fd, opts, stop_fd));
  // Captures a reference to an element of `loops`, so that vector must not change while the
  // threads run.
  for (auto& l : loops) threads.emplace_back([&l] { l->run(); });

  int sig = 0;
  sigwait(&set, &sig);
  // Set before the write, so a loop woken by the eventfd finds the flag already up.
  g_stop = true;
  const uint64_t one = 1;
  (void)!::write(stop_fd, &one, sizeof one);
  for (auto& t : threads) t.join();
  for (int fd : listeners) ::close(fd);
  ::close(stop_fd);
  return 0;
}
