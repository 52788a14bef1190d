#pragma once
// What HTTP/1.1 and HTTP/2 connections share between a parsed request and its answer on the
// wire: the request's transport facts and decoded target, body limits and deadlines, running
// the engine, and finishing what the handler left. No Beast or Asio beyond awaitables.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "http/engine.hpp"
#include "http/server.hpp"

namespace corvane::http {

using SteadyTime = std::chrono::steady_clock::time_point;

inline constexpr std::string_view kBodyTooLarge = R"({"error":"request body too large"})";
inline constexpr std::string_view kHeaderTooLarge =
    R"({"error":"request header fields too large"})";
inline constexpr std::string_view kBadTarget = R"({"error":"malformed request target"})";
inline constexpr std::string_view kMalformed = R"({"error":"malformed request"})";
inline constexpr std::string_view kBodyTimeout = R"({"error":"request body timeout"})";

// The writer of one answer on a client connection.
class ConnectionWriter : public ResponseWriter {
 public:
  // Sends the whole answer recorded with Send (or only its header for HEAD).
  virtual Awaitable<void> SendWhole() = 0;
  // The client can no longer be written to.
  void Failed() { MarkClientGone(); }
};

// Fills the decoded path and the raw query from req.target, and the connection's facts. False
// when the target is malformed: the answer is 400 kBadTarget.
bool PrepareRequest(Request& req, std::string_view peer_ip, uint16_t peer_port, bool tls);

// One request as the server's HTTP/1.1 reader took it from a connection's bytes.
struct ReadOutcome {
  // 0: the request below is handed to the engine; otherwise the error status the connection
  // answers before closing (400, 413, 431).
  int status = 0;
  Request request;  // method, target, decoded path, raw query, headers, body
  bool keep_alive = false;
};

// Runs the server's HTTP/1.1 request reader (its parser, buffer, header and body limits,
// per-path body limits, target decoding) over `pieces`, the bytes of one connection as
// successive reads brought them, without I/O: the requests in order, until the bytes end (a
// request cut off there is left out), one is refused, or one does not keep the connection
// alive. For the fuzzer and tests.
std::vector<ReadOutcome> ReadRequestsFromBytes(const ServerOptions& options,
                                               const std::vector<std::string_view>& pieces);

// Leaves kBodyPadding spare bytes after the body.
void PadBody(std::string& body);

// The body limit for a request target: the first matching prefix's, at most max_body_bytes.
size_t BodyLimitFor(const ServerOptions& opts, std::string_view target);

// When a body being received must be complete: the base time from its start, extended by one
// second per `read_body_min_rate` bytes received, never past the request's overall deadline.
// A sender that keeps the minimum rate is never cut by the body deadline; one that trickles is
// cut at the base time.
class BodyDeadline {
 public:
  BodyDeadline() = default;
  BodyDeadline(const ServerOptions& opts, SteadyTime request_start, SteadyTime body_start)
      : start_(body_start),
        base_(opts.read_body_timeout),
        min_rate_(opts.read_body_min_rate),
        overall_(request_start + opts.read_request_timeout) {}

  SteadyTime After(uint64_t received) const;

 private:
  SteadyTime start_{};
  std::chrono::milliseconds base_{0};
  uint64_t min_rate_ = 0;
  SteadyTime overall_ = SteadyTime::max();
};

// Runs the engine over one request. A fault that escapes the chain (an engine without
// recovery) is reported; the client gets 500 if nothing was sent yet, else a broken answer.
Awaitable<void> RunEngine(Engine& engine, Request& req, RequestContext& ctx, ConnectionWriter& w);

// Sends what the handler left unsent: 200 when it answered nothing, its whole answer, or the
// end of its stream.
Awaitable<void> FinishAnswer(ConnectionWriter& w);

// Writes one line to standard error.
void reportToStderr(std::string_view text);

// Reports an exception that ended a coroutine (none: nothing): "<prefix><what>".
void reportFailure(std::string_view prefix, std::exception_ptr e);

}  // namespace corvane::http
