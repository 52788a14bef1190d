// HTTP/1.1 connections over plain TCP or TLS: reading requests with their limits and deadlines,
// client-gone detection while a handler runs, writing answers. A TLS connection that chooses h2
// by ALPN is handed to H2Connection (h2_connection.cpp).

#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "http/h2_connection.hpp"
#include "http/message_util.hpp"
#include "http/server_internal.hpp"

namespace corvane::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// After an error answer the request may still be arriving; reading it away for a moment before
// closing keeps the kernel from resetting the connection under the answer.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr size_t kLingerBytes = size_t{4} << 20;
// Read-ahead room of the connection's buffer beyond the header limit. The buffer never grows
// past both: a chunk-size line, its extensions or a trailer section that does not fit is
// refused, so no line the parser must see whole can make the buffer grow without bound.
constexpr size_t kReadRoom = 4096;

// Errors of the HTTP parser itself, as opposed to the connection's; the end of the stream and
// a cut-off message count as the connection's.
bool isParseError(const error_code& ec) {
  static const auto& category = bhttp::make_error_code(bhttp::error::bad_method).category();
  return ec.category() == category && ec != bhttp::error::end_of_stream &&
         ec != bhttp::error::partial_message && ec != bhttp::error::need_more;
}

// Beast's HTTP parser handing a request's pieces straight to where the Request keeps them:
// the method, target and version, the header fields as received and in order (no field
// container in between), and the body.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  std::string& method() { return method_; }
  std::string& target() { return target_; }
  unsigned version() const { return version_; }
  Headers& fields() { return fields_; }
  std::string& body() { return body_; }

  // Whether the client lets the connection stay open after this request, read as Beast's
  // message reads it: its first Connection field, whose tokens must hold "close" (HTTP/1.1)
  // or "keep-alive" (HTTP/1.0).
  bool KeepAlive() const {
    const std::optional<std::string_view> connection = fields_.Find("Connection");
    if (version_ < 11) {
      return connection && bhttp::token_list{*connection}.exists("keep-alive");
    }
    return !connection || !bhttp::token_list{*connection}.exists("close");
  }

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target,
                       int version, error_code&) override {
    method_.assign(method.data(), method.size());
    target_.assign(target.data(), target.size());
    version_ = static_cast<unsigned>(version);
    fields_.Reserve(kUsualFields);
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                     error_code&) override {
    if (is_header_done()) return;  // a trailer: not part of the request's header
    // The bounds of Beast's own field container, which refuses longer names and values.
    constexpr size_t kMaxPart = std::numeric_limits<std::uint16_t>::max();
    if (name.size() + 2 > kMaxPart) throw std::length_error("field name too large");
    if (value.size() + 2 > kMaxPart) throw std::length_error("field value too large");
    fields_.Append(std::string_view(name.data(), name.size()),
                   std::string_view(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  // The body grows with the bytes that arrive, never ahead of them: an announced
  // Content-Length reserves nothing, so connections that announce large bodies and send
  // nothing hold no memory for them.
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(beast::string_view body, error_code&) override { return append(body); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override {
    return append(body);
  }
  void on_finish_impl(error_code&) override {}

  size_t append(beast::string_view bytes) {
    // With the spare bytes a JSON parser reads past the end (PadBody), so that a body that
    // came in one piece is not copied again for them; doubling keeps growth linear.
    const size_t need = body_.size() + bytes.size() + kBodyPadding;
    if (body_.capacity() < need) body_.reserve(std::max(need, 2 * body_.capacity()));
    body_.append(bytes.data(), bytes.size());
    return bytes.size();
  }

  static constexpr size_t kUsualFields = 8;  // room made at once; more grow the list

  std::string method_;
  std::string target_;
  unsigned version_ = 11;
  Headers fields_;
  std::string body_;
};

// Beast counts its header limit from the start of the header only while the request line is
// incomplete; a request line that arrives whole in one read lets the fields have the whole
// limit after it. `used`, the bytes the parser took for the header, holds it to one limit
// whatever the reads.
bool headerTooLarge(const ServerOptions& o, size_t used) { return used > o.max_header_bytes; }

template <class Stream>
class Session final : public SessionBase,
                      public BodySource,
                      public std::enable_shared_from_this<Session<Stream>> {
 public:
  template <class... Args>
  Session(const ServerShared& srv, Reactor& reactor, std::string peer_ip, uint16_t peer_port,
          Args&&... args)
      : srv_(srv),
        reactor_(reactor),
        stream_(std::forward<Args>(args)...),
        buffer_(srv.opts.max_header_bytes + kReadRoom),
        peer_ip_(std::move(peer_ip)),
        peer_port_(peer_port) {}

  // The connection counts until everything it held is freed.
  ~Session() override {
    reactor_.UnlistUnwatched(*this);
    srv_.ReleasePeer(peer_ip_);
    srv_.open_connections.fetch_sub(1, std::memory_order_relaxed);
  }

  // `self` keeps the session alive until the connection is done.
  Awaitable<void> Run(std::shared_ptr<Session> self);

  void OnShutdown() override {
    if (h2_) {
      h2_->OnShutdown();
      return;
    }
    close_after_ = true;
    if (idle_) CloseNow();
  }

  void CloseNow() override {
    if (h2_) h2_->CloseNow();
    closing_ = true;
    if (unwatched) {
      // No watch to see the close: the handler hears of it here.
      reactor_.UnlistUnwatched(*this);
      clientGone();
    }
    beast::get_lowest_layer(stream_).close();
  }

  void OnDeadline(SteadyTime now) override {
    if (h2_) {
      h2_->OnDeadline(now);
      return;
    }
    timed_out_ = true;
    SessionBase::OnDeadline(now);
  }

  // The body of the request being handled, once its head checks passed.
  Awaitable<bool> Read(Request& req, ResponseWriter& w) override;

 private:
  class Writer;
  static constexpr bool kTLS = !std::is_same_v<Stream, beast::tcp_stream>;

  tcp::socket& socket() { return beast::get_lowest_layer(stream_).socket(); }
  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

  Awaitable<void> serve();
  Awaitable<bool> readRequest(RequestParser& parser, bool first);
  Awaitable<error_code> parseSome(RequestParser& parser, size_t& used);
  Awaitable<void> handle(RequestParser& parser);
  Awaitable<void> writeError(int status, std::string_view body);
  Awaitable<void> lingerClose();

  // Watches the socket while a handler runs, so a client that goes away is noticed: from
  // kWatchAfter into the handler (the reactor calls StartWatch), or from the first write of a
  // stream.
  void startMonitor();
  void StartWatch() override;
  void armMonitor();
  void onMonitorRead(const error_code& ec, size_t n);
  Awaitable<void> stopMonitor();
  void clientGone();

  static std::string wholeHead(const ResponseWriter& w, unsigned version, bool keep_alive,
                               std::optional<size_t> content_length);

  const ServerShared& srv_;
  Reactor& reactor_;
  Stream stream_;
  beast::flat_buffer buffer_;
  std::string peer_ip_;
  uint16_t peer_port_ = 0;

  bool idle_ = true;          // waiting for the next request, nothing of it read yet
  bool close_after_ = false;  // no further request on this connection
  bool closing_ = false;      // closed by the server
  bool timed_out_ = false;    // closed by the server for a deadline
  bool gone_ = false;         // the client went away
  bool linger_ = false;       // answered before the request was read whole: read it away

  SteadyTime request_start_{};  // the first byte of the request being read
  // While a handler runs.
  RequestContext* current_ctx_ = nullptr;
  RequestParser* parser_ = nullptr;
  Writer* writer_ = nullptr;
  bool monitoring_ = false;
  bool monitor_pending_ = false;
  std::array<char, 512> monitor_bytes_{};  // what the watch reads
  asio::steady_timer* monitor_waiter_ = nullptr;

  std::shared_ptr<H2Connection> h2_;  // set when the client chose h2
};

// The writer of one request's answer on its connection.
template <class Stream>
class Session<Stream>::Writer final : public ConnectionWriter {
  // Puts the connection under the write deadline for the life of one write.
  struct WriteDeadline {
    explicit WriteDeadline(Session& s) : s_(s) {
      s_.io_deadline = std::chrono::steady_clock::now() + s_.srv_.opts.write_timeout;
    }
    ~WriteDeadline() { s_.io_deadline = SteadyTime::max(); }
    WriteDeadline(const WriteDeadline&) = delete;
    WriteDeadline& operator=(const WriteDeadline&) = delete;
    Session& s_;
  };

 public:
  Writer(Session& s, bool head, unsigned version, bool keep_alive)
      : s_(s), head_(head), version_(version), keep_alive_(keep_alive) {}

  bool keep_alive() const { return keep_alive_; }
  void set_keep_alive(bool v) { keep_alive_ = v; }

  void Failed() {
    ConnectionWriter::Failed();
    s_.clientGone();
  }

  Awaitable<void> SendWhole() override;

 protected:
  Awaitable<bool> DoBeginStream(std::string_view first, bool end) override;
  Awaitable<bool> DoWrite(std::string_view chunk) override;
  Awaitable<bool> DoEnd(std::string_view last) override;

 private:
  Session& s_;
  bool head_;
  unsigned version_;
  bool keep_alive_;
  bool chunked_ = false;
  bool discard_ = false;  // HEAD or a status without a body: the stream sends only its header
};

// The header of a whole answer, written out by hand: the same lines, in the same order, as
// Beast's serializer writes for a message of the writer's fields (its fields, Date, the
// Connection token, Content-Length), at a fraction of the cost. Streams use it too.
template <class Stream>
std::string Session<Stream>::wholeHead(const ResponseWriter& w, unsigned version, bool keep_alive,
                                       std::optional<size_t> content_length) {
  int status = w.status();
  if (status < 100 || status > 999) status = 500;
  const std::string_view reason =
      bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status)));
  // Room for everything (status line, every field, Date, Connection, Content-Length), then
  // one pass that copies straight into it.
  size_t size = 160 + reason.size();
  for (const auto& f : w.headers()) size += f.name.size() + f.value.size() + 4;
  std::string head;
  head.resize_and_overwrite(size, [&](char* const begin, size_t) {
    char* p = begin;
    const auto put = [&p](std::string_view text) {
      std::memcpy(p, text.data(), text.size());
      p += text.size();
    };
    put(version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ");
    *p++ = static_cast<char>('0' + status / 100);
    *p++ = static_cast<char>('0' + status / 10 % 10);
    *p++ = static_cast<char>('0' + status % 10);
    *p++ = ' ';
    put(reason);
    put("\r\n");
    bool has_date = false;
    for (const auto& f : w.headers()) {
      if (IsFramingHeader(f.name) || !IsSafeHeader(f.name, f.value)) continue;
      if (!has_date && EqualsIgnoreCase(f.name, "Date")) has_date = true;
      put(f.name);
      put(": ");
      put(f.value);
      put("\r\n");
    }
    if (!has_date) {
      put("Date: ");
      put(HttpDateNow());
      put("\r\n");
    }
    if (version >= 11 && !keep_alive) put("Connection: close\r\n");
    if (version < 11 && keep_alive) put("Connection: keep-alive\r\n");
    if (content_length) {
      put("Content-Length: ");
      p = std::to_chars(p, p + 24, *content_length).ptr;
      put("\r\n");
    }
    put("\r\n");
    return static_cast<size_t>(p - begin);
  });
  return head;
}

template <class Stream>
Awaitable<void> Session<Stream>::Writer::SendWhole() {
  int status = this->status();
  if (status < 100 || status > 999) status = 500;
  const bool with_body = BodyAllowed(status);
  const std::string head =
      s_.wholeHead(*this, version_, keep_alive_,
                   with_body ? std::optional<size_t>(body().size()) : std::nullopt);
  const bool header_only = head_ || !with_body;
  const std::string_view payload = header_only ? std::string_view() : std::string_view(body());
  // Header and body in one write; piece by piece, so that a slow reader that keeps taking
  // bytes is not cut off, while one that stops is.
  const std::array<asio::const_buffer, 2> bufs{asio::buffer(head.data(), head.size()),
                                               asio::buffer(payload.data(), payload.size())};
  beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(bufs);
  error_code ec;
  if constexpr (!kTLS) {
    // An answer that fits the socket's send buffer goes out at once (the socket is
    // non-blocking), without a round through the reactor.
    if (s_.socket().non_blocking()) {
      const size_t n = s_.socket().write_some(rest, ec);
      if (ec == asio::error::would_block) ec = {};
      rest.consume(n);
    }
  }
  while (!ec && beast::buffer_bytes(rest) > 0) {
    s_.io_deadline = std::chrono::steady_clock::now() + s_.srv_.opts.write_timeout;
    size_t n = 0;
    std::tie(ec, n) = co_await s_.stream_.async_write_some(rest, kTuple);
    rest.consume(n);
  }
  s_.io_deadline = SteadyTime::max();
  if (ec) Failed();
}

template <class Stream>
Awaitable<bool> Session<Stream>::Writer::DoBeginStream(std::string_view first, bool end) {
  // A stream may last minutes: nothing is waiting in the read buffer, so it is given back
  // until the next request; and the connection is watched from now on.
  if (s_.buffer_.size() == 0) s_.buffer_.shrink_to_fit();
  if (s_.unwatched) {
    s_.reactor_.UnlistUnwatched(s_);
    s_.StartWatch();
  }
  discard_ = head_ || !BodyAllowed(status());
  if (!discard_) {
    if (version_ >= 11) {
      chunked_ = true;
    } else {
      // HTTP/1.0 has no chunks: the end of the connection ends the answer.
      keep_alive_ = false;
    }
  }
  if (EqualsIgnoreCase(headers().Get("Connection"), "close")) keep_alive_ = false;
  // The lines of a whole answer's header, with chunked framing in place of a length.
  std::string head = s_.wholeHead(*this, version_, keep_alive_, std::nullopt);
  if (chunked_) head.insert(head.size() - 2, "Transfer-Encoding: chunked\r\n");
  // Written: a stream that lasts minutes does not hold its header fields.
  headers() = Headers();
  const auto h = asio::buffer(head);
  const auto body = asio::buffer(first.data(), first.size());
  error_code ec;
  const WriteDeadline deadline(s_);
  // Bytes that are already here (and the end, when that is here too) go out with the header,
  // in one write.
  if (discard_ || (first.empty() && !end)) {
    std::tie(ec, std::ignore) = co_await asio::async_write(s_.stream_, h, kTuple);
  } else if (!chunked_) {
    std::tie(ec, std::ignore) =
        co_await asio::async_write(s_.stream_, beast::buffers_cat(h, body), kTuple);
  } else if (first.empty()) {
    std::tie(ec, std::ignore) = co_await asio::async_write(
        s_.stream_, beast::buffers_cat(h, bhttp::make_chunk_last()), kTuple);
  } else if (end) {
    std::tie(ec, std::ignore) = co_await asio::async_write(
        s_.stream_, beast::buffers_cat(h, bhttp::make_chunk(body), bhttp::make_chunk_last()),
        kTuple);
  } else {
    std::tie(ec, std::ignore) = co_await asio::async_write(
        s_.stream_, beast::buffers_cat(h, bhttp::make_chunk(body)), kTuple);
  }
  if (ec) {
    Failed();
    co_return false;
  }
  co_return true;
}

template <class Stream>
Awaitable<bool> Session<Stream>::Writer::DoWrite(std::string_view chunk) {
  if (discard_) co_return true;
  error_code ec;
  const WriteDeadline deadline(s_);
  if (chunked_) {
    std::tie(ec, std::ignore) = co_await asio::async_write(
        s_.stream_, bhttp::make_chunk(asio::buffer(chunk.data(), chunk.size())), kTuple);
  } else {
    std::tie(ec, std::ignore) =
        co_await asio::async_write(s_.stream_, asio::buffer(chunk.data(), chunk.size()), kTuple);
  }
  if (ec) {
    Failed();
    co_return false;
  }
  co_return true;
}

template <class Stream>
Awaitable<bool> Session<Stream>::Writer::DoEnd(std::string_view last) {
  if (!last.empty() && !chunked_) co_return co_await DoWrite(last);
  if (discard_ || !chunked_) co_return true;
  error_code ec;
  const WriteDeadline deadline(s_);
  if (last.empty()) {
    std::tie(ec, std::ignore) =
        co_await asio::async_write(s_.stream_, bhttp::make_chunk_last(), kTuple);
  } else {
    // The final chunk and the end of the stream in one write.
    std::tie(ec, std::ignore) = co_await asio::async_write(
        s_.stream_,
        beast::buffers_cat(bhttp::make_chunk(asio::buffer(last.data(), last.size())),
                           bhttp::make_chunk_last()),
        kTuple);
  }
  if (ec) {
    Failed();
    co_return false;
  }
  co_return true;
}

template <class Stream>
void Session<Stream>::clientGone() {
  gone_ = true;
  close_after_ = true;
  if (current_ctx_ != nullptr) current_ctx_->cancellation.Cancel();
}

template <class Stream>
void Session<Stream>::startMonitor() {
  monitoring_ = true;
  reactor_.ListUnwatched(*this, request_start_);
}

template <class Stream>
void Session<Stream>::StartWatch() {
  if (monitoring_ && !monitor_pending_) armMonitor();
}

template <class Stream>
void Session<Stream>::armMonitor() {
  monitor_pending_ = true;
  auto self = this->shared_from_this();
  // Into a small buffer of its own, so that the connection's read buffer can be given back
  // while a long answer streams.
  auto done = [self](const error_code& ec, size_t n) { self->onMonitorRead(ec, n); };
  if constexpr (kTLS) {
    stream_.async_read_some(asio::buffer(monitor_bytes_), std::move(done));
  } else {
    // Straight from the socket: the watch has no deadline, so the stream's timed read
    // operation (and its kilobyte of state while a long answer streams) is not needed.
    socket().async_read_some(asio::buffer(monitor_bytes_), std::move(done));
  }
}

template <class Stream>
void Session<Stream>::onMonitorRead(const error_code& ec, size_t n) {
  if (!ec) {
    // A pipelined next request: keep its bytes for later, up to the header limit.
    n = std::min(n, buffer_.max_size() - buffer_.size());
    std::memcpy(buffer_.prepare(n).data(), monitor_bytes_.data(), n);
    buffer_.commit(n);
    if (monitoring_ && buffer_.size() < srv_.opts.max_header_bytes) {
      armMonitor();
      return;
    }
  } else if (ec != asio::error::operation_aborted || closing_) {
    clientGone();
  }
  monitor_pending_ = false;
  if (monitor_waiter_ != nullptr) monitor_waiter_->cancel();
}

template <class Stream>
Awaitable<void> Session<Stream>::stopMonitor() {
  monitoring_ = false;
  reactor_.UnlistUnwatched(*this);
  if (!monitor_pending_) co_return;
  // No write is under way now, so cancelling everything on the socket only stops the watch.
  lowest().socket().cancel();
  if constexpr (!kTLS) {
    // The cancelled read reports through the reactor's queue, which this coroutine joins
    // behind it: no timer to wait on.
    while (monitor_pending_) co_await asio::post(reactor_.ioc, asio::use_awaitable);
    co_return;
  }
  asio::steady_timer waiter(reactor_.ioc, asio::steady_timer::time_point::max());
  monitor_waiter_ = &waiter;
  while (monitor_pending_) co_await waiter.async_wait(kTuple);
  monitor_waiter_ = nullptr;
}

template <class Stream>
Awaitable<void> Session<Stream>::writeError(int status, std::string_view body) {
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), 11};
  res.set(bhttp::field::content_type, kContentTypeJSON);
  res.set(bhttp::field::date, HttpDateNow());
  res.keep_alive(false);
  res.body() = std::string(body);
  res.prepare_payload();
  lowest().expires_after(kLingerTime);
  co_await bhttp::async_write(stream_, res, kTuple);
}

