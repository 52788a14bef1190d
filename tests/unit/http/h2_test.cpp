// HTTP/2 over TLS, driven by nghttp2's client session (fixtures/h2_client.hpp): what libcurl
// does not let a test do (many streams at will, resets, windows that are never opened, floods).

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "server_fixture.hpp"

namespace corvane::http {
namespace {

using namespace std::chrono_literals;
using namespace test_support;

TEST(Http2, AlpnChoosesH2AndEachOfManyStreamsGetsItsOwnAnswer) {
  TestServer s(true);
  H2Client c(s.port());
  ASSERT_TRUE(c.handshake_ok());
  EXPECT_EQ(c.alpn(), "h2");

  // More streams than the server lets run at once (100): the rest wait their turn.
  std::map<int32_t, std::string> hellos, echoes, streams;
  for (int i = 0; i < 150; ++i) {
    const std::string q = std::to_string(i);
    hellos[c.Submit("GET", "/hello?i=" + q)] = "/hello|i=" + q;
    const std::string body(static_cast<size_t>(i) * 1000, 'b');
    if (i % 10 == 0)
      echoes[c.Submit("POST", "/echo", &body)] = std::to_string(body.size()) + " padded";
    if (i % 10 == 5) streams[c.Submit("GET", "/stream-joined")] = "";
  }
  ASSERT_TRUE(c.PumpAll());
  for (const auto& [id, path] : hellos) {
    const auto& r = c.result(id);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.at("x-path"), path);
    EXPECT_EQ(r.body, R"({"hello":"world"})");
    EXPECT_EQ(r.error_code, NGHTTP2_NO_ERROR);
  }
  for (const auto& [id, body] : echoes) EXPECT_EQ(c.result(id).body, body);
  for (const auto& [id, unused] : streams) {
    EXPECT_EQ(c.result(id).body, "data: with the header\n\ndata: alone\n\ndata: with the end\n\n");
  }
  std::lock_guard lock(s.probe.mu);
  EXPECT_EQ(s.probe.peer_ports.size(), 150u);
  EXPECT_EQ(s.probe.peer_ports.front(), s.probe.peer_ports.back()) << "one connection";
}

TEST(Http2, ResetStreamCancelsItsRequestOnly) {
  for (const std::string path : {"/slow", "/stream-forever"}) {
    SCOPED_TRACE(path);
    TestServer s(true);
    H2Client c(s.port());
    const int32_t id = c.Submit("GET", path);
    ASSERT_TRUE(c.Pump([&] { return s.probe.handler_started.load(); }));
    c.Reset(id);
    ASSERT_TRUE(c.Pump([&] { return s.probe.cancelled.load(); }, 5s));
    // The connection serves on.
    const int32_t next = c.Submit("GET", "/hello");
    ASSERT_TRUE(c.Pump([&] { return c.result(next).closed; }));
    EXPECT_EQ(c.result(next).status, 200);
    s.probe.release = true;
  }
}

TEST(Http2, SlowReaderStallsOnlyItsStreamAndIsResetAtTheWriteDeadline) {
  ServerOptions opts;
  opts.write_timeout = 600ms;
  opts.deadline_sweep = 50ms;
  TestServer s(true, opts);
  H2Client c(s.port(), {.hold_stream_windows = true});
  const int32_t drip = c.Submit("GET", "/drip");
  ASSERT_TRUE(c.Pump([&] { return s.probe.handler_started.load(); }));
  c.Pump([] { return false; }, 200ms);
  // The handler is held at the stream's window (64 KiB): it has not raced ahead into memory.
  const int written = s.probe.chunks_written.load();
  EXPECT_LE(written, 70);
  EXPECT_GE(written, 60);
  // Another stream on the same connection is answered meanwhile.
  const int32_t hello = c.Submit("GET", "/hello");
  ASSERT_TRUE(c.Pump([&] { return c.result(hello).closed; }, 2s));
  EXPECT_EQ(c.result(hello).status, 200);
  // The stalled stream is reset once it has made no progress for the write deadline, and its
  // request is cancelled; the connection stays.
  ASSERT_TRUE(c.Pump([&] { return c.result(drip).closed; }, 3s));
  EXPECT_EQ(c.result(drip).error_code, NGHTTP2_CANCEL);
  EXPECT_TRUE(eventually([&] { return s.probe.cancelled.load(); }));
  EXPECT_FALSE(c.eof());
}

TEST(Http2, LimitsHold) {
  ServerOptions opts;
  opts.max_body_bytes = 1024;
  opts.max_header_bytes = 2048;
  opts.body_limits_by_prefix = {{"/hello", 10}};
  TestServer s(true, opts);
  struct Case {
    std::string name;
    std::string path;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string answer;
  };
  const std::string too_large = R"({"error":"request body too large"})";
  const std::vector<Case> cases = {
      {"body within limit", "/echo", std::string(1024, 'b'), {}, 200, "1024 padded"},
      {"body over limit", "/echo", std::string(1025, 'b'), {}, 413, too_large},
      {"body far over limit", "/echo", std::string(200000, 'b'), {}, 413, too_large},
      {"announced length over limit",
       "/echo",
       std::string(5000, 'b'),
       {{"content-length", "5000"}},
       413,
       too_large},
      {"header list over limit",
       "/echo",
       "",
       {{"x-big", std::string(3000, 'a')}},
       431,
       R"({"error":"request header fields too large"})"},
      {"within the prefix limit",
       "/hello",
       std::string(10, 'b'),
       {},
       404,
       R"({"error":"not found"})"},
      {"prefix limit", "/hello", std::string(11, 'b'), {}, 413, too_large},
      {"prefix limit, escaped path", "/%68ello", std::string(11, 'b'), {}, 413, too_large},
      {"malformed escape in the path",
       "/hel%zzlo",
       "",
       {},
       400,
       R"({"error":"malformed request target"})"},
  };
  H2Client c(s.port());
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const int32_t id = c.Submit("POST", k.path, &k.body, k.headers);
    ASSERT_TRUE(c.Pump([&] { return c.result(id).closed; }));
    EXPECT_EQ(c.result(id).status, k.status);
    EXPECT_EQ(c.result(id).body, k.answer);
  }
  // Refusals cost a stream, not the connection.
  const int32_t id = c.Submit("GET", "/hello");
  ASSERT_TRUE(c.Pump([&] { return c.result(id).closed; }));
  EXPECT_EQ(c.result(id).status, 200);
}

