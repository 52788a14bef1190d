// The listener: reactors, the acceptor with its connection caps, TLS with ALPN, and graceful
// shutdown. Each accepted connection is served by http1_session.cpp (and, when a TLS client
// chooses h2, by h2_connection.cpp).

#include "http/server.hpp"

#include <openssl/ssl.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/files.hpp"
#include "http/server_internal.hpp"

namespace corvane::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// The CPUs this process may run on (as nproc counts them: a taskset or a container's cpuset
// leaves fewer than the machine has), at least one.
unsigned usableCpus() {
  // If the affinity call fails or counts nothing, the hardware count is used; that may be reported
  // as 0, so it is raised to 1. Listen needs at least one reactor to bind the acceptor to.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    if (const int n = CPU_COUNT(&set); n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// Once the deadline has closed every connection, handlers that ignore their Cancellation get
// this long before the reactor stops regardless.
constexpr auto kStopGrace = std::chrono::milliseconds(250);

// Text for error messages: "address already in use", as the C library words it but in lower case.
std::string errorText(const error_code& ec) {
  std::string m = ec.message();
  // A second capital means an acronym, which stays whole: "Address already in use" gets a small a,
  // "SSL error" is left as it is.
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && !(m.size() > 1 && m[1] >= 'A' && m[1] <= 'Z')) {
    m[0] = static_cast<char>(m[0] - 'A' + 'a');
  }
  return m;
}

// An IPv4 client on a dual-stack socket appears as ::ffff:a.b.c.d. Unwrapping it to a.b.c.d gives
// the per-address limit one spelling for that client.
std::string peerAddress(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return a.to_string();
}

