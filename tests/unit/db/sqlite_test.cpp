#include "db/sqlite.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "db_test_util.hpp"

namespace corvane::db {
namespace {

using testing::TempDir;

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = Connection::Open(tmp_.Path("c.db"));
    ASSERT_TRUE(c) << c.error().message;
    conn_ = std::move(*c);
    ASSERT_TRUE(
        conn_->ExecScript("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT, at DATETIME, "
                          "n INTEGER)"));
  }
  // Declared before conn_, because members are destroyed in reverse order: the connection closes
  // first and its directory goes afterwards.
  TempDir tmp_;
  std::unique_ptr<Connection> conn_;
};

TEST_F(ConnectionTest, SingleRowQueryWithoutRowIsNotFound) {
  auto st = conn_->Prepare("SELECT v FROM t WHERE id = ?");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->BindAll(int64_t{42}));
  auto r = st->QueryRow();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::kNotFound);
  EXPECT_EQ(r.error().message, "sql: no rows in result set");
}

TEST_F(ConnectionTest, CachedStatementIsReusableAndNestedUseGetsItsOwn) {
  const char* insert = "INSERT INTO t (v, n) VALUES (?, ?)";
  ASSERT_TRUE(conn_->Exec(insert, "a", std::optional<int64_t>{}));
  ASSERT_TRUE(conn_->Exec(insert, "", std::optional<int64_t>{7}));

  const char* select = "SELECT v, n FROM t ORDER BY id";
  auto outer = conn_->Prepare(select);
  ASSERT_TRUE(outer);
  // Step gives a Result holding a bool, so the star reads whether there is a row; it does not
  // stand for success, which would be the Result itself.
  ASSERT_TRUE(*outer->Step());
  {
    // The same text while the first result set is still open.
    auto inner = conn_->Prepare(select);
    ASSERT_TRUE(inner);
    ASSERT_TRUE(*inner->Step());
    EXPECT_EQ(inner->Text(0), "a");
  }
  // The inner statement has stepped and been given back, and the outer one still stands on its
  // first row. Sharing one cached statement would have moved or reset it.
  EXPECT_EQ(outer->Text(0), "a");
  EXPECT_EQ(outer->OptInt(1), std::nullopt);
  ASSERT_TRUE(*outer->Step());
  EXPECT_FALSE(outer->IsNull(0));  // "" stays text, not NULL
  EXPECT_EQ(outer->OptInt(1), std::optional<int64_t>{7});
  ASSERT_FALSE(*outer->Step());

  // Giving the statement back resets it: the next use starts from the first row.
  outer = Statement();
  auto again = conn_->Prepare(select);
  ASSERT_TRUE(again);
  ASSERT_TRUE(*again->Step());
  EXPECT_EQ(again->Text(0), "a");
}

TEST_F(ConnectionTest, ErrorsCarrySqliteMessages) {
  auto bad = conn_->Prepare("SELECT nope FROM t");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "no such column: nope");

  ASSERT_TRUE(conn_->Exec("INSERT INTO t (id, v) VALUES (1, 'x')"));
  auto dup = conn_->Exec("INSERT INTO t (id, v) VALUES (1, 'y')");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "UNIQUE constraint failed: t.id");
}

TEST_F(ConnectionTest, ReadsStoredTimestamps) {
  struct Case {
    std::optional<std::string> stored;  // nullopt: NULL
    bool ok;
    int64_t unix_sec;
    int32_t offset_sec;
  };
  // All the readable texts name one instant: 16:15:30 less eight hours is 08:15:30 UTC. The
  // fraction does not show in unix_sec, the offset is kept beside it, and NULL reads as the zero
  // time and not as an error.
  const std::vector<Case> cases = {
      // Local-time text: the stated local time and offset; the note changes nothing.
      {"2025-03-01 16:15:30.25 +0800 CST m=+3.000000001", true, 1740816930, 8 * 3600},
      {"2025-03-01 16:15:30.25 +0800 CST m=+999.5", true, 1740816930, 8 * 3600},
      {"2025-03-01 08:15:30", true, 1740816930, 0},
      {"2025-03-01T08:15:30.25Z", true, 1740816930, 0},
      {std::nullopt, true, common::Time::kZeroUnix, 0},
      {"yesterday", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto ins = conn_->Prepare("INSERT INTO t (at) VALUES (?)");
    ASSERT_TRUE(ins);
    ASSERT_TRUE(c.stored ? ins->Bind(1, *c.stored) : ins->BindNull(1));
    ASSERT_TRUE(ins->Exec());
    // Gives the insert back before the row is read, so the next round can prepare the same text
    // again.
    ins = Statement();

    auto st = conn_->Prepare("SELECT at FROM t WHERE id = ?");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->Bind(1, conn_->LastInsertRowID()));
    ASSERT_TRUE(st->QueryRow());
    auto t = st->Time(0);
    const std::string label = c.stored.value_or("NULL");
    ASSERT_EQ(t.has_value(), c.ok) << label;
    if (!c.ok) {
      // The error has to quote the stored text, so that a bad row can be found.
      EXPECT_NE(t.error().message.find("yesterday"), std::string::npos);
      continue;
    }
    EXPECT_EQ(t->unix_sec, c.unix_sec) << label;
    EXPECT_EQ(t->offset_sec, c.offset_sec) << label;
  }
}