TEST(Http2, IdleAndSilentConnectionsAndStreamsAreClosed) {
  ServerOptions opts;
  opts.read_header_timeout = 300ms;
  opts.idle_timeout = 300ms;
  opts.read_body_timeout = 300ms;
  opts.deadline_sweep = 50ms;
  TestServer s(true, opts);
  {
    // Header complete, body never sent: the stream is reset, the connection serves on.
    H2Client c(s.port());
    const int32_t id = c.Submit("POST", "/echo", nullptr, {}, /*open_ended=*/true);
    ASSERT_TRUE(c.Pump([&] { return c.result(id).closed; }, 3s));
    EXPECT_EQ(c.result(id).error_code, NGHTTP2_CANCEL);
    const int32_t next = c.Submit("GET", "/hello");
    ASSERT_TRUE(c.Pump([&] { return c.result(next).closed; }));
    EXPECT_EQ(c.result(next).status, 200);
  }
  {
    // Handshake, preface and SETTINGS, then nothing.
    H2Client c(s.port());
    EXPECT_FALSE(c.Pump([] { return false; }, 3s));
    EXPECT_TRUE(c.eof());
    EXPECT_TRUE(c.goaway());
  }
  {
    // A HEADERS frame that promises a CONTINUATION which never comes: nothing else may use the
    // connection meanwhile, so the header time limit closes it.
    H2Client c(s.port());
    ASSERT_TRUE(c.SendRaw(std::string("\x00\x00\x01\x01\x00\x00\x00\x00\x01\x82", 10)));
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(c.Pump([] { return false; }, 3s));
    EXPECT_TRUE(c.eof());
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
  }
  {
    H2Client c(s.port());
    const int32_t id = c.Submit("GET", "/hello");
    ASSERT_TRUE(c.Pump([&] { return c.result(id).closed; }));
    EXPECT_FALSE(c.Pump([] { return false; }, 3s));
    EXPECT_TRUE(c.eof());
    EXPECT_TRUE(c.goaway());
    EXPECT_EQ(c.goaway_code(), NGHTTP2_NO_ERROR);
  }
}

