#pragma once
// What the server's translation units share: the reactors, the connections they track, the
// server's options. Beast and Asio; included only inside src/http.

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "http/request_prep.hpp"
#include "http/server.hpp"

namespace boost::asio::ssl {
class context;
}

namespace corvane::http {

inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

class SessionBase {
 public:
  virtual ~SessionBase() = default;
  // Shutdown began: close now if idle, otherwise after the requests in flight.
  virtual void OnShutdown() = 0;
  // The deadline passed: close at once.
  virtual void CloseNow() = 0;
  // The reactor's sweep found io_deadline passed. Closes the connection unless the session
  // keeps deadlines of its own (per stream) and knows better.
  virtual void OnDeadline(SteadyTime) {
    io_deadline = SteadyTime::max();
    CloseNow();
  }

  // While a body is being read or an answer written: the time by which it must progress.
  // The reactor's sweep calls OnDeadline once it has passed. Setting it costs no system call,
  // unlike re-arming a timer for every read and write.
  SteadyTime io_deadline = SteadyTime::max();

  // The reactor found that this connection's handler has run unwatched for kWatchAfter.
  virtual void StartWatch() {}
  // Listed by the reactor as a handler running unwatched (see Reactor::ListUnwatched).
  bool unwatched = false;
  SteadyTime unwatched_since{};
  SessionBase* unwatched_prev = nullptr;
  SessionBase* unwatched_next = nullptr;
};

// How long a handler runs before its connection is watched for the client going away. Most
// whole answers are written before then and never arm a watch (a read that finds nothing, then
// its cancellation); a slow one is watched from here on, and a stream from its first write.
inline constexpr auto kWatchAfter = std::chrono::milliseconds(20);

struct Reactor {
  // Touched only on this reactor's thread. Declared before the io_context so that it outlives
  // the handlers the io_context destroys.
  std::unordered_set<SessionBase*> sessions;
  bool shutting_down = false;
  bool stopped = false;
  // Handlers running unwatched, oldest first.
  SessionBase* unwatched_head = nullptr;
  SessionBase* unwatched_tail = nullptr;

  boost::asio::io_context ioc{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{
      ioc.get_executor()};
  std::optional<boost::asio::steady_timer> deadline_timer;
  std::optional<boost::asio::steady_timer> sweep_timer;
  std::optional<boost::asio::steady_timer> watch_timer;
  bool watch_timer_armed = false;
  std::thread thread;

  // Lists `s`, whose handler started running at `since`, until Unlist or the time for its watch.
  void ListUnwatched(SessionBase& s, SteadyTime since) {
    // Kept in order, so that only the head's time needs a timer.
    if (unwatched_tail != nullptr) since = std::max(since, unwatched_tail->unwatched_since);
    s.unwatched = true;
    s.unwatched_since = since;
    s.unwatched_prev = unwatched_tail;
    s.unwatched_next = nullptr;
    (unwatched_tail != nullptr ? unwatched_tail->unwatched_next : unwatched_head) = &s;
    unwatched_tail = &s;
    if (!watch_timer_armed && !stopped) armWatchTimer();
  }
  void UnlistUnwatched(SessionBase& s) {
    if (!s.unwatched) return;
    (s.unwatched_prev != nullptr ? s.unwatched_prev->unwatched_next : unwatched_head) =
        s.unwatched_next;
    (s.unwatched_next != nullptr ? s.unwatched_next->unwatched_prev : unwatched_tail) =
        s.unwatched_prev;
    s.unwatched = false;
    s.unwatched_prev = s.unwatched_next = nullptr;
  }

  // Hands every connection whose deadline has passed to its OnDeadline, then again after
  // `every`.
  void Sweep(std::chrono::milliseconds every) {
    const SteadyTime now = std::chrono::steady_clock::now();
    std::vector<SessionBase*> late;
    for (SessionBase* s : sessions) {
      if (s->io_deadline <= now) late.push_back(s);
    }
    for (SessionBase* s : late) s->OnDeadline(now);
    if (stopped) return;
    if (!sweep_timer) sweep_timer.emplace(ioc);
    sweep_timer->expires_after(every);
    sweep_timer->async_wait([this, every](const boost::system::error_code& ec) {
      if (!ec && !stopped) Sweep(every);
    });
  }

  // Whatever the timer finds listed for kWatchAfter gets its watch; an emptied list leaves the
  // timer to the next listing (the timer is not re-armed per handler).
  void armWatchTimer() {
    if (!watch_timer) watch_timer.emplace(ioc);
    watch_timer_armed = true;
    watch_timer->expires_at(unwatched_head->unwatched_since + kWatchAfter);
    watch_timer->async_wait([this](const boost::system::error_code& ec) {
      watch_timer_armed = false;
      if (ec || stopped) return;
      const SteadyTime due = std::chrono::steady_clock::now() - kWatchAfter;
      while (unwatched_head != nullptr && unwatched_head->unwatched_since <= due) {
        SessionBase& s = *unwatched_head;
        UnlistUnwatched(s);
        s.StartWatch();
      }
      if (unwatched_head != nullptr) armWatchTimer();
    });
  }

  // Stops once shutting down and no connection is left.
  void MaybeStop() {
    if (!shutting_down || !sessions.empty() || stopped) return;
    Stop();
  }
  void Stop() {
    stopped = true;
    if (deadline_timer) deadline_timer->cancel();
    if (sweep_timer) sweep_timer->cancel();
    if (watch_timer) watch_timer->cancel();
    work.reset();
    ioc.stop();
  }
};

// What every connection reads of its server.
struct ServerShared {
  Engine& engine;
  ServerOptions opts;
  // Open client connections, counted on accept and close (not per request or stream).
  mutable std::atomic<size_t> open_connections{0};
  // HTTP/2 streams open on every connection.
  mutable std::atomic<size_t> open_h2_streams{0};
  // HTTP/2 request body bytes held for unfinished requests whose flow-control window was
  // granted back, on every connection (see ServerOptions::h2_body_budget).
  mutable std::atomic<size_t> h2_granted_body{0};

  // Open connections per peer address: counted by the acceptor, released by the sessions on
  // every reactor.
  mutable std::mutex per_ip_mu{};
  mutable std::unordered_map<std::string, size_t> per_ip{};

  size_t PerIpCap() const {
    return opts.max_connections_per_ip != 0 ? opts.max_connections_per_ip
                                            : std::max<size_t>(1, opts.max_connections / 4);
  }
  // Counts one more connection from `ip`; false (nothing counted) when it has its cap already.
  bool AdmitPeer(const std::string& ip) const {
    std::lock_guard lock(per_ip_mu);
    size_t& n = per_ip[ip];
    if (n >= PerIpCap()) {
      if (n == 0) per_ip.erase(ip);
      return false;
    }
    ++n;
    return true;
  }
  void ReleasePeer(const std::string& ip) const {
    std::lock_guard lock(per_ip_mu);
    const auto it = per_ip.find(ip);
    if (it == per_ip.end()) return;
    if (--it->second == 0) per_ip.erase(it);
  }
};

// Serves one accepted connection: HTTP/1.1, or over TLS (`tls` given) whatever the client
// chose by ALPN. The connection is counted in open_connections and for its peer address; the
// session releases both when it ends.
void StartHttpSession(const ServerShared& srv, Reactor& reactor, boost::asio::ip::tcp::socket sock,
                      boost::asio::ssl::context* tls, std::string peer_ip, uint16_t peer_port);

}  // namespace corvane::http
