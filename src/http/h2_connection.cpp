// HTTP/2 connections. nghttp2 does the framing, HPACK, flow control and the protocol's own
// checks; this file moves bytes between it and the TLS stream (one reader and one writer
// coroutine per connection), runs each stream's request as a coroutine, and keeps the server's
// limits per stream.
//
// Request bodies: a stream's handler starts once its request head is complete; its head checks
// run while the body may still be arriving, and it waits for the rest of the body only once
// they passed. Received body bytes of unfinished requests are held within a budget per
// connection and one for the server: the flow-control window for bytes received is granted
// back (nghttp2_session_consume) only while the bytes held, plus what the connection's window
// still lets the client send, stay within both. A client sending faster than its requests
// finish is held back by HTTP/2 itself.
//
// Backpressure: a handler's streamed chunk is handed to nghttp2 through the stream's data
// source, and Write returns once nghttp2 has taken all of it into frames. nghttp2 takes bytes
// only while the stream's and the connection's flow-control windows allow, so a client that
// stops reading one stream stalls that stream's handler (and its upstream read), and nothing
// else; a stream holds at most the chunk being written.

#include "http/h2_connection.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cstring>
#include <exception>
#include <unordered_map>
#include <vector>

#include "http/message_util.hpp"

namespace corvane::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using error_code = boost::system::error_code;

namespace {

constexpr size_t kReadBuffer = 16384;
// Frames gathered into one TLS write.
constexpr size_t kWriteBatch = 64 * 1024;
// The receive window of each stream: large enough that an upload is not held to one round
// trip per 64 KiB; the body limit still bounds what a stream may send.
constexpr int32_t kStreamWindow = 1 << 20;
// The receive window of the connection, at most: what its clients may send beyond what was
// granted back. A quarter of the connection's body budget when that is smaller.
constexpr size_t kConnectionWindow = size_t{4} << 20;
// A body still arriving is kept in parts of this size (or of one DATA frame, when larger) and
// joined once complete: what a stream holds is what it received plus less than one part, where
// one growing string could hold twice that.
constexpr size_t kBodyPart = 16384;
// After the last frame of a closing connection, how long the client gets to read it and close.
constexpr auto kCloseLinger = std::chrono::seconds(2);
// Handlers of reset streams may still be unwinding; more than this many handlers per allowed
// concurrent stream means a client resetting streams faster than they can end (the "rapid
// reset" flood): the connection is closed.
constexpr size_t kHandlersPerStreamSlot = 2;

std::string_view view(const uint8_t* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }

class Connection;
class StreamWriter;

struct Stream final : BodySource {
  Stream(Connection& c, int32_t stream_id, asio::io_context& ioc)
      : conn(c), id(stream_id), waiter(ioc, SteadyTime::max()) {}

  // Waits for the rest of the body, once the handler's head checks passed.
  Awaitable<bool> Read(Request& req, ResponseWriter& w) override;

  Connection& conn;
  const int32_t id;
  Request req;
  RequestContext ctx;
  std::string authority;
  size_t header_bytes = 0;
  size_t body_limit = 0;
  SteadyTime start{};              // the request head began
  std::vector<std::string> parts;  // the body so far, while the request is unfinished
  size_t body_bytes = 0;
  BodyDeadline body_deadline;  // from the end of the head
  // Body bytes held while the request is unfinished, and how many of them have not had their
  // flow-control window granted back yet.
  size_t held = 0;
  size_t ungranted = 0;
  bool discard_body = false;   // what more arrives of the body is dropped
  bool timed_out = false;      // reset for a body deadline
  int refusal = 0;             // 413 or 431 decided while the request arrives
  bool request_done = false;   // the client ended its side
  bool answered = false;       // a response was submitted
  bool response_done = false;  // the response's last frame went out
  bool closed = false;         // nghttp2 closed the stream (done or reset)

  // Bytes of the answer that nghttp2 has not taken yet; `out_eof` once nothing more follows.
  std::string out;
  size_t out_off = 0;
  bool out_eof = false;
  asio::steady_timer waiter;  // a handler waiting for `out` to drain

