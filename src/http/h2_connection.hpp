#pragma once
// A client connection that chose HTTP/2 by ALPN, framed by libnghttp2. Each stream's request
// runs in a coroutine of its own through the same Engine, Request and ResponseWriter as on
// HTTP/1.1, so nothing above the server knows which protocol carried it.

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/server_internal.hpp"

namespace corvane::http {

class H2Connection {
 public:
  using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

  // `base` is the session the reactor tracks for this connection: its io_deadline is kept
  // here, and its OnShutdown, CloseNow and OnDeadline are forwarded here. `stream` has finished
  // its handshake and must outlive Run.
  static std::shared_ptr<H2Connection> Make(const ServerShared& srv, Reactor& reactor,
                                            SessionBase& base, TlsStream& stream,
                                            std::string peer_ip, uint16_t peer_port);
  virtual ~H2Connection() = default;

  // Feeds `pieces`, a client's bytes after the TLS handshake (preface first) as successive
  // reads brought them, to a new connection with the server's settings, running the handlers
  // they start on `reactor`'s io_context (the calling thread), then closes it and lets them
  // end: the bytes the server would have sent. `stream` is never read or written. For the
  // fuzzer and tests.
  static std::string ServeBytes(const ServerShared& srv, Reactor& reactor, SessionBase& base,
                                TlsStream& stream, const std::vector<std::string_view>& pieces);

  // Serves the connection until it is closed and every request handler it started returned.
  virtual Awaitable<void> Run() = 0;
  // Sends GOAWAY: streams in flight finish, no new ones start; the connection closes after.
  virtual void OnShutdown() = 0;
  // Closes the connection at once; the Cancellations of requests in flight fire.
  virtual void CloseNow() = 0;
  // Some deadline passed: a stalled stream is reset, a stalled connection closed, an idle
  // one sent GOAWAY.
  virtual void OnDeadline(SteadyTime now) = 0;
};

}  // namespace corvane::http
