/*
 * Checks URL parsing against a table of inputs, then drives the client against a live server from
 * the fixture or a socket that gives no reply. Commands are coroutines, so nothing moves until the
 * test runs its io_context, through RunUntilDone or a loop with a deadline. Tests that need the
 * server skip when it is not ready. The ones on failure rely on timing: a call has to outlast the
 * timeout to open the breaker, and a sleep has to outlast the breaker's pause before the next call
 * can go out.
 */
#include "db/redis.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <thread>

#include "fixtures/redis_server.hpp"
#include "fixtures/run_coroutine.hpp"

namespace corvane::db {
namespace {

namespace asio = boost::asio;
using fixtures::RedisServer;
using fixtures::RunUntilDone;
using Type = RedisReply::Type;

TEST(ParseRedisURL, Forms) {
  struct Case {
    std::string url;
    bool ok;
    // The rows below fill these fields by position, so the order here must match them: host, user
    // and password come before port and database.
    std::string host, user, password;
    int port = 6379;
    int64_t db = 0;
    std::string error = {};  // part of the message when refused
  };
  // In the accepted rows %40 decodes to @, giving s@cret, the brackets round ::1 are dropped, and
  // a missing port or database falls back to 6379 and 0. The refused rows include ports either
  // side of the range 1 to 65535, and user information without a colon, which could be a name or a
  // password.
  const Case cases[] = {
      {"redis://127.0.0.1:6380/2", true, "127.0.0.1", "", "", 6380, 2},
      {"redis://cache.internal", true, "cache.internal", "", "", 6379, 0},
      {"redis://:s%40cret@h:1/0", true, "h", "", "s@cret", 1, 0},
      {"redis://app:pw@h/3", true, "h", "app", "pw", 6379, 3},
      {"redis://[::1]:7000", true, "::1", "", "", 7000, 0},
      {"rediss://h:6380/0", false, "", "", "", 0, 0, "TLS"},
      {"http://h:6379", false, "", "", "", 0, 0, "redis://"},
      {"redis://h:0", false, "", "", "", 0, 0, "port"},
      {"redis://h:99999", false, "", "", "", 0, 0, "port"},
      {"redis://h:x1", false, "", "", "", 0, 0, "port"},
      {"redis://h/db1", false, "", "", "", 0, 0, "database number"},
      {"redis://pwonly@h", false, "", "", "", 0, 0, "password"},
      {"redis://:p%zz@h", false, "", "", "", 0, 0, "escape"},
      {"redis://", false, "", "", "", 0, 0, "no host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = ParseRedisURL(c.url);
    // A mismatch ends the whole test here, so the code below can read error() for a refused row
    // and the value for an accepted one without checking again.
    ASSERT_EQ(u.has_value(), c.ok) << (u ? "" : u.error().message);
    if (!c.ok) {
      EXPECT_NE(u.error().message.find(c.error), std::string::npos) << u.error().message;
      // The user information in a refused URL may be a password, so the message must not repeat
      // it. The row with pwonly is the one that exercises this.
      EXPECT_EQ(u.error().message.find("pwonly"), std::string::npos);
      continue;
    }
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->username, c.user);
    EXPECT_EQ(u->password, c.password);
    EXPECT_EQ(u->db, c.db);
  }
}

RedisOptions optionsFor(const RedisServer& server, std::string_view suffix = "/0") {
  RedisOptions o;
  o.url =
      *ParseRedisURL("redis://127.0.0.1:" + std::to_string(server.port()) + std::string(suffix));
  o.timeout = std::chrono::milliseconds(500);  // generous under sanitizers and load
  // The recovery test sleeps 150 ms to get past this pause; raise both together.
  o.breaker_open = std::chrono::milliseconds(100);
  return o;
}

TEST(RedisClient, RepliesOfEveryTypeInOrderWhilePipelined) {
  RedisServer server;
  if (!server.Ready()) GTEST_SKIP() << server.Why();
  RedisClient redis(optionsFor(server));
  asio::io_context ioc;
  // Many commands in flight on the one connection at once: each gets its own reply.
  constexpr int kN = 200;
  // Sized before any coroutine starts, with one slot per command. A single thread runs the
  // context, so the slots and the counter need no lock.
  std::vector<std::string> echoed(kN);
  int finished = 0;
  for (int i = 0; i < kN; ++i) {
    // The index is captured by value because the loop moves on before the coroutine runs; the rest
    // is captured by reference and outlives the loop that runs the context.
    asio::co_spawn(
        ioc,
        [&, i]() -> asio::awaitable<void> {
          const std::string text = "m" + std::to_string(i);
          const std::string_view args[] = {"ECHO", text};
          auto r = co_await redis.Command(args);
          if (r && r->type == Type::kString) echoed[static_cast<size_t>(i)] = r->str;
          // Counted on failure too, so a failed command leaves an empty slot for the comparison to
          // report instead of holding up the wait.
          ++finished;
        },
        asio::detached);
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Each wait is capped at 10 ms so that the deadline is looked at again even when no handler is
  // ready; a lost reply then fails the test after 10 seconds instead of hanging it.
  while (finished < kN && std::chrono::steady_clock::now() < end) {
    ioc.run_one_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(finished, kN);
  for (int i = 0; i < kN; ++i) EXPECT_EQ(echoed[static_cast<size_t>(i)], "m" + std::to_string(i));

  auto replies = RunUntilDone(ioc, [&]() -> asio::awaitable<std::vector<RedisReply>> {
    std::vector<RedisReply> out;
    // These are awaited one at a time, so later commands see what earlier ones stored: HSET on k
    // meets the string set by SET. The value is given with its length, 3, because a view built
    // from the bare literal would end at the zero byte.
    for (auto args :
         std::vector<std::vector<std::string_view>>{{"SET", "k", std::string_view("a\0b", 3)},
                                                    {"GET", "k"},
                                                    {"GET", "missing"},
                                                    {"INCRBY", "n", "41"},
                                                    {"RPUSH", "l", "x", "y"},
                                                    {"LRANGE", "l", "0", "-1"},
                                                    {"HSET", "k", "f", "v"}}) {
      auto r = co_await redis.Command(std::span<const std::string_view>(args));
      // A failed command still adds a default reply, which keeps the positions in line with the
      // commands for the checks below.
      out.push_back(r ? *r : RedisReply{});
    }
    co_return out;
  }());
  ASSERT_EQ(replies.size(), 7u);
  EXPECT_EQ(replies[0].type, Type::kStatus);
  EXPECT_EQ(replies[0].str, "OK");
  EXPECT_EQ(replies[1].str, std::string("a\0b", 3));  // binary safe
  EXPECT_EQ(replies[2].type, Type::kNil);
  // INCRBY treats a missing key as 0, so the result is 0 + 41.
  EXPECT_EQ(replies[3].integer, 41);
  ASSERT_EQ(replies[5].type, Type::kArray);
  ASSERT_EQ(replies[5].elements.size(), 2u);
  EXPECT_EQ(replies[5].elements[1].str, "y");
  EXPECT_TRUE(replies[6].IsError());  // WRONGTYPE is a reply, not a failure
  EXPECT_NE(replies[6].str.find("WRONGTYPE"), std::string::npos);
}

TEST(RedisClient, OneClientServesSeveralEventLoopsEachWithItsOwnConnection) {
  RedisServer server;
  if (!server.Ready()) GTEST_SKIP() << server.Why();
  RedisClient redis(optionsFor(server));
  constexpr int kLoops = 3, kEach = 100;
  // Each thread writes its own element and the main thread reads them after the joins, so no lock
  // is needed.
  std::vector<int> ok(kLoops, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kLoops; ++t) {
    threads.emplace_back([&, t] {
      asio::io_context ioc;
      ok[static_cast<size_t>(t)] = RunUntilDone(ioc, [&]() -> asio::awaitable<int> {
        int n = 0;
        static constexpr std::string_view kIncr[] = {"INCR", "counter"};
        for (int i = 0; i < kEach; ++i) {
          auto r = co_await redis.Command(kIncr);
          // Adds 1 for an integer reply and 0 for a failure or an error reply, so the final count
          // shows how many increments really succeeded.
          n += r && r->type == Type::kInteger;
        }
        co_return n;
      }());
    });
  }
  for (auto& t : threads) t.join();
  for (int n : ok) EXPECT_EQ(n, kEach);
  asio::io_context ioc;
  auto total = RunUntilDone(ioc, redis.Command({"GET", "counter"}));
  ASSERT_TRUE(total.has_value());
  // GET returns the counter as text: 3 loops of 100 increments give "300". A lost or repeated INCR
  // would change it.
  EXPECT_EQ(total->str, std::to_string(kLoops * kEach));
  // One connection per loop (this one included), not one per command.
  auto clients = RunUntilDone(ioc, redis.Command({"CLIENT", "LIST"}));
  ASSERT_TRUE(clients.has_value());
  // CLIENT LIST prints one line per connection, so at most 4 newlines are expected. It is an upper
  // bound because connections of the finished loops may already be closed.
  EXPECT_LE(std::count(clients->str.begin(), clients->str.end(), '\n'), kLoops + 1);
}

TEST(RedisClient, AuthenticatesAndSelectsTheDatabase) {
  RedisServer server;
  if (!server.Ready()) GTEST_SKIP() << server.Why();
  // Set through the fixture before the first client connects, so the connections below meet a
  // server that demands a password.
  ASSERT_TRUE(server.Send("CONFIG SET requirepass s3cret\r\n").starts_with("+OK"));
  asio::io_context ioc;
  RedisClient db2(optionsFor(server, "/2"));  // no password: SELECT is refused
  auto refused = RunUntilDone(ioc, db2.Command({"PING"}));
  ASSERT_FALSE(refused.has_value());
  // The server's refusal during connection setup comes back as a failed result, unlike the
  // WRONGTYPE case above, where the caller gets an error reply.
  EXPECT_NE(refused.error().message.find("NOAUTH"), std::string::npos) << refused.error().message;

  RedisOptions with_pw = optionsFor(server, "/2");
  // Assigned to the parsed field directly, so no percent-encoding applies.
  with_pw.url.password = "s3cret";
  RedisClient authed(with_pw);
  ASSERT_TRUE(RunUntilDone(ioc, authed.Command({"SET", "where", "two"})).has_value());
  // The client built above must keep using database 2 after this change; the last GET through it
  // checks that.
  with_pw.url.db = 0;
  RedisClient db0(with_pw);
  auto in0 = RunUntilDone(ioc, db0.Command({"GET", "where"}));
  ASSERT_TRUE(in0.has_value());
  // The key was written in database 2, so finding nothing in 0 shows that the number in the URL
  // took effect.
  EXPECT_EQ(in0->type, Type::kNil);
  auto in2 = RunUntilDone(ioc, authed.Command({"GET", "where"}));
  ASSERT_TRUE(in2.has_value());
  EXPECT_EQ(in2->str, "two");

  with_pw.url.password = "wrong";
  RedisClient bad(with_pw);
  auto failed = RunUntilDone(ioc, bad.Command({"PING"}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, ErrorKind::kUnavailable);
  EXPECT_NE(failed.error().message.find("AUTH"), std::string::npos) << failed.error().message;
  // The search is case-sensitive, so an upper-case WRONGPASS in the server's text does not count
  // as a match.
  EXPECT_EQ(failed.error().message.find("wrong"), std::string::npos);  // never the password
}

// A listener that accepts connections (the kernel does) and never answers.
struct SilentListener {
  SilentListener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and bind lets the kernel pick a free one; getsockname then writes
    // the chosen port back into this struct. With listen called and no accept, the kernel still
    // completes connections from the backlog, so a client connects and then waits for a reply.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 16);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // The address holds the port in network byte order, while the URL needs the plain number.
    port = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd); }
  int fd = -1;
  int port = 0;
};

TEST(RedisClient, TimeoutOpensTheBreakerThenOneProbeGoes) {
  SilentListener silent;
  RedisOptions o;
  o.url = *ParseRedisURL("redis://127.0.0.1:" + std::to_string(silent.port));
  o.timeout = std::chrono::milliseconds(50);
  o.breaker_open = std::chrono::milliseconds(300);
  RedisClient redis(o);
  asio::io_context ioc;

  auto t0 = std::chrono::steady_clock::now();
  auto first = RunUntilDone(ioc, redis.Command({"PING"}));
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(first.has_value());
  EXPECT_NE(first.error().message.find("timeout"), std::string::npos) << first.error().message;
  // The lower bound sits 5 ms under the timeout to allow for timer rounding; the upper one is wide
  // for loaded machines.
  EXPECT_GE(took, std::chrono::milliseconds(45));
  EXPECT_LT(took, std::chrono::seconds(2));
  // One timeout is enough to open the breaker with these options.
  EXPECT_TRUE(redis.BreakerOpen());

  // While open: refused at once, nothing sent.
  t0 = std::chrono::steady_clock::now();
  auto refused = RunUntilDone(ioc, redis.Command({"PING"}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message.find("breaker"), std::string::npos);
  // The limit is below the 50 ms timeout, so a call that had waited for the server would fail
  // here.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(40));

  // After the pause one call probes (and times out again); a call beside it is refused.
  std::this_thread::sleep_for(std::chrono::milliseconds(320));
  // The optionals tell a call that has not finished from one that finished with an error, which is
  // what the loop below waits on.
  std::optional<Result<RedisReply>> probe, beside;
  static constexpr std::string_view kPing[] = {"PING"};
  // Both calls are queued before the context runs, in this order, so the first takes the probe and
  // the second finds it under way.
  asio::co_spawn(
      ioc, [&]() -> asio::awaitable<void> { probe = co_await redis.Command(kPing); },
      asio::detached);
  asio::co_spawn(
      ioc, [&]() -> asio::awaitable<void> { beside = co_await redis.Command(kPing); },
      asio::detached);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((!probe || !beside) && std::chrono::steady_clock::now() < end) {
    // A context that ran out of work stays stopped, and run_one_for then returns at once without
    // running the new coroutines, so it has to be restarted.
    if (ioc.stopped()) ioc.restart();
    ioc.run_one_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(probe && beside);
  EXPECT_NE(probe->error().message.find("timeout"), std::string::npos);
  EXPECT_NE(beside->error().message.find("breaker"), std::string::npos);
  // A failed probe leaves the breaker open for another pause.
  EXPECT_TRUE(redis.BreakerOpen());
}

TEST(RedisClient, RecoversAfterTheServerComesBack) {
  RedisServer server;
  if (!server.Ready()) GTEST_SKIP() << server.Why();
  RedisClient redis(optionsFor(server));
  asio::io_context ioc;
  // Makes sure a connection is established first, so that stopping the server breaks one in use.
  ASSERT_TRUE(RunUntilDone(ioc, redis.Command({"PING"})).has_value());
  server.Stop();
  auto lost = RunUntilDone(ioc, redis.Command({"PING"}));
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().kind, ErrorKind::kUnavailable);
  // The client keeps the port it was built with, so recovery depends on the server returning on
  // that same port.
  ASSERT_TRUE(server.Start());
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // past the breaker's pause
  auto back = RunUntilDone(ioc, redis.Command({"PING"}));
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(back->str, "PONG");
  EXPECT_FALSE(redis.BreakerOpen());
}

TEST(RedisClient, ScriptsReloadAfterTheServerForgetsThem) {
  RedisServer server;
  if (!server.Ready()) GTEST_SKIP() << server.Why();
  RedisClient redis(optionsFor(server));
  const RedisScript script("return {KEYS[1], ARGV[1], 7}");
  // A SHA-1 digest is 20 bytes, written as 40 hex digits.
  EXPECT_EQ(script.sha1.size(), 40u);
  asio::io_context ioc;
  const std::string keys[] = {"k"};
  const std::string args[] = {"a"};
  // Round 0 meets a server that has not seen the script, round 1 one that has it cached, and round
  // 2 one whose cache was just flushed. The caller sees the same answer in all three.
  for (int round = 0; round < 3; ++round) {
    if (round == 2) {
      ASSERT_TRUE(RunUntilDone(ioc, redis.Command({"SCRIPT", "FLUSH"})).has_value());
    }
    auto r = RunUntilDone(ioc, redis.Eval(script, keys, args));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    ASSERT_EQ(r->type, Type::kArray) << r->str;
    ASSERT_EQ(r->elements.size(), 3u);
    EXPECT_EQ(r->elements[0].str, "k");
    EXPECT_EQ(r->elements[1].str, "a");
    EXPECT_EQ(r->elements[2].integer, 7);
  }
  // Loaded by the first EVAL after the flush: the server knows it by its digest again.
  auto exists = RunUntilDone(ioc, redis.Command({"SCRIPT", "EXISTS", script.sha1}));
  ASSERT_TRUE(exists.has_value());
  ASSERT_EQ(exists->elements.size(), 1u);
  // SCRIPT EXISTS answers with one element per digest asked for, 1 when the script is cached and 0
  // when not.
  EXPECT_EQ(exists->elements[0].integer, 1);
}

}  // namespace
}  // namespace corvane::db
