/*
 * Turns a parsed request and its connection's facts into what the engine works on, and what the
 * handler left behind into an answer. PrepareRequest and the body helpers serve the time before
 * the handler. RunEngine then runs the chain and turns an escaped fault into writer state without
 * sending anything itself; FinishAnswer does the sending from that state.
 */
#include "http/request_prep.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include "http/message_util.hpp"

namespace corvane::http {

bool PrepareRequest(Request& req, std::string_view peer_ip, uint16_t peer_port, bool tls) {
  std::string_view raw_path, raw_query;
  std::optional<std::string> path;
  if (SplitTarget(req.target, raw_path, raw_query)) path = PercentDecode(raw_path);
  // The request's fields are written only after the path has decoded, so a false return leaves it
  // unchanged.
  if (!path) return false;
  req.path = std::move(*path);
  req.raw_query = std::string(raw_query);
  req.peer_ip = std::string(peer_ip);
  req.peer_port = peer_port;
  req.tls = tls;
  return true;
}

void PadBody(std::string& body) {
  // reserve changes the capacity, not size(), and may move the bytes, so views into the body must
  // be taken afterwards.
  if (body.capacity() < body.size() + kBodyPadding) body.reserve(body.size() + kBodyPadding);
}

size_t BodyLimitFor(const ServerOptions& opts, std::string_view target) {
  std::string_view raw_path, raw_query;
  if (!SplitTarget(target, raw_path, raw_query)) return opts.max_body_bytes;
  return BodyLimitFor(opts.max_body_bytes, opts.body_limits_by_prefix, raw_path);
}

SteadyTime BodyDeadline::After(uint64_t received) const {
  auto extra = std::chrono::milliseconds(0);
  // Whole seconds and the remainder are converted apart, so fractions count: 2500 bytes at a rate
  // of 1000 give 2000 + 500 = 2500 ms. A rate of 0 adds nothing and must not reach the division.
  if (min_rate_ > 0) {
    // Capped so that the sum cannot overflow; a day is past any overall deadline.
    const uint64_t ms =
        std::min<uint64_t>(received / min_rate_ * 1000 + (received % min_rate_) * 1000 / min_rate_,
                           uint64_t{86400000});
    extra = std::chrono::milliseconds(ms);
  }
  return std::min(overall_, start_ + base_ + extra);
}

void reportToStderr(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void reportFailure(std::string_view prefix, std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    reportToStderr(std::string(prefix) + ex.what());
  } catch (...) {
  }
}

Awaitable<void> RunEngine(Engine& engine, Request& req, RequestContext& ctx, ConnectionWriter& w) {
  std::exception_ptr fault;
  try {
    co_await engine.Serve(req, ctx, w);
  } catch (...) {
    fault = std::current_exception();
  }
  if (!fault) co_return;
  std::string what = "unknown";
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  reportToStderr("http: fault escaped the handler chain for " + req.method + " " + req.path + ": " +
                 what);
  // A recorded whole answer counts as committed too, so it is aborted, not replaced by the 500.
  if (!w.committed()) {
    w.Send(500);
  } else {
    w.Abort();
  }
}

Awaitable<void> FinishAnswer(ConnectionWriter& w) {
  switch (w.state()) {
    case ResponseWriter::State::kNone:
      w.Send(200);
      [[fallthrough]];
    case ResponseWriter::State::kWhole:
      co_await w.SendWhole();
      break;
    case ResponseWriter::State::kStreaming:
      co_await w.End();
      break;
    case ResponseWriter::State::kEnded:
      break;
  }
}

}  // namespace corvane::http
