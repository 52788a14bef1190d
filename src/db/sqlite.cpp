/*
 * Compiles, runs and reads SQL through the SQLite C API and turns its failures into Error values.
 * A Connection hands out Statements from a cache looked up by SQL text; the caller binds, steps
 * and reads columns, and the end of the Statement frees its cache slot. Both sides share the
 * slot's busy flag, which keeps one compiled statement from serving two users at once. MultiRowSql
 * builds SQL text beforehand and touches no database.
 */
#include "db/sqlite.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <utility>

#include "db/sqlite_vfs.hpp"

namespace corvane::db {

Error NoRowsError() { return Error::NotFound(std::string(kNoRows)); }

// SQLite keeps one message per connection, so this has to be read before another call on the same
// handle replaces it.
Error SqliteError(sqlite3* db) {
  if (db == nullptr) return Error("sql: database is closed");
  return Error(sqlite3_errmsg(db));
}

std::string NowLocalText() { return common::FormatLocalTimeText(common::NowLocal()); }

// ---- Statement

Statement::Statement(Statement&& o) noexcept
    : stmt_(std::exchange(o.stmt_, nullptr)), busy_(std::exchange(o.busy_, nullptr)) {}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    // Without this the statement held so far would leak, or its cache slot would stay busy for
    // good.
    release();
    stmt_ = std::exchange(o.stmt_, nullptr);
    busy_ = std::exchange(o.busy_, nullptr);
  }
  return *this;
}

Statement::~Statement() { release(); }

