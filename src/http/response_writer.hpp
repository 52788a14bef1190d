#pragma once
// How a handler answers. Two modes: a whole answer (status, headers, body), recorded at once
// and sent with a Content-Length when the handler chain returns; or a streamed answer whose
// status and headers go out first, then chunk by chunk, each flushed before Write returns.
// The server implements the stream operations; RecordingResponseWriter serves tests.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.hpp"

namespace corvane::http {

template <class T>
using Awaitable = boost::asio::awaitable<T>;

inline constexpr std::string_view kContentTypeJSON = "application/json; charset=utf-8";
inline constexpr std::string_view kContentTypeText = "text/plain; charset=utf-8";

class ResponseWriter {
 public:
  enum class State {
    kNone,       // nothing sent yet
    kWhole,      // a whole answer is recorded
    kStreaming,  // status and headers are out, chunks may follow
    kEnded,      // the stream was ended
  };

  // Room for the headers an answer usually carries, so that setting them does not grow the
  // list again and again.
  ResponseWriter() { headers_.Reserve(8); }
  virtual ~ResponseWriter() = default;

  // Answer headers. A whole answer takes them as they are when the handler chain returns; a
  // stream takes them at BeginStream, and later changes have no effect.
  Headers& headers() { return headers_; }
  const Headers& headers() const { return headers_; }
  void SetHeader(std::string_view name, std::string value) { headers_.Set(name, std::move(value)); }
  void AddHeader(std::string name, std::string value) {
    headers_.Add(std::move(name), std::move(value));
  }

  // Whole answers. Each returns false, changing nothing, when an answer is already committed.
  bool Send(int status, std::string body = {});
  bool Send(int status, std::string body, std::string_view content_type);
  bool Json(int status, std::string body) {
    return Send(status, std::move(body), kContentTypeJSON);
  }
  bool Text(int status, std::string body) {
    return Send(status, std::move(body), kContentTypeText);
  }
  // Sets "Location" and answers `status` (301, 302, 307, 308) with an empty body.
  bool Redirect(int status, std::string_view location);

  // Streamed answers. BeginStream sends the status and headers (chunked framing), and `first`
  // as the first chunk in the same write when it is not empty; false when an answer is already
  // committed or the client is gone. With `end`, `first` is all there is: the stream is ended
  // in the same write (as End would). Write sends one chunk and flushes it; false when the
  // client is gone (the request's Cancellation has fired then) or no stream is open; an empty
  // chunk sends nothing. End finishes the stream, sending `last` as a final chunk in the same
  // write when it is not empty; the server ends a stream the handler left open.
  Awaitable<bool> BeginStream(int status, std::string_view first = {}, bool end = false);
  Awaitable<bool> Write(std::string_view chunk);
  Awaitable<bool> End(std::string_view last = {});

  // The status sent or recorded; 200 when nothing was sent.
  int status() const { return status_ == 0 ? 200 : status_; }
  // Anything sent or recorded.
  bool committed() const { return state_ != State::kNone; }
  State state() const { return state_; }
  bool streaming() const { return state_ == State::kStreaming || state_ == State::kEnded; }
  // The recorded body of a whole answer.
  const std::string& body() const { return body_; }
  std::string& mutable_body() { return body_; }
  // A write to the client failed.
  bool client_gone() const { return client_gone_; }

  // Marks a stream that broke off midway (a fault in the handler): the server closes the
  // connection without ending the stream, so the client sees a broken answer, not a short one.
  void Abort() { aborted_ = true; }
  bool aborted() const { return aborted_; }

 protected:
  // Send status() and headers() as the start of a chunked answer, then `first` unless empty,
  // then, with `end`, the end of the stream.
  virtual Awaitable<bool> DoBeginStream(std::string_view first, bool end) = 0;
  // Send one non-empty chunk and flush it.
  virtual Awaitable<bool> DoWrite(std::string_view chunk) = 0;
  // Send `last` unless empty, then the end of the stream.
  virtual Awaitable<bool> DoEnd(std::string_view last) = 0;

  void MarkClientGone() { client_gone_ = true; }

 private:
  State state_ = State::kNone;
  int status_ = 0;
  bool client_gone_ = false;
  bool aborted_ = false;
  Headers headers_;
  std::string body_;
};

// Where the server reads a request body from. The engine calls Read once, after the checks
// that run on the request head and before any other check or the handler; the server sends
// "100 Continue" only then, so a request refused on its head never gets to send its body.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads the whole body into req.body. False: the body could not be read (too large,
  // malformed, too slow, the client went away); `w` then holds the answer to send, if any,
  // and the chain stops.
  virtual Awaitable<bool> Read(Request& req, ResponseWriter& w) = 0;
};

// A writer that keeps everything in memory, for tests of handlers and middlewares.
class RecordingResponseWriter final : public ResponseWriter {
 public:
  std::vector<std::string> chunks;  // chunks written, in order
  bool ended = false;               // End reached the client
  // While true, stream operations fail as if the client had gone away.
  bool fail_writes = false;
  // Called with each streamed chunk once it is recorded (a test opens an upstream gate here).
  std::function<void(std::string_view)> on_write;

  // The whole body, or every chunk joined.
  std::string Output() const;

 protected:
  Awaitable<bool> DoBeginStream(std::string_view first, bool end) override;
  Awaitable<bool> DoWrite(std::string_view chunk) override;
  Awaitable<bool> DoEnd(std::string_view last) override;
};

}  // namespace corvane::http