template <class Stream>
Awaitable<void> Session<Stream>::lingerClose() {
  error_code ec;
  socket().shutdown(tcp::socket::shutdown_send, ec);
  lowest().expires_after(kLingerTime);
  char scratch[16384];
  size_t total = 0;
  while (!ec && total < kLingerBytes && !closing_) {
    size_t n = 0;
    std::tie(ec, n) = co_await lowest().async_read_some(asio::buffer(scratch), kTuple);
    total += n;
  }
}

// One step of reading a message, as Beast's http::async_read_some takes it: parses what the
// buffer holds and reads from the connection only while the parser needs more; the end of the
// stream is end_of_stream before the first byte of a message and the parser's verdict after
// it. Unlike Beast's, bytes already in the buffer are parsed at once, not after a round
// through the reactor. Adds the bytes the parser took to `used`.
template <class Stream>
Awaitable<error_code> Session<Stream>::parseSome(RequestParser& parser, size_t& used) {
  error_code ec;
  bool parse = buffer_.size() > 0;
  for (;;) {
    if (parse) {
      const size_t n = parser.put(buffer_.data(), ec);
      used += n;
      buffer_.consume(n);
      if (ec != bhttp::error::need_more) co_return ec;
    }
    parse = true;
    const size_t size = beast::read_size(buffer_, 65536);
    if (size == 0) co_return bhttp::error::buffer_overflow;
    size_t n = 0;
    std::tie(ec, n) = co_await stream_.async_read_some(buffer_.prepare(size), kTuple);
    buffer_.commit(n);
    if (ec == asio::error::eof) {
      if (!parser.got_some()) co_return bhttp::error::end_of_stream;
      ec = {};
      parser.put_eof(ec);
      co_return ec;
    }
    if (ec) co_return ec;
  }
}

