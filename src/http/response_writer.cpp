/*
 * Moves one answer through its states: a whole answer is recorded in memory, while a streamed one
 * goes through public wrappers that check and advance the state before calling the virtual that
 * does the output. Send and BeginStream both need kNone, so once one of them commits, the other is
 * refused. The in-memory writer implements the same virtuals by appending to a vector, and can
 * imitate a lost client.
 */
#include "http/response_writer.hpp"

namespace corvane::http {

namespace {

Awaitable<bool> ready(bool v) { co_return v; }

}  // namespace

bool ResponseWriter::Send(int status, std::string body) {
  if (state_ != State::kNone) return false;
  state_ = State::kWhole;
  status_ = status;
  body_ = std::move(body);
  return true;
}

bool ResponseWriter::Send(int status, std::string body, std::string_view content_type) {
  // Checked before the header is set, so a refused call leaves the headers of the committed answer
  // alone.
  if (state_ != State::kNone) return false;
  headers_.Set("Content-Type", std::string(content_type));
  return Send(status, std::move(body));
}

bool ResponseWriter::Redirect(int status, std::string_view location) {
  if (state_ != State::kNone) return false;
  headers_.Set("Location", std::string(location));
  return Send(status);
}

// The wrappers keep the state rules in one place and hand the virtual's awaitable straight
// back, so a chunk costs one coroutine frame, not two.
Awaitable<bool> ResponseWriter::BeginStream(int status, std::string_view first, bool end) {
  if (state_ != State::kNone || client_gone_) return ready(false);
  // The state changes when this is called, not when the result is awaited, and stays changed if
  // the write fails.
  state_ = end ? State::kEnded : State::kStreaming;
  status_ = status;
  return DoBeginStream(first, end);
}

Awaitable<bool> ResponseWriter::Write(std::string_view chunk) {
  if (state_ != State::kStreaming || client_gone_) return ready(false);
  // In chunked framing an empty chunk marks the end of the body, so none is passed to DoWrite.
  if (chunk.empty()) return ready(true);
  return DoWrite(chunk);
}

Awaitable<bool> ResponseWriter::End(std::string_view last) {
  if (state_ != State::kStreaming || client_gone_) return ready(false);
  state_ = State::kEnded;
  return DoEnd(last);
}

std::string RecordingResponseWriter::Output() const {
  if (!streaming()) return body();
  std::string out;
  for (const auto& c : chunks) out += c;
  return out;
}

Awaitable<bool> RecordingResponseWriter::DoBeginStream(std::string_view first, bool end) {
  if (fail_writes) {
    MarkClientGone();
    co_return false;
  }
  if (!first.empty()) chunks.emplace_back(first);
  ended = end;
  co_return true;
}

Awaitable<bool> RecordingResponseWriter::DoWrite(std::string_view chunk) {
  if (fail_writes) {
    MarkClientGone();
    co_return false;
  }
  chunks.emplace_back(chunk);
  if (on_write) on_write(chunk);
  co_return true;
}

Awaitable<bool> RecordingResponseWriter::DoEnd(std::string_view last) {
  if (fail_writes) {
    MarkClientGone();
    co_return false;
  }
  if (!last.empty()) chunks.emplace_back(last);
  ended = true;
  co_return true;
}

}  // namespace corvane::http