  enum class Wait { kNone, kHeader, kBody, kWrite };
  Wait wait = Wait::kNone;
  SteadyTime deadline = SteadyTime::max();

  bool pending() const { return out_off < out.size(); }
};

class Connection final : public H2Connection, public std::enable_shared_from_this<Connection> {
 public:
  Connection(const ServerShared& srv, Reactor& reactor, SessionBase& base, TlsStream& stream,
             std::string peer_ip, uint16_t peer_port)
      : srv_(srv),
        reactor_(reactor),
        base_(base),
        stream_(stream),
        peer_ip_(std::move(peer_ip)),
        peer_port_(peer_port),
        write_signal_(reactor.ioc, SteadyTime::max()),
        done_signal_(reactor.ioc, SteadyTime::max()) {}

  ~Connection() override {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  Awaitable<void> Run() override;
  std::string serveBytes(const std::vector<std::string_view>& pieces);
  void OnShutdown() override;
  void CloseNow() override;
  void OnDeadline(SteadyTime now) override;

  // For the stream writer.
  void submitAnswer(Stream& st, int status, const Headers& headers, std::string body, bool head);
  Awaitable<bool> readBody(Stream& st, Request& req, ResponseWriter& w);
  bool beginStream(Stream& st, int status, const Headers& headers, bool discard);
  Awaitable<bool> flush(Stream& st);
  void resetStream(Stream& st, uint32_t code);

 private:
  // nghttp2 callbacks.
  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t flags,
                      void* self);
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int onDataChunk(nghttp2_session*, uint8_t flags, int32_t stream_id, const uint8_t* data,
                         size_t len, void* self);
  static int onFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int onStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* self);
  static ssize_t readBody(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length,
                          uint32_t* data_flags, nghttp2_data_source* source, void* self);

  Stream* streamOf(int32_t id) {
    return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session_, id));
  }

  bool start();
  Awaitable<void> readLoop();
  Awaitable<void> writeLoop(std::shared_ptr<Connection> self);
  Awaitable<void> runHandler(std::shared_ptr<Connection> self, std::shared_ptr<Stream> st);
  void headersDone(Stream& st);
  void requestDone(Stream& st);
  void refuse(Stream& st, int status);
  void startHandler(const std::shared_ptr<Stream>& st);
  void closeAll();
  // Body bytes and their flow-control windows (see the top of the file).
  size_t connectionBudget() const {
    return srv_.opts.h2_connection_body_budget != 0 ? srv_.opts.h2_connection_body_budget
                                                    : srv_.opts.max_body_bytes + kConnectionWindow;
  }
  void grantWindows();
  void releaseBody(Stream& st);
  void dropBody(Stream& st);
  void signalWriter() { write_signal_.cancel(); }
  void setDeadline(Stream& st, Stream::Wait wait, std::chrono::milliseconds in);
  void clearDeadline(Stream& st) {
    st.wait = Stream::Wait::kNone;
    st.deadline = SteadyTime::max();
  }
  void arm(SteadyTime t) { base_.io_deadline = std::min(base_.io_deadline, t); }
  void maybeIdle();

  const ServerShared& srv_;
  Reactor& reactor_;
  SessionBase& base_;
  TlsStream& stream_;
  std::string peer_ip_;
  uint16_t peer_port_;

  nghttp2_session* session_ = nullptr;
  std::unordered_map<int32_t, std::shared_ptr<Stream>> streams_;
  size_t live_handlers_ = 0;
  bool closed_ = false;  // the transport is gone; nothing more is submitted
  bool writer_running_ = false;
  asio::steady_timer write_signal_;  // wakes the writer: nghttp2 may have frames to send
  asio::steady_timer done_signal_;   // wakes Run: the writer or a handler ended
  SteadyTime write_deadline_ = SteadyTime::max();  // a TLS write under way must finish by then
  SteadyTime idle_deadline_ = SteadyTime::max();   // no stream open: GOAWAY then
  SteadyTime grant_retry_ = SteadyTime::max();     // the server's budget held a grant back
  size_t window_ = 0;                              // the connection's receive window
  size_t granted_held_ = 0;                        // body bytes held whose window was granted back
};

