/*
 * Runs statements over one libpq connection in non-blocking mode, with poll and a deadline around
 * sending and receiving. Exec and Script queue a query, then collect flushes it, waits for results
 * and drains them until libpq returns null, which must happen before the connection accepts
 * another query. The last good result becomes a Rows, which owns and clears it, while the first
 * failed one becomes an Error. A failure while waiting for results closes the connection, and
 * later calls on it answer that the database is unavailable.
 */
#include "db/postgres.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <utility>

namespace corvane::db::pg {

// std::to_chars writes no terminator, so the string is cut at the returned end. It also ignores
// the locale, which keeps the decimal separator a dot as SQL needs.
Param ToParam(double v) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;  // 32 characters hold any double
  return std::string(buf, end);
}
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kNoRows = "sql: no rows in result set";
// SQLSTATE of a unique violation.
constexpr std::string_view kUniqueViolation = "23505";

// Clamped at 0 because poll takes a negative time-out as a wait without end. The cast truncates,
// so 0.7 ms left becomes 0 and poll merely checks the socket.
int msLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Waits until the socket is readable or writable as asked; false on time-out.
bool waitSocket(int fd, bool write, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, static_cast<short>(write ? POLLOUT : POLLIN), 0};
    const int n = ::poll(&p, 1, msLeft(deadline));
    // A hang-up or socket error counts as ready too; the libpq call that follows then reports it.
    if (n > 0) return true;
    if (n == 0) return false;
    // After a signal the wait starts again with the time recomputed from the fixed deadline, so
    // signals do not lengthen it.
    if (errno != EINTR) return false;
  }
}

// libpq ends its messages with a newline, which would split the longer texts built around them.
std::string trimmed(const char* text) {
  std::string s = text != nullptr ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The server's error as the store reports it. A unique violation reads like the embedded
// store's ("UNIQUE constraint failed: api_keys.name"), so callers see one text for one fault.
Error resultError(const PGresult* r) {
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  if (state != nullptr && std::string_view(state) == kUniqueViolation) {
    const char* table = PQresultErrorField(r, PG_DIAG_TABLE_NAME);
    const char* detail = PQresultErrorField(r, PG_DIAG_MESSAGE_DETAIL);
    // detail: Key (name)=(x) already exists.
    std::string column;
    if (detail != nullptr) {
      const std::string_view d(detail);
      // In "Key (name)=(x) already exists." the first '(' is at 4 and the next ')' at 9, so the 9
      // - 4 - 1 = 4 characters between them give "name". A key over two columns gives "a, b".
      const auto open = d.find('(');
      const auto close = d.find(')', open == std::string_view::npos ? 0 : open);
      if (open != std::string_view::npos && close != std::string_view::npos) {
        column = std::string(d.substr(open + 1, close - open - 1));
      }
    }
    std::string msg = "UNIQUE constraint failed: ";
    msg.append(table != nullptr ? table : "?");
    if (!column.empty()) msg.append(".").append(column);
    return Error(std::move(msg));
  }
  return Error(trimmed(PQresultErrorMessage(r)));
}

}  // namespace

// ---- Rows

Rows::~Rows() {
  if (r_ != nullptr) PQclear(r_);
}

Rows::Rows(Rows&& o) noexcept : r_(std::exchange(o.r_, nullptr)) {}

Rows& Rows::operator=(Rows&& o) noexcept {
  // Without this check a self-move would clear the result and then keep the pointer to it.
  if (this != &o) {
    if (r_ != nullptr) PQclear(r_);
    r_ = std::exchange(o.r_, nullptr);
  }
  return *this;
}

int Rows::Count() const { return r_ != nullptr ? PQntuples(r_) : 0; }

// For a command that counts no rows, such as CREATE TABLE, libpq gives an empty string and v stays
// 0.
int64_t Rows::Affected() const {
  if (r_ == nullptr) return 0;
  const char* n = PQcmdTuples(r_);
  int64_t v = 0;
  if (n != nullptr) std::from_chars(n, n + std::char_traits<char>::length(n), v);
  return v;
}

