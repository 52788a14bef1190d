#include "db/postgres_async.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "db/store.hpp"  // ClosedError

namespace corvane::db::pg {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// SQLSTATE of a unique violation.
constexpr std::string_view kUniqueViolation = "23505";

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

Error timedOut() { return Error::Unavailable("database unavailable: query timed out"); }
Error notConnected() { return Error::Unavailable("database unavailable: not connected"); }

void replaceAll(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

// libpq's connection messages name host and port, but a URL it cannot parse may be quoted
// whole: the URL and its password never reach an error text.
std::string scrubbed(std::string msg, const std::string& url) {
  replaceAll(msg, url, RedactURL(url));
  char* err = nullptr;
  if (PQconninfoOption* opts = PQconninfoParse(url.c_str(), &err)) {
    for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
      if (std::string_view(o->keyword) == "password" && o->val != nullptr && *o->val != '\0') {
        replaceAll(msg, o->val, "xxxxx");
      }
    }
    PQconninfoFree(opts);
  }
  if (err != nullptr) PQfreemem(err);
  // The password as written in the URL (percent-encoded), for URLs libpq could not parse.
  const std::string redacted = RedactURL(url);
  const auto scheme = url.find("://");
  if (redacted != url && scheme != std::string::npos) {
    const auto colon = url.find(':', scheme + 3);
    const auto at = url.find('@', scheme + 3);
    if (colon != std::string::npos && at != std::string::npos && colon < at) {
      replaceAll(msg, std::string_view(url).substr(colon + 1, at - colon - 1), "xxxxx");
    }
  }
  return msg;
}

// Waits for the socket as asked; the timer's handler cancels the wait at the deadline.
template <class IoT>
asio::awaitable<boost::system::error_code> waitOn(IoT& io, bool write) {
  boost::system::error_code ec;
  if (io.expired) co_return asio::error::timed_out;
  co_await io.sd.async_wait(
      write ? asio::posix::descriptor_base::wait_write : asio::posix::descriptor_base::wait_read,
      asio::redirect_error(asio::use_awaitable, ec));
  if (io.expired) co_return asio::error::timed_out;
  co_return ec;
}

}  // namespace

// ---- AsyncConnection

struct AsyncConnection::Io {
  explicit Io(const asio::any_io_executor& ex) : executor(ex), sd(ex), timer(ex) {}
  asio::any_io_executor executor;
  asio::posix::stream_descriptor sd;
  asio::steady_timer timer;
  uint64_t generation = 0;  // of the deadline in force; a stale timer handler does nothing
  bool expired = false;
};

AsyncConnection::~AsyncConnection() {
  Unbind();
  if (conn_ != nullptr) PQfinish(conn_);
}

Task<std::unique_ptr<AsyncConnection>> AsyncConnection::Open(
    std::string url, std::chrono::milliseconds connect_timeout,
    std::chrono::milliseconds query_timeout) {
  const auto deadline = Clock::now() + connect_timeout;
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  const char* const keywords[] = {"dbname", nullptr};
  const char* const values[] = {url.c_str(), nullptr};
  PGconn* c = PQconnectStartParams(keywords, values, 1);
  if (c == nullptr) co_return Fail(Error::Unavailable("connect: out of memory"));
  auto conn = std::unique_ptr<AsyncConnection>(new AsyncConnection(c));
  conn->query_timeout_ = query_timeout;
  auto failed = [&](const std::string& what) {
    return Fail(Error::Unavailable("connect: " + scrubbed(what, url)));
  };
  if (PQstatus(c) == CONNECTION_BAD) co_return failed(trimmed(PQerrorMessage(c)));

  conn->io_ = std::make_shared<Io>(ex);
  conn->arm(deadline);
  // Before the first poll, libpq waits to write (its connect is under way).
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  for (;;) {
    // libpq may move to another socket while connecting (the next address of a host name, a
    // retry without SSL): the descriptor is made anew for each wait.
    Io& io = *conn->io_;
    if (io.sd.is_open()) io.sd.release();
    const int fd = PQsocket(c);
    boost::system::error_code ec;
    if (fd < 0) co_return failed("no socket");
    io.sd.assign(fd, ec);
    if (!ec) ec = co_await waitOn(io, st == PGRES_POLLING_WRITING);
    if (ec == asio::error::timed_out) co_return failed("timed out");
    if (ec) co_return failed(ec.message());
    st = PQconnectPoll(c);
    if (st == PGRES_POLLING_OK) break;
    if (st == PGRES_POLLING_FAILED) co_return failed(trimmed(PQerrorMessage(c)));
  }
  // Bound again to the final socket at the first query.
  conn->Unbind();
  if (PQsetnonblocking(c, 1) != 0) co_return failed(trimmed(PQerrorMessage(c)));
  // Server notices (NOTICE: ... already exists) are not errors; they are not printed.
  PQsetNoticeProcessor(
      c, [](void*, const char*) {}, nullptr);
  // Every instance reads and writes times as UTC texts of its own making; the session's zone
  // only matters for now(), which the store does not use for stored values.
  auto tz = co_await conn->Script("SET TIME ZONE 'UTC'");
  if (!tz) co_return Fail(tz.error());
  co_return conn;
}