// The writer of one stream's answer.
class StreamWriter final : public ConnectionWriter {
 public:
  StreamWriter(Connection& c, Stream& st, bool head) : c_(c), st_(st), head_(head) {}

  Awaitable<void> SendWhole() override {
    c_.submitAnswer(st_, status(), headers(), std::move(mutable_body()), head_);
    co_return;
  }

 protected:
  Awaitable<bool> DoBeginStream(std::string_view first, bool end) override {
    discard_ = head_ || !BodyAllowed(status());
    const bool begun = c_.beginStream(st_, status(), headers(), discard_);
    headers() = Headers();  // taken: a stream that lasts minutes does not hold them
    if (!begun) {
      Failed();
      co_return false;
    }
    if (discard_) co_return true;
    st_.out.append(first);
    st_.out_eof = end;
    const bool ok = co_await c_.flush(st_);
    if (!ok) Failed();
    co_return ok;
  }
  Awaitable<bool> DoWrite(std::string_view chunk) override {
    if (discard_) co_return true;
    st_.out.append(chunk);
    const bool ok = co_await c_.flush(st_);
    if (!ok) Failed();
    co_return ok;
  }
  Awaitable<bool> DoEnd(std::string_view last) override {
    if (discard_) co_return true;
    st_.out.append(last);
    st_.out_eof = true;
    const bool ok = co_await c_.flush(st_);
    if (!ok) Failed();
    co_return ok;
  }

 private:
  Connection& c_;
  Stream& st_;
  bool head_;
  bool discard_ = false;  // HEAD or a status without a body: the stream sends only its header
};

// --- set-up and the transport ------------------------------------------------------------------

bool Connection::start() {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, onDataChunk);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, onFrameSend);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, onStreamClose);
  // nghttp2's own flood guards stay at their defaults: queued SETTINGS and PING answers a
  // client does not read (1000), reset streams (1000 at once, 33 a second), CONTINUATION
  // frames per header block (8).
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  nghttp2_option_set_max_settings(opt, 32);
  // Windows are granted back by us, within the body budgets.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  const int rv = nghttp2_session_server_new2(&session_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return false;

  const auto& o = srv_.opts;
  const std::array<nghttp2_settings_entry, 3> settings{{
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, o.max_concurrent_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
       static_cast<uint32_t>(std::min<size_t>(o.max_header_bytes, UINT32_MAX))},
  }};
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) != 0) {
    return false;
  }
  // The connection's window lets several streams upload at once, within the budget.
  window_ = std::max<size_t>(std::min(kConnectionWindow, connectionBudget() / 4), 65535);
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                        static_cast<int32_t>(window_));
  return true;
}

Awaitable<void> Connection::Run() {
  if (!start()) co_return;
  idle_deadline_ = std::chrono::steady_clock::now() + srv_.opts.read_header_timeout;
  arm(idle_deadline_);
  if (reactor_.shutting_down) OnShutdown();
  writer_running_ = true;
  asio::co_spawn(reactor_.ioc, writeLoop(shared_from_this()), asio::detached);
  co_await readLoop();
  closeAll();
  while (writer_running_ || live_handlers_ > 0) co_await done_signal_.async_wait(kTuple);
}

Awaitable<void> Connection::readLoop() {
  std::array<uint8_t, kReadBuffer> buf;
  while (!closed_) {
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buf), kTuple);
    if (ec || closed_) co_return;
    // Negative: a bad preface or a flood nghttp2 refuses; the connection ends without more.
    if (nghttp2_session_mem_recv(session_, buf.data(), n) < 0) co_return;
    signalWriter();
  }
}

