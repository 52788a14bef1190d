#pragma once
// The HTTP server, plain (HTTP/1.1) or TLS (HTTP/2 or HTTP/1.1 by ALPN), serving one Engine.
// Share-nothing reactors: N event loops, each one thread; one listening socket whose acceptor
// hands each new connection to the next reactor in turn. A connection and everything its
// requests do stay on that reactor.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "http/engine.hpp"

namespace corvane::http {

struct ServerOptions {
  std::string host = "0.0.0.0";  // an IPv6 address in square brackets: "[::1]"
  uint16_t port = 8080;          // 0 picks a free port (see Server::port)
  bool tls = false;
  std::string cert_file;  // PEM certificate chain, read when listening starts
  std::string key_file;   // PEM private key
  // Time for a client to send a request's header once it started (and for a TLS handshake);
  // a slow or silent client is disconnected then.
  std::chrono::milliseconds read_header_timeout = std::chrono::seconds(60);
  // How long a keep-alive connection may wait for its next request.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(120);
  // Time a client has to send a request body once its head is read. Progress extends it only
  // at a minimum rate: by one second per `read_body_min_rate` bytes received (0: never), so a
  // body trickled byte by byte is cut at this base time.
  std::chrono::milliseconds read_body_timeout = std::chrono::seconds(60);
  uint64_t read_body_min_rate = 500;
  // The whole request, head and body, must have arrived within this from its first byte.
  std::chrono::milliseconds read_request_timeout = std::chrono::seconds(300);
  // Time a write to the client may make no progress (a client that stops reading).
  std::chrono::milliseconds write_timeout = std::chrono::seconds(60);
  // How often each reactor looks for connections past their body or write deadline; the
  // deadlines hold to within this.
  std::chrono::milliseconds deadline_sweep = std::chrono::seconds(1);
  // Open client connections at most; further ones are closed as soon as they are accepted.
  size_t max_connections = 10000;
  // Open client connections from one peer address at most (0: a quarter of max_connections);
  // further ones from that address are closed as soon as they are accepted.
  size_t max_connections_per_ip = 0;
  // A larger request body is refused with 413 {"error": "request body too large"}.
  size_t max_body_bytes = size_t{64} << 20;
  // Smaller body limits for requests whose decoded path starts with a prefix (the first
  // matching prefix wins).
  std::vector<std::pair<std::string, size_t>> body_limits_by_prefix;
  // A larger request header is refused with 431.
  size_t max_header_bytes = size_t{64} << 10;
  // HTTP/2: streams a client may have open at once on one connection.
  uint32_t max_concurrent_streams = 100;
  // HTTP/2: bytes of request bodies still arriving that one connection and the whole server
  // may hold. Flow-control windows are granted back to clients only within these budgets, so
  // streams that send faster than their requests finish are held back by the protocol rather
  // than buffered. Each should exceed the largest body limit by the connection's receive
  // window (a quarter of the connection budget, at most 4 MiB), or such a body cannot finish;
  // 0 for the connection means max_body_bytes plus 4 MiB.
  size_t h2_connection_body_budget = 0;
  size_t h2_body_budget = size_t{256} << 20;
  // Reactor threads; 0 means one per hardware thread.
  unsigned workers = 0;
  // Warnings of the server (a connection cap reached), with the peer address they concern
  // ("" for none); standard error when absent.
  std::function<void(std::string_view message, std::string_view peer)> warn;
};

class Server {
 public:
  // `engine` must outlive the server.
  Server(Engine& engine, ServerOptions options);
  // Shuts down at once if still serving.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket and, with TLS, reads the certificate and key. Errors read like
  // "listen tcp 0.0.0.0:8080: bind: address already in use" or
  // "open data/cert.pem: no such file or directory". Also reports route registration mistakes.
  Result<void> Listen();
  // The bound port, once listening.
  uint16_t port() const;
  // Open client connections, an HTTP/2 connection counting once (read for metrics).
  size_t OpenConnections() const;
  // HTTP/2 streams open on every connection (read for metrics).
  size_t OpenHttp2Streams() const;
  // The event loops serving, once listening: `workers`, or one per CPU the process may run on.
  size_t EventLoops() const;
  // Listens (unless done) and starts serving on the reactor threads; returns at once.
  Result<void> Start();
  // Blocks until the server has been shut down and every reactor stopped.
  void Wait();
  // Start, then Wait. Ok after a shutdown.
  Result<void> Run();

  // Graceful shutdown: stop accepting, close idle keep-alive connections, let requests in
  // flight finish until `deadline`, then close the rest (their Cancellations fire). Returns
  // when every reactor has stopped. Call from outside the reactor threads.
  void Shutdown(std::chrono::steady_clock::time_point deadline);
  void Shutdown(std::chrono::steady_clock::duration grace) {
    Shutdown(std::chrono::steady_clock::now() + grace);
  }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::http
