// The server: reactors, the acceptor, HTTP/1.1 connections over plain TCP or TLS, limits,
// deadlines, client-gone detection and graceful shutdown. A TLS connection that chooses h2 by
// ALPN is handed to H2Connection (h2_connection.cpp).

#include "http/server.hpp"

#include "common/files.hpp"
#include "http/h2_connection.hpp"
#include "http/message_util.hpp"
#include "http/server_internal.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <array>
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
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <unordered_set>
#include <vector>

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
// 4 MiB, the second bound on reading away: a client that keeps sending fast is dropped by size
// before the time runs out.
constexpr size_t kLingerBytes = size_t{4} << 20;
// Once the deadline has closed every connection, handlers that ignore their Cancellation get
// this long before the reactor stops regardless.
constexpr auto kStopGrace = std::chrono::milliseconds(250);

// Text for error messages: "address already in use", as the C library words it but in lower case.
std::string errorText(const error_code& ec) {
  std::string m = ec.message();
  // Lowers only a lone leading capital: "Address already in use" becomes "address already in use",
  // while a message that starts with an acronym such as "SSL" keeps it.
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && !(m.size() > 1 && m[1] >= 'A' && m[1] <= 'Z')) {
    m[0] = static_cast<char>(m[0] - 'A' + 'a');
  }
  return m;
}

// Errors of the HTTP parser itself, as opposed to the connection's; the end of the stream and
// a cut-off message count as the connection's.
bool isParseError(const error_code& ec) {
  // The parser's errors share one category object, so any one of them serves to fetch it; the
  // reference is taken once and kept.
  static const auto& category = bhttp::make_error_code(bhttp::error::bad_method).category();
  return ec.category() == category && ec != bhttp::error::end_of_stream &&
         ec != bhttp::error::partial_message && ec != bhttp::error::need_more;
}

std::string peerAddress(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  // A listener that takes both families sees IPv4 clients as ::ffff:a.b.c.d; they are reported as
  // plain a.b.c.d, the same text an IPv4 listener would give.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return a.to_string();
}

// Offers h2, then HTTP/1.1, by ALPN (the server's order wins); a client that offers nothing we
// speak gets no ALPN answer and HTTP/1.1.
int selectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  // ALPN wire format: each name follows its length in one byte, 2 for "h2" and 8 for "http/1.1".
  // The sizeof below drops the literal's closing NUL, which would otherwise read as a further,
  // empty name.
  static const unsigned char kProtos[] = "\x02h2\x08http/1.1";
  unsigned char* selected = nullptr;
  // Without an overlap the call still sets `selected`, so only the return value tells whether the
  // protocol may be used.
  if (SSL_select_next_proto(&selected, outlen, kProtos, sizeof(kProtos) - 1, in, inlen) ==
      OPENSSL_NPN_NEGOTIATED) {
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// A request body that grows with the bytes that arrive, never ahead of them: an announced
// Content-Length reserves nothing, so connections that announce large bodies and send nothing
// hold no memory for them.
struct GrowingStringBody {
  using value_type = std::string;

  static std::uint64_t size(const value_type& body) { return body.size(); }

  // The interface Beast's parser drives: init once the header is in, put for each run of body
  // bytes, finish at the end. Each must set `ec`, also on success, because the parser reads it
  // after the call.
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      ec = {};
      // Every byte is taken, so the returned count is the whole input. The size limit is not
      // checked here: the parser enforces body_limit itself.
      const size_t n = beast::buffer_bytes(buffers);
      for (const auto b : beast::buffers_range_ref(buffers)) {
        body_.append(static_cast<const char*>(b.data()), b.size());
      }
      return n;
    }

    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using RequestParser = bhttp::request_parser<GrowingStringBody>;

// The engine's view of a parsed request: method, target, decoded path, raw query, headers in
// wire order, the body (moved out of `msg`). False when the target does not decode.
bool buildRequest(bhttp::request<GrowingStringBody>& msg, Request& req) {
  // On a false return `req` already holds method, target and version, but `msg` still has its
  // body.
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  // Beast writes the version as two digits: 11 for HTTP/1.1, 10 for HTTP/1.0.
  req.version = static_cast<int>(msg.version());
  std::string_view raw_path, raw_query;
  std::optional<std::string> path;
  if (SplitTarget(req.target, raw_path, raw_query)) path = PercentDecode(raw_path);
  if (!path) return false;
  req.path = std::move(*path);
  req.raw_query = std::string(raw_query);
  req.headers.Reserve(static_cast<size_t>(std::distance(msg.begin(), msg.end())));
  // name_string gives the name as the client spelled it; repeated headers are added one by one,
  // not merged.
  for (const auto& f : msg) req.headers.Add(std::string(f.name_string()), std::string(f.value()));
  // Only the body is moved away, so callers may still ask `msg` for its version and keep-alive
  // afterwards.
  req.body = std::move(msg.body());
  return true;
}

}  // namespace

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

// `fault` must not be null, since rethrowing a null exception_ptr is undefined; the caller tests
// it first. Nothing is sent here: the 500 is only recorded, and Session::handle writes it.
void handleEscapedFault(std::exception_ptr fault, const Request& req, ResponseWriter& w) {
  std::string what = "unknown";
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  reportToStderr("http: fault escaped the handler chain for " + req.method + " " + req.path +
                 ": " + what);
  // A whole answer that was recorded but not yet sent is also committed, so it takes the Abort
  // branch and the client sees the connection close instead.
  if (!w.committed()) {
    w.Send(500);
  } else {
    w.Abort();
  }
}

