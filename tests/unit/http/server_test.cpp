// The server in-process on 127.0.0.1 port 0, plain, TLS with HTTP/1.1 and TLS with HTTP/2,
// driven by libcurl and raw sockets.

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/request_prep.hpp"
#include "server_fixture.hpp"

namespace corvane::http {
namespace {

using namespace std::chrono_literals;
using namespace test_support;

// How the client reaches the server: plain HTTP/1.1, HTTP/1.1 over TLS, HTTP/2 over TLS.
enum class Mode { kPlain, kTls, kH2 };

class ServerModes : public ::testing::TestWithParam<Mode> {
 protected:
  bool tls() const { return GetParam() != Mode::kPlain; }
  long curlVersion() const {
    return GetParam() == Mode::kTls ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS;
  }
  Client client() const { return Client(tls(), curlVersion()); }
  // HTTP/1.1 frames a stream in chunks; HTTP/2 in DATA frames, with no such header.
  std::string chunked() const { return GetParam() == Mode::kH2 ? "" : "chunked"; }
};

INSTANTIATE_TEST_SUITE_P(Protocols, ServerModes,
                         ::testing::Values(Mode::kPlain, Mode::kTls, Mode::kH2),
                         [](const auto& info) {
                           return std::string(info.param == Mode::kPlain ? "Plain"
                                              : info.param == Mode::kTls ? "TLS"
                                                                         : "H2");
                         });

TEST_P(ServerModes, KeepAliveRequestsShareOneConnection) {
  TestServer s(tls());
  Client c = client();
  for (int i = 0; i < 3; ++i) {
    const Reply r = c.Do(s.port(), "GET", "/hello?x=1%202&y");
    ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"hello":"world"})");
    EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.header("content-length"), "17");
    EXPECT_EQ(r.header("x-path"), "/hello|x=1%202&y");
    EXPECT_FALSE(r.header("date").empty());
    // Plain HTTP stays HTTP/1.1 even for a client that would take h2.
    EXPECT_EQ(r.http_version,
              GetParam() == Mode::kH2 ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1);
    EXPECT_EQ(r.new_connections, i == 0 ? 1 : 0);
  }
  std::lock_guard lock(s.probe.mu);
  ASSERT_EQ(s.probe.peer_ports.size(), 3u);
  EXPECT_EQ(s.probe.peer_ports[0], s.probe.peer_ports[2]);
  EXPECT_EQ(s.probe.peer_ips[0], "127.0.0.1");
  EXPECT_EQ(s.probe.tls_flags[0], tls());
}

TEST_P(ServerModes, StreamedAnswerArrivesChunkByChunk) {
  TestServer s(tls());
  Client c = client();
  c.on_chunk = [&](std::string_view data) {
    if (data.find("first") != std::string_view::npos) s.probe.client_saw_first = true;
  };
  const Reply r = c.Do(s.port(), "GET", "/stream");
  ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "data: first\n\ndata: second\n\n");
  EXPECT_EQ(r.header("transfer-encoding"), chunked());
  EXPECT_EQ(r.header("content-type"), "text/event-stream");
  EXPECT_TRUE(s.probe.handler_saw_first) << "the first chunk was not flushed on its own";
}

TEST_P(ServerModes, StreamChunksSentWithTheHeaderAndTheEndKeepTheirFraming) {
  TestServer s(tls());
  Client c = client();
  const std::pair<std::string, std::string> cases[] = {
      {"/stream-joined", "data: with the header\n\ndata: alone\n\ndata: with the end\n\n"},
      {"/stream-whole", "data: all at once\n\n"},
      {"/stream-whole?empty=1", ""},
  };
  int i = 0;
  for (const auto& [path, body] : cases) {
    SCOPED_TRACE(path);
    // Each twice: the next answer on the connection proves the one before ended cleanly.
    for (int round = 0; round < 2; ++round, ++i) {
      const Reply r = c.Do(s.port(), "GET", path);
      ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, body);
      EXPECT_EQ(r.header("transfer-encoding"), chunked());
      EXPECT_EQ(r.new_connections, i == 0 ? 1 : 0);
    }
  }
}

