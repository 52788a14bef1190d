// The asynchronous PostgreSQL connection and its pool against a private server: answers and
// errors, deadlines, a server restart, a full pool, pipelines, and many queries from one or
// several event loops.

#include "db/postgres_async.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "db/store.hpp"
#include "fixtures/postgres_server.hpp"
#include "fixtures/run_coroutine.hpp"

namespace corvane::db::pg {
namespace {

namespace asio = boost::asio;
using fixtures::PostgresServer;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class PostgresAsyncTest : public fixtures::PostgresDatabaseTest {
 protected:
  PoolOptions options(int size, std::chrono::milliseconds query_timeout = 10s) const {
    PoolOptions o;
    o.url = url_;
    o.size = size;
    o.query_timeout = query_timeout;
    return o;
  }

  // Runs sql on a lease of the pool, on ioc.
  Result<Rows> run(asio::io_context& ioc, Pool& pool, std::string sql) {
    return fixtures::RunOn(ioc, [](Pool& p, std::string q) -> Task<Rows> {
      auto lease = co_await p.Acquire();
      if (!lease) co_return Fail(lease.error());
      co_return co_await (*lease)->Query(std::move(q));
    }(pool, std::move(sql)));
  }
};

TEST_F(PostgresAsyncTest, AnswersAndServerErrors) {
  asio::io_context ioc;
  auto conn = fixtures::RunOn(ioc, AsyncConnection::Open(url_, 5s));
  ASSERT_TRUE(conn) << conn.error().message;
  AsyncConnection& c = **conn;

  auto typed = fixtures::RunOn(
      ioc, c.Query("SELECT $1::text, $2::bigint, ($3::text IS NULL)::int, $4::double precision",
                   "a'b", int64_t{42}, Param{}, 0.1));
  ASSERT_TRUE(typed) << typed.error().message;
  EXPECT_EQ(typed->Text(0, 0), "a'b");
  EXPECT_EQ(typed->Int(0, 1), 42);
  EXPECT_TRUE(typed->Bool(0, 2));
  EXPECT_DOUBLE_EQ(typed->Double(0, 3), 0.1);

  ASSERT_TRUE(
      fixtures::RunOn(ioc, c.Script("CREATE TABLE t (id bigserial PRIMARY KEY, name text UNIQUE); "
                                    "INSERT INTO t (name) VALUES ('x')")));
  auto dup = fixtures::RunOn(ioc, c.Query("INSERT INTO t (name) VALUES ($1)", "x"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "UNIQUE constraint failed: t.name");
  EXPECT_EQ(dup.error().kind, ErrorKind::kInternal);

  auto bad = fixtures::RunOn(ioc, c.Query("SELEC 1"));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("syntax error"), std::string::npos) << bad.error().message;

  // Server errors leave the connection as good as before.
  EXPECT_FALSE(c.Broken());
  EXPECT_TRUE(c.Reusable());
  auto count = fixtures::RunOn(ioc, c.Query("SELECT COUNT(*) FROM t WHERE name = $1", "x"));
  ASSERT_TRUE(count) << count.error().message;
  EXPECT_EQ(count->Int(0, 0), 1);
}

TEST_F(PostgresAsyncTest, ConnectErrorsAreUnavailableAndHideThePassword) {
  const std::string port = std::to_string(fixtures::FreeLoopbackPort());
  const std::vector<std::string> urls = {
      "postgresql://postgres:s3cret@127.0.0.1:" + port + "/x",  // nobody listens
      "postgresql://postgres:s3cret@[::1:" + port + "/x",       // not a URL libpq can read
      "postgresql://postgres:s3cret@127.0.0.1:notaport/x",
  };
  asio::io_context ioc;
  for (const auto& url : urls) {
    auto c = fixtures::RunOn(ioc, AsyncConnection::Open(url, 2s));
    ASSERT_FALSE(c) << url;
    EXPECT_EQ(c.error().kind, ErrorKind::kUnavailable) << url;
    EXPECT_EQ(c.error().message.rfind("connect: ", 0), 0u) << c.error().message;
    EXPECT_EQ(c.error().message.find("s3cret"), std::string::npos) << c.error().message;
  }
}

TEST_F(PostgresAsyncTest, StalledQueryTimesOutAndItsConnectionIsReplaced) {
  asio::io_context ioc;
  Pool pool(options(2, 300ms));
  const auto start = Clock::now();
  auto slow = run(ioc, pool, "SELECT pg_sleep(5)");
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, ErrorKind::kUnavailable);
  EXPECT_EQ(slow.error().message, "database unavailable: query timed out");
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_EQ(pool.figures().open, 0);  // dropped, never reused