// Offers h2, then HTTP/1.1, by ALPN (the server's order wins); a client that offers nothing we
// speak gets no ALPN answer and HTTP/1.1.
int selectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  // ALPN wire form puts a length byte before each name: 2 for h2, 8 for http/1.1. The minus one
  // below drops the literal's closing NUL. The array is static because the selected pointer may
  // refer to it after the return.
  static const unsigned char kProtos[] = "\x02h2\x08http/1.1";
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, kProtos, sizeof(kProtos) - 1, in, inlen) ==
      OPENSSL_NPN_NEGOTIATED) {
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Listener

struct Server::Impl {
  // shared takes the options and is declared first, so opts can refer to the copy inside it.
  Impl(Engine& e, ServerOptions o) : shared{e, std::move(o)}, engine(e), opts(shared.opts) {}
  ~Impl();

  Result<void> Listen();
  Result<void> LoadTLS();
  Result<void> Start();
  void Wait();
  void Shutdown(std::chrono::steady_clock::time_point deadline);
  Awaitable<void> AcceptLoop();
  // Warns at most once a second per kind of refusal.
  void warnRateLimited(SteadyTime& last, std::string_view text, std::string_view peer);

  ServerShared shared;
  Engine& engine;
  const ServerOptions& opts;

  // Destroyed in reverse: the acceptor before the reactors' io_contexts it is bound to, the
  // reactors (and the sessions they destroy) before the TLS context those sessions use.
  std::optional<asio::ssl::context> ssl;
  std::vector<std::unique_ptr<Reactor>> reactors;
  std::optional<tcp::acceptor> acceptor;

  uint16_t bound_port = 0;
  size_t next_reactor = 0;           // the accept loop's round-robin position
  SteadyTime last_cap_warning{};     // the accept loop's own
  SteadyTime last_per_ip_warning{};  // the accept loop's own

  enum class State { kNew, kListening, kRunning, kStopping, kStopped };
  std::mutex mu;
  State state = State::kNew;
  std::mutex join_mu;
};

// Expects the reactor threads to be joined already, which ~Server does through Shutdown:
// destroying a joinable std::thread ends the program.
Server::Impl::~Impl() {
  // Pending handlers and coroutine frames go with the io_contexts, before what they refer to.
  acceptor.reset();
  for (auto& r : reactors) {
    r->deadline_timer.reset();
    r->work.reset();
  }
  reactors.clear();
}

// Both files are read before the context is created, so an unreadable one leaves ssl untouched.
// Once set, ssl is also what makes AcceptLoop start sessions with TLS.
Result<void> Server::Impl::LoadTLS() {
  auto cert = common::ReadFile(opts.cert_file);
  if (!cert) return Fail(cert.error());
  auto key = common::ReadFile(opts.key_file);
  if (!key) return Fail(key.error());

  ssl.emplace(asio::ssl::context::tls_server);
  ssl->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                   asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                   asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
  SSL_CTX* ctx = ssl->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  error_code ec;
  ssl->use_certificate_chain(asio::buffer(*cert), ec);
  if (ec) return Fail(Error("tls: load certificate " + opts.cert_file + ": " + errorText(ec)));
  ssl->use_private_key(asio::buffer(*key), asio::ssl::context::pem, ec);
  if (ec) return Fail(Error("tls: load private key " + opts.key_file + ": " + errorText(ec)));
  // A certificate and a key can each be well formed and still not belong together; this makes that
  // a startup error.
  if (SSL_CTX_check_private_key(ctx) != 1) {
    return Fail(Error("tls: private key does not match public key"));
  }
  SSL_CTX_set_alpn_select_cb(ctx, selectALPN, nullptr);
  return Ok();
}

// The state becomes kListening only after every step has succeeded. A failed call leaves it kNew,
// so Listen can be tried again and reuses the reactors already made.
Result<void> Server::Impl::Listen() {
  {
    std::lock_guard lock(mu);
    if (state != State::kNew) return Fail(Error("http: server already listening"));
  }
  if (auto v = engine.Validate(); !v) return Fail(v.error().Wrap("http"));

  std::string host = opts.host.empty() ? std::string("0.0.0.0") : opts.host;
  const std::string addr = host + ":" + std::to_string(opts.port);
  const std::string prefix = "listen tcp " + addr;
  // An IPv6 host must come in brackets, because its colons would blur with the one before the
  // port: [::1] is stripped to ::1, while a bare ::1 is refused.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return Fail(Error(prefix + ": address " + addr + ": too many colons in address"));
  }

  if (opts.tls) {
    if (auto t = LoadTLS(); !t) return t;
  }

  const unsigned n = opts.workers != 0 ? opts.workers : usableCpus();
  if (reactors.empty()) {
    for (unsigned i = 0; i < n; ++i) reactors.push_back(std::make_unique<Reactor>());
  }
  asio::io_context& ioc = reactors.front()->ioc;

  error_code ec;
  tcp::endpoint endpoint;
  // A literal address is used directly; a host that does not parse as one is looked up, and the
  // first result is bound.
  const auto ip = asio::ip::make_address(host, ec);
  if (!ec) {
    endpoint = tcp::endpoint(ip, opts.port);
  } else {
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve(host, std::to_string(opts.port), ec);
    if (ec || results.empty()) {
      return Fail(Error(prefix + ": lookup " + host + ": " + (ec ? errorText(ec) : "no address")));
    }
    endpoint = results.begin()->endpoint();
  }

  acceptor.emplace(ioc);
  acceptor->open(endpoint.protocol(), ec);
  if (ec) return Fail(Error(prefix + ": socket: " + errorText(ec)));
  // Lets a restarted server bind while old connections linger in TIME_WAIT; a live listener
  // on the port still makes bind fail.
  acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  // With v6_only off, the IPv6 wildcard takes IPv4 clients too; peerAddress unwraps their mapped
  // addresses.
  if (endpoint.address().is_v6() && endpoint.address().is_unspecified()) {
    acceptor->set_option(asio::ip::v6_only(false), ec);
  }
  acceptor->bind(endpoint, ec);
  if (ec) return Fail(Error(prefix + ": bind: " + errorText(ec)));
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(Error(prefix + ": listen: " + errorText(ec)));
  // Read back from the socket because port 0 lets the system choose the port.
  bound_port = acceptor->local_endpoint(ec).port();

  std::lock_guard lock(mu);
  state = State::kListening;
  return Ok();
}