TEST_P(ServerModes, RecoveryAnswers500AndServingGoesOn) {
  TestServer s(tls());
  Client c = client();
  const Reply bad = c.Do(s.port(), "GET", "/throw");
  ASSERT_EQ(bad.code, CURLE_OK);
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.body, "");
  const Reply good = c.Do(s.port(), "GET", "/hello");
  EXPECT_EQ(good.status, 200);
  EXPECT_EQ(good.new_connections, 0);
}

TEST_P(ServerModes, ClientGoingAwayFiresTheCancellation) {
  for (const std::string path : {"/slow", "/stream-forever"}) {
    SCOPED_TRACE(path);
    TestServer s(tls());
    std::thread client([&] {
      // Gives up as soon as the handler is running: curl drops the connection.
      Client init(tls());
      CURL* h = curl_easy_init();
      const std::string url =
          std::string(tls() ? "https" : "http") + "://127.0.0.1:" + std::to_string(s.port()) + path;
      curl_easy_setopt(h, CURLOPT_URL, url.c_str());
      curl_easy_setopt(h, CURLOPT_PROXY, "");
      curl_easy_setopt(h, CURLOPT_HTTP_VERSION, curlVersion());
      curl_easy_setopt(h, CURLOPT_CAINFO, testCert().cert.c_str());
      curl_easy_setopt(
          h, CURLOPT_XFERINFOFUNCTION,
          +[](void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
            return static_cast<Probe*>(p)->handler_started ? 1 : 0;
          });
      curl_easy_setopt(h, CURLOPT_XFERINFODATA, &s.probe);
      curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(
          h, CURLOPT_WRITEFUNCTION, +[](char*, size_t, size_t n, void*) -> size_t { return n; });
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 10000L);
      curl_easy_perform(h);
      curl_easy_cleanup(h);
    });
    client.join();
    EXPECT_TRUE(eventually([&] { return s.probe.cancelled.load(); }));
    s.probe.release = true;
  }
}

