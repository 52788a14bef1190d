// What only the shared store does about how it runs: operations on the caller's event loop
// without threads of its own, a bounded pool, a stalled database costing a time-out, and a log
// batch whose rows and rollups stand or fall together. The records and error rules of both
// backends are in store_backends_test.cpp.

#include "db/postgres_store.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/time.hpp"
#include "db/wait.hpp"
#include "fixtures/postgres_server.hpp"

namespace corvane::db {
namespace {

namespace asio = boost::asio;
using fixtures::PostgresServer;
using namespace std::chrono_literals;

size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

class PostgresStoreTest : public fixtures::PostgresDatabaseTest {
 protected:
  std::unique_ptr<PostgresStore> open(int pool_size, std::chrono::milliseconds query_timeout) {
    auto s = NewPostgres({.url = url_, .pool_size = pool_size, .query_timeout = query_timeout});
    EXPECT_TRUE(s) << s.error().message;
    return s ? std::move(*s) : nullptr;
  }

  // A connection of its own, for what the store must not see coming.
  std::unique_ptr<pg::Connection> side() {
    auto c = pg::Connection::Open(url_, 5s);
    EXPECT_TRUE(c) << c.error().message;
    return c ? std::move(*c) : nullptr;
  }
};

TEST_F(PostgresStoreTest, OperationsRunOnTheCallersLoopWithinThePool) {
  const size_t before = threadCount();
  auto store = open(3, 10s);
  ASSERT_TRUE(store);
  // Thirty operations at once from one event loop thread: they share three connections, and
  // the store has no thread of its own for them (the follower is its one thread).
  asio::io_context loop;
  int answered = 0;
  int most_open = 0;
  for (int i = 0; i < 30; ++i) {
    asio::co_spawn(
        loop,
        [&, i]() -> asio::awaitable<void> {
          if (i % 2 == 0) {
            auto k = co_await store->VerifyApiKey("unknown-" + std::to_string(i));
            EXPECT_FALSE(k);
            if (!k && k.error().kind == ErrorKind::kNotFound) ++answered;
          } else {
            auto p = co_await store->ListProviders();
            EXPECT_TRUE(p) << p.error().message;
            if (p) ++answered;
          }
          most_open = std::max(most_open, store->pool_figures().open);
        },
        asio::detached);
  }
  loop.run();
  EXPECT_EQ(answered, 30);
  EXPECT_LE(most_open, 3);
  EXPECT_EQ(threadCount(), before + 1);
  store->Close();
  EXPECT_EQ(threadCount(), before);
}

TEST_F(PostgresStoreTest, AStalledDatabaseCostsATimeOutAndTheStoreGoesOn) {
  auto store = open(2, 300ms);
  ASSERT_TRUE(store);
  ASSERT_TRUE(Wait(store->CreateApiKey("first", 0)));
  // Another session holds the table: the store's statements wait on the server.
  auto blocker = side();
  ASSERT_TRUE(blocker);
  ASSERT_TRUE(blocker->Script("BEGIN; LOCK TABLE api_keys IN ACCESS EXCLUSIVE MODE"));
  const auto start = std::chrono::steady_clock::now();
  auto stalled = Wait(store->ListApiKeys());
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().kind, ErrorKind::kUnavailable);
  EXPECT_EQ(stalled.error().message, "database unavailable: query timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ASSERT_TRUE(blocker->Script("ROLLBACK"));

  auto keys = Wait(store->ListApiKeys());
  ASSERT_TRUE(keys) << keys.error().message;
  EXPECT_EQ(keys->size(), 1u);
}

TEST_F(PostgresStoreTest, ALogBatchIsWrittenWholeOrNotAtAll) {
  auto store = open(2, 10s);
  ASSERT_TRUE(store);
  auto key = Wait(store->CreateApiKey("client", 0));
  ASSERT_TRUE(key);
  std::vector<models::RequestLog> batch(3);
  for (size_t i = 0; i < batch.size(); ++i) {
    batch[i].request_id = "r" + std::to_string(i);
    batch[i].model = "m";
    batch[i].api_key_id = key->id;
    batch[i].created_at = *common::ParseStoredTimestamp("2025-03-01T08:15:00Z");
  }
  // The last statement of the batch (the per-key totals) fails: the rows and the hourly
  // rollups written before it in the same round trip go too.
  auto c = side();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Script(
      "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION "
      "'totals refused'; END $$; CREATE TRIGGER refuse BEFORE INSERT ON request_log_key_totals "
      "FOR EACH ROW EXECUTE FUNCTION refuse()"));
  auto refused = store->InsertRequestLogBatch(batch);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("totals refused"), std::string::npos)
      << refused.error().message;
  auto counts = c->Query(
      "SELECT (SELECT COUNT(*) FROM request_logs), (SELECT COUNT(*) FROM request_log_hourly), "
      "(SELECT COUNT(*) FROM request_log_key_hourly)");
  ASSERT_TRUE(counts) << counts.error().message;
  EXPECT_EQ(counts->Int(0, 0), 0);
  EXPECT_EQ(counts->Int(0, 1), 0);
  EXPECT_EQ(counts->Int(0, 2), 0);

  ASSERT_TRUE(c->Script("DROP TRIGGER refuse ON request_log_key_totals"));
  ASSERT_TRUE(store->InsertRequestLogBatch(batch));
  auto stats = Wait(store->GetStats(*common::ParseStoredTimestamp("2025-03-01T00:00:00Z"),
                                    *common::ParseStoredTimestamp("2025-03-02T00:00:00Z"), ""));
  ASSERT_TRUE(stats) << stats.error().message;
  EXPECT_EQ(stats->total_requests, 3);
  auto keys = Wait(store->ListApiKeys());
  ASSERT_TRUE(keys);
  EXPECT_EQ((*keys)[0].call_count, 3);
}

TEST_F(PostgresStoreTest, ASessionEndedJustBeforeCloseIsStillRecorded) {
  auto store = open(2, 10s);
  ASSERT_TRUE(store);
  store->SaveSession({"ended-at-shutdown", common::Now().unix_sec + 60, true});
  store->Close();
  auto c = side();
  ASSERT_TRUE(c);
  auto rows =
      c->Query("SELECT revoked FROM admin_sessions WHERE token_hash = $1", "ended-at-shutdown");
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->Count(), 1);
  EXPECT_EQ(rows->Int(0, 0), 1);
}

}  // namespace
}  // namespace corvane::db