// One text of the file's rows through the default VFS on a connection of its own: how many,
// their total length, and the integrity check.
std::string contentOf(const std::string& file) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT count(*) || ' ' || COALESCE(sum(length(v)), 0) || ' ' || "
                       "(SELECT group_concat(integrity_check) FROM pragma_integrity_check) FROM t",
                       -1, &st, nullptr);
    if (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
  }
  if (out.empty()) out = sqlite3_errmsg(db);
  sqlite3_close(db);
  return out;
}

// The write-ahead log is collected and written a transaction at a time: whatever a commit
// returned is in the files, for another connection and for recovery from the files alone (a
// copy of the database and its log, as a crash leaves them). Transactions from one row to more
// than the few pages the cache holds (pages go to the log before the commit and are rewritten
// there) and more than the 4 MB collected at most; then a checkpoint, whose writes into the
// database file are collected too.
TEST(BatchedWal, WhatACommitReturnedIsInTheFiles) {
  TempDir tmp;
  const std::string file = tmp.Path("w.db");
  auto c = Connection::Open(file);
  ASSERT_TRUE(c) << c.error().message;
  ASSERT_TRUE((*c)->ExecScript(
      "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA cache_size = 8;"
      "PRAGMA wal_autocheckpoint = 0;"
      "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT); CREATE INDEX t_v ON t(v)"));
  auto reader = Connection::OpenReadOnly(file);
  ASSERT_TRUE(reader) << reader.error().message;

  struct Case {
    int rows;
    size_t text;
  };
  int64_t rows = 0, bytes = 0;
  int copy = 0;
  for (const Case k : {Case{1, 10}, Case{300, 200}, Case{40, 3000}, Case{3000, 1500}}) {
    ASSERT_TRUE((*c)->Exec("BEGIN"));
    for (int i = 0; i < k.rows; ++i) {
      const std::string v = std::to_string(rows + i) + std::string(k.text, 'a' + i % 26);
      ASSERT_TRUE((*c)->Exec("INSERT INTO t (v) VALUES (?)", v));
      bytes += static_cast<int64_t>(v.size());
    }
    // Pages already in the log change again before the commit.
    ASSERT_TRUE((*c)->Exec("UPDATE t SET v = v || 'x' WHERE id % 7 = 0 AND id > ?", rows));
    ASSERT_TRUE((*c)->Exec("COMMIT"));
    const int64_t before = rows;
    rows += k.rows;
    bytes += rows / 7 - before / 7;  // the 'x' of every seventh new row

    auto st = (*reader)->Prepare("SELECT count(*), sum(length(v)) FROM t");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->QueryRow());
    EXPECT_EQ(st->Int(0), rows) << k.rows;
    EXPECT_EQ(st->Int(1), bytes) << k.rows;
    st = Statement();

    const std::string dir = tmp.Path("copy" + std::to_string(copy++));
    std::filesystem::create_directories(dir);
    for (const char* suffix : {"", "-wal"}) {
      std::filesystem::copy_file(file + suffix, dir + "/w.db" + suffix);
    }
    EXPECT_EQ(contentOf(dir + "/w.db"), std::to_string(rows) + " " + std::to_string(bytes) + " ok")
        << k.rows;
  }
  // A checkpoint that empties the log: the database file alone holds everything.
  ASSERT_TRUE((*c)->ExecScript("PRAGMA wal_checkpoint(TRUNCATE)"));
  const std::string dir = tmp.Path("checkpointed");
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(file, dir + "/w.db");
  EXPECT_EQ(contentOf(dir + "/w.db"), std::to_string(rows) + " " + std::to_string(bytes) + " ok");
}

}  // namespace
}  // namespace corvane::db