TEST(Server, BodyAndHeaderLimits) {
  ServerOptions opts;
  opts.max_body_bytes = 1024;
  opts.max_header_bytes = 2048;
  TestServer s(false, opts);
  struct Case {
    std::string name;
    std::string request;
    std::string status_line;
    std::string body;
  };
  const std::string big_header = "X-Big: " + std::string(3000, 'a') + "\r\n";
  const std::vector<Case> cases = {
      {"length within limit",
       "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1024\r\n\r\n" + std::string(1024, 'b'),
       "HTTP/1.1 200 OK", "1024 padded"},
      {"chunked within limit",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: "
       "chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK", "5 padded"},
      {"length over limit",
       "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1025\r\n\r\n" + std::string(1025, 'b'),
       "HTTP/1.1 413", R"({"error":"request body too large"})"},
      {"chunks over limit",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" +
           std::string(1024, 'c') + "\r\n1\r\nd\r\n0\r\n\r\n",
       "HTTP/1.1 413", R"({"error":"request body too large"})"},
      {"header over limit", "GET /hello HTTP/1.1\r\nHost: t\r\n" + big_header + "\r\n",
       "HTTP/1.1 431", R"({"error":"request header fields too large"})"},
      // Over the limit by less than its request line, in one write: the fields alone fit.
      {"header over limit by its request line",
       "GET /hello HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(2020, 'a') + "\r\n\r\n",
       "HTTP/1.1 431", R"({"error":"request header fields too large"})"},
      {"malformed request line", "GET /hello HTTP/9.x\r\nHost: t\r\n\r\n", "HTTP/1.1 400",
       R"({"error":"malformed request"})"},
      {"malformed escape in the path", "GET /hel%zzlo HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 400",
       R"({"error":"malformed request target"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = connectTo(s.port());
    ASSERT_GE(fd, 0);
    sendAll(fd, c.request);
    const std::string answer = readAnswer(fd);
    ::close(fd);
    EXPECT_EQ(answer.substr(0, c.status_line.size()), c.status_line) << answer;
    const size_t head_end = answer.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    EXPECT_EQ(answer.substr(head_end + 4), c.body);
  }
}

TEST(Server, SilentAndIdleConnectionsAreClosed) {
  ServerOptions opts;
  opts.read_header_timeout = 200ms;
  opts.idle_timeout = 200ms;
  TestServer s(false, opts);
  struct Case {
    std::string name;
    std::string send;
  };
  const std::vector<Case> cases = {
      {"nothing sent", ""},
      {"half a header", "GET /hello HTTP/1.1\r\nHost: t\r\n"},
      {"idle after one request", "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = connectTo(s.port());
    ASSERT_GE(fd, 0);
    sendAll(fd, c.send);
    bool closed = false;
    readUntilClosed(fd, closed);
    ::close(fd);
    EXPECT_TRUE(closed);
  }
}

TEST(Server, GracefulShutdownFinishesInFlightAndRefusesNew) {
  TestServer s(false);
  const uint16_t port = s.port();

  // An idle keep-alive connection, closed at once by the shutdown.
  const int idle = connectTo(port);
  ASSERT_GE(idle, 0);
  sendAll(idle, "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_NE(readAnswer(idle).find("200 OK"), std::string::npos);

  Reply slow;
  std::thread client([&] {
    Client c(false);
    slow = c.Do(port, "GET", "/slow");
  });
  ASSERT_TRUE(eventually([&] { return s.probe.handler_started.load(); }));

  std::thread stopper([&] { s.server->Shutdown(10s); });
  EXPECT_TRUE(eventually([&] {
    const int fd = connectTo(port);
    if (fd >= 0) ::close(fd);
    return fd < 0;
  })) << "new connections are still accepted";
  bool closed = false;
  readUntilClosed(idle, closed);
  ::close(idle);
  EXPECT_TRUE(closed) << "the idle connection stayed open";

  s.probe.release = true;
  client.join();
  stopper.join();
  EXPECT_EQ(slow.code, CURLE_OK);
  EXPECT_EQ(slow.status, 200);
  EXPECT_EQ(slow.body, "done");
  EXPECT_EQ(slow.header("connection"), "close");
  EXPECT_FALSE(s.probe.cancelled);
}

TEST(Server, ShutdownDeadlineClosesWhatIsLeft) {
  // With no time at all, the handler is closed on before its connection is watched.
  for (const auto deadline : {200ms, 0ms}) {
    SCOPED_TRACE(deadline.count());
    TestServer s(false);
    Reply slow;
    std::thread client([&] {
      Client c(false);
      slow = c.Do(s.port(), "GET", "/slow");
    });
    ASSERT_TRUE(eventually([&] { return s.probe.handler_started.load(); }));
    const auto begin = std::chrono::steady_clock::now();
    s.server->Shutdown(deadline);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
    EXPECT_TRUE(s.probe.cancelled);
    s.probe.release = true;
    client.join();
    EXPECT_NE(slow.code, CURLE_OK);
  }
}

TEST(Server, DefaultEventLoopsFollowTheCpusTheProcessMayUse) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> cpus;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &all)) cpus.push_back(i);
  }
  auto loops = [](unsigned workers) {
    ServerOptions o;
    o.host = "127.0.0.1";
    o.port = 0;
    o.workers = workers;
    Engine engine;
    Server server(engine, o);
    EXPECT_TRUE(server.Listen().has_value());
    return server.EventLoops();
  };
  // As under taskset: one CPU, then two where there are two.
  for (const size_t want : {size_t{1}, size_t{2}}) {
    if (want > cpus.size()) break;
    SCOPED_TRACE(want);
    cpu_set_t some;
    CPU_ZERO(&some);
    for (size_t i = 0; i < want; ++i) CPU_SET(cpus[i], &some);
    ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
    EXPECT_EQ(loops(0), want);
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  }
  EXPECT_EQ(loops(0), cpus.size());
  EXPECT_EQ(loops(3), 3u);
}