// A set busy_ means the statement is borrowed: it is reset, emptied and left compiled for the next
// Prepare. Otherwise this object owns it and finalizes it. A moved-from or default Statement has
// no stmt_ and does nothing.
void Statement::release() {
  if (stmt_ == nullptr) return;
  if (busy_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *busy_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  busy_ = nullptr;
}

Error Statement::lastError() const { return SqliteError(sqlite3_db_handle(stmt_)); }

bool Statement::bindOne(int pos, int64_t v) {
  return sqlite3_bind_int64(stmt_, pos, v) == SQLITE_OK;
}

bool Statement::bindOne(int pos, double v) {
  return sqlite3_bind_double(stmt_, pos, v) == SQLITE_OK;
}

bool Statement::bindOne(int pos, std::string_view v) {
  // A non-null pointer even for "" so the value binds as empty text, not NULL.
  const char* data = v.data() != nullptr ? v.data() : "";
  // SQLITE_TRANSIENT has SQLite copy the bytes during the call, so v may be a temporary.
  return sqlite3_bind_text64(stmt_, pos, data, v.size(), SQLITE_TRANSIENT, SQLITE_UTF8) ==
         SQLITE_OK;
}

bool Statement::bindOne(int pos, Uncopied v) {
  const char* data = v.text.data() != nullptr ? v.text.data() : "";
  // SQLITE_STATIC keeps only the pointer, which release() drops again by clearing the bindings.
  return sqlite3_bind_text64(stmt_, pos, data, v.text.size(), SQLITE_STATIC, SQLITE_UTF8) ==
         SQLITE_OK;
}

bool Statement::bindNull(int pos) { return sqlite3_bind_null(stmt_, pos) == SQLITE_OK; }

Result<bool> Statement::Step() {
  switch (sqlite3_step(stmt_)) {
    case SQLITE_ROW:
      return true;
    case SQLITE_DONE:
      return false;
    default:
      return std::unexpected(lastError());
  }
}

Result<void> Statement::Exec() {
  for (;;) {
    auto r = Step();
    if (!r) return Fail(r.error());
    if (!*r) return Ok();
  }
}

// Stays on the first row, so its columns can be read until the Statement is released or stepped
// again; further rows go unnoticed.
Result<void> Statement::QueryRow() {
  auto r = Step();
  if (!r) return Fail(r.error());
  if (!*r) return Fail(NoRowsError());
  return Ok();
}

int Statement::ColumnCount() const { return sqlite3_column_count(stmt_); }

bool Statement::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

int64_t Statement::Int(int col) const { return sqlite3_column_int64(stmt_, col); }

double Statement::Double(int col) const { return sqlite3_column_double(stmt_, col); }

std::string Statement::Text(int col) const {
  const auto* p = sqlite3_column_text(stmt_, col);
  if (p == nullptr) return {};
  // The length is asked for after the text, because reading as text may convert the value and
  // change its size. Passing it keeps embedded zero bytes.
  return std::string(reinterpret_cast<const char*>(p),
                     static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::optional<int64_t> Statement::OptInt(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Int(col);
}

Result<common::Time> Statement::Time(int col) const {
  if (IsNull(col)) return common::Time{};
  std::string text = Text(col);
  if (auto t = common::ParseStoredTimestamp(text)) return *t;
  const char* name = sqlite3_column_name(stmt_, col);
  std::string msg = "column ";
  msg.append(name != nullptr ? name : "?").append(": not a point in time: \"");
  msg.append(text).append("\"");
  return std::unexpected(Error(std::move(msg)));
}

// ---- MultiRowSql

MultiRowSql::MultiRowSql(std::string_view head, int columns, size_t max_rows, std::string_view tail)
    : columns_(columns), max_rows_(std::bit_floor(std::max<size_t>(max_rows, 1))) {
  // With columns = 2 and max_rows = 5, max_rows_ is 4, the group is "(?, ?)" and texts_ holds the
  // forms for 1, 2 and 4 rows. A max_rows of 0 counts as 1.
  std::string group = "(";
  for (int i = 0; i < columns; ++i) group.append(i == 0 ? "?" : ", ?");
  group.push_back(')');
  for (size_t n = 1; n <= max_rows_; n *= 2) {
    std::string& text = texts_.emplace_back(head);
    for (size_t r = 0; r < n; ++r) text.append(r == 0 ? "" : ", ").append(group);
    text.append(tail);
  }
}

// The largest power of two that fits: with max_rows_ = 4, 7 remaining rows go out as 4, 2 and 1.
size_t MultiRowSql::RowsFor(size_t remaining) const {
  return std::min(max_rows_, std::bit_floor(std::max<size_t>(remaining, 1)));
}

const std::string& MultiRowSql::Text(size_t rows) const {
  // The trailing zero bits of a power of two are its log2: 4 rows give index 2. Another count
  // would pick a wrong form, as 3 gives index 0, the one-row text.
  return texts_[static_cast<size_t>(std::countr_zero(rows))];
}

// ---- Connection

Result<std::unique_ptr<Connection>> Connection::Open(const std::string& path) {
  // One thread owns the connection, so SQLite's own mutexes are not needed. Its
  // write-ahead log is written a transaction at a time.
  return OpenWith(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, true);
}

Result<std::unique_ptr<Connection>> Connection::OpenReadOnly(const std::string& path) {
  auto c = OpenWith(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, false);
  if (c) sqlite3_busy_timeout((*c)->db_, 5000);
  return c;
}

Result<std::unique_ptr<Connection>> Connection::OpenWith(const std::string& path, int flags,
                                                         bool batched_wal) {
  // Memory statistics would take a process-wide mutex on every allocation SQLite makes (a
  // third of a log row's locking); nothing reads them. Set before SQLite initializes; if
  // something else initialized it first, the call is refused and the default stays.
  static const bool configured = [] {
    return sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
  }();
  (void)configured;
  sqlite3* db = nullptr;
  // After the configuration above: finding the default VFS initializes SQLite.
  const char* vfs = batched_wal ? BatchedWalVfs() : nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, vfs);
  if (rc != SQLITE_OK) {
    // A failed open usually still gives a handle, which carries the message and must be closed, so
    // the error is built before the close.
    Error err = db != nullptr ? SqliteError(db) : Error(sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return std::unexpected(std::move(err));
  }
  sqlite3_extended_result_codes(db, 0);
  return std::unique_ptr<Connection>(new Connection(db));
}

// Cached statements are finalized before the close. A borrowed Statement must be gone by now,
// since its stmt_ and busy_ point into the cache.
Connection::~Connection() {
  for (auto& [sql, c] : cache_) sqlite3_finalize(c->stmt);
  cache_.clear();
  sqlite3_close_v2(db_);
}

Result<Statement> Connection::Prepare(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end() && !it->second->busy) {
    it->second->busy = true;
    return Statement(it->second->stmt, &it->second->busy);
  }
  sqlite3_stmt* stmt = nullptr;
  // The persistent hint is for statements that will stay in the cache, not for a one-off second
  // copy.
  const unsigned flags = it == cache_.end() ? SQLITE_PREPARE_PERSISTENT : 0;
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), flags, &stmt, nullptr) !=
      SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(SqliteError(db_));
  }
  // SQLite reports success with no statement when the text is blank or just a comment.
  if (stmt == nullptr) return std::unexpected(Error("sql: empty statement"));
  if (it != cache_.end()) {
    // The cached one is in use further up the stack: this use gets a statement of its own.
    return Statement(stmt, nullptr);
  }
  auto slot = std::make_unique<Cached>();
  slot->stmt = stmt;
  slot->busy = true;
  // The flag's address stays valid when the map rehashes, because the slot is a heap object and
  // only its unique_ptr moves.
  bool* busy = &slot->busy;
  cache_.emplace(std::string(sql), std::move(slot));
  return Statement(stmt, busy);
}

Result<void> Connection::ExecScript(std::string_view sql) {
  // sqlite3_exec needs zero-terminated text, which a string_view does not promise.
  const std::string text(sql);
  char* msg = nullptr;
  // Stops at the first failing statement; what earlier ones committed stays.
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    Error err(msg != nullptr ? msg : sqlite3_errmsg(db_));
    sqlite3_free(msg);
    return Fail(std::move(err));
  }
  return Ok();
}

int64_t Connection::LastInsertRowID() const { return sqlite3_last_insert_rowid(db_); }

int64_t Connection::Changes() const { return sqlite3_changes64(db_); }

}  // namespace corvane::db