Awaitable<void> Connection::writeLoop(std::shared_ptr<Connection> self) {
  std::string out;
  while (!closed_) {
    out.clear();
    bool fatal = false;
    while (out.size() < kWriteBatch) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        fatal = true;
        break;
      }
      if (n == 0) break;
      out.append(view(data, static_cast<size_t>(n)));
    }
    if (fatal || closed_) {
      CloseNow();
      break;
    }
    if (out.empty()) {
      if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) {
        // GOAWAY is out and no stream is left. A server that is stopping closes at once (its
        // idle clients send nothing that could reset the connection under the GOAWAY);
        // otherwise the client gets a moment to read the last frames and close its side.
        if (reactor_.shutting_down) {
          CloseNow();
          break;
        }
        error_code ec;
        beast::get_lowest_layer(stream_).socket().shutdown(asio::ip::tcp::socket::shutdown_send,
                                                           ec);
        write_deadline_ = std::chrono::steady_clock::now() + kCloseLinger;
        arm(write_deadline_);
        break;
      }
      co_await write_signal_.async_wait(kTuple);
      continue;
    }
    write_deadline_ = std::chrono::steady_clock::now() + srv_.opts.write_timeout;
    arm(write_deadline_);
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(out), kTuple);
    write_deadline_ = SteadyTime::max();
    if (ec) {
      CloseNow();
      break;
    }
  }
  writer_running_ = false;
  done_signal_.cancel();
  self.reset();
}

// Run and its read and write loops on bytes handed in: each piece goes to nghttp2 as one read,
// then the handlers run and the frames they produce are collected, until neither moves.
std::string Connection::serveBytes(const std::vector<std::string_view>& pieces) {
  std::string sent;
  if (!start()) return sent;
  auto& ioc = reactor_.ioc;
  auto settle = [&] {
    for (;;) {
      ioc.restart();
      size_t moved = ioc.poll();
      for (;;) {
        const uint8_t* data = nullptr;
        const ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n <= 0) break;
        sent.append(view(data, static_cast<size_t>(n)));
        ++moved;
      }
      if (moved == 0) return;
    }
  };
  for (const std::string_view p : pieces) {
    if (closed_) break;
    if (nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(p.data()), p.size()) <
        0) {
      break;
    }
    settle();
    if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) {
      break;
    }
  }
  closeAll();
  while (live_handlers_ > 0) {
    ioc.restart();
    if (ioc.poll() == 0) break;
  }
  return sent;
}

void Connection::closeAll() {
  if (closed_ && streams_.empty()) return;
  closed_ = true;
  error_code ec;
  beast::get_lowest_layer(stream_).socket().close(ec);
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, st] : streams) {
    releaseBody(*st);
    st->closed = true;
    if (!st->response_done) st->ctx.cancellation.Cancel();
    st->waiter.cancel();
  }
  srv_.open_h2_streams.fetch_sub(streams.size(), std::memory_order_relaxed);
  signalWriter();
  done_signal_.cancel();
}

void Connection::CloseNow() {
  closed_ = true;
  error_code ec;
  beast::get_lowest_layer(stream_).socket().close(ec);
  signalWriter();
}

void Connection::OnShutdown() {
  if (closed_ || session_ == nullptr) return;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                        nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                        nullptr, 0);
  signalWriter();
}

// --- deadlines -------------------------------------------------------------------------------

void Connection::setDeadline(Stream& st, Stream::Wait wait, std::chrono::milliseconds in) {
  st.wait = wait;
  st.deadline = std::chrono::steady_clock::now() + in;
  arm(st.deadline);
}

void Connection::maybeIdle() {
  if (!streams_.empty() || live_handlers_ > 0 || closed_) return;
  idle_deadline_ = std::chrono::steady_clock::now() + srv_.opts.idle_timeout;
  arm(idle_deadline_);
}

void Connection::OnDeadline(SteadyTime now) {
  base_.io_deadline = SteadyTime::max();
  if (closed_) return;
  if (write_deadline_ <= now) {
    CloseNow();
    return;
  }
  if (idle_deadline_ <= now) {
    idle_deadline_ = SteadyTime::max();
    nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
  }
  if (grant_retry_ <= now) {
    grant_retry_ = SteadyTime::max();
    grantWindows();
  }
  for (auto& [id, st] : streams_) {
    if (st->deadline > now) {
      arm(st->deadline);
      continue;
    }
    // A header block cut off midway holds the whole connection (nothing else may come
    // between its frames); a stalled body or reader costs only its stream.
    if (st->wait == Stream::Wait::kHeader) {
      CloseNow();
      return;
    }
    if (st->wait == Stream::Wait::kBody) st->timed_out = true;
    clearDeadline(*st);
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  }
  arm(write_deadline_);
  arm(idle_deadline_);
  arm(grant_retry_);
  signalWriter();
}