TEST(Server, ListenErrors) {
  TestServer first(false);
  const auto used = std::to_string(first.port());
  struct Case {
    std::string name;
    ServerOptions opts;
    std::string message;
  };
  ServerOptions in_use;
  in_use.host = "127.0.0.1";
  in_use.port = first.port();
  ServerOptions colons;
  colons.host = "::1";
  colons.port = 0;
  ServerOptions no_cert;
  no_cert.host = "127.0.0.1";
  no_cert.port = 0;
  no_cert.tls = true;
  no_cert.cert_file = "/nonexistent/cert.pem";
  no_cert.key_file = "/nonexistent/key.pem";
  ServerOptions bad_cert = no_cert;
  bad_cert.cert_file = testCert().key;  // a key is no certificate
  bad_cert.key_file = testCert().key;
  const std::vector<Case> cases = {
      {"port in use", in_use, "listen tcp 127.0.0.1:" + used + ": bind: address already in use"},
      {"unbracketed IPv6", colons, "listen tcp ::1:0: address ::1:0: too many colons in address"},
      {"missing certificate", no_cert, "open /nonexistent/cert.pem: no such file or directory"},
      {"not a certificate", bad_cert, "tls: load certificate " + testCert().key + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Engine engine;
    Server server(engine, c.opts);
    auto r = server.Start();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message.substr(0, c.message.size()), c.message);
  }
  // The first server is unharmed.
  Client client(false);
  EXPECT_EQ(client.Do(first.port(), "GET", "/hello").status, 200);
}

TEST(Server, RouteMistakesStopTheStart) {
  Engine engine;
  auto h = [](Request&, RequestContext&, ResponseWriter&) -> Awaitable<void> { co_return; };
  engine.GET("/a", h);
  engine.GET("/a", h);
  ServerOptions opts;
  opts.host = "127.0.0.1";
  opts.port = 0;
  Server server(engine, opts);
  auto r = server.Start();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("registered twice"), std::string::npos);
}

