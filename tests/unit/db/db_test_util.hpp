#pragma once
// Helpers for the store tests: a temporary directory and one-value queries.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "db/sqlite_store.hpp"
#include "fixtures/temp_dir.hpp"

namespace corvane::db::testing {

// A scratch directory for database files.
struct TempDir : fixtures::TempDir {
  TempDir() : fixtures::TempDir("db") {}
  std::string Path(std::string_view rel) const { return File(rel); }
};

// Runs sql with the sqlite3 C API on a connection of its own (for building old databases).
inline void ExecRaw(const std::string& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  const std::string msg = err != nullptr ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << msg;
}

// Every row of a query, each column read as text ("NULL" for NULL).
inline std::vector<std::vector<std::string>> Rows(SQLiteStore& store, const std::string& sql) {
  auto r = store.Run([&](Connection& c) -> Result<std::vector<std::vector<std::string>>> {
    auto st = c.Prepare(sql);
    if (!st) return std::unexpected(st.error());
    std::vector<std::vector<std::string>> rows;
    for (;;) {
      auto more = st->Step();
      if (!more) return std::unexpected(more.error());
      if (!*more) return rows;
      auto& row = rows.emplace_back();
      for (int i = 0; i < st->ColumnCount(); ++i) {
        row.push_back(st->IsNull(i) ? "NULL" : st->Text(i));
      }
    }
  });
  EXPECT_TRUE(r) << r.error().message;
  return r ? *r : std::vector<std::vector<std::string>>{};
}

// The first column of every row.
inline std::vector<std::string> Column(SQLiteStore& store, const std::string& sql) {
  std::vector<std::string> out;
  for (auto& row : Rows(store, sql)) out.push_back(row.empty() ? "" : row[0]);
  return out;
}

inline std::string Scalar(SQLiteStore& store, const std::string& sql) {
  auto col = Column(store, sql);
  return col.empty() ? "<no rows>" : col[0];
}

}  // namespace corvane::db::testing