bool AsyncConnection::Broken() const {
  return conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK;
}

bool AsyncConnection::Reusable() const {
  return !Broken() && !in_flight_ && PQtransactionStatus(conn_) == PQTRANS_IDLE &&
         PQpipelineStatus(conn_) == PQ_PIPELINE_OFF;
}

bool AsyncConnection::ClosedByServer() {
  if (Broken()) return true;
  // Nothing is due on an idle connection: what is there is the server's goodbye.
  for (int i = 0; i < 3; ++i) {
    pollfd p{PQsocket(conn_), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) break;
    if (PQconsumeInput(conn_) == 0) return true;
    while (PGnotify* n = PQnotifies(conn_)) PQfreemem(n);
  }
  return Broken();
}

void AsyncConnection::Unbind() {
  if (!io_) return;
  disarm();
  if (io_->sd.is_open()) io_->sd.release();
  io_.reset();
}

Error AsyncConnection::lostError(std::string_view what) const {
  std::string msg = "database unavailable: ";
  msg.append(what);
  const std::string detail = conn_ != nullptr ? trimmed(PQerrorMessage(conn_)) : "";
  if (!detail.empty()) msg.append(": ").append(detail);
  return Error::Unavailable(std::move(msg));
}

Error AsyncConnection::drop(Error why) {
  Unbind();
  if (conn_ != nullptr) PQfinish(conn_);
  conn_ = nullptr;
  in_flight_ = false;
  return why;
}

void AsyncConnection::arm(Clock::time_point deadline) {
  Io& io = *io_;
  io.expired = false;
  const uint64_t generation = ++io.generation;
  io.timer.expires_at(deadline);
  io.timer.async_wait([io = io_, generation](boost::system::error_code ec) {
    if (ec || io->generation != generation) return;
    io->expired = true;
    boost::system::error_code ignored;
    io->sd.cancel(ignored);
  });
}

void AsyncConnection::disarm() {
  if (!io_) return;
  ++io_->generation;
  io_->timer.cancel();
}

Result<void> AsyncConnection::bind(const asio::any_io_executor& ex) {
  if (conn_ == nullptr) return Fail(notConnected());
  if (io_ && io_->executor == ex) return Ok();
  Unbind();
  auto io = std::make_shared<Io>(ex);
  boost::system::error_code ec;
  io->sd.assign(PQsocket(conn_), ec);
  if (ec) return Fail(drop(lostError("socket: " + ec.message())));
  io_ = std::move(io);
  return Ok();
}

Task<void> AsyncConnection::waitSocket(bool write) {
  const std::shared_ptr<Io> io = io_;
  const boost::system::error_code ec = co_await waitOn(*io, write);
  if (ec == asio::error::timed_out) co_return Fail(timedOut());
  if (ec) co_return Fail(lostError("wait: " + ec.message()));
  co_return Ok();
}

Task<void> AsyncConnection::flush() {
  for (;;) {
    const int r = PQflush(conn_);
    if (r == 0) co_return Ok();
    if (r < 0) co_return Fail(lostError("send"));
    auto w = co_await waitSocket(true);
    if (!w) co_return w;
    // The server may be waiting for us to read before it takes more.
    if (PQconsumeInput(conn_) == 0) co_return Fail(lostError("receive"));
  }
}