// --- requests --------------------------------------------------------------------------------

int Connection::onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  auto& c = *static_cast<Connection*>(self);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto st = std::make_shared<Stream>(c, frame->hd.stream_id, c.reactor_.ioc);
  nghttp2_session_set_stream_user_data(c.session_, st->id, st.get());
  st->start = std::chrono::steady_clock::now();
  c.setDeadline(*st, Stream::Wait::kHeader,
                std::min(c.srv_.opts.read_header_timeout, c.srv_.opts.read_request_timeout));
  c.streams_.emplace(st->id, std::move(st));
  c.srv_.open_h2_streams.fetch_add(1, std::memory_order_relaxed);
  c.idle_deadline_ = SteadyTime::max();
  return 0;
}

int Connection::onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                         size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                         void* self) {
  auto& c = *static_cast<Connection*>(self);
  Stream* st = c.streamOf(frame->hd.stream_id);
  // Trailers of a request body are not kept.
  if (st == nullptr || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  // Counted as SETTINGS_MAX_HEADER_LIST_SIZE counts them.
  st->header_bytes += namelen + valuelen + 32;
  if (st->header_bytes > c.srv_.opts.max_header_bytes) {
    st->refusal = 431;
    return 0;
  }
  if (st->refusal != 0) return 0;
  const std::string_view n = view(name, namelen);
  const std::string_view v = view(value, valuelen);
  if (n.starts_with(':')) {
    if (n == ":method") {
      st->req.method = v;
    } else if (n == ":path") {
      st->req.target = v;
    } else if (n == ":authority") {
      st->authority = v;
    }
    return 0;
  }
  st->req.headers.Add(std::string(n), std::string(v));
  return 0;
}

int Connection::onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  auto& c = *static_cast<Connection*>(self);
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  Stream* st = c.streamOf(frame->hd.stream_id);
  if (st == nullptr) return 0;
  const bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    if (end) st->request_done = true;
    c.headersDone(*st);
  } else if (end && !st->request_done) {
    c.requestDone(*st);
  }
  return 0;
}

void Connection::headersDone(Stream& st) {
  clearDeadline(st);
  if (st.refusal != 0) {
    refuse(st, st.refusal);
    return;
  }
  const auto& o = srv_.opts;
  if (!st.request_done) {
    st.body_limit = BodyLimitFor(o, st.req.target);
    // nghttp2 holds the body to its announced length; a length past the limit is refused now.
    const std::string_view len = st.req.Header("content-length");
    uint64_t announced = 0;
    if (!len.empty() &&
        std::from_chars(len.data(), len.data() + len.size(), announced).ec == std::errc{} &&
        announced > st.body_limit) {
      refuse(st, 413);
      return;
    }
    st.body_deadline = BodyDeadline(o, st.start, std::chrono::steady_clock::now());
    st.wait = Stream::Wait::kBody;
    st.deadline = st.body_deadline.After(0);
    arm(st.deadline);
  }
  const auto it = streams_.find(st.id);
  if (it != streams_.end()) startHandler(it->second);
}

int Connection::onDataChunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data,
                            size_t len, void* self) {
  auto& c = *static_cast<Connection*>(self);
  Stream* st = c.streamOf(stream_id);
  if (st == nullptr || st->refusal != 0 || st->answered || st->discard_body) {
    // Not kept: its window goes back at once.
    nghttp2_session_consume(c.session_, stream_id, len);
    return 0;
  }
  // The body grows with the bytes that arrive, never ahead of them.
  if (st->body_bytes + len > st->body_limit) {
    nghttp2_session_consume(c.session_, stream_id, len);
    st->refusal = 413;
    c.dropBody(*st);
    st->waiter.cancel();
    return 0;
  }
  if (st->parts.empty() || st->parts.back().capacity() - st->parts.back().size() < len) {
    st->parts.emplace_back().reserve(std::max(len, kBodyPart));
  }
  st->parts.back().append(view(data, len));
  st->body_bytes += len;
  st->held += len;
  st->ungranted += len;
  st->deadline = st->body_deadline.After(st->body_bytes);
  c.arm(st->deadline);
  c.grantWindows();
  return 0;
}

