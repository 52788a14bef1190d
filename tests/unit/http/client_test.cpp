#include "http/client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <type_traits>

#include "fixtures/fake_upstream.hpp"
#include "fixtures/run_coroutine.hpp"
#include "fixtures/test_cert.hpp"
#include "http/server.hpp"

namespace corvane::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using fixtures::Chunk;
using fixtures::FakeUpstream;
using fixtures::Reply;

// What the tests read back from one exchange.
struct Outcome {
  std::optional<Error> send_error;
  int status = 0;
  HeaderList headers;
  std::vector<std::string> chunks;  // every non-empty Read, in order
  std::optional<Error> read_error;
  size_t high_water = 0;

  std::string Body() const {
    std::string all;
    for (const auto& c : chunks) all += c;
    return all;
  }
};

asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Sends and reads to the end (or the first error); `between_reads` runs after each chunk.
asio::awaitable<Outcome> Exchange(const Client& client, UpstreamRequest req,
                                  Cancellation* cancel = nullptr,
                                  std::chrono::milliseconds between_reads = 0ms) {
  Outcome out;
  auto resp = co_await client.Send(std::move(req), cancel);
  if (!resp) {
    out.send_error = resp.error();
    co_return out;
  }
  out.status = resp->status;
  out.headers = resp->headers;
  while (true) {
    auto chunk = co_await resp->body.Read();
    if (!chunk) {
      out.read_error = chunk.error();
      break;
    }
    if (chunk->empty()) break;
    out.chunks.push_back(std::move(*chunk));
    if (between_reads > 0ms) co_await Sleep(between_reads);
  }
  out.high_water = resp->body.HighWaterMark();
  co_return out;
}

class ClientTest : public ::testing::Test {
 protected:
  // Runs `aw` to completion on the test's reactor (this thread), as a server reactor would.
  template <class T>
  T Run(asio::awaitable<T> aw) {
    return fixtures::RunOn(ioc_, std::move(aw));
  }

  // Runs the reactor until `done` holds, at most 10 s: what happens to idle connections is
  // seen only while it runs.
  bool RunUntil(const std::function<bool()>& done) {
    return Run([&]() -> asio::awaitable<bool> {
      for (int i = 0; i < 2000 && !done(); ++i) co_await Sleep(5ms);
      co_return done();
    }());
  }

  Outcome Get(const Client& client, std::string path) {
    return Run(Exchange(client, {"GET", up_.url() + path}));
  }

  asio::io_context ioc_;
  FakeUpstream up_;
};

bool Has(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

TEST_F(ClientTest, SendsMethodsHeadersAndBodiesAndKeepsEveryAnswerHeader) {
  Reply answer = Reply::Json(201, R"({"ok":true})");
  answer.headers.insert(answer.headers.end(),
                        {{"Set-Cookie", "a=1"}, {"X-Mixed-Case", "v"}, {"Set-Cookie", "b=2"}});
  up_.Always({}, answer);

  struct Case {
    std::string method;
    std::string body;
    std::string expected_response_body;
  };
  const std::vector<Case> cases = {
      {"GET", "", R"({"ok":true})"},
      {"POST", R"({"model":"m"})", R"({"ok":true})"},
      {"PUT", "x", R"({"ok":true})"},
      {"DELETE", "", R"({"ok":true})"},
      {"HEAD", "", ""},
  };
  Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    UpstreamRequest req(c.method, up_.url() + "/v1/things?key=q1",
                        {{"X-Multi", "one"},
                         {"Content-Type", "application/json"},
                         {"X-Multi", "two"},
                         {"x-api-key", ""}},
                        c.body);
    Outcome out = Run(Exchange(client, req));
    ASSERT_FALSE(out.send_error) << out.send_error->message;
    EXPECT_FALSE(out.read_error);
    EXPECT_EQ(out.status, 201);
    EXPECT_EQ(out.Body(), c.expected_response_body);
    const HeaderList expected_tail = {
        {"Set-Cookie", "a=1"}, {"X-Mixed-Case", "v"}, {"Set-Cookie", "b=2"}};
    ASSERT_GE(out.headers.size(), 4u);
    EXPECT_EQ(out.headers[0],
              (std::pair<std::string, std::string>{"Content-Type", "application/json"}));
    EXPECT_EQ(HeaderList(out.headers.begin() + 1, out.headers.begin() + 4), expected_tail);

    auto rec = up_.requests().back();
    EXPECT_EQ(rec.method, c.method);
    EXPECT_EQ(rec.target, "/v1/things?key=q1");
    EXPECT_EQ(rec.body, c.body);
    EXPECT_EQ(rec.HeaderCount("X-Multi"), 2u);
    EXPECT_EQ(rec.HeaderCount("x-api-key"), 1u);  // sent, with its empty value
    EXPECT_EQ(rec.Header("x-api-key"), "");
    EXPECT_EQ(rec.Header("Content-Type"), "application/json");
    // Nothing the caller did not ask for: no compression offer, no default Accept or Expect.
    EXPECT_EQ(rec.HeaderCount("Accept-Encoding"), 0u);
    EXPECT_EQ(rec.HeaderCount("Accept"), 0u);
    EXPECT_EQ(rec.HeaderCount("Expect"), 0u);
  }
  // Idle connections are reused.
  EXPECT_EQ(up_.total_connections(), 1);
}

