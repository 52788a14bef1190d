#pragma once
// libpq on the event loops: a non-blocking connection whose socket waits under Asio, pipelines
// of statements in one round trip, and a small process-wide pool of connections.
//
// A connection belongs to no event loop of its own. Each operation wraps its socket in a
// descriptor on the awaiting coroutine's executor (kept while that executor keeps using it) and
// the pool releases it, without closing, when the connection goes back; so a reactor, a
// background thread's private io_context and a test's event loop all drive the same code.
// Every operation has a deadline: a query that does not answer in time breaks its connection
// (dropped, never reused) and fails with kUnavailable, so a stalled server costs a time-out,
// never a hung coroutine.
//
//   pg::Pool pool({.url = url, .size = 4});
//   auto lease = co_await pool.Acquire();           // waits while all are in use
//   if (!lease) co_return Fail(lease.error());
//   auto rows = co_await (*lease)->Query("SELECT name FROM providers WHERE id = $1", id);

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "db/postgres.hpp"

namespace corvane::db::pg {

template <class T>
using Task = boost::asio::awaitable<Result<T>>;

// One statement of a pipeline: text and positional parameters ($1, $2, ...).
struct Statement {
  std::string sql;
  std::vector<Param> params;
};

template <class... A>
Statement MakeStatement(std::string sql, const A&... args) {
  return Statement{std::move(sql), std::vector<Param>{ToParam(args)...}};
}

class AsyncConnection {
 public:
  // Connects within connect_timeout on the calling coroutine's executor. Errors are
  // kUnavailable "connect: ..." and never carry the URL's password.
  static Task<std::unique_ptr<AsyncConnection>> Open(
      std::string url, std::chrono::milliseconds connect_timeout,
      std::chrono::milliseconds query_timeout = std::chrono::seconds(30));
  ~AsyncConnection();
  AsyncConnection(const AsyncConnection&) = delete;
  AsyncConnection& operator=(const AsyncConnection&) = delete;

  // One statement, parameters sent beside it (never spliced in). Errors: the server's error (a
  // unique violation as "UNIQUE constraint failed: table.column"), or kUnavailable when the
  // connection is lost or the answer does not come within the query time limit; either of
  // the latter leaves the connection Broken.
  Task<Rows> Exec(std::string sql, std::vector<Param> params);
  template <class... A>
  Task<Rows> Query(std::string sql, const A&... args) {
    return Exec(std::move(sql), std::vector<Param>{ToParam(args)...});
  }
  // Several statements without parameters (schema), in the simple-query protocol.
  Task<void> Script(std::string sql);

  // The statements in pipeline mode, sent together and answered in one round trip: the rows of
  // each, or the first error. After an error the server skips the statements behind it.
  Task<std::vector<Rows>> Pipeline(std::vector<Statement> statements);
  // The statements between `begin` and COMMIT in one pipeline: all or nothing, the rows of each.
  // A failed one is rolled back (a second round trip, only then).
  Task<std::vector<Rows>> Transaction(std::vector<Statement> statements,
                                      std::string begin = "BEGIN");

  // Lost, timed out or closed: must be replaced.
  bool Broken() const;
  // Fit to go back to a pool: not broken, no operation half done, no transaction open.
  bool Reusable() const;
  // Whether the server has closed this idle connection (a restart: a shutdown notice, then end
  // of file), read without waiting.
  bool ClosedByServer();
  // Gives the socket back to libpq, unregistered from the executor it waited on.
  void Unbind();
  void SetQueryTimeout(std::chrono::milliseconds t) { query_timeout_ = t; }

  struct Io;  // the socket's descriptor and the deadline timer on one executor

 private:
  explicit AsyncConnection(pg_conn* c) : conn_(c) {}
  Task<Rows> collect(std::chrono::steady_clock::time_point deadline);
  Task<void> flush();
  Task<void> ready();  // until a result can be taken without blocking
  Task<void> waitSocket(bool write);
  // Waits on the executor's event loop from now on.
  Result<void> bind(const boost::asio::any_io_executor& ex);
  void arm(std::chrono::steady_clock::time_point deadline);
  void disarm();
  // Closes the connection for good; `why` is what the caller is told.
  Error drop(Error why);
  Error lostError(std::string_view what) const;

  pg_conn* conn_ = nullptr;
  std::shared_ptr<Io> io_;
  std::chrono::milliseconds query_timeout_{30'000};
  bool in_flight_ = false;  // an operation began and has not finished
};

// Runs body (a task on c, not started yet) between BEGIN and COMMIT; a failure of body rolls
// back. For transactions whose statements depend on earlier answers; others are one
// AsyncConnection::Transaction.
template <class T>
Task<T> InTransaction(AsyncConnection& c, Task<T> body) {
  auto begun = co_await c.Script("BEGIN");
  if (!begun) co_return Fail(begun.error());
  Result<T> r = co_await std::move(body);
  if (!r) {
    (void)co_await c.Script("ROLLBACK");
    co_return r;
  }
  auto done = co_await c.Script("COMMIT");
  if (!done) co_return Fail(done.error());
  co_return r;
}

struct PoolOptions {
  std::string url;  // libpq connection URI; never logged as is
  int size = 4;
  std::chrono::milliseconds connect_timeout{5000};
  // Limit on each query, and on the wait for a free connection.
  std::chrono::milliseconds query_timeout{30'000};
};

struct PoolState;

// A connection taken from the pool; it goes back when the lease ends (dropped when it is no
// longer fit for use).
class Lease {
 public:
  Lease() = default;
  Lease(Lease&& o) noexcept = default;
  Lease& operator=(Lease&& o) noexcept;
  ~Lease();
  AsyncConnection& operator*() const { return *conn_; }
  AsyncConnection* operator->() const { return conn_.get(); }

 private:
  friend class Pool;
  Lease(std::shared_ptr<PoolState> pool, std::unique_ptr<AsyncConnection> conn);
  void giveBack();

  std::shared_ptr<PoolState> pool_;
  std::unique_ptr<AsyncConnection> conn_;
};

// At most `size` connections for the whole process, shared by every event loop. Thread-safe.
class Pool {
 public:
  explicit Pool(PoolOptions opts);
  ~Pool();  // Close()
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A connection for the calling coroutine: an idle one, a new one while fewer than `size` are
  // open (a lost one is replaced here, when next needed), or the next one given back, waited
  // for without blocking the thread, up to the query time limit. Errors: kUnavailable (none
  // free in time, or no connection can be made), ClosedError() once closed.
  Task<Lease> Acquire();

  // Refuses new leases and fails the waiting ones at once, waits (up to the query time limit)
  // for the leased connections to come back, and closes them all.
  void Close();

  struct Figures {
    int open = 0;  // connections open or being opened
    int idle = 0;
    int waiting = 0;  // acquirers waiting for a connection
  };
  Figures figures() const;
  const PoolOptions& options() const;

 private:
  std::shared_ptr<PoolState> state_;
};

}  // namespace corvane::db::pg