TEST(Http2, GracefulShutdownSendsGoawayAndFinishesStreamsInFlight) {
  TestServer s(true);
  H2Client c(s.port());
  const int32_t slow = c.Submit("GET", "/slow");
  ASSERT_TRUE(c.Pump([&] { return s.probe.handler_started.load(); }));
  std::thread stopper([&] { s.server->Shutdown(10s); });
  ASSERT_TRUE(c.Pump([&] { return c.goaway(); }, 5s));
  s.probe.release = true;
  ASSERT_TRUE(c.Pump([&] { return c.result(slow).closed; }));
  EXPECT_EQ(c.result(slow).status, 200);
  EXPECT_EQ(c.result(slow).body, "done");
  EXPECT_FALSE(s.probe.cancelled);
  c.Pump([] { return false; }, 3s);
  EXPECT_TRUE(c.eof()) << "the connection stayed open after its last stream";
  stopper.join();
}

// A client that opens streams and resets them at once, over and over ("rapid reset"): what the
// server holds does not grow, and handlers that outlive their streams are bounded.
TEST(Http2, RapidResetBurstsDoNotGrowMemory) {
  TestServer s(true);
  // `rounds` times: open `per_round` streams, reset them all (with `wait_handlers`, once
  // their handlers have begun).
  auto burst = [&](const std::string& path, int rounds, int per_round, bool wait_handlers) {
    H2Client c(s.port());
    for (int round = 0; round < rounds && !c.eof(); ++round) {
      std::vector<int32_t> ids;
      for (int i = 0; i < per_round; ++i) ids.push_back(c.Submit("GET", path));
      const int started = (round + 1) * per_round;
      if (wait_handlers) c.Pump([&] { return s.probe.slow_started >= started; }, 5s);
      for (const int32_t id : ids) c.Reset(id);
      c.flush();
    }
    c.Pump([] { return false; }, 300ms);
    return std::make_pair(c.goaway(), c.goaway_code());
  };
  burst("/hello", 4, 50, false);  // warm up
  const size_t before = liveHeapBytes();
  for (int i = 0; i < 10; ++i) burst("/hello", 18, 50, false);
  // Handlers that run on after their streams were reset pile up until the connection is cut.
  const auto [cut, code] = burst("/slow", 10, 50, true);
  EXPECT_TRUE(cut);
  EXPECT_EQ(code, NGHTTP2_ENHANCE_YOUR_CALM);
  s.probe.release = true;
  EXPECT_TRUE(eventually([&] { return s.server->OpenHttp2Streams() == 0; }));
  // A connection counts until its handlers have returned and it is freed.
  EXPECT_TRUE(eventually([&] { return s.server->OpenConnections() == 0; }));
  const auto grown = static_cast<long>(liveHeapBytes()) - static_cast<long>(before);
  EXPECT_LT(grown, 1 << 20) << "the heap grew by " << grown << " bytes";

  H2Client c(s.port());
  const int32_t id = c.Submit("GET", "/hello");
  ASSERT_TRUE(c.Pump([&] { return c.result(id).closed; }));
  EXPECT_EQ(c.result(id).status, 200);
}