TEST_F(ClientTest, ResponseHeaderLookupIgnoresCase) {
  UpstreamResponse r;
  r.headers = {{"content-type", "text/event-stream"}, {"X-A", "1"}, {"x-a", "2"}};
  EXPECT_EQ(r.Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(r.Header("X-A"), "1");
  EXPECT_EQ(r.Header("missing"), "");
}

TEST_F(ClientTest, ReachesHostsByNameThroughTheResolver) {
  up_.Always({.path = "/v1/models"}, Reply::Json(200, "{}"));
  Outcome out = Run(
      Exchange(Client(), {"GET", "http://localhost:" + std::to_string(up_.port()) + "/v1/models"}));
  ASSERT_FALSE(out.send_error) << out.send_error->message;
  EXPECT_EQ(out.status, 200);
}

TEST_F(ClientTest, StreamsChunksAsTheyArriveAndInOrder) {
  // The second event is held back until the client has the first: a client that buffered the
  // body would wait forever (and fail on the fixture's time limit).
  up_.Always({.method = "POST", .path = "/v1/chat/completions"},
             Reply::Sse({{"data: 1\n\n"},
                         {"data: 2\n\n", 0ms, "first-read"},
                         {"data: 3\n\n", 20ms},
                         {"data: [DONE]\n\n", 20ms}}));
  Client client;
  auto flow = [&]() -> asio::awaitable<Outcome> {
    Outcome out;
    auto resp = co_await client.Send({"POST", up_.url() + "/v1/chat/completions", {}, "{}"});
    if (!resp) {
      out.send_error = resp.error();
      co_return out;
    }
    out.status = resp->status;
    out.headers = resp->headers;
    auto first = co_await resp->body.Read();
    if (first) out.chunks.push_back(*first);
    up_.Open("first-read");
    auto rest = co_await resp->body.ReadAll();
    if (rest)
      out.chunks.push_back(*rest);
    else
      out.read_error = rest.error();
    co_return out;
  };
  Outcome out = Run(flow());
  ASSERT_FALSE(out.send_error) << out.send_error->message;
  ASSERT_FALSE(out.read_error) << out.read_error->message;
  EXPECT_EQ(out.status, 200);
  ASSERT_EQ(out.chunks.size(), 2u);
  EXPECT_EQ(out.chunks[0], "data: 1\n\n");
  EXPECT_EQ(out.chunks[1], "data: 2\n\ndata: 3\n\ndata: [DONE]\n\n");
}

TEST_F(ClientTest, FollowsRedirectsUpToTheLimit) {
  for (int i = 0; i < 11; ++i) {
    Reply hop;
    hop.status = 302;
    hop.headers = {{"Location", "/hop/" + std::to_string(i + 1)}, {"X-Hop", std::to_string(i)}};
    hop.body = "moved";
    up_.Always({.path = "/hop/" + std::to_string(i)}, hop);
  }
  up_.Always({.path = "/hop/11"}, Reply::Json(200, "too far"));

  struct Case {
    std::string start;
    int max_redirects;
    int status;  // 0: an error
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/hop/1", 10, 200, "too far"},  // 10 redirects: allowed
      {"/hop/0", 10, 0, ""},           // 11 redirects: refused
      {"/hop/5", 0, 302, "moved"},     // following turned off: the 302 itself
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    Outcome out = Get(Client({.max_redirects = c.max_redirects}), c.start);
    if (c.status == 0) {
      ASSERT_TRUE(out.send_error);
      EXPECT_TRUE(Has(out.send_error->message, "redirect")) << out.send_error->message;
      continue;
    }
    ASSERT_FALSE(out.send_error) << out.send_error->message;
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.Body(), c.body);
    bool has_hop = false;
    for (const auto& [n, v] : out.headers) has_hop |= n == "X-Hop";
    EXPECT_EQ(has_hop, c.status == 302) << "headers of earlier responses must be dropped";
  }
}

TEST_F(ClientTest, InterimAnswersAreSkipped) {
  Reply r = Reply::Json(200, "{}");
  r.interim = {100, 103};
  up_.Always({.path = "/v1/x"}, r);
  Outcome out = Get(Client(), "/v1/x");
  ASSERT_FALSE(out.send_error) << out.send_error->message;
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.Body(), "{}");
  for (const auto& [n, v] : out.headers) EXPECT_NE(n, "X-Interim");
}

TEST_F(ClientTest, RefusesOversizedAnswers) {
  Reply endless = Reply::Json(200, "{}");
  for (int i = 0; i < 120; ++i) {
    endless.headers.emplace_back("X-Pad-" + std::to_string(i), std::string(10000, 'a'));
  }
  up_.Always({.path = "/headers"}, endless);
  Outcome headers = Get(Client(), "/headers");
  ASSERT_TRUE(headers.send_error);
  EXPECT_EQ(headers.send_error->kind, ErrorKind::kUnavailable);
  EXPECT_TRUE(Has(headers.send_error->message, "headers")) << headers.send_error->message;

  up_.Always({.path = "/big"}, Reply::Json(200, std::string(100, 'x')));
  Client client;
  auto read_all = [&]() -> asio::awaitable<Result<std::string>> {
    auto resp = co_await client.Send({"GET", up_.url() + "/big"});
    if (!resp) co_return Fail(resp.error());
    co_return co_await resp->body.ReadAll(99);
  };
  Result<std::string> body = Run(read_all());
  ASSERT_FALSE(body);
  EXPECT_TRUE(Has(body.error().message, "exceeds 99 bytes")) << body.error().message;
}