// Waits for the next request and reads its header; the body is read later, through Read, once
// the route's head checks passed. False: close the connection.
template <class Stream>
Awaitable<bool> Session<Stream>::readRequest(RequestParser& parser, bool first) {
  const auto& o = srv_.opts;
  if (buffer_.size() == 0) {
    // Idle until the first byte: the keep-alive limit applies, the header limit after it.
    idle_ = true;
    if (close_after_) co_return false;
    lowest().expires_after(first ? o.read_header_timeout : o.idle_timeout);
    auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(4096), kTuple);
    if (ec) co_return false;
    buffer_.commit(n);
  }
  idle_ = false;
  request_start_ = std::chrono::steady_clock::now();

  parser.header_limit(static_cast<std::uint32_t>(std::min<size_t>(o.max_header_bytes, UINT32_MAX)));
  parser.body_limit(o.max_body_bytes);
  lowest().expires_at(
      std::min(request_start_ + o.read_header_timeout, request_start_ + o.read_request_timeout));
  error_code ec;
  size_t n = 0;
  while (!ec && !parser.is_header_done()) ec = co_await parseSome(parser, n);
  if (ec == bhttp::error::header_limit || (!ec && headerTooLarge(o, n))) {
    co_await writeError(431, kHeaderTooLarge);
    co_await lingerClose();
    co_return false;
  }
  if (ec == bhttp::error::body_limit) {
    co_await writeError(413, kBodyTooLarge);
    co_await lingerClose();
    co_return false;
  }
  if (ec) {
    // A request the parser refused gets an answer; a timeout or a dropped connection does not.
    if (isParseError(ec) && !closing_) {
      co_await writeError(400, kMalformed);
      co_await lingerClose();
    }
    co_return false;
  }
  lowest().expires_never();

  if (!parser.is_done()) {
    const size_t limit = BodyLimitFor(o, parser.target());
    if (const auto len = parser.content_length(); len && *len > limit) {
      co_await writeError(413, kBodyTooLarge);
      co_await lingerClose();
      co_return false;
    }
    parser.body_limit(limit);
  }
  co_return true;
}