// The reader of Session::readRequest and the request building of Session::handle, on bytes
// handed in rather than read from a socket.
std::vector<ReadOutcome> ReadRequestsFromBytes(const ServerOptions& o,
                                               const std::vector<std::string_view>& pieces) {
  std::vector<ReadOutcome> out;
  beast::flat_buffer buffer;
  // Index of the next piece to hand out; bytes already handed out but not yet parsed stay in
  // `buffer`, also from one request to the next.
  size_t next = 0;
  // The next read: false at the end of the bytes.
  auto readSome = [&] {
    if (next == pieces.size()) return false;
    const std::string_view p = pieces[next++];
    if (!p.empty()) {
      std::memcpy(buffer.prepare(p.size()).data(), p.data(), p.size());
      buffer.commit(p.size());
    }
    return true;
  };
  // Feeds the parser until the header (or the whole message) is in or an error; need_more
  // reads on. False at the end of the bytes with the message incomplete.
  auto parse = [&](RequestParser& parser, bool header_only, error_code& ec) {
    while (!(header_only ? parser.is_header_done() : parser.is_done())) {
      if (buffer.size() > 0) {
        // The parser may use fewer bytes than it is given, for instance when a header line is
        // still incomplete. Only those it used are consumed; the rest waits in the buffer to be
        // offered again with the next piece behind it.
        const size_t n = parser.put(buffer.data(), ec);
        buffer.consume(n);
        if (ec != bhttp::error::need_more) {
          // True means "stopped", not "succeeded": the caller has to look at `ec` to tell a
          // finished message from a refused one.
          if (ec) return true;
          continue;
        }
        // need_more is no failure, so it is cleared before reading on; left in place, it would
        // look like an error to the caller.
        ec = {};
      }
      if (!readSome()) return false;
    }
    return true;
  };
  auto refuse = [&](int status) {
    out.emplace_back();
    out.back().status = status;
  };

  for (;;) {
    // Bytes left over from the last request are the start of the next, so a piece is fetched only
    // when none remain. Running out of bytes between requests is the normal end.
    if (buffer.size() == 0 && !readSome()) break;
    RequestParser parser;
    // Beast takes a 32-bit header limit; a larger option is capped at UINT32_MAX rather than
    // wrapped to a small number.
    parser.header_limit(
        static_cast<std::uint32_t>(std::min<size_t>(o.max_header_bytes, UINT32_MAX)));
    // The widest limit applies while the header is parsed, because the target that selects a
    // narrower one is not known yet. An announced length above it already fails the header parse
    // with body_limit.
    parser.body_limit(o.max_body_bytes);
    error_code ec;
    if (!parse(parser, true, ec)) break;
    if (ec == bhttp::error::header_limit) return refuse(431), out;
    if (ec == bhttp::error::body_limit) return refuse(413), out;
    if (ec) return refuse(400), out;
    // A message without a body is done with its header and needs no body limit.
    if (!parser.is_done()) {
      const auto& msg = parser.get();
      std::string_view raw_path, raw_query;
      const size_t limit = SplitTarget(msg.target(), raw_path, raw_query)
                               ? BodyLimitFor(o.max_body_bytes, o.body_limits_by_prefix, raw_path)
                               : o.max_body_bytes;
      // The announced length is compared before any of the body is parsed: with a limit of 1000, a
      // Content-Length of 1000 passes and 1001 is refused.
      if (const auto len = parser.content_length(); len && *len > limit) return refuse(413), out;
      // A chunked body announces no total, so its limit can be enforced only by the parser as
      // chunks arrive. It must be set before the first body byte is parsed.
      parser.body_limit(limit);
      if (!parse(parser, false, ec)) break;
      if (ec == bhttp::error::body_limit) return refuse(413), out;
      if (ec) return refuse(400), out;
    }

    auto& msg = parser.get();
    ReadOutcome r;
    if (!buildRequest(msg, r.request)) return refuse(400), out;
    r.keep_alive = msg.keep_alive();
    out.push_back(std::move(r));
    // Whatever follows a request that does not keep the connection alive is ignored.
    if (!out.back().keep_alive) break;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Reactors and sessions

struct Server::Impl {
  // `opts` refers into `shared`, so `shared` has to stay declared before it: members are
  // initialized in order of declaration.
  Impl(Engine& e, ServerOptions o) : shared{e, std::move(o)}, engine(e), opts(shared.opts) {}
  ~Impl();

  Result<void> Listen();
  Result<void> LoadTLS();
  Result<void> Start();
  void Wait();
  void Shutdown(std::chrono::steady_clock::time_point deadline);
  Awaitable<void> AcceptLoop();
  void StartSession(Reactor& r, tcp::socket sock);

  // Sessions keep a reference to this, so it is declared before the reactors and outlives them.
  ServerShared shared;
  Engine& engine;
  const ServerOptions& opts;

  // Destroyed in reverse: the acceptor before the reactors' io_contexts it is bound to, the
  // reactors (and the sessions they destroy) before the TLS context those sessions use.
  std::optional<asio::ssl::context> ssl;
  std::vector<std::unique_ptr<Reactor>> reactors;
  std::optional<tcp::acceptor> acceptor;

  // 0 until Listen has bound; then the real port, also when port 0 let the system choose one.
  uint16_t bound_port = 0;
  size_t next_reactor = 0;  // the accept loop's round-robin position
  SteadyTime last_cap_warning{};  // the accept loop's own

  // Moves forward only. A server shut down before it ran goes straight to kStopped, and one that
  // is stopping or stopped cannot be started again.
  enum class State { kNew, kListening, kRunning, kStopping, kStopped };
  // Guards `state` alone. It is released before Listen, Wait or any other long step, since those
  // lock for themselves.
  std::mutex mu;
  State state = State::kNew;
  // Lets one caller of Wait join the threads at a time; the next one finds them no longer joinable
  // and returns.
  std::mutex join_mu;
};

// One client connection, over plain TCP or TLS. Run registers it and calls serve, which alternates
// readRequest and handle until close_after_ is set or a read fails. All of it, including the calls
// from the reactor, runs on the reactor's one thread, so the flags below need no lock.
template <class Stream>
class Session final : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
 public:
  template <class... Args>
  Session(const ServerShared& srv, Reactor& reactor, Args&&... args)
      : srv_(srv), reactor_(reactor), stream_(std::forward<Args>(args)...) {}

  // `self` keeps the session alive until the connection is done.
  Awaitable<void> Run(std::shared_ptr<Session> self);

  void OnShutdown() override {
    if (h2_) {
      h2_->OnShutdown();
      return;
    }
    // A request in progress is finished and answered first; only a connection waiting between
    // requests is closed at once.
    close_after_ = true;
    if (idle_) CloseNow();
  }

  void CloseNow() override {
    if (h2_) h2_->CloseNow();
    // Set before the close, because the close aborts the monitor's read and onMonitorRead uses
    // this flag to treat that as a lost client and cancel the handler.
    closing_ = true;
    beast::get_lowest_layer(stream_).close();
  }

  void OnDeadline(SteadyTime now) override {
    if (h2_) {
      h2_->OnDeadline(now);
      return;
    }
    SessionBase::OnDeadline(now);
  }

 private:
  class Writer;
  // Chooses the handshake branch at compile time and becomes the request's `tls` flag.
  static constexpr bool kTLS = !std::is_same_v<Stream, beast::tcp_stream>;

  tcp::socket& socket() { return beast::get_lowest_layer(stream_).socket(); }
  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

  Awaitable<void> serve();
  Awaitable<bool> readRequest(RequestParser& parser, bool first);
  Awaitable<void> handle(RequestParser& parser);
  Awaitable<void> writeError(int status, std::string_view body);
  Awaitable<void> lingerClose();

  // Watches the socket while a handler runs, so a client that goes away is noticed at once.
  void startMonitor();
  void armMonitor();
  void onMonitorRead(const error_code& ec, size_t n);
  Awaitable<void> stopMonitor();
  void clientGone();

  template <class Body>
  void fillHeaders(bhttp::response<Body>& res, const ResponseWriter& w, bool keep_alive);

  const ServerShared& srv_;
  Reactor& reactor_;
  Stream stream_;
  // Bytes read but not yet parsed. It outlives each request, since the monitor or a header read
  // may already have taken part of the next one.
  beast::flat_buffer buffer_;
  std::string peer_ip_;
  uint16_t peer_port_ = 0;

  bool idle_ = true;          // waiting for the next request, nothing of it read yet
  bool close_after_ = false;  // no further request on this connection
  bool closing_ = false;      // closed by the server
  bool gone_ = false;         // the client went away

  // Points into the frame of handle, which resets it before that frame ends.
  RequestContext* current_ctx_ = nullptr;  // while a handler runs
  // Whether the watch should go on, as opposed to monitor_pending_, which says that a read is
  // still outstanding. After a stop the first is false while the second can stay true for a
  // moment.
  bool monitoring_ = false;
  bool monitor_pending_ = false;
  // A timer in stopMonitor's frame, set only while that waits for the outstanding read.
  asio::steady_timer* monitor_waiter_ = nullptr;

  std::shared_ptr<H2Connection> h2_;  // set when the client chose h2
};

// The writer of one request's answer on its connection.
template <class Stream>
class Session<Stream>::Writer final : public ResponseWriter {
  // Puts the connection under the write deadline for the life of one write.
  struct WriteDeadline {
    explicit WriteDeadline(Session& s) : s_(s) {
      // One deadline for the whole write; the destructor lifts it on every way out, errors
      // included. SteadyTime::max() stands for no deadline.
      s_.io_deadline = std::chrono::steady_clock::now() + s_.srv_.opts.write_timeout;
    }
    ~WriteDeadline() { s_.io_deadline = SteadyTime::max(); }
    WriteDeadline(const WriteDeadline&) = delete;
    WriteDeadline& operator=(const WriteDeadline&) = delete;
    Session& s_;
  };

 public:
  Writer(Session& s, RequestContext& ctx, bool head, unsigned version, bool keep_alive)
      : s_(s), ctx_(ctx), head_(head), version_(version), keep_alive_(keep_alive) {}

  bool keep_alive() const { return keep_alive_; }
  void set_keep_alive(bool v) { keep_alive_ = v; }
  bool head() const { return head_; }
  unsigned version() const { return version_; }

  void Failed() {
    // Both sides must learn of it: the writer, so that later stream calls return false at once,
    // and the session, so that the handler is cancelled and the connection not used again.
    MarkClientGone();
    s_.clientGone();
  }

  Awaitable<bool> WriteWhole();

 protected:
  Awaitable<bool> DoBeginStream(std::string_view first) override;
  Awaitable<bool> DoWrite(std::string_view chunk) override;
  Awaitable<bool> DoEnd(std::string_view last) override;

 private:
  Session& s_;
  RequestContext& ctx_;
  bool head_;
  unsigned version_;
  bool keep_alive_;
  // Decided in DoBeginStream; stays false for HTTP/1.0, where the body goes out as bare bytes, and
  // when discard_ is set.
  bool chunked_ = false;
  bool discard_ = false;  // HEAD or a status without a body: the stream sends only its header
};

template <class Stream>
template <class Body>
void Session<Stream>::fillHeaders(bhttp::response<Body>& res, const ResponseWriter& w,
                                  bool keep_alive) {
  int status = w.status();
  // Beast throws for a status above 999, so a number that does not have three digits is answered
  // as 500 instead.
  if (status < 100 || status > 999) status = 500;
  res.result(static_cast<unsigned>(status));
  bool has_date = false;
  for (const auto& f : w.headers()) {
    // Framing belongs to the server: length, chunking and keep-alive are set by the code around
    // this loop, and a handler's own version could contradict them.
    if (IsFramingHeader(f.name) || !IsSafeHeader(f.name, f.value)) continue;
    if (EqualsIgnoreCase(f.name, "Date")) has_date = true;
    // insert, not set, so that repeated headers such as Set-Cookie all reach the client.
    res.insert(f.name, f.value);
  }
  if (!has_date) res.set(bhttp::field::date, HttpDateNow());
  // Comes after the loop because it writes the Connection header according to the response's
  // version.
  res.keep_alive(keep_alive);
}

template <class Stream>
Awaitable<bool> Session<Stream>::Writer::WriteWhole() {
  bhttp::response<bhttp::string_body> res{bhttp::status::ok, version_};
  s_.fillHeaders(res, *this, keep_alive_);
  const bool with_body = BodyAllowed(static_cast<int>(res.result_int()));
  if (with_body) {
    // Set even for HEAD, which reports the length its body would have had. It has to come before
    // the move below, which empties the recorded body.
    res.content_length(body().size());
    if (!head_) res.body() = std::move(mutable_body());
  }
  error_code ec;
  bhttp::response_serializer<bhttp::string_body> sr{res};
  const bool header_only = head_ || !with_body;
  // Makes the serializer stop between header and body, so that the loop can end at is_header_done
  // without sending any body.
  if (header_only) sr.split(true);
  // Piece by piece, so that a slow reader that keeps taking bytes is not cut off, while one
  // that stops is.
  while (!ec && !(header_only ? sr.is_header_done() : sr.is_done())) {
    // Renewed before each piece: with a timeout of 10 s, an answer that takes a minute passes as
    // long as no single piece needs 10 s.
    s_.io_deadline = std::chrono::steady_clock::now() + s_.srv_.opts.write_timeout;
    std::tie(ec, std::ignore) = co_await bhttp::async_write_some(s_.stream_, sr, kTuple);
  }
  s_.io_deadline = SteadyTime::max();
  if (ec) {
    Failed();
    co_return false;
  }
  co_return true;
}

template <class Stream>
Awaitable<bool> Session<Stream>::Writer::DoBeginStream(std::string_view first) {
  bhttp::response<bhttp::empty_body> res{bhttp::status::ok, version_};
  discard_ = head_ || !BodyAllowed(status());
  if (!discard_) {
    if (version_ >= 11) {
      chunked_ = true;
    } else {
      // HTTP/1.0 has no chunks: the end of the connection ends the answer.
      keep_alive_ = false;
    }
  }
  s_.fillHeaders(res, *this, keep_alive_);
  if (chunked_) res.chunked(true);
  bhttp::response_serializer<bhttp::empty_body> sr{res};
  error_code ec;
  const WriteDeadline deadline(s_);
  if (discard_ || first.empty()) {
    std::tie(ec, std::ignore) = co_await bhttp::async_write_header(s_.stream_, sr, kTuple);
  } else {
    // Bytes that are already here go out with the header, in one write.
    std::string head;
    // The serializer hands out the finished header bytes instead of writing them. They are copied
    // because its buffers end with consume, while the write below still needs them.
    sr.split(true);
    sr.next(ec, [&](error_code&, const auto& buffers) {
      head.reserve(beast::buffer_bytes(buffers));
      for (const auto b : beast::buffers_range_ref(buffers)) {
        head.append(static_cast<const char*>(b.data()), b.size());
      }
      sr.consume(head.size());
    });
    const auto body = asio::buffer(first.data(), first.size());
    // `ec` can only come from the serializer at this point; after such an error nothing is
    // written.
    if (!ec && chunked_) {
      std::tie(ec, std::ignore) = co_await asio::async_write(
          s_.stream_, beast::buffers_cat(asio::buffer(head), bhttp::make_chunk(body)), kTuple);
    } else if (!ec) {
      std::tie(ec, std::ignore) = co_await asio::async_write(
          s_.stream_, beast::buffers_cat(asio::buffer(head), body), kTuple);
    }
  }
  if (ec) {
    Failed();
    co_return false;
  }
  co_return true;
}

template <class Stream>
Awaitable<bool> Session<Stream>::Writer::DoWrite(std::string_view chunk) {
  // Reports success, so a handler that streams runs the same way for HEAD as for GET.
  if (discard_) co_return true;
  error_code ec;
  const WriteDeadline deadline(s_);
  // make_chunk adds the size in hex and the line ends: "hello" travels as 5\r\nhello\r\n.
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
  // Without chunked framing the last bytes are an ordinary write, which also covers the discard
  // case.
  if (!last.empty() && !chunked_) co_return co_await DoWrite(last);
  // Nothing marks the end here: either only a header was due, or the closing of the connection
  // ends the answer.
  if (discard_ || !chunked_) co_return true;
  error_code ec;
  const WriteDeadline deadline(s_);
  if (last.empty()) {
    std::tie(ec, std::ignore) = co_await asio::async_write(s_.stream_, bhttp::make_chunk_last(), kTuple);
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
  // gone_ makes handle skip the answer, close_after_ ends the serve loop, and the cancellation
  // reaches a handler that is still running. Between requests there is no context and only the
  // flags are set.
  gone_ = true;
  close_after_ = true;
  if (current_ctx_ != nullptr) current_ctx_->cancellation.Cancel();
}

template <class Stream>
void Session<Stream>::startMonitor() {
  monitoring_ = true;
  armMonitor();
}

template <class Stream>
void Session<Stream>::armMonitor() {
  monitor_pending_ = true;
  // The copy in the callback keeps the session alive until the read completes. Meanwhile the read
  // owns the space prepared in buffer_, so nothing else may read from the stream or touch the
  // buffer before stopMonitor has returned.
  auto self = this->shared_from_this();
  stream_.async_read_some(buffer_.prepare(4096),
                          [self](const error_code& ec, size_t n) { self->onMonitorRead(ec, n); });
}

template <class Stream>
void Session<Stream>::onMonitorRead(const error_code& ec, size_t n) {
  if (!ec) {
    // A pipelined next request: keep its bytes for later, up to the header limit.
    buffer_.commit(n);
    // Once the buffer holds max_header_bytes the watch ends, so a client cannot pile up data while
    // a handler runs. From then on its departure shows only when a write fails.
    if (monitoring_ && buffer_.size() < srv_.opts.max_header_bytes) {
      armMonitor();
      return;
    }
  } else if (ec != asio::error::operation_aborted || closing_) {
    // An aborted read is usually stopMonitor's own cancel and means nothing; with closing_ set it
    // comes from CloseNow. Any other error, the end of the client's stream included, counts as a
    // departure.
    clientGone();
  }
  // Cleared before the waiter is woken, because stopMonitor checks it again on waking.
  monitor_pending_ = false;
  if (monitor_waiter_ != nullptr) monitor_waiter_->cancel();
}

template <class Stream>
Awaitable<void> Session<Stream>::stopMonitor() {
  // Comes first, so that a read that completes with data just before the cancel is kept in buffer_
  // but not armed again.
  monitoring_ = false;
  if (!monitor_pending_) co_return;
  // No write is under way now, so cancelling everything on the socket only stops the watch.
  lowest().socket().cancel();
  // Never expires by itself: it serves as a signal, woken when onMonitorRead cancels it. On the
  // reactor's single thread that cannot happen between the check and the wait.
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
  // Callers do not continue the connection after an error answer, and this tells the client so.
  res.keep_alive(false);
  res.body() = std::string(body);
  // Derives Content-Length from the body, so the body must be set first.
  res.prepare_payload();
  lowest().expires_after(kLingerTime);
  // The result is dropped on purpose: the connection closes whether or not the client took the
  // answer.
  co_await bhttp::async_write(stream_, res, kTuple);
}

template <class Stream>
Awaitable<void> Session<Stream>::lingerClose() {
  error_code ec;
  // Closes only the sending side: the client sees the answer end while its own bytes can still be
  // taken in.
  socket().shutdown(tcp::socket::shutdown_send, ec);
  // Set once for the whole loop, so the two seconds cover all reads together, not each one.
  lowest().expires_after(kLingerTime);
  char scratch[16384];
  size_t total = 0;
  while (!ec && total < kLingerBytes && !closing_) {
    size_t n = 0;
    // Reads below TLS: the bytes are thrown away, so there is no need to decrypt them.
    std::tie(ec, n) = co_await lowest().async_read_some(asio::buffer(scratch), kTuple);
    total += n;
  }
}

// Waits for the next request and reads its header and body. False: close the connection.
template <class Stream>
Awaitable<bool> Session<Stream>::readRequest(RequestParser& parser,
                                             bool first) {
  const auto& o = srv_.opts;
  // Bytes left by a pipelining client start the next request at once, without the idle wait.
  if (buffer_.size() == 0) {
    // Idle until the first byte: the keep-alive limit applies, the header limit after it.
    idle_ = true;
    if (close_after_) co_return false;
    lowest().expires_after(first ? o.read_header_timeout : o.idle_timeout);
    auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(4096), kTuple);
    if (ec) co_return false;
    buffer_.commit(n);
  }
  // From here on OnShutdown no longer closes the connection but lets this request finish.
  idle_ = false;

  parser.header_limit(static_cast<std::uint32_t>(std::min<size_t>(o.max_header_bytes, UINT32_MAX)));
  parser.body_limit(o.max_body_bytes);
  // One deadline for the whole header; sending it byte by byte does not extend it.
  lowest().expires_after(o.read_header_timeout);
  auto [ec, n] = co_await bhttp::async_read_header(stream_, buffer_, parser, kTuple);
  if (ec == bhttp::error::header_limit) {
    co_await writeError(431, R"({"error":"request header fields too large"})");
    co_await lingerClose();
    co_return false;
  }
  if (ec == bhttp::error::body_limit) {
    co_await writeError(413, R"({"error":"request body too large"})");
    co_await lingerClose();
    co_return false;
  }
  if (ec) {
    // A request the parser refused gets an answer; a timeout or a dropped connection does not.
    if (isParseError(ec) && !closing_) {
      co_await writeError(400, R"({"error":"malformed request"})");
      co_await lingerClose();
    }
    co_return false;
  }
  // The stream's own timer goes off here. The body read and the answer use io_deadline instead,
  // and a timer left running would break the monitor's read during a slow handler.
  lowest().expires_never();

  if (!parser.is_done()) {
    const auto& msg = parser.get();
    std::string_view raw_path, raw_query;
    const size_t limit =
        SplitTarget(msg.target(), raw_path, raw_query) ? BodyLimitFor(o.max_body_bytes, o.body_limits_by_prefix, raw_path) : o.max_body_bytes;
    // Checked before 100 Continue is sent, so a client that waits for it is refused without
    // uploading anything.
    if (const auto len = parser.content_length(); len && *len > limit) {
      co_await writeError(413, R"({"error":"request body too large"})");
      co_await lingerClose();
      co_return false;
    }
    parser.body_limit(limit);
    // Large uploads (curl's, for one) wait for this before sending the body.
    const auto expect = msg[bhttp::field::expect];
    // An HTTP/1.0 client does not know interim answers and would take this one for the final
    // answer.
    if (!expect.empty() && EqualsIgnoreCase(expect, "100-continue") && msg.version() >= 11) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [wec, wn] = co_await asio::async_write(
          stream_, asio::buffer(kContinue.data(), kContinue.size()), kTuple);
      if (wec) co_return false;
    }
    error_code bec;
    while (!bec && !parser.is_done()) {
      // Each read that brings bytes moves the deadline on; a client that stops sending is cut.
      io_deadline = std::chrono::steady_clock::now() + o.read_body_timeout;
      std::tie(bec, std::ignore) = co_await bhttp::async_read_some(stream_, buffer_, parser, kTuple);
    }
    // Lifted before any error answer, which runs under the linger time instead.
    io_deadline = SteadyTime::max();
    if (bec == bhttp::error::body_limit) {
      co_await writeError(413, R"({"error":"request body too large"})");
      co_await lingerClose();
      co_return false;
    }
    if (bec) {
      if (isParseError(bec) && !closing_) {
        co_await writeError(400, R"({"error":"malformed request"})");
        co_await lingerClose();
      }
      co_return false;
    }
  }
  co_return true;
}