TEST_F(ClientTest, TimeLimitCoversTheWholeExchange) {
  Reply slow_start = Reply::Json(200, "{}");
  slow_start.first_byte_delay = 5s;
  up_.Always({.path = "/slow-start"}, slow_start);
  std::vector<Chunk> drip;
  for (int i = 0; i < 100; ++i) drip.push_back({"data: x\n\n", 100ms});
  up_.Always({.path = "/drip"}, Reply::Sse(drip));

  Client client({.timeout = 1s});
  Outcome start = Get(client, "/slow-start");
  ASSERT_TRUE(start.send_error);
  EXPECT_EQ(start.send_error->kind, ErrorKind::kUnavailable);
  EXPECT_TRUE(Has(start.send_error->message, "timed out")) << start.send_error->message;

  Outcome stream = Get(client, "/drip");
  ASSERT_FALSE(stream.send_error) << stream.send_error->message;
  EXPECT_EQ(stream.status, 200);
  EXPECT_FALSE(stream.chunks.empty());
  EXPECT_LT(stream.Body().size(), drip.size() * 9);  // cut off before the end
  ASSERT_TRUE(stream.read_error);
  EXPECT_EQ(stream.read_error->kind, ErrorKind::kUnavailable);
  EXPECT_TRUE(Has(stream.read_error->message, "timed out")) << stream.read_error->message;
}