template <class Stream>
Awaitable<bool> Session<Stream>::Read(Request& req, ResponseWriter&) {
  const auto& o = srv_.opts;
  RequestParser& parser = *parser_;
  Writer& w = *writer_;
  auto refuse = [&](int status, std::string_view body) {
    w.Json(status, std::string(body));
    w.set_keep_alive(false);
    close_after_ = true;
    linger_ = true;
  };

  // Large uploads (curl's, for one) wait for this before sending the body.
  const std::string_view expect = req.headers.Get("Expect");
  if (!expect.empty() && EqualsIgnoreCase(expect, "100-continue") && parser.version() >= 11) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    io_deadline = std::chrono::steady_clock::now() + o.write_timeout;
    auto [wec, wn] = co_await asio::async_write(
        stream_, asio::buffer(kContinue.data(), kContinue.size()), kTuple);
    io_deadline = SteadyTime::max();
    if (wec) {
      w.Failed();
      co_return false;
    }
  }

  const BodyDeadline deadline(o, request_start_, std::chrono::steady_clock::now());
  error_code ec;
  while (!ec && !parser.is_done()) {
    io_deadline = deadline.After(parser.body().size());
    size_t used = 0;
    ec = co_await parseSome(parser, used);
  }
  io_deadline = SteadyTime::max();
  if (ec == bhttp::error::body_limit) {
    refuse(413, kBodyTooLarge);
    co_return false;
  }
  if (ec && isParseError(ec) && !closing_) {
    // Includes a chunk-size line or trailer section that outgrew the buffer.
    refuse(400, kMalformed);
    co_return false;
  }
  if (ec) {
    // Too slow, or gone: nothing more can be sent, but the request is logged as what it was.
    w.Json(timed_out_ ? 408 : 400, std::string(timed_out_ ? kBodyTimeout : kMalformed));
    w.Failed();
    co_return false;
  }
  req.body = std::move(parser.body());
  PadBody(req.body);
  startMonitor();
  co_return true;
}