template <class Stream>
Awaitable<void> Session<Stream>::handle(RequestParser& parser) {
  auto& msg = parser.get();

  Request req;
  // The whole message has been read by now, so unlike the refusals in readRequest this one needs
  // no lingerClose.
  if (!buildRequest(msg, req)) {
    co_await writeError(400, R"({"error":"malformed request target"})");
    close_after_ = true;
    co_return;
  }
  if (req.body.capacity() < req.body.size() + kBodyPadding) {
    req.body.reserve(req.body.size() + kBodyPadding);
  }
  req.peer_ip = peer_ip_;
  req.peer_port = peer_port_;
  req.tls = kTLS;

  // Fixed before the handler runs, because a streamed answer sends its Connection header from it
  // midway.
  const bool keep_alive = msg.keep_alive() && !close_after_ && !reactor_.shutting_down;
  RequestContext ctx;
  Writer w(*this, ctx, req.method == "HEAD", msg.version(), keep_alive);

  // Set before the monitor starts, so that a client lost at any moment of the handler reaches this
  // context.
  current_ctx_ = &ctx;
  startMonitor();
  std::exception_ptr fault;
  try {
    co_await srv_.engine.Serve(req, ctx, w);
  } catch (...) {
    // Only stored here: a catch block may not co_await, and the monitor has to be stopped before
    // the fault is dealt with.
    fault = std::current_exception();
  }
  // Must finish before `ctx` goes out of scope, before the answer below is written, since the
  // cancel hits everything on the socket, and before buffer_ is read again.
  co_await stopMonitor();
  current_ctx_ = nullptr;

  if (fault) handleEscapedFault(fault, req, w);

  // An aborted stream is left without its last chunk, so the client can tell that it broke off.
  if (gone_ || w.client_gone() || w.aborted()) {
    close_after_ = true;
    co_return;
  }
  // Shutdown may have begun while the handler ran. For a stream whose header is already out this
  // only affects whether the connection is reused.
  if (EqualsIgnoreCase(w.headers().Get("Connection"), "close") || reactor_.shutting_down) {
    w.set_keep_alive(false);
  }
  switch (w.state()) {
    case ResponseWriter::State::kNone:
      w.Send(200);
      [[fallthrough]];
    case ResponseWriter::State::kWhole:
      co_await w.WriteWhole();
      break;
    case ResponseWriter::State::kStreaming:
      co_await w.End();
      break;
    case ResponseWriter::State::kEnded:
      break;
  }
  // Also closes after an HTTP/1.0 stream, where DoBeginStream turned keep-alive off because the
  // close ends the body.
  if (!w.keep_alive() || w.client_gone()) close_after_ = true;
}