TEST_F(ClientTest, FailuresNeverShowTheQueryOrUserInfo) {
  // A port nobody listens on.
  uint16_t closed_port;
  {
    asio::ip::tcp::acceptor a(ioc_, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = a.local_endpoint().port();
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(closed_port);

  struct Case {
    std::string name;
    UpstreamRequest req;
    ErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"refused",
       {"GET", "http://user:sekrit-pw@127.0.0.1:" + std::to_string(closed_port) +
                   "/v1beta/models/m:generateContent?key=sekrit-key"},
       ErrorKind::kUnavailable},
      {"malformed url", {"GET", "http://exa mple.com/x?key=sekrit-key"}, ErrorKind::kInvalidInput},
      {"other scheme", {"GET", "file:///etc/passwd?key=sekrit-key"}, ErrorKind::kInvalidInput},
      {"header injection",
       {"GET", base + "/x?key=sekrit-key", {{"X-Evil", "a\r\nHost: other"}}},
       ErrorKind::kInvalidInput},
      {"bad method", {"GE T", base + "/x?key=sekrit-key"}, ErrorKind::kInvalidInput},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = Run(Exchange(Client(), c.req));
    ASSERT_TRUE(out.send_error);
    EXPECT_EQ(out.send_error->kind, c.kind);
    const std::string& msg = out.send_error->message;
    EXPECT_FALSE(msg.empty());
    EXPECT_FALSE(Has(msg, "sekrit")) << msg;
    EXPECT_FALSE(Has(msg, "key=")) << msg;
  }
}

TEST_F(ClientTest, AbandoningAnExchangeClosesTheUpstreamConnection) {
  std::vector<Chunk> events = {{"data: 1\n\n"}, {"data: 2\n\n", 0ms, "never"}};
  up_.Always({.path = "/stream"}, Reply::Sse(events));
  Reply slow = Reply::Json(200, "{}");
  slow.first_byte_delay = 10s;
  up_.Always({.path = "/slow"}, slow);

  enum class How { kCancelMidStream, kDropMidStream, kCancelBeforeHeaders };
  for (How how : {How::kCancelMidStream, How::kDropMidStream, How::kCancelBeforeHeaders}) {
    SCOPED_TRACE(static_cast<int>(how));
    const int disconnects_before = up_.client_disconnects();
    Client client;
    Cancellation cancel;
    auto flow = [&]() -> asio::awaitable<Outcome> {
      Outcome out;
      if (how == How::kCancelBeforeHeaders) {
        asio::co_spawn(
            co_await asio::this_coro::executor,
            [&]() -> asio::awaitable<void> {
              co_await Sleep(100ms);
              cancel.Cancel();
            },
            asio::detached);
        auto resp = co_await client.Send({"GET", up_.url() + "/slow?key=sekrit"}, &cancel);
        if (!resp) out.send_error = resp.error();
        co_return out;
      }
      std::optional<UpstreamResponse> resp;
      if (auto r = co_await client.Send({"GET", up_.url() + "/stream"}, &cancel)) {
        resp.emplace(std::move(*r));
      } else {
        out.send_error = r.error();
        co_return out;
      }
      if (auto c = co_await resp->body.Read(); c) out.chunks.push_back(*c);
      if (how == How::kDropMidStream) {
        resp.reset();
      } else {
        cancel.Cancel();
        auto next = co_await resp->body.Read();
        if (!next) out.read_error = next.error();
      }
      // Give the fixture's side a moment on this reactor too; nothing more must be read.
      co_await Sleep(50ms);
      co_return out;
    };
    Outcome out = Run(flow());
    if (how == How::kCancelBeforeHeaders) {
      ASSERT_TRUE(out.send_error);
      EXPECT_EQ(out.send_error->kind, ErrorKind::kUnavailable);
      EXPECT_TRUE(Has(out.send_error->message, "cancelled")) << out.send_error->message;
      EXPECT_FALSE(Has(out.send_error->message, "sekrit")) << out.send_error->message;
    } else {
      ASSERT_FALSE(out.send_error) << out.send_error->message;
      ASSERT_EQ(out.chunks.size(), 1u);
      EXPECT_EQ(out.chunks[0], "data: 1\n\n");
      if (how == How::kCancelMidStream) {
        ASSERT_TRUE(out.read_error);
        EXPECT_TRUE(Has(out.read_error->message, "cancelled")) << out.read_error->message;
      }
    }
    EXPECT_TRUE(FakeUpstream::WaitUntil(
        [&] { return up_.client_disconnects() == disconnects_before + 1; }));
    EXPECT_TRUE(FakeUpstream::WaitUntil([&] { return up_.live_connections() == 0; }));
  }

  // Already cancelled: nothing is sent at all.
  const size_t requests_before = up_.request_count();
  Cancellation cancelled;
  cancelled.Cancel();
  Outcome out = Run(Exchange(Client(), {"GET", up_.url() + "/stream"}, &cancelled));
  ASSERT_TRUE(out.send_error);
  EXPECT_EQ(up_.request_count(), requests_before);
}

TEST_F(ClientTest, ExchangesOnPooledConnectionsEndWhenStoppedWhileWaiting) {
  // The wait armed while a connection was pooled is the one its next answer is awaited
  // behind: a deadline, a cancellation or the reactor's end while it is pending end that
  // exchange and close the connection, as on a new one.
  up_.Always({.path = "/ok"}, Reply::Json(200, "{}"));
  Reply slow = Reply::Json(200, "{}");
  slow.first_byte_delay = 10s;
  up_.Always({.path = "/slow"}, slow);
  enum class How { kDeadline, kCancel, kShutdown };
  for (How how : {How::kDeadline, How::kCancel, How::kShutdown}) {
    SCOPED_TRACE(static_cast<int>(how));
    ASSERT_TRUE(FakeUpstream::WaitUntil([&] { return up_.live_connections() == 0; }));
    const int connections_before = up_.total_connections();
    const size_t requests_before = up_.request_count();
    auto ioc = std::make_unique<asio::io_context>();
    Client client({.timeout = how == How::kDeadline ? 1s : 10s});
    Outcome warm = fixtures::RunOn(*ioc, Exchange(client, {"GET", up_.url() + "/ok"}));
    ASSERT_FALSE(warm.send_error) << warm.send_error->message;
    ASSERT_EQ(IdleConnectionCount(*ioc), 1u);
    Cancellation cancel;
    if (how == How::kShutdown) {
      asio::co_spawn(*ioc, Exchange(client, {"GET", up_.url() + "/slow"}), asio::detached);
      for (int i = 0; i < 1000 && up_.request_count() < requests_before + 2; ++i) {
        ioc->run_for(5ms);
      }
      ASSERT_EQ(up_.request_count(), requests_before + 2);
      ioc.reset();  // with the exchange waiting
    } else {
      if (how == How::kCancel) {
        asio::co_spawn(
            *ioc,
            [&]() -> asio::awaitable<void> {
              co_await Sleep(100ms);
              cancel.Cancel();
            },
            asio::detached);
      }
      Outcome out = fixtures::RunOn(*ioc, Exchange(client, {"GET", up_.url() + "/slow"}, &cancel));
      ASSERT_TRUE(out.send_error);
      EXPECT_EQ(out.send_error->kind, ErrorKind::kUnavailable);
      EXPECT_TRUE(
          Has(out.send_error->message, how == How::kDeadline ? "timed out" : "request cancelled"))
          << out.send_error->message;
      EXPECT_EQ(IdleConnectionCount(*ioc), 0u);
    }
    // It went on the pooled connection, once.
    EXPECT_EQ(up_.total_connections(), connections_before + 1);
    EXPECT_EQ(up_.request_count(), requests_before + 2);
    EXPECT_TRUE(FakeUpstream::WaitUntil([&] { return up_.live_connections() == 0; }));
  }
}

TEST_F(ClientTest, SlowReaderKeepsBufferedBytesBounded) {
  std::string big(4 * 1024 * 1024, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  Reply whole = Reply::Json(200, big);
  Reply chunked = Reply::Sse({});
  for (size_t off = 0; off < big.size(); off += 100000)
    chunked.chunks.push_back({big.substr(off, 100000)});
  up_.Always({.path = "/whole"}, whole);
  up_.Always({.path = "/chunked"}, chunked);

  constexpr size_t kLimit = 64 * 1024;
  constexpr size_t kCurlChunk = 16 * 1024;  // the most curl hands over in one write callback
  Client client({.max_buffered_bytes = kLimit});
  for (std::string path : {"/whole", "/chunked"}) {
    SCOPED_TRACE(path);
    Outcome out = Run(Exchange(client, {"GET", up_.url() + path}, nullptr, 1ms));
    ASSERT_FALSE(out.send_error) << out.send_error->message;
    ASSERT_FALSE(out.read_error) << out.read_error->message;
    EXPECT_TRUE(out.Body() == big) << "body differs; got " << out.Body().size() << " bytes";
    EXPECT_GT(out.high_water, 0u);
    EXPECT_LE(out.high_water, kLimit + kCurlChunk);
  }
}

TEST_F(ClientTest, CompressedBodiesPassThroughUnchanged) {
  const std::string gz(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xab\x56\x4a\xce\xc8\xcf\x4c\x4e\x2d\x56\xb2\x8a"
      "\xae\x56\xca\x4d\x2d\x2e\x4e\x4c\x4f\x55\xb2\xaa\x56\x4a\xce\xcf\x2b\x49\xcd\x2b\x51\xb2"
      "\x52\xca\xc8\x54\xaa\xad\x8d\xad\x05\x00\xcb\x01\x32\x54\x2a\x00\x00\x00",
      62);
  Reply r = Reply::Json(200, gz);
  r.headers.emplace_back("Content-Encoding", "gzip");
  up_.Always({.path = "/v1/chat/completions"}, r);

  Outcome out = Run(Exchange(
      Client(), {"POST", up_.url() + "/v1/chat/completions", {{"Accept-Encoding", "gzip"}}, "{}"}));
  ASSERT_FALSE(out.send_error) << out.send_error->message;
  ASSERT_FALSE(out.read_error) << out.read_error->message;
  EXPECT_TRUE(out.Body() == gz);
  bool has_encoding = false;
  for (const auto& [n, v] : out.headers) has_encoding |= n == "Content-Encoding" && v == "gzip";
  EXPECT_TRUE(has_encoding);
  EXPECT_EQ(up_.requests().back().Header("Accept-Encoding"), "gzip");
}

TEST_F(ClientTest, BodyThatBreaksOffGivesItsBytesThenAnError) {
  Reply whole = Reply::Json(200, "partial");
  whole.break_off = true;
  Reply stream = Reply::Sse({{"data: 1\n\n"}, {"data: 2\n\n", 10ms}});
  stream.break_off = true;
  up_.Always({.path = "/whole"}, whole);
  up_.Always({.path = "/stream"}, stream);

  for (auto [path, sent] :
       {std::pair{"/whole", "partial"}, {"/stream", "data: 1\n\ndata: 2\n\n"}}) {
    SCOPED_TRACE(path);
    Outcome out = Get(Client(), path);
    ASSERT_FALSE(out.send_error) << out.send_error->message;
    EXPECT_EQ(out.Body(), sent);
    ASSERT_TRUE(out.read_error);
    EXPECT_EQ(out.read_error->kind, ErrorKind::kUnavailable);
  }
}

TEST_F(ClientTest, ManyConcurrentExchangesOnOneReactorAllComplete) {
  up_.Always({.method = "POST", .path = "/v1/embeddings"},
             Reply::Sse({{"data: a\n\n"}, {"data: b\n\n", 5ms}}));
  constexpr int kCount = 200;
  Client client;
  int completed = 0;
  std::vector<std::string> failures;
  for (int i = 0; i < kCount; ++i) {
    asio::co_spawn(
        ioc_,
        [&, i]() -> asio::awaitable<void> {
          Outcome out = co_await Exchange(
              client, {"POST", up_.url() + "/v1/embeddings", {}, std::to_string(i)});
          if (out.send_error)
            failures.push_back(out.send_error->message);
          else if (out.read_error)
            failures.push_back(out.read_error->message);
          else if (out.Body() == "data: a\n\ndata: b\n\n")
            ++completed;
        },
        asio::detached);
  }
  ioc_.run();
  EXPECT_EQ(completed, kCount);
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_EQ(up_.request_count(), static_cast<size_t>(kCount));
}

TEST_F(ClientTest, AReadTakesEverythingThatHasArrived) {
  // Each event is a chunk of its own on the wire; once they have all arrived, one read gets
  // them together (a relay then pays one write, not one per event).
  std::vector<Chunk> events = {{"data: 0\n\n"}, {"data: 1\n\n", 0ms, "go"}};
  std::string later = "data: 1\n\n";
  for (int i = 2; i < 8; ++i) {
    events.push_back({"data: " + std::to_string(i) + "\n\n"});
    later += events.back().data;
  }
  up_.Always({.method = "POST", .path = "/v1/chat/completions"}, Reply::Sse(events));
  Client client;
  auto flow = [&]() -> asio::awaitable<Outcome> {
    Outcome out;
    auto resp = co_await client.Send({"POST", up_.url() + "/v1/chat/completions", {}, "{}"});
    if (!resp) {
      out.send_error = resp.error();
      co_return out;
    }
    for (bool opened = false;; opened = true) {
      auto chunk = co_await resp->body.Read();
      if (!chunk || chunk->empty()) break;
      out.chunks.push_back(*chunk);
      if (!opened) {
        up_.Open("go");
        co_await Sleep(50ms);
      }
    }
    co_return out;
  };
  Outcome out = Run(flow());
  ASSERT_FALSE(out.send_error) << out.send_error->message;
  ASSERT_EQ(out.chunks.size(), 2u);
  EXPECT_EQ(out.chunks[0], "data: 0\n\n");
  EXPECT_EQ(out.chunks[1], later);
}

TEST_F(ClientTest, IdleConnectionsAreKeptForTheNextBurst) {
  up_.Always({.method = "POST", .path = "/v1/chat/completions"}, Reply::Json(200, "{}"));
  constexpr int kBurst = 48;
  Client client;
  int completed = 0;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < kBurst; ++i) {
      asio::co_spawn(
          ioc_,
          [&]() -> asio::awaitable<void> {
            Outcome out =
                co_await Exchange(client, {"POST", up_.url() + "/v1/chat/completions", {}, "{}"});
            if (!out.send_error && !out.read_error && out.Body() == "{}") ++completed;
          },
          asio::detached);
    }
    ioc_.run();  // returns once the burst is over: no wait is left behind
    ioc_.restart();
  }
  EXPECT_EQ(completed, 3 * kBurst);
  // Later bursts reuse the connections the first one opened.
  EXPECT_LE(up_.total_connections(), kBurst);
}