template <class Stream>
Awaitable<void> Session<Stream>::handle(RequestParser& parser) {
  Request req;
  req.method = std::move(parser.method());
  req.target = std::move(parser.target());
  req.version = static_cast<int>(parser.version());
  if (!PrepareRequest(req, peer_ip_, peer_port_, kTLS)) {
    co_await writeError(400, kBadTarget);
    close_after_ = true;
    co_return;
  }
  const bool keep_alive = parser.KeepAlive() && !close_after_ && !reactor_.shutting_down;
  req.headers = std::move(parser.fields());
  const bool body_pending = !parser.is_done();
  if (body_pending) {
    req.body_source = this;
  } else {
    req.body = std::move(parser.body());
    PadBody(req.body);
  }

  RequestContext ctx;
  Writer w(*this, req.method == "HEAD", parser.version(), keep_alive);

  current_ctx_ = &ctx;
  parser_ = &parser;
  writer_ = &w;
  if (!body_pending) startMonitor();
  co_await RunEngine(srv_.engine, req, ctx, w);
  co_await stopMonitor();
  current_ctx_ = nullptr;
  parser_ = nullptr;
  writer_ = nullptr;

  if (req.body_source != nullptr) {
    // Answered on its head (a refused key, a redirect): the body is not wanted.
    req.body_source = nullptr;
    w.set_keep_alive(false);
    linger_ = true;
  }
  if (gone_ || w.client_gone() || w.aborted()) {
    close_after_ = true;
    co_return;
  }
  if (EqualsIgnoreCase(w.headers().Get("Connection"), "close") || reactor_.shutting_down) {
    w.set_keep_alive(false);
  }
  co_await FinishAnswer(w);
  if (!w.keep_alive() || w.client_gone()) close_after_ = true;
  if (linger_ && !w.client_gone()) co_await lingerClose();
}