void Connection::requestDone(Stream& st) {
  st.request_done = true;
  clearDeadline(st);
  if (!st.parts.empty()) {
    st.req.body.reserve(st.body_bytes + kBodyPadding);
    for (const std::string& part : st.parts) st.req.body.append(part);
    std::vector<std::string>().swap(st.parts);
  }
  // A complete body is the handler's now; it no longer counts against the budgets.
  releaseBody(st);
  st.waiter.cancel();
}

void Connection::grantWindows() {
  if (closed_) return;
  const size_t budget = connectionBudget();
  const size_t server_budget = std::max(srv_.opts.h2_body_budget, window_);
  bool held_back = false;
  for (auto& [id, st] : streams_) {
    if (st->ungranted == 0) continue;
    const size_t room = budget > granted_held_ + window_ ? budget - granted_held_ - window_ : 0;
    const size_t server_held = srv_.h2_granted_body.load(std::memory_order_relaxed);
    const size_t server_room =
        server_budget > server_held + window_ ? server_budget - server_held - window_ : 0;
    const size_t grant = std::min({st->ungranted, room, server_room});
    if (grant < st->ungranted && room > server_room) held_back = true;
    if (grant == 0) continue;
    nghttp2_session_consume(session_, id, grant);
    st->ungranted -= grant;
    granted_held_ += grant;
    srv_.h2_granted_body.fetch_add(grant, std::memory_order_relaxed);
  }
  // Bytes freed on other connections do not wake this one: look again after a while.
  if (held_back) {
    grant_retry_ = std::chrono::steady_clock::now() + srv_.opts.deadline_sweep;
    arm(grant_retry_);
  }
  signalWriter();
}

void Connection::releaseBody(Stream& st) {
  const size_t granted = st.held - st.ungranted;
  granted_held_ -= granted;
  srv_.h2_granted_body.fetch_sub(granted, std::memory_order_relaxed);
  // The connection's share of the window comes back; nothing more arrives on the stream.
  if (st.ungranted > 0 && !closed_) nghttp2_session_consume_connection(session_, st.ungranted);
  st.held = 0;
  st.ungranted = 0;
  grantWindows();
}

void Connection::dropBody(Stream& st) {
  st.discard_body = true;
  releaseBody(st);
  std::vector<std::string>().swap(st.parts);
  std::string().swap(st.req.body);
}

Awaitable<bool> Stream::Read(Request& r, ResponseWriter& w) { return conn.readBody(*this, r, w); }

Awaitable<bool> Connection::readBody(Stream& st, Request& req, ResponseWriter& w) {
  while (!st.request_done && !st.closed && !closed_ && st.refusal == 0) {
    co_await st.waiter.async_wait(kTuple);
  }
  if (st.refusal == 413) {
    w.Json(413, std::string(kBodyTooLarge));
    co_return false;
  }
  if (!st.request_done || st.closed || closed_) {
    // Reset (by the client, or for its deadline) or the connection lost: nothing can be sent,
    // but the request is logged as what it was.
    w.Json(st.timed_out ? 408 : 400, std::string(st.timed_out ? kBodyTimeout : kMalformed));
    if (auto* cw = dynamic_cast<ConnectionWriter*>(&w)) cw->Failed();
    co_return false;
  }
  PadBody(req.body);
  co_return true;
}

// Answers before (or instead of) running the handler; what the client still sends is dropped,
// and the stream is reset with NO_ERROR once the answer is out.
void Connection::refuse(Stream& st, int status) {
  st.refusal = status;
  dropBody(st);
  Headers headers;
  headers.Set("Content-Type", std::string(kContentTypeJSON));
  const std::string_view body = status == 431 ? kHeaderTooLarge : kBodyTooLarge;
  submitAnswer(st, status, headers, std::string(body), false);
}

void Connection::startHandler(const std::shared_ptr<Stream>& st) {
  if (live_handlers_ >=
      kHandlersPerStreamSlot * std::max<size_t>(srv_.opts.max_concurrent_streams, 1)) {
    nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
    signalWriter();
    return;
  }
  ++live_handlers_;
  asio::co_spawn(reactor_.ioc, runHandler(shared_from_this(), st),
                 [](std::exception_ptr e) { reportFailure("http: stream failed: ", e); });
}