  auto next = run(ioc, pool, "SELECT 7");
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(next->Int(0, 0), 7);
  EXPECT_EQ(pool.figures().open, 1);
  EXPECT_EQ(pool.figures().idle, 1);
}

TEST_F(PostgresAsyncTest, ServerRestartReplacesBrokenConnections) {
  asio::io_context ioc;
  Pool pool(options(2, 5s));
  // One connection held by a coroutine across the restart, one idle in the pool.
  auto held = fixtures::RunOn(ioc, pool.Acquire());
  ASSERT_TRUE(held) << held.error().message;
  ASSERT_TRUE(run(ioc, pool, "SELECT 1"));
  EXPECT_EQ(pool.figures().open, 2);

  ASSERT_TRUE(server_->Stop());
  auto down = run(ioc, pool, "SELECT 1");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().kind, ErrorKind::kUnavailable) << down.error().message;
  ASSERT_TRUE(server_->Start());

  auto lost = fixtures::RunOn(ioc, (*held)->Query("SELECT 1"));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind, ErrorKind::kUnavailable) << lost.error().message;
  EXPECT_TRUE((*held)->Broken());
  *held = Lease();  // given back: dropped
  EXPECT_EQ(pool.figures().open, 0);

  for (int i = 0; i < 3; ++i) {
    auto again = run(ioc, pool, "SELECT 2");
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->Int(0, 0), 2);
  }
  EXPECT_EQ(pool.figures().open, 1);
}

TEST_F(PostgresAsyncTest, FullPoolWaitsForAConnectionWithinTheDeadline) {
  asio::io_context ioc;
  {
    // Five queries, two connections: the others wait their turn and all get answers.
    Pool pool(options(2, 5s));
    int answered = 0;
    int most_open = 0;
    for (int i = 0; i < 5; ++i) {
      asio::co_spawn(
          ioc,
          [&]() -> asio::awaitable<void> {
            auto lease = co_await pool.Acquire();
            EXPECT_TRUE(lease) << lease.error().message;
            if (!lease) co_return;
            most_open = std::max(most_open, pool.figures().open);
            auto r = co_await (*lease)->Query("SELECT pg_sleep(0.1)");
            EXPECT_TRUE(r) << r.error().message;
            if (r) ++answered;
          },
          asio::detached);
    }
    ioc.run();
    ioc.restart();
    EXPECT_EQ(answered, 5);
    EXPECT_EQ(most_open, 2);
    EXPECT_EQ(pool.figures().open, 2);
    EXPECT_EQ(pool.figures().waiting, 0);
  }
  {
    // A connection held past the deadline: the waiter gives up, then the next one gets it.
    Pool pool(options(1, 300ms));
    std::optional<Result<Lease>> second;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          auto lease = co_await pool.Acquire();
          EXPECT_TRUE(lease);
          asio::steady_timer hold(co_await asio::this_coro::executor, 800ms);
          co_await hold.async_wait(asio::use_awaitable);
        },
        asio::detached);
    asio::co_spawn(
        ioc, [&]() -> asio::awaitable<void> { second.emplace(co_await pool.Acquire()); },
        asio::detached);
    ioc.run();
    ioc.restart();
    ASSERT_TRUE(second);
    ASSERT_FALSE(*second);
    EXPECT_EQ(second->error().kind, ErrorKind::kUnavailable);
    EXPECT_EQ(second->error().message, "database unavailable: no connection free within 300 ms");
    EXPECT_EQ(pool.figures().waiting, 0);
    EXPECT_TRUE(run(ioc, pool, "SELECT 1"));
  }
}