template <class Stream>
Awaitable<void> Session<Stream>::serve() {
  error_code ec;
  const tcp::endpoint peer = socket().remote_endpoint(ec);
  // The client can be gone before its session starts; then there is no peer address and nothing to
  // serve.
  if (ec) co_return;
  peer_ip_ = peerAddress(peer);
  peer_port_ = peer.port();
  // Without this, small flushed chunks could be held back while earlier data awaits its
  // acknowledgement.
  socket().set_option(tcp::no_delay(true), ec);

  if constexpr (kTLS) {
    // The handshake gets the header timeout, so a client that connects and stays silent does not
    // hold the connection.
    lowest().expires_after(srv_.opts.read_header_timeout);
    auto [hec] = co_await stream_.async_handshake(asio::ssl::stream_base::server, kTuple);
    if (hec) co_return;
    const unsigned char* alpn = nullptr;
    unsigned int alpn_len = 0;
    SSL_get0_alpn_selected(stream_.native_handle(), &alpn, &alpn_len);
    // The selected name has no closing NUL, hence the length test first; without ALPN the length
    // is 0 and memcmp is not reached.
    if (alpn_len == 2 && std::memcmp(alpn, "h2", 2) == 0) {
      // Otherwise the handshake's timer would still run and cut the HTTP/2 connection.
      lowest().expires_never();
      // Once h2_ is set, shutdown, deadlines and closing are passed on to it.
      h2_ = H2Connection::Make(srv_, reactor_, *this, stream_, peer_ip_, peer_port_);
      co_await h2_->Run();
      co_return;
    }
  }

  bool first = true;
  while (!close_after_) {
    // A Beast parser reads a single message, so each request gets a new one; unread bytes carry
    // over in buffer_.
    RequestParser parser;
    if (!co_await readRequest(parser, first)) break;
    first = false;
    co_await handle(parser);
  }
}