TEST(Http2, PingAndSettingsFloodsFromAClientThatDoesNotReadEndTheConnection) {
  TestServer s(true);
  H2Client c(s.port(), {.small_receive_buffer = true});
  ASSERT_TRUE(c.PumpAll());
  // Thousands of PINGs whose answers the client never reads: the server stops queueing
  // answers and drops the connection rather than buffering without end.
  for (int i = 0; i < 300000; ++i) {
    nghttp2_submit_ping(c.session(), NGHTTP2_FLAG_NONE, nullptr);
    nghttp2_submit_settings(c.session(), NGHTTP2_FLAG_NONE, nullptr, 0);
    if (i % 100 == 99 && !c.flush()) break;
  }
  if (!c.eof()) c.Pump([] { return false; }, 5s);
  EXPECT_TRUE(c.eof());
  // The server is unharmed.
  H2Client d(s.port());
  const int32_t id = d.Submit("GET", "/hello");
  ASSERT_TRUE(d.Pump([&] { return d.result(id).closed; }));
  EXPECT_EQ(d.result(id).status, 200);
}

// The key check of /keyed runs on the request head: a stream without the key is answered
// while its body is still coming, and the body is never read.
TEST(Http2, KeyCheckOnTheHeadAnswersBeforeTheBody) {
  TestServer s(true);
  H2Client c(s.port());
  const std::string part(256 << 10, 'b');
  const int32_t refused =
      c.SubmitUnfinished("POST", "/keyed", part, {{"content-length", "67108864"}});
  ASSERT_TRUE(c.Pump([&] { return c.result(refused).closed; }));
  EXPECT_EQ(c.result(refused).status, 401);
  EXPECT_EQ(c.result(refused).body, R"({"error":"invalid api key"})");
  EXPECT_EQ(s.probe.keyed_bodies.load(), 0);

  const std::string body = "hello";
  const int32_t ok = c.Submit("POST", "/keyed", &body, {{"authorization", "Bearer good"}});
  ASSERT_TRUE(c.Pump([&] { return c.result(ok).closed; }));
  EXPECT_EQ(c.result(ok).status, 200);
  EXPECT_EQ(c.result(ok).body, "5");
}

// Streams whose bodies keep coming but never finish: the connection holds no more than its
// budget of them, because the windows the client needs to send more are not granted beyond
// it. Once they are gone, a body that fits is read as usual.
TEST(Http2, UnfinishedBodiesStayWithinTheBudget) {
  ServerOptions opts;
  constexpr size_t kBudget = size_t{16} << 20;
  opts.h2_connection_body_budget = kBudget;
  opts.max_concurrent_streams = 101;  // room for one more request beside the 100
  TestServer s(true, opts);
  H2Client warm(s.port());
  const int32_t w = warm.Submit("GET", "/hello");
  ASSERT_TRUE(warm.Pump([&] { return warm.result(w).closed; }));

  H2Client c(s.port());
  std::vector<int32_t> ids;
  {
    const std::string two_mib(size_t{2} << 20, 'b');
    for (int i = 0; i < 100; ++i) ids.push_back(c.SubmitUnfinished("POST", "/echo", two_mib));
  }
  // The client's own copies of the bodies are allocated before this.
  const size_t before = liveHeapBytes();
  // The client sends until the server grants nothing more: its connection window stays shut.
  ASSERT_TRUE(c.Pump(
      [&] {
        return c.body_bytes_sent() > kBudget / 2 &&
               nghttp2_session_get_remote_window_size(c.session()) == 0;
      },
      20s));
  // What was sent has arrived once the server answers a request sent after it.
  const int32_t ping = c.Submit("GET", "/hello");
  ASSERT_TRUE(c.Pump([&] { return c.result(ping).closed; }));
  const auto grown = static_cast<long>(liveHeapBytes()) - static_cast<long>(before);
  EXPECT_LT(grown, static_cast<long>(kBudget + (size_t{4} << 20)))
      << "the heap grew by " << grown << " bytes";
  EXPECT_GT(grown, static_cast<long>(kBudget / 2)) << "the budget was not used";

  for (const int32_t id : ids) c.Reset(id);
  const std::string three_mib(size_t{3} << 20, 'c');
  const int32_t fits = c.Submit("POST", "/echo", &three_mib);
  ASSERT_TRUE(c.Pump([&] { return c.result(fits).closed; }));
  EXPECT_EQ(c.result(fits).status, 200);
  EXPECT_EQ(c.result(fits).body, "3145728 padded");
}

}  // namespace
}  // namespace corvane::http
