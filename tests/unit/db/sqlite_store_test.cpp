/*
 * Runs the SQLite store against real files in temporary directories: schema creation, upgrades of
 * older data, error messages, work on the store's own thread, shutdown and cascading deletes.
 * Tests open the store through one helper and check the result by querying the open store.
 * Upgrades and conversions happen while a store opens, so a test of them first puts old data into
 * the file, by raw SQL or through an earlier store, and then opens that path. An earlier store is
 * closed or goes out of scope before the same path is opened again.
 */
#include "db/sqlite_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "db/wait.hpp"
#include "db_test_util.hpp"

namespace corvane::db {
namespace {

using testing::Column;
using testing::ExecRaw;
using testing::Rows;
using testing::Scalar;
using testing::TempDir;
using Strings = std::vector<std::string>;

// Returns null after recording a failure. EXPECT does not stop the test, so callers must assert on
// the pointer before using it.
std::unique_ptr<SQLiteStore> mustOpen(const std::string& path) {
  auto s = New(path);
  EXPECT_TRUE(s) << s.error().message;
  return s ? std::move(*s) : nullptr;
}

TEST(SQLiteStoreNew, CreatesMissingDirectoriesAndFullSchema) {
  TempDir tmp;
  auto store = mustOpen(tmp.Path("a/b/corvane.db"));
  ASSERT_TRUE(store);

  struct stat st {};
  ASSERT_EQ(::stat(tmp.Path("a/b").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  // The list is exact and sorted by name, so a new table must be added here in its place. The
  // filter drops SQLite's internal tables, such as sqlite_sequence, which exists once a table uses
  // AUTOINCREMENT.
  EXPECT_EQ(
      Column(*store,
             "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE "
             "'sqlite_%' ORDER BY name"),
      (Strings{"api_keys", "provider_keys", "providers", "request_log_hourly",
               "request_log_key_hourly", "request_log_key_rollup_state", "request_log_key_totals",
               "request_log_rollup_state", "request_logs", "training_records"}));
  // Indexes that SQLite creates itself for UNIQUE constraints are named sqlite_autoindex_ and so
  // stay out of this list.
  EXPECT_EQ(
      Column(*store,
             "SELECT name FROM sqlite_master WHERE type='index' AND name LIKE "
             "'idx_%' ORDER BY name"),
      (Strings{"idx_api_keys_name", "idx_request_logs_created", "idx_request_logs_model_created"}));
  // Column order counts as well, since cid is the position in the table. The first twelve names
  // match the older table in UpgradesOlderDatabase; the rest follow created_at, which is where
  // ALTER TABLE would append them.
  EXPECT_EQ(Column(*store, "SELECT name FROM pragma_table_info('request_logs') ORDER BY cid"),
            (Strings{"id", "request_id", "api_key_id", "provider_id", "model", "request_type",
                     "prompt_tokens", "completion_tokens", "latency_ms", "status_code", "is_error",
                     "created_at", "input_cache_tokens", "request_summary", "response_summary",
                     "api_key_name", "provider_key_index", "cost_usd"}));
  EXPECT_EQ(Column(*store, "SELECT name FROM pragma_table_info('api_keys') ORDER BY cid"),
            (Strings{"id", "name", "key_prefix", "key_hash", "is_active", "rate_limit_rpm",
                     "created_at", "key_value", "rate_limit_tpm", "allowed_models", "expires_at",
                     "budget_usd", "budget_period"}));

  // The journal mode is kept in the file, but the other two belong to a connection and have to be
  // set on each open. DeletingProviderDeletesItsKeys relies on foreign_keys being on.
  EXPECT_EQ(Scalar(*store, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(Scalar(*store, "PRAGMA busy_timeout"), "5000");
  EXPECT_EQ(Scalar(*store, "PRAGMA foreign_keys"), "1");
}

TEST(SQLiteStoreNew, ReopensCurrentDatabaseKeepingRows) {
  TempDir tmp;
  const auto path = tmp.Path("corvane.db");
  {
    auto store = mustOpen(path);
    ASSERT_TRUE(store);
    auto r = store->Run([](Connection& c) {
      return c.Exec("INSERT INTO api_keys (name, key_prefix, key_hash, key_value) VALUES (?,?,?,?)",
                    "k", "sk-0123456789", "hash", "sk-value");
    });
    ASSERT_TRUE(r) << r.error().message;
  }
  auto store = mustOpen(path);
  ASSERT_TRUE(store);
  EXPECT_EQ(Rows(*store, "SELECT name, key_value FROM api_keys"),
            (std::vector<Strings>{{"k", "sk-value"}}));
  // Same count as the column list of a fresh database, so the second open added nothing.
  EXPECT_EQ(Scalar(*store, "SELECT count(*) FROM pragma_table_info('request_logs')"), "18");
}

TEST(SQLiteStoreNew, UpgradesOlderDatabase) {
  TempDir tmp;
  const auto path = tmp.Path("old.db");
  // The tables as an older release made them, with rows; two keys share a name, which the
  // later unique index on names cannot accept.
  ExecRaw(path,
          "CREATE TABLE api_keys ( id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, "
          "key_prefix TEXT NOT NULL, key_hash TEXT NOT NULL UNIQUE, is_active INTEGER NOT NULL "
          "DEFAULT 1, rate_limit_rpm INTEGER NOT NULL DEFAULT 0, created_at DATETIME DEFAULT "
          "CURRENT_TIMESTAMP );"
          "CREATE TABLE request_logs ( id INTEGER PRIMARY KEY AUTOINCREMENT, request_id TEXT NOT "
          "NULL, api_key_id INTEGER, provider_id INTEGER, model TEXT NOT NULL DEFAULT '', "
          "request_type TEXT NOT NULL DEFAULT 'chat', prompt_tokens INTEGER NOT NULL DEFAULT 0, "
          "completion_tokens INTEGER NOT NULL DEFAULT 0, latency_ms INTEGER NOT NULL DEFAULT 0, "
          "status_code INTEGER NOT NULL DEFAULT 200, is_error INTEGER NOT NULL DEFAULT 0, "
          "created_at DATETIME DEFAULT CURRENT_TIMESTAMP );"
          "CREATE INDEX idx_request_logs_provider ON request_logs(provider_id);"
          "INSERT INTO api_keys (name, key_prefix, key_hash) VALUES ('dup', 'sk-a', 'h1');"
          "INSERT INTO api_keys (name, key_prefix, key_hash) VALUES ('dup', 'sk-b', 'h2');"
          "INSERT INTO request_logs (request_id, api_key_id, model, created_at) VALUES ('r1', 1, "
          "'gpt', '2025-03-01T08:00:00Z');");

  auto store = mustOpen(path);
  ASSERT_TRUE(store);
  // NULL is turned into 1 by the query, which separates an unknown cost from a cost of zero on
  // rows logged before the column existed.
  EXPECT_EQ(Rows(*store,
                 "SELECT request_id, input_cache_tokens, request_summary, response_summary, "
                 "api_key_name, provider_key_index, cost_usd IS NULL FROM request_logs"),
            (std::vector<Strings>{{"r1", "0", "", "", "", "0", "1"}}));
  // The key's call is counted before and after its rollup is backfilled.
  const auto calls = [&] {
    auto keys = db::Wait(store->ListApiKeys());
    EXPECT_TRUE(keys);
    for (const auto& k : keys.value_or(std::vector<models::ApiKey>{})) {
      if (k.id == 1) return k.call_count;
    }
    // A missing key gives -1, which cannot be mistaken for a key with no calls.
    return int64_t{-1};
  };
  EXPECT_EQ(calls(), 1);
  // The single log row must end up as a total of 1 even after two passes. The call count must also
  // stay 1: 2 would mean the row was counted from both the log and the totals, 0 that it was lost.
  ASSERT_TRUE(store->BackfillRollups(100));
  ASSERT_TRUE(store->BackfillRollups(100));
  EXPECT_EQ(Scalar(*store, "SELECT requests FROM request_log_key_totals WHERE api_key_id = 1"),
            "1");
  EXPECT_EQ(calls(), 1);
  EXPECT_EQ(Column(*store, "SELECT key_value FROM api_keys ORDER BY id"), (Strings{"", ""}));
  // Keys made before limits existed have none.
  auto keys = db::Wait(store->ListApiKeys());
  ASSERT_TRUE(keys) << keys.error().message;
  ASSERT_EQ(keys->size(), 2u);
  for (const auto& k : *keys) {
    EXPECT_EQ(k.rate_limit_tpm, 0);
    EXPECT_TRUE(k.allowed_models.empty());
    EXPECT_FALSE(k.expires_at);
    EXPECT_EQ(k.budget_usd, 0);
    EXPECT_EQ(k.budget_period, "monthly");
  }
  // With two keys named 'dup' the open still succeeds, keeps both rows and goes without the index
  // that a fresh database has.
  EXPECT_EQ(Scalar(*store, "SELECT count(*) FROM sqlite_master WHERE name='idx_api_keys_name'"),
            "0");
  EXPECT_EQ(Scalar(*store, "SELECT count(*) FROM sqlite_master WHERE name='training_records'"),
            "1");
  // The provider index of older releases served no statement and is gone.
  EXPECT_EQ(
      Scalar(*store, "SELECT count(*) FROM sqlite_master WHERE name='idx_request_logs_provider'"),
      "0");
}

TEST(SQLiteStoreNew, ConvertsOlderLogTimesToUTC) {
  struct Case {
    std::string stored;
    std::string want;
  };
  // A stated offset is subtracted and fractions are kept: 16:15:30.25 at +0800 becomes
  // 08:15:30.25Z. Text without a zone is read as UTC, and a bare date becomes midnight.
  const std::vector<Case> cases = {
      {"2025-03-01 08:15:30", "2025-03-01T08:15:30Z"},  // SQLite's CURRENT_TIMESTAMP
      {"2025-03-01 16:15:30.25 +0800 CST m=+3.000000001", "2025-03-01T08:15:30.25Z"},
      {"2025-03-01 16:15:30 +0800 +0800", "2025-03-01T08:15:30Z"},
      {"2025-03-01T10:15:30+02:00", "2025-03-01T08:15:30Z"},
      {"2025-03-01", "2025-03-01T00:00:00Z"},
      {"2025-03-01T08:15:30.5Z", "2025-03-01T08:15:30.5Z"},  // already converted
      {"not a time", "not a time"},                          // unreadable: left alone
  };
  TempDir tmp;
  const auto path = tmp.Path("logs.db");
  {
    auto store = mustOpen(path);
    ASSERT_TRUE(store);
    for (const auto& c : cases) {
      // The texts go in after the first open has finished, so only the second open can convert
      // them, on a file whose schema is already current.
      auto r = store->Run([&](Connection& conn) {
        return conn.Exec("INSERT INTO request_logs (request_id, created_at) VALUES (?, ?)", "r",
                         c.stored);
      });
      ASSERT_TRUE(r) << r.error().message;
    }
  }
  auto store = mustOpen(path);
  ASSERT_TRUE(store);
  const auto got = Column(*store, "SELECT created_at FROM request_logs ORDER BY id");
  // The sizes must match before the loop indexes both lists; ordering by id lines the rows up with
  // the cases as inserted.
  ASSERT_EQ(got.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(got[i], cases[i].want) << "stored " << cases[i].stored;
  }
}

TEST(SQLiteStoreNew, ReportsWhatFailed) {
  TempDir tmp;
  // A regular file stands where a directory is needed, so creating file/sub fails. The unnamed
  // streams close at the end of their statements, which puts the bytes on disk before the store
  // looks at them.
  std::ofstream(tmp.Path("file")) << "x";
  std::ofstream(tmp.Path("junk.db")) << std::string(4096, 'j');
  ::mkdir(tmp.Path("adir").c_str(), 0755);

  struct Case {
    std::string path;
    std::string prefix;
  };
  // Only the start of each message is compared, leaving room for paths and system error text after
  // it.
  for (const auto& c : std::vector<Case>{
           {tmp.Path("file/sub/corvane.db"), "create db dir: mkdir "},
           {tmp.Path("adir"), "open db: "},
           {tmp.Path("junk.db"), "open db: file is not a database"},
       }) {
    auto s = New(c.path);
    ASSERT_FALSE(s) << c.path;
    EXPECT_TRUE(s.error().message.starts_with(c.prefix)) << s.error().message;
  }
}

TEST(SQLiteStoreThread, ConcurrentCallsRunOneAtATimeOnTheStoreThread) {
  TempDir tmp;
  auto store = mustOpen(tmp.Path("t.db"));
  ASSERT_TRUE(store);

  constexpr int kThreads = 8;
  constexpr int kCalls = 25;
  std::atomic<int> in_flight{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> off_thread{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while earlier threads are still running.
    callers.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        auto r = store->Run([&](Connection& c) -> Result<void> {
          // fetch_add returns the value before the addition, so anything but 0 means another
          // callback was still inside.
          if (in_flight.fetch_add(1) != 0) overlaps++;
          if (!store->OnStoreThread()) off_thread++;
          auto ins = c.Exec("INSERT INTO request_logs (request_id, model) VALUES (?, ?)",
                            "r" + std::to_string(i), "m" + std::to_string(t));
          // The insert's result is held until the counter is back down, so a failed insert is not
          // also reported as an overlap.
          in_flight.fetch_sub(1);
          return ins;
        });
        EXPECT_TRUE(r) << r.error().message;
      }
    });
  }
  // Joining first makes the counters final: 8 threads with 25 calls each must leave 200 rows.
  for (auto& c : callers) c.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(off_thread.load(), 0);
  EXPECT_EQ(Scalar(*store, "SELECT count(*) FROM request_logs"), std::to_string(kThreads * kCalls));
}

TEST(SQLiteStoreThread, CloseDrainsPostedWorkThenRefusesMore) {
  TempDir tmp;
  const auto path = tmp.Path("drain.db");
  auto store = mustOpen(path);
  ASSERT_TRUE(store);

  // Hold the store thread so the writes below stay queued until Close has begun.
  std::promise<void> release;
  auto released = release.get_future().share();
  ASSERT_TRUE(store->Post([released] { released.wait(); }));
  constexpr int kWrites = 20;
  for (int i = 0; i < kWrites; ++i) {
    // i is copied because the task runs after the loop has moved on; store is captured by
    // reference and must outlive the queue.
    ASSERT_TRUE(store->Post([&store, i] {
      // Posted work may call synchronous operations: on the store thread they run inline.
      auto r = store->Run([i](Connection& c) {
        return c.Exec("INSERT INTO request_logs (request_id) VALUES (?)", std::to_string(i));
      });
      EXPECT_TRUE(r) << r.error().message;
    }));
  }
  // Close needs a thread of its own: it drains the queue, which cannot move until release is set
  // below, so calling it here could hang the test.
  std::thread closer([&] { store->Close(); });
  while (store->Post([] {})) std::this_thread::yield();  // refused once Close has begun
  // Released any earlier, the writes might finish before Close began, and the test would no longer
  // show that Close drains them.
  release.set_value();
  closer.join();

  EXPECT_FALSE(store->Post([] {}));
  auto after = store->Run([](Connection&) { return Ok(); });
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, "sql: database is closed");
  store->Close();  // a second Close is harmless

  // Counting through a new store shows that all 20 queued writes reached the file, not just that
  // their callbacks ran.
  auto reopened = mustOpen(path);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(Scalar(*reopened, "SELECT count(*) FROM request_logs"), std::to_string(kWrites));
}

TEST(SQLiteStoreSchema, DeletingProviderDeletesItsKeys) {
  TempDir tmp;
  auto store = mustOpen(tmp.Path("fk.db"));
  ASSERT_TRUE(store);
  // One Run holds the whole sequence, so no other store work can insert between a statement and
  // the LastInsertRowID that reads its id.
  auto r = store->Run([](Connection& c) -> Result<void> {
    if (auto e = c.Exec("INSERT INTO providers (name, base_url) VALUES ('a', 'http://a')"); !e)
      return e;
    // Read before the next insert, which would replace the value.
    const int64_t a = c.LastInsertRowID();
    if (auto e = c.Exec("INSERT INTO providers (name, base_url) VALUES ('b', 'http://b')"); !e)
      return e;
    const int64_t b = c.LastInsertRowID();
    // Only the first element spells out the pair type; the other braces take theirs from it.
    // Provider a gets two keys and b one, so the delete must remove both of a's keys and leave
    // kb1.
    for (auto [id, key] : {std::pair{a, "ka1"}, {a, "ka2"}, {b, "kb1"}}) {
      if (auto e =
              c.Exec("INSERT INTO provider_keys (provider_id, key_value) VALUES (?, ?)", id, key);
          !e)
        return e;
    }
    return c.Exec("DELETE FROM providers WHERE id = ?", a);
  });
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(Column(*store, "SELECT key_value FROM provider_keys ORDER BY id"), (Strings{"kb1"}));
}

}  // namespace
}  // namespace corvane::db