TEST_F(PostgresAsyncTest, PipelinedTransactionIsAllOrNothing) {
  asio::io_context ioc;
  auto conn = fixtures::RunOn(ioc, AsyncConnection::Open(url_, 5s));
  ASSERT_TRUE(conn) << conn.error().message;
  AsyncConnection& c = **conn;
  ASSERT_TRUE(fixtures::RunOn(ioc, c.Script("CREATE TABLE t (name text UNIQUE)")));
  const std::string insert = "INSERT INTO t (name) VALUES ($1)";

  auto failed =
      fixtures::RunOn(ioc, c.Transaction({MakeStatement(insert, "a"), MakeStatement(insert, "b"),
                                          MakeStatement(insert, "a"), MakeStatement(insert, "c")}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "UNIQUE constraint failed: t.name");
  EXPECT_TRUE(c.Reusable());  // rolled back, out of pipeline mode
  auto none = fixtures::RunOn(ioc, c.Query("SELECT COUNT(*) FROM t"));
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_EQ(none->Int(0, 0), 0);

  auto done =
      fixtures::RunOn(ioc, c.Transaction({MakeStatement(insert, "a"), MakeStatement(insert, "b"),
                                          MakeStatement("SELECT COUNT(*), MIN(name) FROM t")}));
  ASSERT_TRUE(done) << done.error().message;
  ASSERT_EQ(done->size(), 3u);  // one answer per statement given
  EXPECT_EQ((*done)[0].Affected(), 1);
  EXPECT_EQ((*done)[2].Int(0, 0), 2);
  EXPECT_EQ((*done)[2].Text(0, 1), "a");

  // Without a transaction each statement stands alone up to the first failure; the rest of the
  // pipeline is skipped.
  auto partial =
      fixtures::RunOn(ioc, c.Pipeline({MakeStatement("SELECT $1::int", 5),
                                       MakeStatement("SELECT 1/0"), MakeStatement("SELECT 6")}));
  ASSERT_FALSE(partial);
  EXPECT_NE(partial.error().message.find("division by zero"), std::string::npos);
  auto after = fixtures::RunOn(ioc, c.Query("SELECT 8"));
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(after->Int(0, 0), 8);
}

TEST_F(PostgresAsyncTest, ManyQueriesFromOneAndFromSeveralEventLoops) {
  constexpr int kQueries = 40;
  Pool pool(options(4, 10s));
  std::atomic<int> answered{0};
  std::atomic<int> in_flight{0};
  std::atomic<int> most_in_flight{0};
  auto spawn = [&](asio::io_context& ioc, int first) {
    for (int i = first; i < first + kQueries; ++i) {
      asio::co_spawn(
          ioc,
          [&, i]() -> asio::awaitable<void> {
            auto lease = co_await pool.Acquire();
            EXPECT_TRUE(lease) << lease.error().message;
            if (!lease) co_return;
            const int now = ++in_flight;
            int seen = most_in_flight.load();
            while (now > seen && !most_in_flight.compare_exchange_weak(seen, now)) {
            }
            auto r = co_await (*lease)->Query("SELECT $1::int * 2, pg_sleep(0.02)", i);
            --in_flight;
            EXPECT_TRUE(r) << r.error().message;
            if (r && r->Int(0, 0) == i * 2) ++answered;
          },
          asio::detached);
    }
  };
  // One thread: every connection of the pool in use at once.
  asio::io_context one;
  spawn(one, 0);
  one.run();
  EXPECT_EQ(answered.load(), kQueries);
  EXPECT_EQ(most_in_flight.load(), 4);
  EXPECT_EQ(pool.figures().open, 4);

  // Three event loops on their own threads share the same four connections.
  answered = 0;
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    loops.push_back(std::make_unique<asio::io_context>());
    spawn(*loops.back(), 1000 * (t + 1));
  }
  for (auto& l : loops) threads.emplace_back([&l] { l->run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), 3 * kQueries);
  EXPECT_EQ(pool.figures().open, 4);
  EXPECT_EQ(pool.figures().idle, 4);
}

