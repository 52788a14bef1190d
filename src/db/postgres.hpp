#pragma once
// A thin RAII layer over libpq: parameters, results read by row and column, and a connection for
// callers that may block. The connection itself is asynchronous (postgres_async.hpp), which is
// also where PostgreSQL errors become Error values. Every parameter is sent as text beside the
// statement (never spliced into it).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/time.hpp"

struct pg_conn;
struct pg_result;

namespace corvane::db::pg {

// A parameter as its text form; nullopt is SQL NULL.
using Param = std::optional<std::string>;

inline Param ToParam(std::string_view v) { return std::string(v); }
inline Param ToParam(const std::string& v) { return v; }
inline Param ToParam(const char* v) { return std::string(v); }
inline Param ToParam(int64_t v) { return std::to_string(v); }
inline Param ToParam(int v) { return std::to_string(v); }
inline Param ToParam(bool v) { return std::string(v ? "1" : "0"); }
inline Param ToParam(const std::optional<int64_t>& v) {
  return v ? Param(std::to_string(*v)) : std::nullopt;
}
inline Param ToParam(const Param& v) { return v; }
// The shortest text that reads back as the same double.
Param ToParam(double v);
template <class T>
Param ToParam(const std::optional<T>& v) {
  return v ? ToParam(*v) : std::nullopt;
}

class Rows {
 public:
  Rows() = default;
  explicit Rows(pg_result* r) : r_(r) {}
  ~Rows();
  Rows(Rows&& o) noexcept;
  Rows& operator=(Rows&& o) noexcept;
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;

  int Count() const;
  int64_t Affected() const;  // rows changed by INSERT, UPDATE or DELETE
  bool IsNull(int row, int col) const;
  std::string Text(int row, int col) const;  // NULL reads as ""
  // A number column; NULL or text that is not a number reads as 0.
  int64_t Int(int row, int col) const;
  double Double(int row, int col) const;
  bool Bool(int row, int col) const { return Int(row, col) != 0; }
  // A stored point-in-time text by the store's reading rule; NULL is the zero time.
  Result<common::Time> Time(int row, int col) const;
  // Single-row queries: kNotFound "sql: no rows in result set" when there is none.
  Result<void> First() const;

 private:
  pg_result* r_ = nullptr;
};

class AsyncConnection;

// A connection for code that may block its thread (schema migrations, tools, tests): each call
// runs the asynchronous connection to its end on a private event loop.
class Connection {
 public:
  // Connects with a deadline; the URL is never part of an error text (it may carry a password).
  static Result<std::unique_ptr<Connection>> Open(const std::string& url,
                                                  std::chrono::milliseconds timeout);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // One statement with positional parameters ($1, $2, ...). Errors: the server's error
  // (a unique violation as "UNIQUE constraint failed: table.column"), or kUnavailable when the
  // connection is lost or the answer does not come within the query time limit.
  Result<Rows> Exec(std::string_view sql, std::span<const Param> params);
  template <class... A>
  Result<Rows> Query(std::string_view sql, const A&... args) {
    const Param params[] = {ToParam(args)..., std::nullopt};
    return Exec(sql, std::span<const Param>(params, sizeof...(A)));
  }
  // Several statements without parameters (schema), in the simple-query protocol.
  Result<void> Script(std::string_view sql);

  // Whether the connection is lost and must be replaced.
  bool Broken() const;

  void SetQueryTimeout(std::chrono::milliseconds t);

 private:
  struct Loop;
  Connection(std::unique_ptr<Loop> loop, std::unique_ptr<AsyncConnection> conn);

  std::unique_ptr<Loop> loop_;
  std::unique_ptr<AsyncConnection> conn_;
};

// A URL fit for logs: the password, if any, replaced by "xxxxx".
std::string RedactURL(std::string_view url);

}  // namespace corvane::db::pg