template <class Stream>
Awaitable<void> Session<Stream>::Run([[maybe_unused]] std::shared_ptr<Session> self) {
  reactor_.sessions.insert(this);
  // The reactor may have begun to shut down between the accept and this point; such a connection
  // is closed unserved.
  if (!reactor_.shutting_down) {
    try {
      co_await serve();
    } catch (const std::exception& e) {
      reportToStderr(std::string("http: connection failed: ") + e.what());
    }
  }
  closing_ = true;
  beast::get_lowest_layer(stream_).close();
  // Leaving the set comes before MaybeStop, and the count matches the one AcceptLoop added before
  // the session was started.
  reactor_.sessions.erase(this);
  srv_.open_connections.fetch_sub(1, std::memory_order_relaxed);
  reactor_.MaybeStop();
}

// ---------------------------------------------------------------------------------------------
// Server

Server::Impl::~Impl() {
  // Pending handlers and coroutine frames go with the io_contexts, before what they refer to.
  acceptor.reset();
  for (auto& r : reactors) {
    r->deadline_timer.reset();
    r->work.reset();
  }
  reactors.clear();
}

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
  // TLS 1.2 is the lowest version accepted, whatever the system's OpenSSL configuration allows.
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  error_code ec;
  ssl->use_certificate_chain(asio::buffer(*cert), ec);
  if (ec) return Fail(Error("tls: load certificate " + opts.cert_file + ": " + errorText(ec)));
  ssl->use_private_key(asio::buffer(*key), asio::ssl::context::pem, ec);
  if (ec) return Fail(Error("tls: load private key " + opts.key_file + ": " + errorText(ec)));
  if (SSL_CTX_check_private_key(ctx) != 1) {
    return Fail(Error("tls: private key does not match public key"));
  }
  SSL_CTX_set_alpn_select_cb(ctx, selectALPN, nullptr);
  return Ok();
}