Task<void> AsyncConnection::ready() {
  while (PQisBusy(conn_) != 0) {
    auto w = co_await waitSocket(false);
    if (!w) co_return w;
    if (PQconsumeInput(conn_) == 0) co_return Fail(lostError("receive"));
  }
  co_return Ok();
}

// Reads every result of the query sent; the last one is the answer, the first error wins. A
// connection that fails to answer is dropped: its state is unknown.
Task<Rows> AsyncConnection::collect(Clock::time_point deadline) {
  arm(deadline);
  auto sent = co_await flush();
  if (!sent) co_return Fail(drop(sent.error()));
  std::optional<Error> error;
  Rows last;
  for (;;) {
    auto r = co_await ready();
    if (!r) co_return Fail(drop(r.error()));
    PGresult* res = PQgetResult(conn_);
    if (res == nullptr) break;
    const ExecStatusType st = PQresultStatus(res);
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_EMPTY_QUERY) {
      last = Rows(res);
    } else {
      if (!error) error = Broken() ? lostError("query") : resultError(res);
      PQclear(res);
    }
  }
  disarm();
  in_flight_ = false;
  if (Broken()) co_return Fail(drop(error.value_or(lostError("query"))));
  if (error) co_return Fail(std::move(*error));
  co_return last;
}

namespace {

std::vector<const char*> valuesOf(const std::vector<Param>& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  return values;
}

}  // namespace

Task<Rows> AsyncConnection::Exec(std::string sql, std::vector<Param> params) {
  auto bound = bind(co_await asio::this_coro::executor);
  if (!bound) co_return Fail(bound.error());
  const std::vector<const char*> values = valuesOf(params);
  in_flight_ = true;
  if (PQsendQueryParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                        nullptr, nullptr, 0) == 0) {
    // Refused before anything went out (too many parameters, say) or a lost connection.
    if (Broken()) co_return Fail(drop(lostError("send")));
    in_flight_ = false;
    co_return Fail(Error(trimmed(PQerrorMessage(conn_))));
  }
  co_return co_await collect(Clock::now() + query_timeout_);
}

Task<void> AsyncConnection::Script(std::string sql) {
  auto bound = bind(co_await asio::this_coro::executor);
  if (!bound) co_return Fail(bound.error());
  in_flight_ = true;
  if (PQsendQuery(conn_, sql.c_str()) == 0) {
    if (Broken()) co_return Fail(drop(lostError("send")));
    in_flight_ = false;
    co_return Fail(Error(trimmed(PQerrorMessage(conn_))));
  }
  auto r = co_await collect(Clock::now() + query_timeout_);
  if (!r) co_return Fail(r.error());
  co_return Ok();
}

Task<std::vector<Rows>> AsyncConnection::Pipeline(std::vector<Statement> statements) {
  auto bound = bind(co_await asio::this_coro::executor);
  if (!bound) co_return Fail(bound.error());
  std::vector<Rows> out(statements.size());
  if (statements.empty()) co_return out;
  in_flight_ = true;
  if (PQenterPipelineMode(conn_) == 0) {
    in_flight_ = false;
    co_return Fail(Error(trimmed(PQerrorMessage(conn_))));
  }
  for (const Statement& s : statements) {
    const std::vector<const char*> values = valuesOf(s.params);
    if (PQsendQueryParams(conn_, s.sql.c_str(), static_cast<int>(values.size()), nullptr,
                          values.data(), nullptr, nullptr, 0) == 0) {
      // Part of the pipeline is queued and cannot be taken back: the connection goes, and
      // without a sync point nothing of it runs.
      const Error e = Broken() ? lostError("send") : Error(trimmed(PQerrorMessage(conn_)));
      co_return Fail(drop(e));
    }
  }
  if (PQpipelineSync(conn_) == 0) co_return Fail(drop(lostError("send")));
  arm(Clock::now() + query_timeout_);
  auto sent = co_await flush();
  if (!sent) co_return Fail(drop(sent.error()));
  // Each statement's results end with a null result; the sync point ends the pipeline.
  std::optional<Error> error;
  size_t i = 0;
  for (;;) {
    auto r = co_await ready();
    if (!r) co_return Fail(drop(r.error()));
    PGresult* res = PQgetResult(conn_);
    if (res == nullptr) {
      if (++i > statements.size()) co_return Fail(drop(lostError("pipeline out of step")));
      continue;
    }
    const ExecStatusType st = PQresultStatus(res);
    if (st == PGRES_PIPELINE_SYNC) {
      PQclear(res);
      break;
    }
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_EMPTY_QUERY) {
      if (i < out.size())
        out[i] = Rows(res);
      else
        PQclear(res);
    } else {
      // A statement skipped after an earlier failure says only that (PGRES_PIPELINE_ABORTED).
      if (!error && st != PGRES_PIPELINE_ABORTED) {
        error = Broken() ? lostError("query") : resultError(res);
      }
      PQclear(res);
    }
  }
  disarm();
  if (PQexitPipelineMode(conn_) == 0) co_return Fail(drop(lostError("pipeline")));
  in_flight_ = false;
  if (Broken()) co_return Fail(drop(error.value_or(lostError("query"))));
  if (error) co_return Fail(std::move(*error));
  co_return out;
}

