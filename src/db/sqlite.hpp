#pragma once
// Thin RAII layer over the SQLite C API: one connection with a cache of prepared statements,
// positional binding, column reads, and SQLite errors turned into Error values.
// Not thread-safe: a Connection and its statements belong to the store thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"
#include "common/time.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace corvane::db {

// The message of a single-row query that finds no row (kind kNotFound).
inline constexpr std::string_view kNoRows = "sql: no rows in result set";

Error NoRowsError();

// A prepared statement borrowed from the connection's cache (or owned, when the cached one is
// already in use). Destroying it resets the statement and clears its bindings, so a result set
// is always closed by the scope that opened it.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binding, 1-based positions.
  Result<void> Bind(int pos, int64_t v) { return done(bindOne(pos, v)); }
  Result<void> Bind(int pos, int v) { return done(bindOne(pos, v)); }
  Result<void> Bind(int pos, bool v) { return done(bindOne(pos, v)); }
  Result<void> Bind(int pos, double v) { return done(bindOne(pos, v)); }
  Result<void> Bind(int pos, std::string_view v) { return done(bindOne(pos, v)); }
  Result<void> Bind(int pos, const std::string& v) { return done(bindOne(pos, v)); }
  Result<void> Bind(int pos, const char* v) { return done(bindOne(pos, v)); }
  Result<void> Bind(int pos, std::optional<int64_t> v) { return done(bindOne(pos, v)); }
  template <class T>
  Result<void> Bind(int pos, const std::optional<T>& v) {  // nullopt binds NULL
    return done(bindOne(pos, v));
  }
  Result<void> BindNull(int pos) { return done(bindNull(pos)); }

  // Text bound without a copy: the caller keeps it unchanged until the statement is destroyed
  // (which resets it and clears its bindings).
  struct Uncopied {
    std::string_view text;
  };
  Result<void> Bind(int pos, Uncopied v) { return done(bindOne(pos, v)); }

  // Binds the arguments to positions first, first + 1, ...; stops at the first failure.
  template <class... A>
  Result<void> BindFrom(int first, const A&... args) {
    int pos = first;
    return done((bindOne(pos++, args) && ...));
  }
  // Binds the arguments to positions 1..n.
  template <class... A>
  Result<void> BindAll(const A&... args) {
    return BindFrom(1, args...);
  }

  // Advances to the next row: true when a row is ready, false when the result set is done.
  Result<bool> Step();
  // Runs a statement that gives no rows (or ignores them) to its end.
  Result<void> Exec();
  // Steps to the first row of a single-row query; kNotFound "sql: no rows in result set" when
  // there is none.
  Result<void> QueryRow();

  int ColumnCount() const;
  bool IsNull(int col) const;  // 0-based columns
  int64_t Int(int col) const;
  double Double(int col) const;
  bool Bool(int col) const { return Int(col) != 0; }
  std::string Text(int col) const;               // NULL reads as ""
  std::optional<int64_t> OptInt(int col) const;  // NULL reads as nullopt
  // A DATE/DATETIME/TIMESTAMP column by the stored-timestamp reading rule; NULL reads as the
  // zero time; a text that is not a point in time is an error of the row.
  Result<common::Time> Time(int col) const;

 private:
  friend class Connection;
  Statement(sqlite3_stmt* s, bool* busy) : stmt_(s), busy_(busy) {}
  Error lastError() const;
  void release();
  Result<void> done(bool ok) const {
    if (ok) return {};
    return std::unexpected(lastError());
  }
  // One binding; false when SQLite refused it (lastError tells why).
  bool bindOne(int pos, int64_t v);
  bool bindOne(int pos, int v) { return bindOne(pos, static_cast<int64_t>(v)); }
  bool bindOne(int pos, bool v) { return bindOne(pos, static_cast<int64_t>(v ? 1 : 0)); }
  bool bindOne(int pos, double v);
  bool bindOne(int pos, std::string_view v);  // copied
  bool bindOne(int pos, const std::string& v) { return bindOne(pos, std::string_view(v)); }
  bool bindOne(int pos, const char* v) { return bindOne(pos, std::string_view(v)); }
  bool bindOne(int pos, Uncopied v);
  bool bindOne(int pos, std::optional<int64_t> v) { return v ? bindOne(pos, *v) : bindNull(pos); }
  template <class T>
  bool bindOne(int pos, const std::optional<T>& v) {
    return v ? bindOne(pos, *v) : bindNull(pos);
  }
  bool bindNull(int pos);

  sqlite3_stmt* stmt_ = nullptr;
  bool* busy_ = nullptr;  // cache slot flag; nullptr when this object owns stmt_
};

class Connection {
 public:
  // Opens (creating when missing) the database file in read-write mode.
  static Result<std::unique_ptr<Connection>> Open(const std::string& path);
  // Opens an existing database for reading only, with a 5 s busy timeout.
  static Result<std::unique_ptr<Connection>> OpenReadOnly(const std::string& path);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A prepared statement for sql, compiled once and reused.
  Result<Statement> Prepare(std::string_view sql);
  // Prepares, binds and runs a statement that gives no rows.
  template <class... A>
  Result<void> Exec(std::string_view sql, const A&... args) {
    auto st = Prepare(sql);
    if (!st) return Fail(st.error());
    if (auto b = st->BindAll(args...); !b) return b;
    return st->Exec();
  }
  // Runs one or more statements without parameters, uncached (pragmas, schema).
  Result<void> ExecScript(std::string_view sql);

  int64_t LastInsertRowID() const;
  int64_t Changes() const;  // rows changed by the last INSERT, UPDATE or DELETE
  sqlite3* Handle() const { return db_; }

 private:
  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool busy = false;
  };
  explicit Connection(sqlite3* db) : db_(db) {}
  static Result<std::unique_ptr<Connection>> OpenWith(const std::string& path, int flags,
                                                      bool batched_wal);

  // Looked up by the caller's text as it is: no copy of the SQL per use.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, std::unique_ptr<Cached>, TextHash, std::equal_to<>> cache_;
};

// One statement in forms for 1, 2, 4, ... max_rows rows (max_rows a power of two): head, then a
// "(?, ..., ?)" group of `columns` placeholders per row, joined by ", ", then tail. Writing n
// rows takes at most log2(max_rows) + 1 prepared forms.
class MultiRowSql {
 public:
  MultiRowSql(std::string_view head, int columns, size_t max_rows, std::string_view tail = {});
  // How many of `remaining` (> 0) rows the next statement takes.
  size_t RowsFor(size_t remaining) const;
  // The text for `rows`, a value RowsFor gave.
  const std::string& Text(size_t rows) const;
  int Columns() const { return columns_; }

 private:
  int columns_;
  size_t max_rows_;
  std::vector<std::string> texts_;  // by log2 of the rows
};

// The error text SQLite gives for the connection's last failure.
Error SqliteError(sqlite3* db);

// The current time as the store's local-time text (creation and update times).
std::string NowLocalText();

}  // namespace corvane::db