// True as well for a missing result and for a row or column past the end, so the readers below
// treat those like NULL instead of handing libpq a bad index.
bool Rows::IsNull(int row, int col) const {
  return r_ == nullptr || row >= Count() || col >= PQnfields(r_) || PQgetisnull(r_, row, col);
}

std::string Rows::Text(int row, int col) const {
  if (IsNull(row, col)) return {};
  return std::string(PQgetvalue(r_, row, col), static_cast<size_t>(PQgetlength(r_, row, col)));
}

int64_t Rows::Int(int row, int col) const {
  if (IsNull(row, col)) return 0;
  const char* v = PQgetvalue(r_, row, col);
  const char* end = v + PQgetlength(r_, row, col);
  int64_t out = 0;
  // "12.75" already succeeds here with 12, since from_chars stops at the first character that
  // cannot belong to an integer.
  if (std::from_chars(v, end, out).ec == std::errc()) return out;
  // A numeric or floating column (averages): read as a number and truncate.
  return static_cast<int64_t>(Double(row, col));
}

double Rows::Double(int row, int col) const {
  if (IsNull(row, col)) return 0;
  const char* v = PQgetvalue(r_, row, col);
  double out = 0;
  std::from_chars(v, v + PQgetlength(r_, row, col), out);
  return out;
}

// Unlike Int and Double, this reports unreadable text as an error instead of giving a zero value.
Result<common::Time> Rows::Time(int row, int col) const {
  if (IsNull(row, col)) return common::Time{};
  std::string text = Text(row, col);
  if (auto t = common::ParseStoredTimestamp(text)) return *t;
  const char* name = PQfname(r_, col);
  std::string msg = "column ";
  msg.append(name != nullptr ? name : "?").append(": not a point in time: \"");
  msg.append(text).append("\"");
  return std::unexpected(Error(std::move(msg)));
}

Result<void> Rows::First() const {
  if (Count() == 0) return Fail(Error::NotFound(std::string(kNoRows)));
  return Ok();
}

// ---- Connection

Result<std::unique_ptr<Connection>> Connection::Open(const std::string& url,
                                                     std::chrono::milliseconds timeout) {
  // One deadline spans the whole handshake, however many waits it takes.
  const auto deadline = Clock::now() + timeout;
  PGconn* c = PQconnectStart(url.c_str());
  if (c == nullptr) return Fail(Error::Unavailable("connect: out of memory"));
  auto fail = [c](std::string what) {
    // libpq's connection messages name host and port, never the password.
    std::string msg = "connect: " + what;
    // The text was copied out of the connection before this call frees it.
    PQfinish(c);
    return Fail(Error::Unavailable(std::move(msg)));
  };
  if (PQstatus(c) == CONNECTION_BAD) return fail(trimmed(PQerrorMessage(c)));
  for (;;) {
    const PostgresPollingStatusType st = PQconnectPoll(c);
    if (st == PGRES_POLLING_OK) break;
    if (st == PGRES_POLLING_FAILED) return fail(trimmed(PQerrorMessage(c)));
    // The socket is asked for on each pass because libpq may switch to another one while it tries
    // further addresses.
    if (!waitSocket(PQsocket(c), st == PGRES_POLLING_WRITING, deadline)) {
      return fail("timed out");
    }
  }
  if (PQsetnonblocking(c, 1) != 0) return fail(trimmed(PQerrorMessage(c)));
  // Server notices (NOTICE: ... already exists) are not errors; they are not printed.
  PQsetNoticeProcessor(
      c, [](void*, const char*) {}, nullptr);
  // The unique_ptr owns c from here on, so a later failure must not go through fail, which would
  // finish it a second time.
  auto conn = std::unique_ptr<Connection>(new Connection(c));
  // Every instance reads and writes times as UTC texts of its own making; the session's zone
  // only matters for now(), which the store does not use for stored values.
  if (auto r = conn->Script("SET TIME ZONE 'UTC'"); !r) return Fail(r.error());
  return conn;
}

Connection::~Connection() {
  if (conn_ != nullptr) PQfinish(conn_);
}

bool Connection::Broken() const { return conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK; }

Error Connection::lostError(std::string_view what) {
  std::string msg = "database unavailable: ";
  msg.append(what);
  const std::string detail = trimmed(PQerrorMessage(conn_));
  if (!detail.empty()) msg.append(": ").append(detail);
  return Error::Unavailable(std::move(msg));
}