Task<std::vector<Rows>> AsyncConnection::Transaction(std::vector<Statement> statements,
                                                     std::string begin) {
  statements.insert(statements.begin(), Statement{std::move(begin), {}});
  statements.push_back(Statement{"COMMIT", {}});
  auto r = co_await Pipeline(std::move(statements));
  if (!r) {
    // A failed statement leaves the transaction open and aborted; end it so the connection
    // can serve again.
    if (!Broken() && PQtransactionStatus(conn_) != PQTRANS_IDLE) {
      auto rolled = co_await Script("ROLLBACK");
      if (!rolled && !Broken()) (void)drop(rolled.error());
    }
    co_return Fail(r.error());
  }
  r->erase(r->begin());
  r->pop_back();
  co_return r;
}

// ---- Pool

namespace {

struct Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
  enum class State { kWaiting, kGranted, kClosed };
  asio::steady_timer timer;  // woken early (cancelled) when granted or closed
  // Guarded by the pool's mutex.
  State state = State::kWaiting;
  std::unique_ptr<AsyncConnection> conn;  // granted: a connection, or none (open one)
};

}  // namespace

struct PoolState {
  explicit PoolState(PoolOptions o) : opts(std::move(o)) {}

  const PoolOptions opts;
  mutable std::mutex mu;
  std::condition_variable drained;
  // Guarded by mu:
  std::vector<std::unique_ptr<AsyncConnection>> idle;
  int open = 0;  // idle, leased, being opened, or granted to a waiter as a right to open
  std::deque<std::shared_ptr<Waiter>> waiters;
  bool closed = false;

  // Gives conn (or, with none, the right to open one) to the first waiter; false when none
  // waits. Under mu.
  bool grantLocked(std::unique_ptr<AsyncConnection>& conn) {
    if (waiters.empty()) return false;
    std::shared_ptr<Waiter> w = std::move(waiters.front());
    waiters.pop_front();
    w->state = Waiter::State::kGranted;
    w->conn = std::move(conn);
    wakeLocked(w);
    return true;
  }

  // Posted under mu: the waiter takes mu before it can finish, so its event loop still runs
  // when the wake-up is queued there.
  static void wakeLocked(const std::shared_ptr<Waiter>& w) {
    asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
  }

  // A slot (a connection, or the right to open one) that is given up.
  void releaseSlotLocked() {
    --open;
    if (!closed) {
      std::unique_ptr<AsyncConnection> none;
      if (grantLocked(none)) ++open;
    }
    drained.notify_all();
  }

  void giveBack(std::unique_ptr<AsyncConnection> conn) {
    const bool fit = conn->Reusable();
    conn->Unbind();
    std::unique_ptr<AsyncConnection> dead;
    {
      std::lock_guard lock(mu);
      if (closed || !fit) {
        dead = std::move(conn);
        releaseSlotLocked();
      } else if (!grantLocked(conn)) {
        idle.push_back(std::move(conn));
      }
    }
    // dead closes here, outside the lock.
  }

  void giveUpSlot() {
    std::lock_guard lock(mu);
    releaseSlotLocked();
  }
};

Lease::Lease(std::shared_ptr<PoolState> pool, std::unique_ptr<AsyncConnection> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    giveBack();
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
  }
  return *this;
}

Lease::~Lease() { giveBack(); }