TEST_F(PostgresAsyncTest, LargeAnswersOverTLS) {
  if (!server_->HasTLS()) GTEST_SKIP() << "no certificate for the server (openssl tool missing)";
  // The database of this test under its TLS address.
  const std::string name = url_.substr(url_.rfind('/') + 1, url_.find('?') - url_.rfind('/') - 1);
  asio::io_context ioc;
  auto conn = fixtures::RunOn(ioc, AsyncConnection::Open(server_->TLSURL(name), 5s, 5s));
  ASSERT_TRUE(conn) << conn.error().message;
  AsyncConnection& c = **conn;
  auto tls = fixtures::RunOn(ioc, c.Query("SELECT ssl::int FROM pg_stat_ssl WHERE pid = "
                                          "pg_backend_pid()"));
  ASSERT_TRUE(tls) << tls.error().message;
  EXPECT_EQ(tls->Int(0, 0), 1);
  // Answers and pipelines far larger than a TLS record arrive whole.
  for (int round = 0; round < 5; ++round) {
    auto big = fixtures::RunOn(
        ioc, c.Query("SELECT repeat(md5(g::text), $1::int) FROM generate_series(1, 300) g",
                     100 + round * 37));
    ASSERT_TRUE(big) << big.error().message;
    ASSERT_EQ(big->Count(), 300);
    EXPECT_EQ(big->Text(299, 0).size(), 32u * (100 + round * 37));
    std::vector<Statement> many;
    for (int i = 0; i < 50; ++i) {
      many.push_back(MakeStatement("SELECT repeat('y', $1::int)", 1000 + i * 397 + round * 13));
    }
    auto piped = fixtures::RunOn(ioc, c.Pipeline(std::move(many)));
    ASSERT_TRUE(piped) << piped.error().message;
    EXPECT_EQ((*piped)[49].Text(0, 0).size(), 1000u + 49 * 397 + round * 13);
  }
}

TEST_F(PostgresAsyncTest, CloseFailsWaitersWaitsForLeasesAndRefuses) {
  asio::io_context ioc;
  Pool pool(options(1, 10s));
  std::optional<Result<Rows>> holder;
  std::optional<Result<Lease>> waiter;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        auto lease = co_await pool.Acquire();
        if (!lease) {
          holder.emplace(std::unexpect, lease.error());
          co_return;
        }
        // The second comes once the only connection is taken.
        asio::co_spawn(
            ioc, [&]() -> asio::awaitable<void> { waiter.emplace(co_await pool.Acquire()); },
            asio::detached);
        holder.emplace(co_await (*lease)->Query("SELECT 3, pg_sleep(0.5)"));
      },
      asio::detached);
  std::thread closer([&] {
    while (pool.figures().waiting == 0) std::this_thread::sleep_for(5ms);
    pool.Close();
  });
  ioc.run();
  ioc.restart();
  closer.join();
  ASSERT_TRUE(waiter);
  ASSERT_FALSE(*waiter);
  EXPECT_EQ(waiter->error().message, ClosedError().message);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(*holder) << holder->error().message;  // the lease out finished its query
  EXPECT_EQ((*holder)->Int(0, 0), 3);
  EXPECT_EQ(pool.figures().open, 0);

  auto after = fixtures::RunOn(ioc, pool.Acquire());
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, ClosedError().message);
}

}  // namespace
}  // namespace corvane::db::pg