TEST_F(ClientTest, PooledConnectionClosedBetweenRequestsIsReplaced) {
  Reply dropped = Reply::Json(200, R"({"n":1})");
  dropped.close_after = true;
  up_.Always({.path = "/v1/dropped"}, dropped);
  Reply hang_up;
  hang_up.hang_up = true;
  up_.Always({.path = "/v1/hang-up"}, hang_up);
  up_.Always({.path = "/v1/ok"}, Reply::Json(200, "{}"));

  for (std::string method : {"POST", "GET"}) {
    SCOPED_TRACE(method);
    Client client;
    // The upstream answers, then drops the connection the client keeps for the next request.
    Outcome first = Run(Exchange(client, {method, up_.url() + "/v1/dropped", {}, "{}"}));
    ASSERT_FALSE(first.send_error) << first.send_error->message;
    ASSERT_TRUE(FakeUpstream::WaitUntil([&] { return up_.live_connections() == 0; }));
    // The pool notices the close by itself, without a request having to find out.
    ASSERT_TRUE(RunUntil([&] { return IdleConnectionCount(ioc_) == 0; }));
    const int connections_before = up_.total_connections();
    Outcome second = Run(Exchange(client, {method, up_.url() + "/v1/ok", {}, "{}"}));
    ASSERT_FALSE(second.send_error) << second.send_error->message;
    EXPECT_FALSE(second.read_error);
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(up_.total_connections(), connections_before + 1);
  }

  // The close has arrived but the reactor was busy since: the connection is still pooled when
  // the next request takes it, and a GET goes once more on a new connection.
  {
    Client client;
    int connections_before = 0;
    auto flow = [&]() -> asio::awaitable<Outcome> {
      Outcome first = co_await Exchange(client, {"GET", up_.url() + "/v1/dropped"});
      if (first.send_error) co_return first;
      connections_before = up_.total_connections();
      // Blocks the reactor: the pool cannot see the close.
      EXPECT_TRUE(FakeUpstream::WaitUntil([&] { return up_.live_connections() == 0; }));
      EXPECT_EQ(IdleConnectionCount(ioc_), 1u);
      co_return co_await Exchange(client, {"GET", up_.url() + "/v1/ok"});
    };
    Outcome out = Run(flow());
    ASSERT_FALSE(out.send_error) << out.send_error->message;
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(up_.total_connections(), connections_before + 1);
  }

  // An upstream that took the request and closed without a word may have acted on it: a POST
  // is not sent again, a GET is (once, on a new connection).
  struct Case {
    std::string method;
    size_t attempts;
  };
  for (const Case& c : {Case{"POST", 1}, Case{"GET", 2}}) {
    SCOPED_TRACE(c.method);
    Client client;
    Outcome warm = Run(Exchange(client, {c.method, up_.url() + "/v1/ok", {}, "{}"}));
    ASSERT_FALSE(warm.send_error) << warm.send_error->message;
    const size_t before = up_.requests().size();
    Outcome out = Run(Exchange(client, {c.method, up_.url() + "/v1/hang-up", {}, "{}"}));
    ASSERT_TRUE(out.send_error);
    EXPECT_EQ(out.send_error->kind, ErrorKind::kUnavailable);
    EXPECT_EQ(up_.requests().size() - before, c.attempts);
  }
}