Awaitable<void> Connection::runHandler([[maybe_unused]] std::shared_ptr<Connection> self,
                                       std::shared_ptr<Stream> st) {
  struct Done {
    Connection& c;
    ~Done() {
      --c.live_handlers_;
      c.done_signal_.cancel();
      c.maybeIdle();
    }
  } done{*this};
  // Reset before its turn came: the handler never runs.
  if (st->closed || closed_) co_return;

  Request& req = st->req;
  if (!PrepareRequest(req, peer_ip_, peer_port_, true)) {
    dropBody(*st);
    Headers headers;
    headers.Set("Content-Type", std::string(kContentTypeJSON));
    submitAnswer(*st, 400, headers, std::string(kBadTarget), false);
    co_return;
  }
  req.version = 20;
  // Checks that read Host see the authority the client addressed.
  if (!st->authority.empty() && !req.headers.Has("Host")) req.headers.Add("Host", st->authority);
  if (st->request_done) {
    PadBody(req.body);
  } else {
    req.body_source = st.get();
  }

  StreamWriter w(*this, *st, req.method == "HEAD");
  co_await RunEngine(srv_.engine, req, st->ctx, w);
  if (req.body_source != nullptr) {
    // Answered on its head: the rest of the body is not wanted.
    req.body_source = nullptr;
    dropBody(*st);
  }
  if (st->closed || closed_ || w.client_gone()) co_return;
  if (w.aborted()) {
    // The client sees a broken answer, not a short one.
    resetStream(*st, NGHTTP2_INTERNAL_ERROR);
    co_return;
  }
  co_await FinishAnswer(w);
}

// --- answers ---------------------------------------------------------------------------------

namespace {

// The HEADERS of an answer: ":status", the handler's headers that HTTP/2 allows, a Date.
struct AnswerHeaders {
  AnswerHeaders(int status, const Headers& headers, std::optional<size_t> content_length) {
    if (status < 100 || status > 999) status = 500;
    status_text = std::to_string(status);
    add(":status", status_text);
    bool has_date = false;
    for (const auto& f : headers) {
      if (IsConnectionSpecificHeader(f.name) || !IsSafeHeader(f.name, f.value)) continue;
      if (EqualsIgnoreCase(f.name, "Date")) has_date = true;
      add(f.name, f.value);
    }
    if (!has_date) {
      date = HttpDateNow();
      add("date", date);
    }
    if (content_length) {
      length_text = std::to_string(*content_length);
      add("content-length", length_text);
    }
  }
  void add(std::string_view name, std::string_view value) {
    // nghttp2 copies names (lower-casing them) and values when the answer is submitted.
    nv.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                  reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                  value.size(), NGHTTP2_NV_FLAG_NONE});
  }

  std::string status_text, date, length_text;
  std::vector<nghttp2_nv> nv;
};

}  // namespace

void Connection::submitAnswer(Stream& st, int status, const Headers& headers, std::string body,
                              bool head) {
  if (st.closed || closed_ || st.answered) return;
  st.answered = true;
  const bool with_body = BodyAllowed(status);
  AnswerHeaders h(status, headers, with_body ? std::optional<size_t>(body.size()) : std::nullopt);
  nghttp2_data_provider provider{};
  provider.source.ptr = &st;
  provider.read_callback = readBody;
  const bool send_body = with_body && !head && !body.empty();
  if (send_body) {
    st.out = std::move(body);
    st.out_off = 0;
    st.out_eof = true;
    setDeadline(st, Stream::Wait::kWrite, srv_.opts.write_timeout);
  }
  if (nghttp2_submit_response(session_, st.id, h.nv.data(), h.nv.size(),
                              send_body ? &provider : nullptr) != 0) {
    resetStream(st, NGHTTP2_INTERNAL_ERROR);
  }
  signalWriter();
}

