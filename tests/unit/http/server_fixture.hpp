/*
 * Lets a test act on a handler while it is still running: the handlers run on the server's worker
 * threads, the test on its own, and the two meet in Probe's flags and counters. Building a
 * TestServer registers the routes and starts listening, so the port can be used as soon as the
 * constructor returns. Client then makes blocking requests and gathers each answer into a Reply,
 * while the socket helpers work on bare descriptors that the caller closes. The waiting helpers
 * take a time limit, so a missed event shows as a failed check and not as a hang.
 */
#pragma once
// The server in-process on 127.0.0.1 port 0, plain and TLS, and the clients that drive it:
// libcurl, raw sockets. Shared by the server's test files.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/h2_client.hpp"
#include "fixtures/test_cert.hpp"
#include "http/server.hpp"

namespace corvane::http::test_support {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using fixtures::H2Client;
using fixtures::testCert;

// Suspends the coroutine on a timer of its own executor. A thread sleep here would stall every
// other connection served by the same worker.
inline Awaitable<void> sleepFor(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

// Waits (in a handler) until `flag` is set, at most `limit`.
inline Awaitable<bool> waitFor(const std::atomic<bool>& flag,
                               std::chrono::milliseconds limit = 5s) {
  // The limit counts the nominal 5 ms sleeps, not the clock, so the real wait can be somewhat
  // longer. The flag is read again at the end, so false means it was still unset when time ran
  // out.
  for (auto waited = 0ms; !flag && waited < limit; waited += 5ms) co_await sleepFor(5ms);
  co_return flag.load();
}

// Waits (in the test) until `cond` holds, at most `limit`.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so it runs at least once even with a limit of zero.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// --- libcurl client ---------------------------------------------------------------------------

struct Reply {
  // The outcome of the transfer itself, apart from the HTTP status: a 500 answer still gives
  // CURLE_OK, while a dropped connection gives an error here.
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
  // Connections opened for this request: 0 means an earlier one was reused.
  long new_connections = 0;
  long http_version = 0;

  std::string header(const std::string& lower_name) const {
    const auto it = headers.find(lower_name);
    return it == headers.end() ? "" : it->second;
  }
};

// Keeps one curl handle for its whole life. The handle holds on to its connection between calls,
// which is what lets a second Do to the same server run over keep-alive.
class Client {
 public:
  // Over TLS curl asks for h2 by ALPN unless `http_version` says otherwise; plain is HTTP/1.1.
  explicit Client(bool tls, long http_version = CURL_HTTP_VERSION_2TLS)
      : tls_(tls), http_version_(http_version) {
    static std::once_flag once;
    // Global setup has to come before the first handle and must not run twice, though tests create
    // clients on several threads.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    h_ = curl_easy_init();
  }
  ~Client() { curl_easy_cleanup(h_); }

  // Called inside Do, on the thread that called it, once the bytes are already in the reply's
  // body. The view is valid only during the call.
  std::function<void(std::string_view)> on_chunk;

  Reply Do(uint16_t port, const std::string& method, const std::string& path,
           const std::string& body = "") {
    Reply r;
    const std::string url =
        std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + path;
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    // Changes only the method word that is sent; how curl treats the bodies is set by the options
    // below.
    curl_easy_setopt(h_, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(h_, CURLOPT_NOBODY, method == "HEAD" ? 1L : 0L);
    if (method == "POST" || method == "PUT") {
      // curl keeps the pointer and does not copy the bytes, so body must outlive the transfer, as
      // the caller's argument does. The explicit size lets a body contain zero bytes.
      curl_easy_setopt(h_, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    } else {
      // Setting this to 1 takes the handle out of the POST state left by an earlier call, but it
      // also clears NOBODY. HEAD therefore passes 0, or curl would wait for a body that never
      // comes.
      curl_easy_setopt(h_, CURLOPT_HTTPGET, method == "HEAD" ? 0L : 1L);
      curl_easy_setopt(h_, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    curl_easy_setopt(h_, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(h_, CURLOPT_PROXY, "");
    curl_easy_setopt(h_, CURLOPT_HTTP_VERSION, http_version_);
    // curl checks the server's certificate, so the test certificate has to be named as a trusted
    // one.
    if (tls_) curl_easy_setopt(h_, CURLOPT_CAINFO, testCert().cert.c_str());
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &Client::onWrite);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(h_, CURLOPT_HEADERFUNCTION, &Client::onHeader);
    curl_easy_setopt(h_, CURLOPT_HEADERDATA, &r);
    // onWrite reaches the local reply through this pointer, so it is set only while the transfer
    // runs.
    reply_ = &r;
    r.code = curl_easy_perform(h_);
    reply_ = nullptr;
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &r.status);
    curl_easy_getinfo(h_, CURLINFO_NUM_CONNECTS, &r.new_connections);
    curl_easy_getinfo(h_, CURLINFO_HTTP_VERSION, &r.http_version);
    return r;
  }

 private:
  static size_t onWrite(char* data, size_t, size_t n, void* self) {
    auto* c = static_cast<Client*>(self);
    c->reply_->body.append(data, n);
    if (c->on_chunk) c->on_chunk(std::string_view(data, n));
    // Returning anything but the full count would make curl abort the transfer with a write error.
    return n;
  }
  // curl calls this once per header line. The status line and the closing blank line normally have
  // no colon and are skipped; "Content-Type: text/plain" is stored as "content-type" with
  // "text/plain". A repeated field keeps its last value only.
  static size_t onHeader(char* data, size_t, size_t n, void* reply) {
    std::string line(data, n);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      // std::tolower is undefined for negative values, which a plain char can hold, hence the cast
      // to unsigned char first.
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
      static_cast<Reply*>(reply)->headers[name] = value;
    }
    return n;
  }

  bool tls_;
  long http_version_;
  CURL* h_;
  Reply* reply_ = nullptr;
};

// --- raw sockets --------------------------------------------------------------------------------

inline int connectTo(uint16_t port) { return fixtures::connectLoopback(port); }

// A connection to the server on 127.0.0.1 from another loopback address ("127.0.0.2").
inline int connectFrom(const char* local_ip, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, local_ip, &local.sin_addr);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding before connecting fixes the source address the server sees. The local port was left at
  // zero, so the kernel picks a free one.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Gives up quietly when the peer has closed, since a server may refuse a request before all of it
// is sent; the test judges by the answer. MSG_NOSIGNAL turns a write to a closed socket into an
// error instead of a SIGPIPE that would end the test process.
inline void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads until the peer closes or `limit` passes; `closed` tells which.
inline std::string readUntilClosed(int fd, bool& closed, std::chrono::milliseconds limit = 5s) {
  std::string out;
  closed = false;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // Polling in 20 ms steps brings the loop back to its deadline even when the peer stays silent.
    if (::poll(&p, 1, 20) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A reset connection counts as closed, just like an orderly end.
    if (n <= 0) {
      closed = true;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Reads one answer with a Content-Length.
inline std::string readAnswer(int fd, std::chrono::milliseconds limit = 5s) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    const size_t head_end = out.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      const size_t cl = out.find("Content-Length: ");
      // The field name with its colon and space is 16 characters. With the head ending at offset
      // 100 and a length of 17, the answer is whole at 100 + 4 + 17 = 121 bytes. Without the field
      // the length counts as 0, so an interim "100 Continue" is returned once its head is in.
      const size_t len = cl == std::string::npos ? 0 : std::stoul(out.substr(cl + 16));
      if (out.size() >= head_end + 4 + len) break;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// --- the server under test
// ------------------------------------------------------------------------

inline constexpr size_t kBigAnswer = size_t{64} << 20;

// Bytes the allocator has handed out and not taken back: what the program holds, without the
// allocator's caches (or, under AddressSanitizer, its quarantine of freed blocks).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

inline size_t liveHeapBytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// The process's address space and resident memory in KiB, from /proc.
inline std::pair<long, long> memoryKiB() {
  std::ifstream in("/proc/self/status");
  long vm = 0, rss = 0;
  for (std::string line; std::getline(in, line);) {
    // std::stol skips the padding after the label and stops at the unit, so "VmSize:    5120 kB"
    // yields 5120. A label that is not found leaves its number at 0.
    if (line.starts_with("VmSize:")) vm = std::stol(line.substr(7));
    if (line.starts_with("VmRSS:")) rss = std::stol(line.substr(6));
  }
  return {vm, rss};
}

// Shared between the test thread and handlers on the reactor threads.
struct Probe {
  std::atomic<bool> handler_started{false};
  // Set by the test to let /slow answer.
  std::atomic<bool> release{false};
  std::atomic<bool> cancelled{false};
  std::atomic<bool> client_saw_first{false};
  std::atomic<bool> handler_saw_first{false};
  std::atomic<bool> write_failed{false};
  std::atomic<int> chunks_written{0};
  std::atomic<int> slow_started{0};  // /slow handlers that began
  std::atomic<int> keyed_bodies{0};  // /keyed requests whose body was read
  // Guards the three vectors below, which handlers on both workers may append to; the atomics
  // above do without it.
  std::mutex mu;
  std::vector<uint16_t> peer_ports;
  std::vector<std::string> peer_ips;
  std::vector<bool> tls_flags;
};

class TestServer {
 public:
  explicit TestServer(bool tls, ServerOptions opts = {}) {
    engine.Use(Recovery());
    engine.GET("/hello",
               [this](Request& req, RequestContext&, ResponseWriter& w) { return hello(req, w); });
    engine.POST("/echo", [](Request& req, RequestContext&, ResponseWriter& w) -> Awaitable<void> {
      // Puts the spare capacity behind the body into the answer, so a client sees "5 padded" for a
      // five-byte body with at least kBodyPadding bytes of room after it.
      const bool padded = req.body.capacity() >= req.body.size() + kBodyPadding;
      w.Text(200, std::to_string(req.body.size()) + (padded ? " padded" : " unpadded"));
      co_return;
    });
    // Behind a key check that runs on the request head, as the client API's is.
    engine.POST("/keyed",
                [this](Request& req, RequestContext&, ResponseWriter& w) -> Awaitable<void> {
                  ++probe.keyed_bodies;
                  w.Text(200, std::to_string(req.body.size()));
                  co_return;
                },
                {HeadCheck([](Request& req, RequestContext&, ResponseWriter& w,
                              Next next) -> Awaitable<void> {
                  if (req.Header("Authorization") != "Bearer good") {
                    w.Json(401, R"({"error":"invalid api key"})");
                    // Returning without calling next ends the chain here, so the handler above
                    // does not run and keyed_bodies stays unchanged.
                    co_return;
                  }
                  co_await next();
                })});
    engine.GET("/stream",
               [this](Request&, RequestContext&, ResponseWriter& w) { return stream(w); });
    engine.GET("/stream-joined",
               [](Request&, RequestContext&, ResponseWriter& w) -> Awaitable<void> {
                 // Sends one chunk along each path: with the header, on its own, and with the end
                 // of the stream.
                 co_await w.BeginStream(200, "data: with the header\n\n");
                 co_await w.Write("data: alone\n\n");
                 co_await w.End("data: with the end\n\n");
               });
    // Every byte was there at the start: the stream is begun and ended at once.
    engine.GET("/stream-whole",
               [](Request& req, RequestContext&, ResponseWriter& w) -> Awaitable<void> {
                 const bool empty = req.Query("empty") == "1";
                 co_await w.BeginStream(200, empty ? "" : "data: all at once\n\n", true);
               });
    engine.GET("/slow",
               [this](Request&, RequestContext& ctx, ResponseWriter& w) { return slow(ctx, w); });
    engine.GET("/stream-forever", [this](Request&, RequestContext& ctx, ResponseWriter& w) {
      return streamForever(ctx, w);
    });
    engine.GET("/drip",
               [this](Request&, RequestContext& ctx, ResponseWriter& w) { return drip(ctx, w); });
    engine.GET("/big", [](Request&, RequestContext&, ResponseWriter& w) -> Awaitable<void> {
      w.Text(200, std::string(kBigAnswer, 'x'));
      co_return;
    });
    engine.GET("/throw", [](Request&, RequestContext&, ResponseWriter&) -> Awaitable<void> {
      // The co_return after the throw makes this lambda a coroutine, so the exception surfaces
      // when the handler is awaited and not when it is called.
      throw std::runtime_error("handler fault");
      co_return;
    });

    // These settings override whatever the caller passed; limits, timeouts and callbacks in opts
    // are kept. Port 0 lets the system choose a free port, which port() reports.
    opts.host = "127.0.0.1";
    opts.port = 0;
    opts.workers = 2;
    opts.tls = tls;
    if (tls) {
      opts.cert_file = testCert().cert;
      opts.key_file = testCert().key;
    }
    server = std::make_unique<Server>(engine, opts);
    auto started = server->Start();
    if (!started) throw std::runtime_error(started.error().message);
  }

  uint16_t port() const { return server->port(); }

  Engine engine;
  Probe probe;
  // Declared last and so destroyed first: the handlers use probe through the captured this, and it
  // must still exist while the server shuts down.
  std::unique_ptr<Server> server;

 private:
  Awaitable<void> hello(Request& req, ResponseWriter& w) {
    {
      // The block releases the lock before the answer is built, so no handler holds it while the
      // other worker waits.
      std::lock_guard lock(probe.mu);
      probe.peer_ports.push_back(req.peer_port);
      probe.peer_ips.push_back(req.peer_ip);
      probe.tls_flags.push_back(req.tls);
    }
    w.SetHeader("X-Path", req.path + "|" + req.raw_query);
    w.Json(200, R"({"hello":"world"})");
    co_return;
  }

  // Writes one chunk, waits until the client has it, then writes the next: proves the flush.
  Awaitable<void> stream(ResponseWriter& w) {
    w.SetHeader("Content-Type", "text/event-stream");
    co_await w.BeginStream(200);
    co_await w.Write("data: first\n\n");
    // If the first chunk were held back, the client would never set its flag. The wait would then
    // end after 5 s with false, which the test can report, instead of both sides waiting for each
    // other.
    probe.handler_saw_first = co_await waitFor(probe.client_saw_first);
    co_await w.Write("data: second\n\n");
    co_await w.End();
  }

  Awaitable<void> slow(RequestContext& ctx, ResponseWriter& w) {
    // Registered before handler_started is set: a test may drop the connection the moment it sees
    // that flag, and the callback has to be in place by then.
    CancelRegistration reg(&ctx.cancellation, [this] { probe.cancelled = true; });
    probe.handler_started = true;
    ++probe.slow_started;
    // Cancellation does not end this wait. A test that has seen cancelled sets release as well, or
    // the handler lingers for up to 10 s.
    co_await waitFor(probe.release, 10s);
    w.Text(200, "done");
  }

  // 1 KiB chunks as fast as the client takes them, up to 16 MiB.
  Awaitable<void> drip(RequestContext& ctx, ResponseWriter& w) {
    CancelRegistration reg(&ctx.cancellation, [this] { probe.cancelled = true; });
    probe.handler_started = true;
    co_await w.BeginStream(200);
    for (int i = 0; i < 16384; ++i) {
      // There is no sleep here, so awaiting Write is the only thing that paces the loop. A false
      // result ends the handler, and chunks_written then holds the number of writes that
      // succeeded.
      if (!co_await w.Write(std::string(1024, 'x'))) {
        probe.write_failed = true;
        co_return;
      }
      ++probe.chunks_written;
    }
  }

  Awaitable<void> streamForever(RequestContext& ctx, ResponseWriter& w) {
    CancelRegistration reg(&ctx.cancellation, [this] { probe.cancelled = true; });
    probe.handler_started = true;
    co_await w.BeginStream(200);
    // Bounded despite the name: 1000 rounds with 5 ms pauses last at least about 5 s, long enough
    // for a client to leave midway, yet the handler still ends if no write ever fails.
    for (int i = 0; i < 1000; ++i) {
      if (!co_await w.Write(std::string(1024, 'x'))) {
        probe.write_failed = true;
        co_return;
      }
      co_await sleepFor(5ms);
    }
  }
};

}  // namespace corvane::http::test_support