template <class Stream>
Awaitable<void> Session<Stream>::serve() {
  error_code ec;
  socket().set_option(tcp::no_delay(true), ec);
  if constexpr (!kTLS) socket().non_blocking(true, ec);  // for the first try of each write

  if constexpr (kTLS) {
    lowest().expires_after(srv_.opts.read_header_timeout);
    auto [hec] = co_await stream_.async_handshake(asio::ssl::stream_base::server, kTuple);
    if (hec) co_return;
    const unsigned char* alpn = nullptr;
    unsigned int alpn_len = 0;
    SSL_get0_alpn_selected(stream_.native_handle(), &alpn, &alpn_len);
    if (alpn_len == 2 && std::memcmp(alpn, "h2", 2) == 0) {
      lowest().expires_never();
      h2_ = H2Connection::Make(srv_, reactor_, *this, stream_, peer_ip_, peer_port_);
      co_await h2_->Run();
      co_return;
    }
  }

  bool first = true;
  while (!close_after_) {
    RequestParser parser;
    if (!co_await readRequest(parser, first)) break;
    first = false;
    co_await handle(parser);
  }
}

template <class Stream>
Awaitable<void> Session<Stream>::Run([[maybe_unused]] std::shared_ptr<Session> self) {
  reactor_.sessions.insert(this);
  if (!reactor_.shutting_down) {
    try {
      co_await serve();
    } catch (const std::exception& e) {
      reportToStderr(std::string("http: connection failed: ") + e.what());
    }
  }
  closing_ = true;
  beast::get_lowest_layer(stream_).close();
  reactor_.UnlistUnwatched(*this);
  reactor_.sessions.erase(this);
  reactor_.MaybeStop();
}

}  // namespace