TEST(Server, HeadAndNoContentAnswersCarryNoBody) {
  TestServer s(false);
  const int fd = connectTo(s.port());
  ASSERT_GE(fd, 0);
  // HEAD goes through routing like anything else: no route here, so NoRoute answers, bodiless.
  sendAll(fd, "HEAD /hello HTTP/1.1\r\nHost: t\r\n\r\nGET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
  bool closed = false;
  const std::string answers = readUntilClosed(fd, closed, 1s);
  ::close(fd);
  const size_t second = answers.find("HTTP/1.1 200 OK");
  ASSERT_NE(second, std::string::npos) << answers;
  const std::string head_answer = answers.substr(0, second);
  EXPECT_EQ(head_answer.substr(0, 12), "HTTP/1.1 404");
  EXPECT_NE(head_answer.find("Content-Length: 21"), std::string::npos);
  EXPECT_EQ(head_answer.substr(head_answer.size() - 4), "\r\n\r\n");
  EXPECT_NE(answers.find(R"({"hello":"world"})"), std::string::npos);
}

TEST(Server, StalledBodiesAndReadersAreCutOffAtTheirDeadlines) {
  ServerOptions opts;
  opts.read_body_timeout = 300ms;
  opts.read_body_min_rate = 10;  // each byte buys 100 ms more
  opts.write_timeout = 300ms;
  opts.deadline_sweep = 50ms;
  TestServer s(false, opts);
  const std::string head = "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n";
  struct Case {
    std::string name;
    std::vector<std::string> pieces;  // sent one after another, 500 ms apart
  };
  const std::vector<Case> cases = {
      {"header complete, body never sent", {head}},
      {"body trickled slower than the deadline allows", {head + "a", "b", "c", "d", "e"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = connectTo(s.port());
    ASSERT_GE(fd, 0);
    bool closed = false;
    for (const auto& piece : c.pieces) {
      sendAll(fd, piece);
      readUntilClosed(fd, closed, 500ms);
      if (closed) break;
    }
    if (!closed) readUntilClosed(fd, closed, 3s);
    ::close(fd);
    EXPECT_TRUE(closed);
  }

  // A body that keeps the minimum rate is read whole, though it takes longer than the base time.
  {
    const int fd = connectTo(s.port());
    ASSERT_GE(fd, 0);
    sendAll(fd, "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\n");
    for (const char* piece : {"a", "b", "c", "d"}) {
      std::this_thread::sleep_for(100ms);
      sendAll(fd, piece);
    }
    EXPECT_NE(readAnswer(fd).find("4 padded"), std::string::npos);
    ::close(fd);
  }

  // A client that stops reading a large answer: closed once the socket buffers are full and
  // the write deadline passes, long before the answer could have gone out.
  {
    // The earlier connections are gone first, and this one is counted before its end is
    // awaited: otherwise the count can reach 0 as the last of them ends, before this one is
    // even accepted.
    ASSERT_TRUE(eventually([&] { return s.server->OpenConnections() == 0; }, 10s));
    const int fd = connectTo(s.port());
    ASSERT_GE(fd, 0);
    sendAll(fd, "GET /big HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return s.server->OpenConnections() == 1; }, 10s));
    ASSERT_TRUE(eventually([&] { return s.server->OpenConnections() == 0; }, 10s));
    bool closed = false;
    const std::string got = readUntilClosed(fd, closed, 5s);
    ::close(fd);
    EXPECT_TRUE(closed);
    EXPECT_LT(got.size(), kBigAnswer);
  }
}

TEST(Server, AnnouncedBodiesReserveNothingAhead) {
  ServerOptions opts;
  opts.max_body_bytes = size_t{100} << 20;
  TestServer s(false, opts);
  // Warm up: the reactors' first allocations are not the ones measured.
  {
    const int fd = connectTo(s.port());
    sendAll(fd, "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
    readAnswer(fd);
    ::close(fd);
  }
  const auto [vm_before, rss_before] = memoryKiB();
  std::vector<int> fds;
  for (int i = 0; i < 100; ++i) {
    const int fd = connectTo(s.port());
    ASSERT_GE(fd, 0);
    sendAll(fd, "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 60000000\r\n\r\nab");
    fds.push_back(fd);
  }
  // Each connection's header has been read once a request behind them all is answered.
  for (int round = 0; round < 2; ++round) {
    const int fd = connectTo(s.port());
    sendAll(fd, "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_NE(readAnswer(fd).find("200 OK"), std::string::npos);
    ::close(fd);
  }
  const auto [vm_after, rss_after] = memoryKiB();
  for (const int fd : fds) ::close(fd);
  // 100 x 60 MB would be 6 GB; a few MB of buffers and frames is what the connections cost.
  EXPECT_LT(vm_after - vm_before, 64 * 1024)
      << "address space grew by " << (vm_after - vm_before) << " KiB";
  EXPECT_LT(rss_after - rss_before, 32 * 1024)
      << "resident memory grew by " << (rss_after - rss_before) << " KiB";
}

TEST(Server, PathBodyLimits) {
  ServerOptions opts;
  opts.body_limits_by_prefix = {{"/echo", 10}};
  TestServer s(false, opts);

  struct Case {
    std::string target;
    size_t bytes;
    std::string status_line;
  };
  for (const Case& c : std::vector<Case>{{"/echo", 10, "HTTP/1.1 200"},
                                         {"/echo", 11, "HTTP/1.1 413"},
                                         {"/%65cho", 11, "HTTP/1.1 413"}}) {
    SCOPED_TRACE(c.target + " " + std::to_string(c.bytes));
    const int fd = connectTo(s.port());
    ASSERT_GE(fd, 0);
    sendAll(fd, "POST " + c.target + " HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                    std::to_string(c.bytes) + "\r\n\r\n" + std::string(c.bytes, 'b'));
    const std::string answer = readAnswer(fd);
    ::close(fd);
    EXPECT_EQ(answer.substr(0, c.status_line.size()), c.status_line) << answer;
  }
}

TEST(Server, ConnectionCap) {
  ServerOptions opts;
  opts.max_connections = 2;
  opts.max_connections_per_ip = 2;
  std::atomic<int> warnings{0};
  opts.warn = [&](std::string_view, std::string_view) { ++warnings; };
  TestServer s(false, opts);
  // Two open connections are the cap: a third is closed at once, and served again once one
  // of the two has gone.
  const int a = connectTo(s.port());
  const int b = connectTo(s.port());
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  sendAll(a, "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
  sendAll(b, "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_NE(readAnswer(a).find("200 OK"), std::string::npos);
  EXPECT_NE(readAnswer(b).find("200 OK"), std::string::npos);
  const int c = connectTo(s.port());
  ASSERT_GE(c, 0);
  bool closed = false;
  EXPECT_EQ(readUntilClosed(c, closed, 3s), "");
  EXPECT_TRUE(closed);
  ::close(c);
  EXPECT_EQ(warnings.load(), 1);
  ::close(a);
  EXPECT_TRUE(eventually([&] {
    const int d = connectTo(s.port());
    sendAll(d, "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
    const bool served = readAnswer(d, 1s).find("200 OK") != std::string::npos;
    ::close(d);
    return served;
  }));
  ::close(b);
}

TEST(Server, BodyDeadlineGrowsOnlyAtTheMinimumRate) {
  ServerOptions opts;
  opts.read_body_timeout = 10s;
  opts.read_body_min_rate = 500;
  opts.read_request_timeout = 60s;
  const SteadyTime t0{};
  struct Case {
    std::string name;
    SteadyTime request_start;
    uint64_t min_rate;
    uint64_t received;
    SteadyTime deadline;
  };
  const std::vector<Case> cases = {
      {"nothing yet: the base time", t0, 500, 0, t0 + 10s},
      {"a byte buys 2 ms", t0, 500, 1, t0 + 10s + 2ms},
      {"500 bytes buy a second", t0, 500, 500, t0 + 11s},
      {"20,000 bytes buy 40 s", t0, 500, 20000, t0 + 50s},
      {"never past the request's overall deadline", t0, 500, 1000000, t0 + 60s},
      {"the overall deadline counts from the head", t0 - 55s, 500, 0, t0 + 5s},
      {"no minimum rate: progress buys nothing", t0, 0, 1000000, t0 + 10s},
      {"huge counts do not overflow", t0, 1, UINT64_MAX, t0 + 60s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    opts.read_body_min_rate = c.min_rate;
    EXPECT_EQ(BodyDeadline(opts, c.request_start, t0).After(c.received), c.deadline);
  }
}

TEST(Server, ChunkLinesAndTrailersAreHeldToTheHeaderLimit) {
  TestServer s(false);
  const std::string head = "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string mib(size_t{1} << 20, 'e');
  struct Case {
    std::string name;
    std::string request;
    std::string status_line;
  };
  const std::vector<Case> cases = {
      {"extensions and trailers within the limit",
       head + "5;name=value\r\nhello\r\n0\r\nX-Trailer: t\r\n\r\n", "HTTP/1.1 200"},
      {"a chunk extension of 1 MiB", head + "1;" + mib, "HTTP/1.1 400"},
      {"a trailer section of 1 MiB", head + "1\r\na\r\n0\r\nX-Trailer: " + mib, "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = connectTo(s.port());
    ASSERT_GE(fd, 0);
    const size_t before = liveHeapBytes();
    sendAll(fd, c.request);
    const std::string answer = readAnswer(fd);
    // Measured while the connection is still open: what it holds is bounded by the header
    // limit (64 KiB), not by what the client sent.
    const auto grown = static_cast<long>(liveHeapBytes()) - static_cast<long>(before);
    ::close(fd);
    EXPECT_EQ(answer.substr(0, c.status_line.size()), c.status_line) << answer;
    EXPECT_LT(grown, 512 << 10) << "the heap grew by " << grown << " bytes";
  }
}

// The key check of /keyed runs on the request head: a request without the key is answered
// while its body is still coming, and the body is never read.
TEST(Server, KeyCheckOnTheHeadAnswersBeforeTheBody) {
  TestServer s(false);
  struct Case {
    std::string name;
    std::string key;
    bool expect_continue;
    std::string first_line;
  };
  const std::vector<Case> cases = {
      {"no key", "", false, "HTTP/1.1 401"},
      {"wrong key", "Authorization: Bearer bad\r\n", false, "HTTP/1.1 401"},
      {"no key, waiting for 100 Continue", "", true, "HTTP/1.1 401"},
      {"good key, waiting for 100 Continue", "Authorization: Bearer good\r\n", true,
       "HTTP/1.1 100 Continue"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = connectTo(s.port());
    ASSERT_GE(fd, 0);
    // 64 MiB announced, a little of it sent: the answer comes without the rest.
    sendAll(fd, "POST /keyed HTTP/1.1\r\nHost: t\r\nContent-Length: 67108864\r\n" + c.key +
                    (c.expect_continue ? "Expect: 100-continue\r\n\r\n"
                                       : "\r\n" + std::string(16384, 'b')));
    const std::string got = readAnswer(fd);
    ::close(fd);
    EXPECT_EQ(got.substr(0, c.first_line.size()), c.first_line) << got;
    if (c.first_line.ends_with("401")) {
      EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
    }
  }
  EXPECT_EQ(s.probe.keyed_bodies.load(), 0);

  // With the key, the body is read and the handler runs.
  const int fd = connectTo(s.port());
  sendAll(fd,
          "POST /keyed HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer good\r\n"
          "Content-Length: 5\r\n\r\nhello");
  const std::string answer = readAnswer(fd);
  ::close(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\n5")) << answer;
  EXPECT_EQ(s.probe.keyed_bodies.load(), 1);
}

// Sockets from one address that trickle their requests fill only that address's share of the
// connections; another address is still served, and each trickled body is cut at the base
// time of its deadline.
TEST(Server, SlowSendersFromOneAddressCannotTakeEverySlot) {
  ServerOptions opts;
  opts.max_connections = 8;
  opts.max_connections_per_ip = 3;
  opts.read_body_timeout = 2s;
  opts.read_body_min_rate = 500;
  opts.deadline_sweep = 50ms;
  std::mutex mu;
  std::vector<std::string> warned;
  opts.warn = [&](std::string_view, std::string_view peer) {
    std::lock_guard lock(mu);
    warned.emplace_back(peer);
  };
  TestServer s(false, opts);

  std::vector<int> slow;
  for (int i = 0; i < 3; ++i) {
    const int fd = connectFrom("127.0.0.2", s.port());
    ASSERT_GE(fd, 0);
    sendAll(fd, "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n");
    slow.push_back(fd);
  }
  ASSERT_TRUE(eventually([&] { return s.server->OpenConnections() == 3; }));
  // A fourth from the same address is closed at once, with one warning naming the address.
  const int refused = connectFrom("127.0.0.2", s.port());
  ASSERT_GE(refused, 0);
  bool closed = false;
  EXPECT_EQ(readUntilClosed(refused, closed, 3s), "");
  EXPECT_TRUE(closed);
  ::close(refused);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(warned, std::vector<std::string>{"127.0.0.2"});
  }
  // Another address is served meanwhile.
  const int other = connectFrom("127.0.0.3", s.port());
  ASSERT_GE(other, 0);
  sendAll(other, "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_NE(readAnswer(other).find("200 OK"), std::string::npos);
  ::close(other);

  // One byte every 100 ms (10 bytes/s, far below 500) buys 2 ms each: the body is cut soon
  // after its 2 s base time, long before its 1,000 bytes could have arrived.
  const int trickle = slow.front();
  size_t sent = 0;
  closed = false;
  while (!closed && sent < 100) {
    sendAll(trickle, "a");
    ++sent;
    readUntilClosed(trickle, closed, 100ms);
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(sent, 60u) << "a trickled body was not cut at its base deadline";
  for (const int fd : slow) ::close(fd);
}

}  // namespace
}  // namespace corvane::http