// An upstream that writes exactly the bytes a test scripts, over plain TCP or TLS, on a thread
// of its own. `script(connection, request)` (both counted from 1) gives the pieces to write for
// a request: each one a write (a TLS record of its own), all sent in one burst; a last piece
// kCloseSending ends the upstream's sending side after the others (it goes on reading). It
// answers once it has a request's head, whatever body follows. `Later` writes more bytes on
// the newest connection when the test says so.
class RawUpstream {
 public:
  using Script = std::function<std::vector<std::string>(int connection, int request)>;
  static inline const std::string kCloseSending = "<close sending>";

  RawUpstream(Script script, const fixtures::TestCert* cert = nullptr)
      : script_(std::move(script)), acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
    if (cert) {
      tls_.emplace(asio::ssl::context::tls_server);
      tls_->use_certificate_chain_file(cert->cert);
      tls_->use_private_key_file(cert->key, asio::ssl::context::pem);
    }
    asio::co_spawn(ioc_, accept(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~RawUpstream() {
    asio::post(ioc_, [this] { ioc_.stop(); });
    thread_.join();
  }

  std::string url() const {
    return std::string(tls_ ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  int connections() const { return connections_; }

  void Later(std::string bytes) {
    asio::post(ioc_, [this, b = std::move(bytes)] {
      if (later_) later_(b);
    });
  }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      const int n = ++connections_;
      if (tls_) {
        asio::co_spawn(ioc_, serveTls(std::move(sock), n), asio::detached);
      } else {
        asio::co_spawn(ioc_, serve(std::make_shared<asio::ip::tcp::socket>(std::move(sock)), n),
                       asio::detached);
      }
    }
  }

  asio::awaitable<void> serveTls(asio::ip::tcp::socket sock, int n) {
    auto s = std::make_shared<asio::ssl::stream<asio::ip::tcp::socket>>(std::move(sock), *tls_);
    auto [ec] = co_await s->async_handshake(asio::ssl::stream_base::server,
                                            asio::as_tuple(asio::use_awaitable));
    if (!ec) co_await serve(s, n);
  }

  template <class Stream>
  asio::awaitable<void> serve(std::shared_ptr<Stream> s, int n) {
    later_ = [this, s](const std::string& b) {
      asio::co_spawn(ioc_, write(s, {b}), asio::detached);
    };
    std::string in;
    for (int request = 1;; ++request) {
      auto [ec, used] = co_await asio::async_read_until(*s, asio::dynamic_buffer(in), "\r\n\r\n",
                                                        asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      in.erase(0, used);
      std::vector<std::string> pieces = script_(n, request);
      const bool close_sending = !pieces.empty() && pieces.back() == kCloseSending;
      if (close_sending) pieces.pop_back();
      co_await write(s, std::move(pieces));
      if (close_sending) {
        boost::system::error_code ignored;
        lowest(*s).shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
      }
    }
  }

  template <class Stream>
  static asio::ip::tcp::socket& lowest(Stream& s) {
    if constexpr (std::is_same_v<Stream, asio::ip::tcp::socket>) {
      return s;
    } else {
      return s.next_layer();
    }
  }

  // The pieces leave in one segment (corked), so the client reads them together.
  template <class Stream>
  static asio::awaitable<void> write(std::shared_ptr<Stream> s, std::vector<std::string> pieces) {
    asio::ip::tcp::socket& sock = lowest(*s);
    int on = 1;
    ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    for (const auto& p : pieces) {
      auto [ec, n] =
          co_await asio::async_write(*s, asio::buffer(p), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
    int off = 0;
    ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_CORK, &off, sizeof off);
  }

  Script script_;
  asio::io_context ioc_;
  asio::ip::tcp::acceptor acceptor_;
  std::optional<asio::ssl::context> tls_;
  std::function<void(const std::string&)> later_;  // reactor thread only
  std::atomic<int> connections_{0};
  std::thread thread_;
};

std::string Answer(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

// Points this process's TLS roots at the test certificate while it lives.
struct TrustTestCert {
  TrustTestCert() {
    if (const char* v = std::getenv("SSL_CERT_FILE")) saved = v;
    ::setenv("SSL_CERT_FILE", fixtures::testCert().cert.c_str(), 1);
  }
  ~TrustTestCert() {
    if (saved) {
      ::setenv("SSL_CERT_FILE", saved->c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
  }
  std::optional<std::string> saved;
};

TEST_F(ClientTest, BytesAnUpstreamSendsUnaskedAreNeverTakenForTheNextAnswer) {
  TrustTestCert trust;
  const std::string evil = Answer("EVIL");
  struct Case {
    std::string name;
    bool tls;
    bool with_answer;  // in the same burst as the answer, else while the connection is idle
  };
  const std::vector<Case> cases = {
      {"plain, with the answer", false, true},
      {"plain, while idle", false, false},
      {"TLS, next record in the same burst", true, true},
      {"TLS, while idle", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The connections of the case before went with its upstream.
    ASSERT_TRUE(RunUntil([&] { return IdleConnectionCount(ioc_) == 0; }));
    RawUpstream up(
        [&](int connection, int request) -> std::vector<std::string> {
          const std::string good = Answer("good " + std::to_string(connection));
          if (connection == 1 && request == 1 && c.with_answer) return {good, evil};
          return {good};
        },
        c.tls ? &fixtures::testCert() : nullptr);
    Client client({.timeout = 10s});
    Outcome first = Run(Exchange(client, {"GET", up.url() + "/a"}));
    ASSERT_FALSE(first.send_error) << first.send_error->message;
    EXPECT_EQ(first.Body(), "good 1");
    if (!c.with_answer) {
      ASSERT_EQ(IdleConnectionCount(ioc_), 1u);
      up.Later(evil);
    }
    // The connection is not kept, or dropped as soon as the bytes arrive.
    ASSERT_TRUE(RunUntil([&] { return IdleConnectionCount(ioc_) == 0; }));
    Outcome second = Run(Exchange(client, {"GET", up.url() + "/b"}));
    ASSERT_FALSE(second.send_error) << second.send_error->message;
    EXPECT_EQ(second.Body(), "good 2");
    EXPECT_EQ(up.connections(), 2);
  }
}

TEST_F(ClientTest, ACloseThatComesWithTheAnswerDropsThePooledConnection) {
  // The close is there before the answer is read: the wait armed when the connection is
  // pooled re-arms the socket, which then reports the close already there.
  RawUpstream up([](int connection, int) -> std::vector<std::string> {
    return {Answer("conn " + std::to_string(connection)), RawUpstream::kCloseSending};
  });
  Client client({.timeout = 10s});
  for (int i = 1; i <= 2; ++i) {
    Outcome out = Run(Exchange(client, {"POST", up.url() + "/a", {}, "{}"}));
    ASSERT_FALSE(out.send_error) << out.send_error->message;
    EXPECT_EQ(out.Body(), "conn " + std::to_string(i));
    ASSERT_TRUE(RunUntil([&] { return IdleConnectionCount(ioc_) == 0; }));
  }
  EXPECT_EQ(up.connections(), 2);
}

TEST_F(ClientTest, CleanTlsConnectionsAreReused) {
  TrustTestCert trust;
  RawUpstream up(
      [](int connection, int) {
        return std::vector<std::string>{Answer("conn " + std::to_string(connection))};
      },
      &fixtures::testCert());
  Client client({.timeout = 10s});
  for (int i = 0; i < 3; ++i) {
    Outcome out = Run(Exchange(client, {"GET", up.url() + "/a"}));
    ASSERT_FALSE(out.send_error) << out.send_error->message;
    EXPECT_EQ(out.Body(), "conn 1");
  }
  EXPECT_EQ(up.connections(), 1);
}

TEST_F(ClientTest, AnUpstreamThatAnswersOrClosesBeforeItHasTheWholeRequest) {
  // It acts on a request's head alone, as one refusing a body too large does. On a pooled
  // connection the wait armed while it was idle then reports while the request is still being
  // written: an answer is read once the request is out; a close that came before the upstream
  // had the whole request sends even a POST once more, on a new connection.
  // More than the sockets' buffers hold before the upstream reads on: the write cannot end
  // before the upstream has done what it does.
  const std::string body(16 << 20, 'x');
  struct Case {
    std::string name;
    bool closes;
    std::string expected;
    int connections;
  };
  const std::vector<Case> cases = {
      {"answers", false, "conn 1 request 2", 1},
      {"closes its sending side", true, "conn 2 request 1", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(RunUntil([&] { return IdleConnectionCount(ioc_) == 0; }));
    RawUpstream up([&](int connection, int request) -> std::vector<std::string> {
      if (c.closes && connection == 1 && request == 2) return {RawUpstream::kCloseSending};
      return {Answer("conn " + std::to_string(connection) + " request " + std::to_string(request))};
    });
    Client client({.timeout = 10s});
    Outcome warm = Run(Exchange(client, {"GET", up.url() + "/a"}));
    ASSERT_FALSE(warm.send_error) << warm.send_error->message;
    ASSERT_EQ(IdleConnectionCount(ioc_), 1u);
    Outcome out = Run(Exchange(client, {"POST", up.url() + "/b", {}, body}));
    ASSERT_FALSE(out.send_error) << out.send_error->message;
    EXPECT_FALSE(out.read_error);
    EXPECT_EQ(out.Body(), c.expected);
    EXPECT_EQ(up.connections(), c.connections);
  }
}

TEST_F(ClientTest, ChunkSizeLinesAndTrailersFromUpstreamsAreBounded) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name;
    std::string body;      // after the header
    std::string expected;  // the body read, when it reads
    bool fails;
    std::string error = "chunk header or trailer exceeds";
  };
  const std::string kInvalid = "invalid upstream response";
  const std::vector<Case> cases = {
      {"short extension", "5;name=value\r\nhello\r\n0\r\n\r\n", "hello", false},
      {"trailer", "2\r\nhi\r\n0\r\nX-Trailer: t\r\n\r\n", "hi", false},
      {"endless extension", "1;" + std::string(1 << 20, 'a'), "", true},
      {"endless trailer", "2\r\nhi\r\n0\r\nX-Trailer: " + std::string(1 << 20, 'b'), "hi", true},
      // Plain chunks are taken without the parser until one that is not.
      {"plain, then an extension", "3\r\nabc\r\n2;x\r\nde\r\n1\r\nf\r\n0\r\n\r\n", "abcdef", false},
      {"upper-case size with zeros", "00A\r\n0123456789\r\n0\r\n\r\n", "0123456789", false},
      {"only the last chunk", "0\r\n\r\n", "", false},
      {"large chunk", "10000\r\n" + std::string(0x10000, 'l') + "\r\n0\r\n\r\n",
       std::string(0x10000, 'l'), false},
      {"chunk without its line end", "3\r\nabcX\r\n0\r\n\r\n", "", true, kInvalid},
      {"bad size", "2\r\nok\r\nzz\r\nno\r\n0\r\n\r\n", "ok", true, kInvalid},
      {"overlong size", "2\r\nok\r\n" + std::string(20, 'f') + "\r\n", "ok", true, kInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawUpstream up([&](int, int) { return std::vector<std::string>{head + c.body}; });
    Outcome out = Run(Exchange(Client({.timeout = 10s}), {"GET", up.url() + "/a"}));
    if (c.fails) {
      // A body that arrived with the header fails while the header is read.
      const auto& failure = out.send_error ? out.send_error : out.read_error;
      ASSERT_TRUE(failure);
      EXPECT_TRUE(Has(failure->message, c.error)) << failure->message;
      if (!out.send_error) {
        EXPECT_EQ(out.Body(), c.expected);
        EXPECT_LT(out.high_water, 256u * 1024);
      }
    } else {
      ASSERT_FALSE(out.send_error) << out.send_error->message;
      EXPECT_EQ(out.Body(), c.expected);
      EXPECT_FALSE(out.read_error) << out.read_error->message;
    }
  }
}

TEST_F(ClientTest, TlsUpstreamsMustShowATrustedCertificateForTheirName) {
  namespace fs = std::filesystem;
  const fs::path dir =
      fs::temp_directory_path() / ("corvane-client-tls-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const auto make = [&](const std::string& name, const std::string& alt_names) {
    fixtures::WriteSelfSignedCert((dir / (name + ".pem")).string(),
                                  (dir / (name + ".key")).string(), name, alt_names);
  };
  make("good", "IP:127.0.0.1,DNS:localhost");
  make("other-host", "DNS:other.example");
  make("unknown-root", "IP:127.0.0.1,DNS:localhost");
  // The roots this reactor's client trusts (read when it makes its first TLS connection):
  // the first two certificates, not the third.
  {
    std::ofstream roots(dir / "roots.pem");
    for (const char* trusted : {"good.pem", "other-host.pem"}) {
      std::ifstream in(dir / trusted);
      roots << in.rdbuf();
    }
  }
  const char* saved = std::getenv("SSL_CERT_FILE");
  const std::string saved_roots = saved ? saved : "";
  ::setenv("SSL_CERT_FILE", (dir / "roots.pem").c_str(), 1);

  Engine engine;
  engine.GET("/v1/models", [](Request&, RequestContext&, ResponseWriter& w) -> Awaitable<void> {
    w.Send(200, R"({"data":[]})", "application/json");
    co_return;
  });
  struct Case {
    std::string name, cert, host;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"trusted, by address", "good", "127.0.0.1", true},
      {"trusted, by name", "good", "localhost", true},
      {"certificate for another host name", "other-host", "127.0.0.1", false},
      {"another host name, by name", "other-host", "localhost", false},
      {"chain from an unknown root", "unknown-root", "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions opts;
    opts.host = "127.0.0.1";
    opts.port = 0;
    opts.tls = true;
    opts.workers = 1;
    opts.cert_file = (dir / (c.cert + ".pem")).string();
    opts.key_file = (dir / (c.cert + ".key")).string();
    Server server(engine, opts);
    ASSERT_TRUE(server.Start());
    const std::string url =
        "https://" + c.host + ":" + std::to_string(server.port()) + "/v1/models?key=sekrit";
    Outcome out = Run(Exchange(Client({.timeout = 10s}), {"GET", url}));
    if (c.accepted) {
      ASSERT_FALSE(out.send_error) << out.send_error->message;
      EXPECT_EQ(out.status, 200);
      EXPECT_EQ(out.Body(), R"({"data":[]})");
    } else {
      ASSERT_TRUE(out.send_error);
      EXPECT_EQ(out.send_error->kind, ErrorKind::kUnavailable);
      EXPECT_TRUE(Has(out.send_error->message, "certificate")) << out.send_error->message;
      EXPECT_FALSE(Has(out.send_error->message, "sekrit")) << out.send_error->message;
    }
    server.Shutdown(1s);
  }

  if (saved) {
    ::setenv("SSL_CERT_FILE", saved_roots.c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace corvane::http