// Session::readRequest, handle and Read on bytes handed in rather than read from a socket: the
// same parser, buffer bound, limits and refusals, and the same request building.
std::vector<ReadOutcome> ReadRequestsFromBytes(const ServerOptions& o,
                                               const std::vector<std::string_view>& pieces) {
  std::vector<ReadOutcome> out;
  beast::flat_buffer buffer(o.max_header_bytes + kReadRoom);
  size_t next = 0;
  std::string_view rest;  // of the piece being read
  // One read, at most what the buffer has room for, as Beast's reads ask of the socket.
  // end_of_stream at the end of the bytes, buffer_overflow when the buffer is full.
  auto readSome = [&](error_code& ec) {
    while (rest.empty()) {
      if (next == pieces.size()) {
        ec = bhttp::error::end_of_stream;
        return;
      }
      rest = pieces[next++];
    }
    const size_t n = std::min({rest.size(), buffer.max_size() - buffer.size(), size_t{65536}});
    if (n == 0) {
      ec = bhttp::error::buffer_overflow;
      return;
    }
    std::memcpy(buffer.prepare(n).data(), rest.data(), n);
    buffer.commit(n);
    rest.remove_prefix(n);
  };
  // Feeds the parser until the header (or the whole message) is in, or an error.
  size_t used = 0;  // by the parser for the message so far
  auto parse = [&](RequestParser& parser, bool header_only, error_code& ec) {
    while (!ec && !(header_only ? parser.is_header_done() : parser.is_done())) {
      if (buffer.size() > 0) {
        const size_t n = parser.put(buffer.data(), ec);
        buffer.consume(n);
        used += n;
        if (ec != bhttp::error::need_more) continue;
        ec = {};
      }
      readSome(ec);
    }
  };
  auto refuse = [&](int status) {
    out.emplace_back();
    out.back().status = status;
  };

  for (;;) {
    if (buffer.size() == 0 && next == pieces.size() && rest.empty()) break;
    RequestParser parser;
    parser.header_limit(
        static_cast<std::uint32_t>(std::min<size_t>(o.max_header_bytes, UINT32_MAX)));
    parser.body_limit(o.max_body_bytes);
    error_code ec;
    used = 0;
    parse(parser, true, ec);
    if (ec == bhttp::error::end_of_stream) break;
    if (ec == bhttp::error::header_limit || (!ec && headerTooLarge(o, used))) {
      return refuse(431), out;
    }
    if (ec == bhttp::error::body_limit) return refuse(413), out;
    if (ec) return refuse(400), out;
    if (!parser.is_done()) {
      const size_t limit = BodyLimitFor(o, parser.target());
      if (const auto len = parser.content_length(); len && *len > limit) return refuse(413), out;
      parser.body_limit(limit);
    }

    ReadOutcome r;
    r.request.method = std::move(parser.method());
    r.request.target = std::move(parser.target());
    r.request.version = static_cast<int>(parser.version());
    if (!PrepareRequest(r.request, "127.0.0.1", 0, false)) return refuse(400), out;
    r.keep_alive = parser.KeepAlive();
    r.request.headers = std::move(parser.fields());
    parse(parser, false, ec);
    if (ec == bhttp::error::end_of_stream) break;
    if (ec == bhttp::error::body_limit) return refuse(413), out;
    if (ec) return refuse(400), out;
    r.request.body = std::move(parser.body());
    out.push_back(std::move(r));
    if (!out.back().keep_alive) break;
  }
  return out;
}

void StartHttpSession(const ServerShared& srv, Reactor& r, tcp::socket sock,
                      asio::ssl::context* tls, std::string peer_ip, uint16_t peer_port) {
  auto onDone = [](std::exception_ptr e) { reportFailure("http: connection failed: ", e); };
  if (tls != nullptr) {
    auto s = std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(
        srv, r, std::move(peer_ip), peer_port, beast::tcp_stream(std::move(sock)), *tls);
    asio::co_spawn(r.ioc, s->Run(s), onDone);
  } else {
    auto s = std::make_shared<Session<beast::tcp_stream>>(srv, r, std::move(peer_ip), peer_port,
                                                          std::move(sock));
    asio::co_spawn(r.ioc, s->Run(s), onDone);
  }
}

}  // namespace corvane::http