// Runs on the first reactor and deals connections out in turn: with three reactors 0, 1, 2, 0.
// Passing r.ioc to async_accept ties the new socket to its reactor from the start. The turn
// advances before the accept, so errors and refused connections use one up too.
Awaitable<void> Server::Impl::AcceptLoop() {
  auto backoff = std::chrono::milliseconds(0);
  asio::steady_timer timer(acceptor->get_executor());
  while (acceptor->is_open()) {
    Reactor& r = *reactors[next_reactor];
    next_reactor = (next_reactor + 1) % reactors.size();
    auto [ec, sock] = co_await acceptor->async_accept(r.ioc, kTuple);
    // Shutdown closes the acceptor, which ends a pending accept with operation_aborted. The second
    // test covers a close that came after the accept had completed.
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
    // The waits double from 5 ms (5, 10, 20 up to 640) and then stay at 1000; a successful accept
    // resets them.
    if (ec) {
      // Out of descriptors and the like: wait a little and try again rather than spin.
      backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds(5)),
                         std::chrono::milliseconds(1000));
      reportToStderr("http: accept error: " + errorText(ec) + "; retrying in " +
                     std::to_string(backoff.count()) + "ms");
      timer.expires_after(backoff);
      co_await timer.async_wait(kTuple);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    error_code ignored;
    // Checked before AdmitPeer, so a connection refused here is not counted against its address.
    if (shared.open_connections.load(std::memory_order_relaxed) >= opts.max_connections) {
      warnRateLimited(last_cap_warning, "connection limit reached, closing new connections", "");
      sock.close(ignored);
      continue;
    }
    error_code pec;
    const tcp::endpoint peer = sock.remote_endpoint(pec);
    if (pec) {
      sock.close(ignored);
      continue;
    }
    std::string peer_ip = peerAddress(peer);
    if (!shared.AdmitPeer(peer_ip)) {
      warnRateLimited(last_per_ip_warning,
                      "connection limit per address reached, closing new connections from it",
                      peer_ip);
      sock.close(ignored);
      continue;
    }
    // Counted before the session starts, so the next pass of the loop already sees it.
    shared.open_connections.fetch_add(1, std::memory_order_relaxed);
    StartHttpSession(shared, r, std::move(sock), ssl ? &*ssl : nullptr, std::move(peer_ip),
                     peer.port());
  }
}

// Takes no lock, since both timestamps belong to the accept loop. last moves only when a warning
// is given, so steady refusals still produce about one line a second.
void Server::Impl::warnRateLimited(SteadyTime& last, std::string_view text, std::string_view peer) {
  const SteadyTime now = std::chrono::steady_clock::now();
  if (now - last < std::chrono::seconds(1)) return;
  last = now;
  if (opts.warn) {
    opts.warn(text, peer);
  } else {
    reportToStderr("http: " + std::string(text) + (peer.empty() ? "" : ": " + std::string(peer)));
  }
}

// Listens first if the caller has not. mu is released around that call because Listen locks it
// too, and a std::mutex is not recursive.
Result<void> Server::Impl::Start() {
  bool listening;
  {
    std::lock_guard lock(mu);
    if (state == State::kRunning) return Fail(Error("http: server already running"));
    if (state == State::kStopping || state == State::kStopped) {
      return Fail(Error("http: server closed"));
    }
    listening = state == State::kListening;
  }
  if (!listening) {
    if (auto l = Listen(); !l) return l;
  }
  {
    std::lock_guard lock(mu);
    state = State::kRunning;
  }
  asio::co_spawn(reactors.front()->ioc, AcceptLoop(), [](std::exception_ptr e) {
    if (e) reportToStderr("http: accept loop ended by a fault");
  });
  for (auto& r : reactors) {
    Reactor* rp = r.get();
    asio::post(rp->ioc, [rp, every = opts.deadline_sweep] { rp->Sweep(every); });
    rp->thread = std::thread([rp] {
      // An exception from a handler leaves run() without stopping the io_context, so running it
      // again carries on with the remaining work. A normal return means it was stopped or ran out
      // of work.
      for (;;) {
        try {
          rp->ioc.run();
          return;
        } catch (const std::exception& e) {
          reportToStderr(std::string("http: reactor fault: ") + e.what());
        } catch (...) {
          reportToStderr("http: reactor fault");
        }
      }
    });
  }
  return Ok();
}