Result<void> Server::Impl::Listen() {
  {
    std::lock_guard lock(mu);
    if (state != State::kNew) return Fail(Error("http: server already listening"));
  }
  // A misconfigured engine fails here, before certificates are read or a socket is opened.
  if (auto v = engine.Validate(); !v) return Fail(v.error().Wrap("http"));

  std::string host = opts.host.empty() ? std::string("0.0.0.0") : opts.host;
  const std::string addr = host + ":" + std::to_string(opts.port);
  const std::string prefix = "listen tcp " + addr;
  // An IPv6 host must be written in brackets, as in "[::]", and loses them for parsing. Without
  // them its colons could not be told from the one before the port, so the branch below rejects
  // it.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return Fail(Error(prefix + ": address " + addr + ": too many colons in address"));
  }

  if (opts.tls) {
    if (auto t = LoadTLS(); !t) return t;
  }

  // hardware_concurrency may return 0 when the number is unknown; at least one reactor is needed.
  const unsigned n =
      opts.workers != 0 ? opts.workers : std::max(1u, std::thread::hardware_concurrency());
  // Reactors left by a Listen that failed later on are used again.
  if (reactors.empty()) {
    for (unsigned i = 0; i < n; ++i) reactors.push_back(std::make_unique<Reactor>());
  }
  asio::io_context& ioc = reactors.front()->ioc;

  error_code ec;
  tcp::endpoint endpoint;
  // `ec` decides the branch: a literal address is used directly, anything else is looked up as a
  // name, which blocks the caller.
  const auto ip = asio::ip::make_address(host, ec);
  if (!ec) {
    endpoint = tcp::endpoint(ip, opts.port);
  } else {
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve(host, std::to_string(opts.port), ec);
    if (ec || results.empty()) {
      return Fail(Error(prefix + ": lookup " + host + ": " + (ec ? errorText(ec) : "no address")));
    }
    // Only the first address found is bound.
    endpoint = results.begin()->endpoint();
  }

  acceptor.emplace(ioc);
  acceptor->open(endpoint.protocol(), ec);
  if (ec) return Fail(Error(prefix + ": socket: " + errorText(ec)));
  // Lets a restarted server bind while old connections linger in TIME_WAIT; a live listener
  // on the port still makes bind fail.
  acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  // Lets "[::]" take IPv4 clients too; peerAddress turns their mapped addresses back into plain
  // ones.
  if (endpoint.address().is_v6() && endpoint.address().is_unspecified()) {
    acceptor->set_option(asio::ip::v6_only(false), ec);
  }
  acceptor->bind(endpoint, ec);
  if (ec) return Fail(Error(prefix + ": bind: " + errorText(ec)));
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(Error(prefix + ": listen: " + errorText(ec)));
  bound_port = acceptor->local_endpoint(ec).port();

  std::lock_guard lock(mu);
  state = State::kListening;
  return Ok();
}

