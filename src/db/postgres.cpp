/*
 * Wraps libpq results in an owning Rows type and offers a blocking connection built on the
 * asynchronous one. Each Connection has a private event loop; Open, Exec and Script start a task
 * on the AsyncConnection and run that loop until the task has its result. Rows reads cells from
 * libpq's text values, with NULL or a missing cell read as a zero or empty value.
 */
#include "db/postgres.hpp"

#include <libpq-fe.h>

#include <boost/asio/io_context.hpp>
#include <charconv>
#include <exception>
#include <optional>
#include <utility>

#include "db/postgres_async.hpp"
#include "db/wait.hpp"

namespace corvane::db::pg {

Param ToParam(double v) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;  // 32 characters hold any double
  return std::string(buf, end);
}
namespace {

constexpr std::string_view kNoRows = "sql: no rows in result set";

}  // namespace

// ---- Rows

Rows::~Rows() {
  if (r_ != nullptr) PQclear(r_);
}

// The source is left null, so the result is cleared once, by its last owner.
Rows::Rows(Rows&& o) noexcept : r_(std::exchange(o.r_, nullptr)) {}

Rows& Rows::operator=(Rows&& o) noexcept {
  if (this != &o) {
    if (r_ != nullptr) PQclear(r_);
    r_ = std::exchange(o.r_, nullptr);
  }
  return *this;
}

int Rows::Count() const { return r_ != nullptr ? PQntuples(r_) : 0; }

int64_t Rows::Affected() const {
  if (r_ == nullptr) return 0;
  // libpq gives an empty string for commands that affect no rows by nature, such as CREATE TABLE;
  // nothing is parsed then and v stays 0.
  const char* n = PQcmdTuples(r_);
  int64_t v = 0;
  if (n != nullptr) std::from_chars(n, n + std::char_traits<char>::length(n), v);
  return v;
}

bool Rows::IsNull(int row, int col) const {
  // The bounds are tested before libpq is asked, and a row or column past the end counts as null.
  return r_ == nullptr || row >= Count() || col >= PQnfields(r_) || PQgetisnull(r_, row, col);
}

std::string Rows::Text(int row, int col) const {
  if (IsNull(row, col)) return {};
  // The length is passed on, so the copy does not depend on a terminator.
  return std::string(PQgetvalue(r_, row, col), static_cast<size_t>(PQgetlength(r_, row, col)));
}

int64_t Rows::Int(int row, int col) const {
  if (IsNull(row, col)) return 0;
  const char* v = PQgetvalue(r_, row, col);
  const char* end = v + PQgetlength(r_, row, col);
  int64_t out = 0;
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

// NULL gives a default Time and is no error; text that cannot be parsed is one, and its message
// names the column.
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

// The private event loop the blocking connection runs its asynchronous one on.
struct Connection::Loop {
  boost::asio::io_context io;

  template <class T>
  Result<T> Run(Task<T> task) {
    return Wait(std::move(task), io);
  }
};

Connection::Connection(std::unique_ptr<Loop> loop, std::unique_ptr<AsyncConnection> conn)
    : loop_(std::move(loop)), conn_(std::move(conn)) {}

// The connection first: its socket is registered with the loop's reactor.
Connection::~Connection() { conn_.reset(); }

Result<std::unique_ptr<Connection>> Connection::Open(const std::string& url,
                                                     std::chrono::milliseconds timeout) {
  auto loop = std::make_unique<Loop>();
  auto conn = loop->Run(AsyncConnection::Open(url, timeout));
  if (!conn) return std::unexpected(conn.error());
  return std::unique_ptr<Connection>(new Connection(std::move(loop), std::move(*conn)));
}

bool Connection::Broken() const { return conn_->Broken(); }

void Connection::SetQueryTimeout(std::chrono::milliseconds t) { conn_->SetQueryTimeout(t); }

Result<Rows> Connection::Exec(std::string_view sql, std::span<const Param> params) {
  // The SQL and the parameters are copied into the task, which then owns them and does not depend
  // on the caller's views.
  return loop_->Run(
      conn_->Exec(std::string(sql), std::vector<Param>(params.begin(), params.end())));
}

Result<void> Connection::Script(std::string_view sql) {
  return loop_->Run(conn_->Script(std::string(sql)));
}

std::string RedactURL(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const auto start = scheme + 3;
  const auto at = url.find('@', start);
  const auto slash = url.find('/', start);
  // A slash before the @ means that the @ belongs to the path, so there is no user part to hide.
  if (at == std::string_view::npos || (slash != std::string_view::npos && slash < at)) {
    return std::string(url);
  }
  const auto colon = url.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  std::string out(url.substr(0, colon + 1));
  out.append("xxxxx").append(url.substr(at));
  return out;
}

}  // namespace corvane::db::pg