// Concurrent callers take turns on join_mu, and the later one finds nothing joinable. A reactor
// thread must not call this, as it would join itself.
void Server::Impl::Wait() {
  std::lock_guard lock(join_mu);
  for (auto& r : reactors) {
    if (r->thread.joinable()) r->thread.join();
  }
}

// On a running server this blocks until the reactor threads have ended. Sessions are first
// notified, then closed at the deadline, and a reactor still running after kStopGrace is stopped.
void Server::Impl::Shutdown(std::chrono::steady_clock::time_point deadline) {
  bool already_stopping = false;
  {
    std::lock_guard lock(mu);
    // No reactor thread is running in these states, so the acceptor can be closed directly.
    if (state == State::kNew || state == State::kListening) {
      state = State::kStopped;
      error_code ec;
      if (acceptor) acceptor->close(ec);
      return;
    }
    if (state == State::kStopped) return;
    already_stopping = state == State::kStopping;
    state = State::kStopping;
  }
  // The deadline of this later call is not used.
  if (already_stopping) {
    // Another caller runs the shutdown: wait for it to finish.
    Wait();
    return;
  }

  // The accept loop uses the acceptor on this reactor, so the close is queued there too.
  asio::post(reactors.front()->ioc, [this] {
    error_code ec;
    acceptor->close(ec);
  });
  for (auto& rp : reactors) {
    Reactor* r = rp.get();
    asio::post(r->ioc, [r, deadline] {
      r->shutting_down = true;
      // Copied because a session that ends during the call may leave the set, which could
      // invalidate the loop's iterator.
      const std::vector<SessionBase*> sessions(r->sessions.begin(), r->sessions.end());
      for (auto* s : sessions) s->OnShutdown();
      r->MaybeStop();
      if (r->stopped) return;
      r->deadline_timer.emplace(r->ioc, deadline);
      r->deadline_timer->async_wait([r](const error_code& ec) {
        if (ec || r->stopped) return;
        const std::vector<SessionBase*> left(r->sessions.begin(), r->sessions.end());
        for (auto* s : left) s->CloseNow();
        // Counted from now: sessions closed at second 10 give a stop at 10.25, unless the reactor
        // has stopped before.
        r->deadline_timer->expires_after(kStopGrace);
        r->deadline_timer->async_wait([r](const error_code& ec2) {
          if (!ec2 && !r->stopped) r->Stop();
        });
      });
    });
  }
  Wait();
  std::lock_guard lock(mu);
  state = State::kStopped;
}

Server::Server(Engine& engine, ServerOptions options)
    : impl_(std::make_unique<Impl>(engine, std::move(options))) {}

// The deadline is already due, so open sessions are closed without being given time to finish.
// After a completed Shutdown this returns at once.
Server::~Server() { Shutdown(std::chrono::steady_clock::now()); }

Result<void> Server::Listen() { return impl_->Listen(); }

uint16_t Server::port() const { return impl_->bound_port; }

size_t Server::OpenConnections() const {
  return impl_->shared.open_connections.load(std::memory_order_relaxed);
}

size_t Server::EventLoops() const { return impl_->reactors.size(); }

size_t Server::OpenHttp2Streams() const {
  return impl_->shared.open_h2_streams.load(std::memory_order_relaxed);
}

Result<void> Server::Start() { return impl_->Start(); }

void Server::Wait() { impl_->Wait(); }

// Blocks the calling thread, so Shutdown has to come from another one.
Result<void> Server::Run() {
  if (auto s = impl_->Start(); !s) return s;
  impl_->Wait();
  return Ok();
}

void Server::Shutdown(std::chrono::steady_clock::time_point deadline) { impl_->Shutdown(deadline); }

}  // namespace corvane::http