void Server::Impl::StartSession(Reactor& r, tcp::socket sock) {
  // Receives whatever exception leaves Run, or null after a normal end, for which reportFailure
  // writes nothing.
  auto onDone = [](std::exception_ptr e) { reportFailure("http: connection failed: ", e); };
  if (ssl) {
    auto s = std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(
        shared, r, beast::tcp_stream(std::move(sock)), *ssl);
    // Passing `s` itself stores an owner in the coroutine's frame. The coroutine runs on the
    // chosen reactor's thread, not on the accept loop's.
    asio::co_spawn(r.ioc, s->Run(s), onDone);
  } else {
    auto s = std::make_shared<Session<beast::tcp_stream>>(shared, r, std::move(sock));
    asio::co_spawn(r.ioc, s->Run(s), onDone);
  }
}

Awaitable<void> Server::Impl::AcceptLoop() {
  // 0 after each successful accept; repeated failures wait 5, 10, 20 and so on up to 640 ms, then
  // 1000 ms each time.
  auto backoff = std::chrono::milliseconds(0);
  asio::steady_timer timer(acceptor->get_executor());
  while (acceptor->is_open()) {
    // Chosen before the accept, because the new socket is tied to this reactor's io_context from
    // the start. With three reactors the order is 0, 1, 2, 0; failed and refused accepts take a
    // turn as well.
    Reactor& r = *reactors[next_reactor];
    next_reactor = (next_reactor + 1) % reactors.size();
    auto [ec, sock] = co_await acceptor->async_accept(r.ioc, kTuple);
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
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
    // Only this loop adds to the count, so test and increment need not be one atomic step;
    // sessions ending meanwhile can only lower it.
    if (shared.open_connections.load(std::memory_order_relaxed) >= opts.max_connections) {
      const SteadyTime now = std::chrono::steady_clock::now();
      // At most one warning a second, however many connections are turned away.
      if (now - last_cap_warning >= std::chrono::seconds(1)) {
        last_cap_warning = now;
        const std::string text = "connection limit reached, closing new connections";
        if (opts.warn) {
          opts.warn(text);
        } else {
          reportToStderr("http: " + text);
        }
      }
      error_code ignored;
      sock.close(ignored);
      continue;
    }
    // Counted here and not in Run, which starts later on another thread: a burst could otherwise
    // pass the limit before its sessions were counted.
    shared.open_connections.fetch_add(1, std::memory_order_relaxed);
    StartSession(r, std::move(sock));
  }
}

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
    // Called without holding `mu`, since Listen locks it itself and std::mutex is not recursive.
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
    // Queued before the thread exists and run once it does, so that Sweep works on the reactor's
    // own thread.
    asio::post(rp->ioc, [rp, every = opts.deadline_sweep] { rp->Sweep(every); });
    rp->thread = std::thread([rp] {
      // An exception thrown by a handler leaves run() but not the io_context, which may be run
      // again without a restart; one bad handler thus does not take down the other connections. A
      // normal return ends the thread.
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

void Server::Impl::Wait() {
  std::lock_guard lock(join_mu);
  for (auto& r : reactors) {
    // Threads not yet started or already joined are skipped, so Wait returns at once before Start.
    // It must not be called from a reactor thread, which cannot join itself.
    if (r->thread.joinable()) r->thread.join();
  }
}

void Server::Impl::Shutdown(std::chrono::steady_clock::time_point deadline) {
  bool already_stopping = false;
  {
    std::lock_guard lock(mu);
    // No thread runs yet, so the acceptor can be closed directly and there is nothing to wait for.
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
  // The later caller's own deadline is not used; the first caller's holds.
  if (already_stopping) {
    // Another caller runs the shutdown: wait for it to finish.
    Wait();
    return;
  }

  // The acceptor belongs to the first reactor and is not thread-safe, so it is closed on that
  // thread.
  asio::post(reactors.front()->ioc, [this] {
    error_code ec;
    acceptor->close(ec);
  });
  for (auto& rp : reactors) {
    Reactor* r = rp.get();
    asio::post(r->ioc, [r, deadline] {
      r->shutting_down = true;
      // A copy, so that a session leaving the set during the loop does not invalidate the
      // iteration.
      const std::vector<SessionBase*> sessions(r->sessions.begin(), r->sessions.end());
      for (auto* s : sessions) s->OnShutdown();
      r->MaybeStop();
      if (r->stopped) return;
      // A deadline already past fires at once, which is how the destructor closes everything
      // without delay.
      r->deadline_timer.emplace(r->ioc, deadline);
      r->deadline_timer->async_wait([r](const error_code& ec) {
        if (ec || r->stopped) return;
        const std::vector<SessionBase*> left(r->sessions.begin(), r->sessions.end());
        for (auto* s : left) s->CloseNow();
        // CloseNow also cancels running handlers; this gives them time to return, and their
        // sessions time to leave, before Stop.
        r->deadline_timer->expires_after(kStopGrace);
        r->deadline_timer->async_wait([r](const error_code& ec2) {
          if (!ec2 && !r->stopped) r->Stop();
        });
      });
    });
  }
  Wait();
  // Locked only after Wait, because a second caller of Shutdown needs `mu` to see that the server
  // is stopping.
  std::lock_guard lock(mu);
  state = State::kStopped;
}

Server::Server(Engine& engine, ServerOptions options)
    : impl_(std::make_unique<Impl>(engine, std::move(options))) {}

// With the present moment as deadline, open requests are cut off rather than finished. After an
// earlier Shutdown this returns at once.
Server::~Server() { Shutdown(std::chrono::steady_clock::now()); }

Result<void> Server::Listen() { return impl_->Listen(); }

uint16_t Server::port() const { return impl_->bound_port; }

size_t Server::OpenConnections() const {
  return impl_->shared.open_connections.load(std::memory_order_relaxed);
}

size_t Server::OpenHttp2Streams() const {
  return impl_->shared.open_h2_streams.load(std::memory_order_relaxed);
}

Result<void> Server::Start() { return impl_->Start(); }

void Server::Wait() { impl_->Wait(); }

Result<void> Server::Run() {
  // Blocks until another thread calls Shutdown; a failed start returns its error without waiting.
  if (auto s = impl_->Start(); !s) return s;
  impl_->Wait();
  return Ok();
}

void Server::Shutdown(std::chrono::steady_clock::time_point deadline) { impl_->Shutdown(deadline); }

}  // namespace corvane::http