Result<void> Connection::flush(Clock::time_point deadline) {
  for (;;) {
    // PQflush gives 1 while part of the query is still in libpq's buffer, and the loop then waits
    // for room in the socket.
    const int r = PQflush(conn_);
    if (r == 0) return Ok();
    if (r < 0) return Fail(lostError("send"));
    if (!waitSocket(PQsocket(conn_), true, deadline)) return Fail(lostError("send timed out"));
    // The server may be waiting for us to read before it takes more.
    if (PQconsumeInput(conn_) == 0) return Fail(lostError("receive"));
  }
}

// PQisBusy is true while PQgetResult would block. A large answer takes several rounds here, as a
// result is handed over once it has arrived whole.
Result<void> Connection::waitReadable(Clock::time_point deadline) {
  while (PQisBusy(conn_)) {
    if (!waitSocket(PQsocket(conn_), false, deadline)) {
      return Fail(Error::Unavailable("database unavailable: query timed out"));
    }
    if (PQconsumeInput(conn_) == 0) return Fail(lostError("receive"));
  }
  return Ok();
}

// Reads every result of the query sent; the last one is the answer, the first error wins.
Result<Rows> Connection::collect() {
  // Sending and all results share this one deadline, so the statements of a script do not get a
  // time limit each.
  const auto deadline = Clock::now() + query_timeout_;
  if (auto f = flush(deadline); !f) return Fail(f.error());
  std::optional<Error> error;
  Rows last;
  for (;;) {
    if (auto w = waitReadable(deadline); !w) {
      // The connection is in an unknown state: give it up so the next use opens a fresh one.
      PQfinish(conn_);
      conn_ = nullptr;
      return Fail(w.error());
    }
    PGresult* r = PQgetResult(conn_);
    if (r == nullptr) break;
    const ExecStatusType st = PQresultStatus(r);
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_EMPTY_QUERY) {
      // The move assignment clears the result held before, so a script keeps just its last one.
      last = Rows(r);
    } else {
      // The loop keeps draining after an error, since libpq refuses a new query until PQgetResult
      // has returned null. A lost connection also shows up as a failed result, so Broken is asked
      // first to report it as unavailable.
      if (!error) error = Broken() ? lostError("query") : resultError(r);
      PQclear(r);
    }
  }
  if (error) return Fail(std::move(*error));
  if (Broken()) return Fail(lostError("query"));
  return last;
}

Result<Rows> Connection::Exec(std::string_view sql, std::span<const Param> params) {
  if (conn_ == nullptr) return Fail(Error::Unavailable("database unavailable: not connected"));
  const std::string text(sql);
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  // The null types leave the server to infer each parameter's type from its place in the
  // statement. Null lengths and formats mean terminated text, and the final 0 asks for text
  // results, which Rows parses.
  if (PQsendQueryParams(conn_, text.c_str(), static_cast<int>(values.size()), nullptr,
                        values.data(), nullptr, nullptr, 0) == 0) {
    return Fail(lostError("send"));
  }
  return collect();
}

// Without a BEGIN of their own, the statements of one script run as a single implicit transaction,
// so a failing one undoes those before it.
Result<void> Connection::Script(std::string_view sql) {
  if (conn_ == nullptr) return Fail(Error::Unavailable("database unavailable: not connected"));
  const std::string text(sql);
  if (PQsendQuery(conn_, text.c_str()) == 0) return Fail(lostError("send"));
  auto r = collect();
  if (!r) return Fail(r.error());
  return Ok();
}

std::string RedactURL(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const auto start = scheme + 3;
  const auto at = url.find('@', start);
  const auto slash = url.find('/', start);
  // With a '/' before it, the '@' is taken as part of the path and the URL is returned as it is.
  if (at == std::string_view::npos || (slash != std::string_view::npos && slash < at)) {
    return std::string(url);
  }
  const auto colon = url.find(':', start);
  // A colon after the '@' belongs to the port, so there is no password to replace.
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  std::string out(url.substr(0, colon + 1));
  out.append("xxxxx").append(url.substr(at));
  return out;
}

}  // namespace corvane::db::pg