bool Connection::beginStream(Stream& st, int status, const Headers& headers, bool discard) {
  if (st.closed || closed_ || st.answered) return false;
  st.answered = true;
  AnswerHeaders h(status, headers, std::nullopt);
  nghttp2_data_provider provider{};
  provider.source.ptr = &st;
  provider.read_callback = readBody;
  const int rv = nghttp2_submit_response(session_, st.id, h.nv.data(), h.nv.size(),
                                         discard ? nullptr : &provider);
  signalWriter();
  return rv == 0;
}

// Waits until nghttp2 has taken every byte of `out` into frames (and, at the end of the
// answer, sent the last frame). False when the stream was reset or the connection lost first.
Awaitable<bool> Connection::flush(Stream& st) {
  if (st.closed || closed_) co_return false;
  nghttp2_session_resume_data(session_, st.id);
  signalWriter();
  if (st.pending()) setDeadline(st, Stream::Wait::kWrite, srv_.opts.write_timeout);
  auto done = [&st] { return !st.pending() && (!st.out_eof || st.response_done); };
  while (!done() && !st.closed) co_await st.waiter.async_wait(kTuple);
  co_return done();
}

void Connection::resetStream(Stream& st, uint32_t code) {
  if (st.closed || closed_) return;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st.id, code);
  signalWriter();
}

ssize_t Connection::readBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                             uint32_t* data_flags, nghttp2_data_source* source, void* self) {
  auto& c = *static_cast<Connection*>(self);
  auto& st = *static_cast<Stream*>(source->ptr);
  const size_t avail = st.out.size() - st.out_off;
  if (avail == 0) {
    if (!st.out_eof) return NGHTTP2_ERR_DEFERRED;
    *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }
  const size_t n = std::min(length, avail);
  std::memcpy(buf, st.out.data() + st.out_off, n);
  st.out_off += n;
  if (st.out_off == st.out.size()) {
    if (st.out_eof) {
      *data_flags |= NGHTTP2_DATA_FLAG_EOF;
      std::string().swap(st.out);
    } else {
      st.out.clear();
    }
    st.out_off = 0;
    c.clearDeadline(st);
    st.waiter.cancel();
  } else {
    // Progress: a reader that keeps taking bytes is not cut off.
    c.setDeadline(st, Stream::Wait::kWrite, c.srv_.opts.write_timeout);
  }
  return static_cast<ssize_t>(n);
}

int Connection::onFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* self) {
  auto& c = *static_cast<Connection*>(self);
  if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
    return 0;
  }
  Stream* st = c.streamOf(frame->hd.stream_id);
  if (st == nullptr) return 0;
  st->response_done = true;
  st->waiter.cancel();
  // Answered before the request ended (a refusal): the rest of it is not wanted.
  if (!st->request_done) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_NO_ERROR);
  }
  return 0;
}

int Connection::onStreamClose(nghttp2_session*, int32_t stream_id, uint32_t, void* self) {
  auto& c = *static_cast<Connection*>(self);
  const auto it = c.streams_.find(stream_id);
  if (it == c.streams_.end()) return 0;
  const std::shared_ptr<Stream> st = std::move(it->second);
  c.streams_.erase(it);
  c.srv_.open_h2_streams.fetch_sub(1, std::memory_order_relaxed);
  c.releaseBody(*st);
  st->closed = true;
  c.clearDeadline(*st);
  // Reset by the client (or by us for a stall) before the answer was complete: the work done
  // for the request is abandoned, as when an HTTP/1.1 client disconnects.
  if (!st->response_done) st->ctx.cancellation.Cancel();
  st->waiter.cancel();
  c.maybeIdle();
  return 0;
}

}  // namespace

std::shared_ptr<H2Connection> H2Connection::Make(const ServerShared& srv, Reactor& reactor,
                                                 SessionBase& base, TlsStream& stream,
                                                 std::string peer_ip, uint16_t peer_port) {
  return std::make_shared<Connection>(srv, reactor, base, stream, std::move(peer_ip), peer_port);
}

std::string H2Connection::ServeBytes(const ServerShared& srv, Reactor& reactor, SessionBase& base,
                                     TlsStream& stream,
                                     const std::vector<std::string_view>& pieces) {
  const auto c = std::make_shared<Connection>(srv, reactor, base, stream, "127.0.0.1", 0);
  return c->serveBytes(pieces);
}

}  // namespace corvane::http