void Lease::giveBack() {
  if (pool_ && conn_) pool_->giveBack(std::move(conn_));
  pool_.reset();
  conn_.reset();
}

Pool::Pool(PoolOptions opts) : state_(std::make_shared<PoolState>(std::move(opts))) {}

Pool::~Pool() { Close(); }

const PoolOptions& Pool::options() const { return state_->opts; }

Pool::Figures Pool::figures() const {
  std::lock_guard lock(state_->mu);
  return Figures{state_->open, static_cast<int>(state_->idle.size()),
                 static_cast<int>(state_->waiters.size())};
}

namespace {

// A waiter whose coroutine ends before its turn comes (its event loop torn down) leaves the
// queue, and what it was given goes back.
struct QueuedWaiter {
  std::shared_ptr<PoolState> pool;
  std::shared_ptr<Waiter> waiter;
  bool settled = false;
  ~QueuedWaiter() {
    if (settled) return;
    std::unique_ptr<AsyncConnection> conn;
    bool slot = false;
    {
      std::lock_guard lock(pool->mu);
      std::erase(pool->waiters, waiter);
      if (waiter->state == Waiter::State::kGranted) {
        conn = std::move(waiter->conn);
        slot = conn == nullptr;
        if (slot) pool->releaseSlotLocked();
      }
    }
    if (conn) pool->giveBack(std::move(conn));
  }
};

}  // namespace

Task<Lease> Pool::Acquire() {
  const std::shared_ptr<PoolState> st = state_;
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  const auto deadline = Clock::now() + st->opts.query_timeout;
  std::unique_ptr<AsyncConnection> conn;
  std::shared_ptr<Waiter> waiter;
  bool open_one = false;
  {
    std::lock_guard lock(st->mu);
    if (st->closed) co_return Fail(ClosedError());
    if (!st->idle.empty()) {
      conn = std::move(st->idle.back());
      st->idle.pop_back();
    } else if (st->open < st->opts.size) {
      ++st->open;
      open_one = true;
    } else {
      waiter = std::make_shared<Waiter>(ex);
      st->waiters.push_back(waiter);
    }
  }
  if (conn && conn->ClosedByServer()) {
    // The server closed it while it was idle (a restart): its slot opens a fresh one.
    conn.reset();
    open_one = true;
  }
  if (waiter) {
    QueuedWaiter queued{st, waiter};
    waiter->timer.expires_at(deadline);
    boost::system::error_code ec;
    co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::lock_guard lock(st->mu);
    queued.settled = true;
    switch (waiter->state) {
      case Waiter::State::kGranted:
        conn = std::move(waiter->conn);
        open_one = conn == nullptr;
        break;
      case Waiter::State::kClosed:
        co_return Fail(ClosedError());
      case Waiter::State::kWaiting:
        std::erase(st->waiters, waiter);
        co_return Fail(Error::Unavailable("database unavailable: no connection free within " +
                                          std::to_string(st->opts.query_timeout.count()) + " ms"));
    }
  }
  if (open_one) {
    auto made = co_await AsyncConnection::Open(st->opts.url, st->opts.connect_timeout,
                                               st->opts.query_timeout);
    if (!made) {
      st->giveUpSlot();
      co_return Fail(made.error());
    }
    conn = std::move(*made);
    bool closed = false;
    {
      std::lock_guard lock(st->mu);
      closed = st->closed;
    }
    if (closed) {
      conn.reset();
      st->giveUpSlot();
      co_return Fail(ClosedError());
    }
  }
  co_return Lease(st, std::move(conn));
}

void Pool::Close() {
  const std::shared_ptr<PoolState> st = state_;
  std::vector<std::unique_ptr<AsyncConnection>> idle;
  {
    std::unique_lock lock(st->mu);
    if (!st->closed) {
      st->closed = true;
      for (const auto& w : st->waiters) {
        w->state = Waiter::State::kClosed;
        PoolState::wakeLocked(w);
      }
      st->waiters.clear();
    }
    idle.swap(st->idle);
    st->open -= static_cast<int>(idle.size());
    st->drained.notify_all();
    // Leases still out finish their work first (the last log batch among them).
    st->drained.wait_for(lock, st->opts.query_timeout, [&] { return st->open <= 0; });
  }
}

}  // namespace corvane::db::pg
