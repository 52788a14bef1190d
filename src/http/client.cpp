#include "http/client.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "http/request.hpp"

namespace corvane::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A hostile upstream could send headers without end.
constexpr uint32_t kMaxHeaderBytes = 1 << 20;
// Nor a chunk-size line (extensions included) or a trailer section without end.
constexpr size_t kMaxChunkLineBytes = 64 * 1024;
// Reads start at what a short answer takes whole and grow while they fill. A plain
// connection holds its buffer only while bytes are arriving, so this costs a stream that waits
// between events nothing.
constexpr size_t kFirstReadBytes = 16 * 1024;
// A TLS connection's buffer stays while it waits: its reads start small.
constexpr size_t kFirstTlsReadBytes = 4096;
// Room made up front for the answer's header fields, so that a usual answer fills its list
// without growing it field by field.
constexpr size_t kUsualAnswerFields = 8;
constexpr size_t kMaxReadBytes = 64 * 1024;
// How often a reactor looks for exchanges past their deadline; deadlines hold to within this.
constexpr auto kSweepEvery = std::chrono::milliseconds(250);
// Idle connections kept per reactor and origin, and for how long.
constexpr size_t kMaxIdlePerOrigin = 1024;
constexpr auto kMaxIdleTime = std::chrono::seconds(60);

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Methods a client may repeat without changing what the first attempt did.
bool isIdempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "PUT" || method == "DELETE" ||
         method == "OPTIONS" || method == "TRACE";
}

std::string basicCredentials(std::string_view user_info) {
  std::string out(4 * ((user_info.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(user_info.data()),
                                static_cast<int>(user_info.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return "Basic " + out;
}

Result<void> validate(const UpstreamRequest& req) {
  const auto invalid = [&](std::string_view what) {
    return Fail(Error::Invalid(RedactUrls(std::string(what), req.url)));
  };
  if (!IsToken(req.method)) return invalid("invalid upstream request method");
  for (const auto& [name, value] : req.headers) {
    if (!IsToken(name) || !IsSafeHeaderValue(value)) {
      return invalid("invalid upstream request header " + name.substr(0, 64));
    }
  }
  return Ok();
}

// The request line and header, written as given: our header list in its order, the Host of
// the URL, and the framing for the body actually sent.
std::string requestHead(const UpstreamRequest& req, const UrlTarget& t) {
  const std::string credentials =
      t.user_info.empty() ? std::string() : basicCredentials(t.user_info);
  // Room for everything, then one pass that copies straight into it.
  size_t size =
      req.method.size() + t.target.size() + t.host_header.size() + credentials.size() + 96;
  for (const auto& [n, v] : req.headers) size += n.size() + v.size() + 4;
  std::string head;
  head.resize_and_overwrite(size, [&](char* const begin, size_t) {
    char* p = begin;
    const auto put = [&p](std::string_view text) {
      std::memcpy(p, text.data(), text.size());
      p += text.size();
    };
    put(req.method);
    put(" ");
    put(t.target);
    put(" HTTP/1.1\r\nHost: ");
    put(t.host_header);
    put("\r\n");
    bool has_authorization = false;
    for (const auto& [name, value] : req.headers) {
      if (EqualsIgnoreCase(name, "Host") || EqualsIgnoreCase(name, "Content-Length") ||
          EqualsIgnoreCase(name, "Transfer-Encoding")) {
        continue;
      }
      has_authorization |= EqualsIgnoreCase(name, "Authorization");
      put(name);
      put(": ");
      put(value);
      put("\r\n");
    }
    if (!credentials.empty() && !has_authorization) {
      put("Authorization: ");
      put(credentials);
      put("\r\n");
    }
    if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
      put("Content-Length: ");
      p = std::to_chars(p, p + 24, req.body.size()).ptr;
      put("\r\n");
    }
    put("\r\n");
    return static_cast<size_t>(p - begin);
  });
  return head;
}

// Beast's parser handing the answer's pieces straight to where the exchange keeps them: the
// header fields in the order received (Beast's own field container groups repeated names),
// the body bytes appended to what the reader has not taken yet.
class AnswerParser final : public bhttp::basic_parser<false> {
 public:
  AnswerParser(HeaderList& headers, std::string& body) : headers_(headers), body_(body) {}
  int status() const { return status_; }

 private:
  void on_request_impl(bhttp::verb, beast::string_view, beast::string_view, int,
                       error_code&) override {}
  void on_response_impl(int code, beast::string_view, int, error_code&) override { status_ = code; }
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                     error_code&) override {
    auto& [n, v] = headers_.emplace_back();
    n.assign(name.data(), name.size());
    v.assign(value.data(), value.size());
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(beast::string_view body, error_code&) override {
    body_.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override {
    body_.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  HeaderList& headers_;
  std::string& body_;
  int status_ = 0;
};

struct Connection;

// The target of an idle connection's armed wait. The wait's handler may run after the
// connection is gone, so it reaches the connection only through here.
struct IdleWatch {
  Connection* conn = nullptr;  // cleared when the connection is destroyed
};

// One upstream connection, plain or TLS, with the bytes read but not yet parsed.
struct Connection {
  explicit Connection(asio::io_context& ioc) : socket(ioc) {}
  ~Connection() {
    if (watch) watch->conn = nullptr;
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  tcp::socket socket;                                   // plain connections
  std::unique_ptr<asio::ssl::stream<tcp::socket>> tls;  // TLS ones own their socket here
  beast::flat_buffer buffer;
  size_t next_read = kFirstReadBytes;
  std::string pool_key;
  SteadyTime idle_since{};

  // While pooled, a readiness wait stays armed on the socket, so that a close or bytes nobody
  // asked for are seen when they arrive, not only when the connection is next used. A plain
  // connection's wait stays armed when the connection is taken, so that the answer's wait
  // costs no epoll_ctl: Transfer::ReadMore queues its own behind it, then cancels this one
  // through `idle_cancel` (its own then heads the queue, still armed).
  std::shared_ptr<IdleWatch> watch;  // made on first pooling, kept for the connection's life
  asio::cancellation_signal idle_cancel;
  bool idle = false;     // in the pool
  bool armed = false;    // the idle wait has not reported yet
  uint32_t watches = 0;  // idle waits armed so far: which one a report is of
  bool spoiled = false;  // a close, an error or bytes were seen while idle
  // The upstream's orderly close came before it had the request: the idle wait reported
  // while the request was still being written, and the read then found the end.
  bool closed_by_peer = false;
  bool ready_while_writing = false;  // plain: the idle wait reported before the write was done
  // Plain: the last read took all there was (it did not fill its buffer), or nothing has been
  // read yet: the next read waits for readiness first rather than trying at once.
  bool drained = true;

  tcp::socket& Lowest() { return tls ? tls->next_layer() : socket; }

  // Pending operations complete with operation_aborted.
  void Close() {
    error_code ec;
    Lowest().close(ec);
  }

  // Nothing left over after an answer: no unparsed bytes, and none inside the TLS layer (an
  // upstream that over-sent in the same record or read). The TLS layer reads from a memory
  // buffer that Asio fills, so the peek costs no system call.
  bool Clean() {
    if (buffer.size() != 0 || spoiled) return false;
    if (!tls) return true;
    SSL* ssl = tls->native_handle();
    char c;
    const int n = SSL_peek(ssl, &c, 1);
    if (n > 0) return false;
    const bool nothing = SSL_get_error(ssl, n) == SSL_ERROR_WANT_READ;
    ERR_clear_error();
    return nothing;
  }

  asio::awaitable<std::tuple<error_code, size_t>> Write(
      const std::array<asio::const_buffer, 2>& bufs) {
    if (tls) co_return co_await asio::async_write(*tls, bufs, kTuple);
    // A request nearly always fits the socket's send buffer: it goes out at once (the socket
    // is non-blocking from its connect), without a round through the reactor; the rest, if
    // any, as the socket takes it.
    error_code ec;
    size_t n = 0;
    if (socket.non_blocking()) {
      n = socket.write_some(bufs, ec);
      if (ec != asio::error::would_block && (ec || n == asio::buffer_size(bufs))) {
        co_return std::tuple(ec, n);
      }
    }
    beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(bufs);
    rest.consume(n);
    auto [wec, wn] = co_await asio::async_write(socket, rest, kTuple);
    co_return std::tuple(wec, n + wn);
  }

  // Reads what has arrived on a TLS connection into `buffer`, at most `limit` bytes.
  asio::awaitable<error_code> ReadTls(size_t limit) {
    const size_t want = std::max<size_t>(1, std::min(next_read, limit));
    auto [ec, n] = co_await tls->async_read_some(buffer.prepare(want), kTuple);
    committed(n, want);
    co_return n > 0 ? error_code() : ec;
  }

  // Reads what has arrived on a plain connection into `buffer`, at most `limit` bytes, without
  // waiting: would_block when nothing has.
  error_code TryRead(size_t limit) {
    const size_t want = std::max<size_t>(1, std::min(next_read, limit));
    error_code ec;
    const size_t n = socket.read_some(buffer.prepare(want), ec);  // the socket does not block
    drained = n < want;
    committed(n, want);
    return n > 0 ? error_code() : ec;
  }

 private:
  void committed(size_t n, size_t want) {
    buffer.commit(n);
    if (n == want && next_read < kMaxReadBytes) next_read *= 2;
  }
};

}  // namespace

class Transfer;

// The upstream side of one reactor: its idle connections by origin, its TLS context, and
// the sweep that ends exchanges past their deadline. Made on first use by a Send on that
// io_context and touched only from its thread. It keeps no wait pending while no exchange is
// in flight, so an io_context without other work runs out of it.
class ReactorPool : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit ReactorPool(asio::io_context& ioc) : asio::execution_context::service(ioc), ioc_(ioc) {
    // The socket and timer services must exist before this one: services shut down in
    // reverse order, so ours shuts down while theirs still work.
    sweep_timer_.emplace(ioc);
    tcp::socket probe(ioc);
  }

  void shutdown() override {
    closing_ = true;
    if (sweep_timer_) sweep_timer_->cancel();
    idle_.clear();  // closes them
  }

  asio::io_context& ioc() { return ioc_; }
  bool closing() const { return closing_; }

  // The most recently used idle connection to `key` that is still open, or null.
  std::unique_ptr<Connection> TakeIdle(const std::string& key) {
    auto it = idle_.find(key);
    if (it == idle_.end()) return nullptr;
    auto& list = it->second;
    const SteadyTime stale = SteadyClock::now() - kMaxIdleTime;
    while (!list.empty()) {
      std::unique_ptr<Connection> c = std::move(list.back());
      list.pop_back();
      c->idle = false;
      if (c->idle_since > stale && !c->spoiled) {
        Unwatch(*c);
        return c;
      }
    }
    return nullptr;
  }

  void PutIdle(std::unique_ptr<Connection> c) {
    if (closing_) return;
    auto& list = idle_[c->pool_key];
    if (list.size() >= kMaxIdlePerOrigin) return;
    c->idle_since = SteadyClock::now();
    c->buffer.shrink_to_fit();  // empty (Clean): an idle connection holds no read buffer
    Watch(*c);
    list.push_back(std::move(c));
  }

  // Idle connections kept, over all origins.
  size_t IdleCount() const {
    size_t n = 0;
    for (const auto& [key, list] : idle_) n += list.size();
    return n;
  }

  // The context of this reactor's TLS connections: the system's roots, peer verification.
  Result<asio::ssl::context*> Tls() {
    if (tls_) return &*tls_;
    try {
      asio::ssl::context ctx(asio::ssl::context::tls_client);
      ctx.set_default_verify_paths();
      ctx.set_verify_mode(asio::ssl::verify_peer);
      ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_compression);
      SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
      // Idle connections give their read and write buffers back.
      SSL_CTX_set_mode(ctx.native_handle(), SSL_MODE_RELEASE_BUFFERS);
      tls_.emplace(std::move(ctx));
    } catch (const boost::system::system_error& e) {
      return Fail(Error("upstream TLS context: " + std::string(e.what())));
    }
    return &*tls_;
  }

  void Track(Transfer* t) {
    timed_.insert(t);
    if (!sweeping_ && !closing_) ArmSweep();
  }
  void Untrack(Transfer* t) {
    timed_.erase(t);
    if (timed_.empty() && sweeping_ && !closing_) {
      sweeping_ = false;
      sweep_timer_->cancel();  // no wait left behind once nothing is in flight
    }
  }

 private:
  void ArmSweep();
  void Sweep();

  void Watch(Connection& c) {
    if (!c.watch) {
      c.watch = std::make_shared<IdleWatch>();
      c.watch->conn = &c;
    }
    c.idle = true;
    c.armed = true;
    const uint32_t nth = ++c.watches;
    // Readiness rather than a read: arming costs one epoll_ctl (Asio would try a read at once,
    // one recv that finds nothing), and bytes already there are reported as well.
    auto report = [this, w = c.watch, nth](const error_code& ec) { OnIdleEvent(*w, nth, ec); };
    if (c.tls) {
      c.Lowest().async_wait(tcp::socket::wait_read, std::move(report));
    } else {
      c.socket.async_wait(tcp::socket::wait_read,
                          asio::bind_cancellation_slot(c.idle_cancel.slot(), std::move(report)));
    }
    // An idle connection is no work of its own: a reactor without exchanges in flight still
    // runs out of work (balanced when the wait reports).
    ioc_.get_executor().on_work_finished();
  }

  // Called when a connection is taken for a request. A plain connection's wait stays armed
  // until the exchange waits for its answer (Transfer::ReadMore). A TLS connection's is
  // cancelled, and one that has already seen something but not yet reported spoils the
  // connection when it does (the exchange then fails).
  static void Unwatch(Connection& c) {
    if (!c.armed || !c.tls) return;
    error_code ec;
    c.Lowest().cancel(ec);
  }

  // `nth`: which of the connection's idle waits reports. A connection taken, used and pooled
  // again before the wait of its last time in the pool has reported is idle and watched once
  // more by then: that report is stale (the wait now armed sees the same readiness), and
  // neither spoils it nor disarms the wait now armed.
  void OnIdleEvent(IdleWatch& w, uint32_t nth, const error_code& ec) {
    ioc_.get_executor().on_work_started();
    Connection* c = w.conn;
    if (c == nullptr) return;  // closed and gone
    if (nth != c->watches) return;
    c->armed = false;
    if (!c->idle) {
      if (ec == asio::error::operation_aborted) return;  // taken
      if (!c->tls) {
        // Taken, and the exchange has not waited yet (its request was still going out): the
        // answer has arrived, or a close (or bytes that came just before the take, which
        // nothing can tell from it). The exchange reads at once.
        c->drained = false;
        return;
      }
    }
    if (c->idle && !ec) {
      // What arrived, read without waiting. Readiness can be stale (reported by a poll made
      // before the last read took the bytes), and a TLS upstream may send records that carry
      // no data (session tickets): nothing to read keeps it pooled.
      char b;
      error_code read_ec;
      size_t n = 0;
      if (c->tls) {
        c->Lowest().non_blocking(true, read_ec);
        if (!read_ec) n = c->tls->read_some(asio::buffer(&b, 1), read_ec);
      } else {
        n = c->socket.read_some(asio::buffer(&b, 1), read_ec);  // the socket does not block
      }
      if (n == 0 && read_ec == asio::error::would_block) return Watch(*c);
    }
    // A close, an error or bytes nobody asked for: it can carry no further answer.
    c->spoiled = true;
    if (!c->idle) {
      c->Close();
      return;
    }
    auto it = idle_.find(c->pool_key);
    if (it == idle_.end()) return;
    std::erase_if(it->second, [c](const auto& p) { return p.get() == c; });
    if (it->second.empty()) idle_.erase(it);
  }

  asio::io_context& ioc_;
  std::optional<asio::steady_timer> sweep_timer_;
  bool sweeping_ = false;
  bool closing_ = false;
  std::unordered_map<std::string, std::vector<std::unique_ptr<Connection>>> idle_;
  std::optional<asio::ssl::context> tls_;
  std::unordered_set<Transfer*> timed_;  // exchanges with a deadline, in flight
};

asio::execution_context::id ReactorPool::id;

// One request and its answer: the connection (pooled or new), the parser, and the body bytes
// parsed but not yet read. Lives in the coroutine that sent it, then in its BodyReader; runs
// on one reactor. The connection goes back to the pool the moment the answer is complete.
class Transfer {
 public:
  Transfer(ReactorPool& pool, const ClientOptions& options, std::optional<SteadyTime> deadline,
           UpstreamRequest req)
      : pool_(pool), options_(options), deadline_(deadline), req_(std::move(req)) {
    if (deadline_) pool_.Track(this);
  }
  ~Transfer() {
    cancel_reg_.reset();
    if (deadline_) pool_.Untrack(this);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  void WatchCancel(Cancellation* c) {
    if (c) cancel_reg_.emplace(c, [this] { Stop("request cancelled"); });
  }

  // Sends the request and reads the answer's status and header, skipping interim answers.
  // `origin` is t.Origin(), the key of the connections that may serve it.
  asio::awaitable<Result<void>> Start(const UrlTarget& t, const std::string& origin);
  // The request as it was given, for sending it on to a redirect's target.
  UpstreamRequest TakeRequest() { return std::move(req_); }
  // The answer is being read: the request's headers and body will not be sent again, so a
  // long stream does not hold them.
  void DropRequestPayload() {
    req_.headers = HeaderList();
    req_.body = std::string();
  }

  int status() const { return status_; }
  HeaderList TakeHeaders() { return std::move(headers_); }

  asio::awaitable<Result<std::string>> Read();
  bool ready() const { return !pending_.empty(); }
  bool finished() const { return done_ && pending_.empty() && !error_; }
  size_t high_water() const { return high_water_; }

  // Ends the exchange at once (deadline, cancellation): the connection is closed, a pending
  // or later read gives the error. Nothing happens once the answer is complete.
  void Stop(std::string_view why) {
    if (done_ || error_) return;
    error_ = Failure(why);
    if (conn_) conn_->Close();
    if (resolver_) resolver_->cancel();
  }

  SteadyTime deadline() const { return *deadline_; }
  std::chrono::seconds timeout() const { return options_.timeout; }

 private:
  Error Failure(std::string_view what) const {
    return Error::Unavailable(
        RedactUrls(req_.method + " \"" + req_.url + "\": " + std::string(what), req_.url));
  }
  // The error to report for a failed operation: the reason it was stopped, if it was.
  Error FailureOf(std::string_view what, const error_code& ec) const {
    if (error_) return *error_;
    return Failure(std::string(what) + ": " + ec.message());
  }

  asio::awaitable<Result<void>> Connect(const UrlTarget& t, const std::string& origin);
  asio::awaitable<Result<void>> Handshake(const UrlTarget& t);
  // Writes the request and reads the answer's header. `reached` tells whether the upstream
  // sent anything back (a failure before that on a reused connection may be retried).
  asio::awaitable<Result<void>> Exchange(const std::array<asio::const_buffer, 2>& request,
                                         bool head, bool& reached);
  // Parses the buffered bytes into `pending_`; marks the end and pools the connection.
  Result<void> ParseBuffered();
  // Takes the whole chunks of the plain form ("<hex>\r\n<data>\r\n") at the start of `in`
  // into `pending_`, the form streams come in; gives the bytes taken. Stops at a chunk whose
  // bytes have not all arrived; at anything else (the last chunk, an extension, a chunk too
  // large to wait for) it hands over to the parser for the rest of the answer, which then
  // starts at a chunk's size line as if no chunk had come before.
  size_t takePlainChunks(std::string_view in);
  // Reads what has arrived, keeping at most `limit` bytes unparsed.
  asio::awaitable<Result<void>> ReadMore(size_t limit);
  void Complete();
  void NoteBuffered() {
    const size_t held = pending_.size() + (conn_ ? conn_->buffer.size() : 0);
    high_water_ = std::max(high_water_, held);
  }

  ReactorPool& pool_;
  const ClientOptions options_;
  std::optional<SteadyTime> deadline_;
  UpstreamRequest req_;
  bool write_failed_ = false;
  std::optional<CancelRegistration> cancel_reg_;
  tcp::resolver* resolver_ = nullptr;  // while resolving

  std::unique_ptr<Connection> conn_;
  std::optional<AnswerParser> parser_;
  int status_ = 0;
  HeaderList headers_;
  std::string pending_;
  size_t high_water_ = 0;
  bool done_ = false;
  // The answer's chunks are still all of the plain form and taken without the parser (see
  // takePlainChunks).
  bool plain_chunks_ = true;
  std::optional<Error> error_;
};

void ReactorPool::ArmSweep() {
  sweeping_ = true;
  sweep_timer_->expires_after(kSweepEvery);
  sweep_timer_->async_wait([this](const error_code& ec) {
    if (ec || closing_ || !sweeping_) return;
    Sweep();
  });
}

void ReactorPool::Sweep() {
  const SteadyTime now = SteadyClock::now();
  std::vector<Transfer*> late;
  for (Transfer* t : timed_) {
    if (t->deadline() <= now) late.push_back(t);
  }
  for (Transfer* t : late) {
    timed_.erase(t);
    t->Stop("timed out after " + std::to_string(t->timeout().count()) + " s");
  }
  // Idle connections past their time go while we are here.
  const SteadyTime stale = now - kMaxIdleTime;
  for (auto it = idle_.begin(); it != idle_.end();) {
    std::erase_if(it->second, [&](const auto& c) { return c->idle_since <= stale; });
    it = it->second.empty() ? idle_.erase(it) : std::next(it);
  }
  if (timed_.empty()) {
    sweeping_ = false;
  } else {
    ArmSweep();
  }
}

asio::awaitable<Result<void>> Transfer::Connect(const UrlTarget& t, const std::string& origin) {
  asio::io_context& ioc = pool_.ioc();
  conn_ = std::make_unique<Connection>(ioc);
  conn_->pool_key = origin;
  if (t.tls) {
    auto ctx = pool_.Tls();
    if (!ctx) co_return Fail(ctx.error());
    conn_->tls = std::make_unique<asio::ssl::stream<tcp::socket>>(ioc, **ctx);
    conn_->next_read = kFirstTlsReadBytes;
  }
  error_code ec;
  if (t.host_is_ip) {
    const tcp::endpoint ep(asio::ip::make_address(t.host, ec), t.port);
    if (ec) co_return Fail(Failure("invalid address"));
    std::tie(ec) = co_await conn_->Lowest().async_connect(ep, kTuple);
  } else {
    tcp::resolver resolver(ioc);
    resolver_ = &resolver;
    const std::string service = std::to_string(t.port);
    auto [rec, results] = co_await resolver.async_resolve(t.host, service, kTuple);
    resolver_ = nullptr;
    if (error_) co_return Fail(*error_);
    if (rec) co_return Fail(Failure("could not resolve host " + t.host + ": " + rec.message()));
    tcp::endpoint ep;
    std::tie(ec, ep) = co_await asio::async_connect(conn_->Lowest(), results, kTuple);
  }
  if (error_) co_return Fail(*error_);
  if (ec)
    co_return Fail(
        Failure("connect to " + t.host + " port " + std::to_string(t.port) + ": " + ec.message()));
  conn_->Lowest().set_option(tcp::no_delay(true), ec);
  if (t.tls) co_return co_await Handshake(t);
  // For Write's first try, and reads tried at once (Transfer::ReadMore).
  conn_->socket.non_blocking(true, ec);
  co_return Ok();
}

asio::awaitable<Result<void>> Transfer::Handshake(const UrlTarget& t) {
  SSL* ssl = conn_->tls->native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const bool named = t.host_is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, t.host.c_str()) == 1
                                  : X509_VERIFY_PARAM_set1_host(param, t.host.c_str(), 0) == 1;
  // Server name indication only for names (never for an address).
  if (!named || (!t.host_is_ip && SSL_set_tlsext_host_name(ssl, t.host.c_str()) != 1)) {
    co_return Fail(Failure("TLS setup for " + t.host + " failed"));
  }
  auto [ec] = co_await conn_->tls->async_handshake(asio::ssl::stream_base::client, kTuple);
  if (error_) co_return Fail(*error_);
  if (ec) {
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      co_return Fail(Failure(std::string("TLS certificate verify failed: ") +
                             X509_verify_cert_error_string(verify)));
    }
    co_return Fail(Failure("TLS handshake: " + ec.message()));
  }
  co_return Ok();
}

asio::awaitable<Result<void>> Transfer::ReadMore(size_t limit) {
  const size_t room = limit > conn_->buffer.size() ? limit - conn_->buffer.size() : 1;
  error_code ec;
  if (conn_->tls) {
    ec = co_await conn_->ReadTls(room);
  } else {
    // Readiness first, unless the last read filled its buffer (more may be waiting): right
    // after the request, or after a read that took all there was, a read tried at once would
    // find nothing. On a pooled connection whose idle wait is still armed, this wait is queued
    // behind it and the idle one then cancelled: the socket stays armed throughout, so this
    // wait costs no epoll_ctl (Asio makes one for a wait that finds the queue empty). Once the
    // idle wait has reported, the read is at once. Before each wait the buffer's room is given
    // back, so a stream between events keeps only what is left unparsed (the line end of a
    // chunk, whose next size line has not arrived). The wait is awaited here, not in a
    // coroutine of its own, to keep a waiting stream's frames few.
    const auto wait = [&]() {
      conn_->buffer.shrink_to_fit();
      return conn_->socket.async_wait(tcp::socket::wait_read, kTuple);
    };
    if (conn_->armed) {
      std::tie(ec) = co_await asio::async_initiate<decltype(kTuple), void(error_code)>(
          [](auto handler, Connection* c) {
            c->socket.async_wait(tcp::socket::wait_read, std::move(handler));
            c->armed = false;
            c->idle_cancel.emit(asio::cancellation_type::all);
          },
          kTuple, conn_.get());
    } else if (conn_->drained) {
      std::tie(ec) = co_await wait();
    }
    if (!ec) {
      while ((ec = conn_->TryRead(room)) == asio::error::would_block) {
        std::tie(ec) = co_await wait();
        if (ec) break;
      }
    }
  }
  if (error_) co_return Fail(*error_);
  // The pooled TLS connection's idle wait saw something just before it was taken: whatever
  // this read got cannot be trusted to be our answer.
  if (conn_->spoiled) co_return Fail(Failure("upstream connection went bad while idle"));
  if (!ec) {
    NoteBuffered();
    co_return Ok();
  }
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    if (parser_ && parser_->is_header_done() && parser_->need_eof()) {
      // A body that runs to the end of the connection.
      error_code eof_ec;
      parser_->put_eof(eof_ec);
      if (!eof_ec) co_return Ok();
    }
    // The end, seen by a wait that reported while the request was still going out: the
    // upstream closed before it had the request.
    if (conn_->ready_while_writing) conn_->closed_by_peer = true;
    co_return Fail(Failure("upstream closed the connection before the answer was complete"));
  }
  co_return Fail(FailureOf("upstream read", ec));
}

size_t Transfer::takePlainChunks(std::string_view in) {
  constexpr size_t kMaxSizeDigits = 8;
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  size_t used = 0;
  while (used < in.size()) {
    const std::string_view s = in.substr(used);
    size_t size = 0;
    size_t digits = 0;
    for (int v; digits < s.size() && digits <= kMaxSizeDigits && (v = hex(s[digits])) >= 0;
         ++digits) {
      size = size * 16 + static_cast<size_t>(v);
    }
    if (digits == s.size() && digits <= kMaxSizeDigits) return used;  // the size line goes on
    if (digits == 0 || digits > kMaxSizeDigits || size == 0) break;
    if (s.size() - digits < 2) return used;
    if (s[digits] != '\r' || s[digits + 1] != '\n') break;
    const size_t whole = digits + 2 + size + 2;
    if (s.size() < whole) {
      if (size > kMaxReadBytes) break;  // its data is passed on as it comes
      return used;
    }
    if (s[whole - 2] != '\r' || s[whole - 1] != '\n') break;
    pending_.append(s.substr(digits + 2, size));
    used += whole;
  }
  if (used < in.size()) plain_chunks_ = false;
  return used;
}

Result<void> Transfer::ParseBuffered() {
  beast::flat_buffer& in = conn_->buffer;
  while (!parser_->is_done() && in.size() > 0) {
    if (parser_->is_header_done()) {
      if (plain_chunks_ && parser_->chunked()) {
        in.consume(takePlainChunks(
            std::string_view(static_cast<const char*>(in.data().data()), in.size())));
        if (plain_chunks_) break;  // the rest of a chunk is still to come
        continue;
      }
      plain_chunks_ = false;
      parser_->eager(true);
    }
    error_code ec;
    const size_t used = parser_->put(in.data(), ec);
    in.consume(used);
    if (ec == bhttp::error::need_more) break;
    if (ec == bhttp::error::header_limit) {
      return Fail(Failure("upstream response headers exceed 1 MiB"));
    }
    if (ec) return Fail(Failure("invalid upstream response: " + ec.message()));
    if (used == 0) break;
  }
  // What stays unparsed once the header is in is a chunk-size line (with its extensions) or
  // the trailer, still missing its end: an upstream must not make it grow without bound.
  if (parser_->is_header_done() && !parser_->is_done() && in.size() > kMaxChunkLineBytes) {
    return Fail(Failure("upstream chunk header or trailer exceeds 64 KiB"));
  }
  if (parser_->is_done()) {
    const int code = parser_->status();
    if (code < 100 || code >= 200 || code == 101) Complete();
  }
  NoteBuffered();
  return Ok();
}

// The answer is complete: its connection serves the next request when both sides agree.
void Transfer::Complete() {
  if (done_) return;
  done_ = true;
  if (deadline_) {
    pool_.Untrack(this);
    deadline_.reset();
  }
  cancel_reg_.reset();
  if (conn_ && !error_ && parser_->keep_alive() && parser_->status() != 101 && conn_->Clean()) {
    pool_.PutIdle(std::move(conn_));
  }
  conn_.reset();
}

asio::awaitable<Result<void>> Transfer::Exchange(const std::array<asio::const_buffer, 2>& request,
                                                 bool head, bool& reached) {
  reached = false;
  auto [wec, wn] = co_await conn_->Write(request);
  if (error_) co_return Fail(*error_);
  if (wec) {
    write_failed_ = true;
    co_return Fail(FailureOf("upstream write", wec));
  }
  // A pooled plain connection's idle wait is still armed when it is taken. If it has reported
  // by now, it did while the request was going out (a write that goes out at once gives it no
  // turn to).
  conn_->ready_while_writing = !conn_->tls && conn_->watches > 0 && !conn_->armed;
  while (true) {
    headers_.clear();
    headers_.reserve(kUsualAnswerFields);
    pending_.clear();
    parser_.emplace(headers_, pending_);
    // The header alone first: the body's chunks may be taken without the parser.
    parser_->eager(false);
    plain_chunks_ = true;
    parser_->header_limit(kMaxHeaderBytes);
    parser_->body_limit(std::numeric_limits<uint64_t>::max());
    if (head) parser_->skip(true);
    while (true) {
      if (auto r = ParseBuffered(); !r) co_return r;
      if (parser_->is_header_done()) break;
      if (auto r = co_await ReadMore(kMaxHeaderBytes + 1); !r) co_return r;
      reached = true;
    }
    status_ = parser_->status();
    // An interim answer: the final one follows on the same connection.
    if (status_ >= 200 || status_ == 101 || status_ < 100) break;
  }
  co_return Ok();
}

asio::awaitable<Result<void>> Transfer::Start(const UrlTarget& t, const std::string& origin) {
  if (error_) co_return Fail(*error_);
  const std::string head = requestHead(req_, t);
  const std::array<asio::const_buffer, 2> request{asio::buffer(head), asio::buffer(req_.body)};
  for (int attempt = 0;; ++attempt) {
    conn_ = attempt == 0 ? pool_.TakeIdle(origin) : nullptr;
    const bool reused = conn_ != nullptr;
    if (!conn_) {
      if (auto r = co_await Connect(t, origin); !r) co_return r;
    }
    bool reached = false;
    const bool head_only = req_.method == "HEAD";
    auto r = co_await Exchange(request, head_only, reached);
    if (r || error_ || !reused || attempt > 0 || reached) co_return r;
    // A pooled connection the upstream closed between requests: the request never reached
    // it when the write failed or the close came before the write, or it closed without a
    // byte of answer to a request that may be repeated. Once more on a new connection.
    const bool closed_before = conn_ && conn_->closed_by_peer;
    if (!write_failed_ && !closed_before && !isIdempotent(req_.method)) co_return r;
    write_failed_ = false;
    conn_.reset();
    pending_.clear();
  }
}

asio::awaitable<Result<std::string>> Transfer::Read() {
  while (pending_.empty() && !done_ && !error_) {
    if (auto r = co_await ReadMore(options_.max_buffered_bytes); !r) {
      if (!error_) error_ = r.error();
      break;
    }
    if (auto r = ParseBuffered(); !r) {
      error_ = r.error();
      break;
    }
  }
  if (!pending_.empty()) {
    std::string chunk = std::move(pending_);
    pending_ = std::string();
    co_return chunk;
  }
  if (error_) co_return Fail(*error_);
  co_return std::string();
}

// ---- BodyReader ----

BodyReader::BodyReader() = default;
BodyReader::BodyReader(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
BodyReader::BodyReader(BodyReader&&) noexcept = default;
BodyReader& BodyReader::operator=(BodyReader&&) noexcept = default;
BodyReader::~BodyReader() = default;

namespace {

asio::awaitable<Result<std::string>> noMoreBody() { co_return std::string(); }

}  // namespace

// The transfer's own awaitable, so a waiting stream has no frame here.
asio::awaitable<Result<std::string>> BodyReader::Read() {
  if (!t_) return noMoreBody();
  return t_->Read();
}

asio::awaitable<Result<std::string>> BodyReader::ReadAll(size_t limit) {
  std::string all;
  while (true) {
    Result<std::string> chunk = co_await Read();
    if (!chunk) co_return Fail(chunk.error());
    if (chunk->empty()) co_return all;
    if (all.size() + chunk->size() > limit) {
      t_.reset();  // stop the exchange and drop its connection
      co_return Fail(Error("upstream response body exceeds " + std::to_string(limit) + " bytes"));
    }
    if (all.empty()) {
      all = std::move(*chunk);
    } else {
      all += *chunk;
    }
  }
}

size_t BodyReader::HighWaterMark() const { return t_ ? t_->high_water() : 0; }
bool BodyReader::Ready() const { return t_ && t_->ready(); }
bool BodyReader::Finished() const { return !t_ || t_->finished(); }

std::string_view UpstreamResponse::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualsIgnoreCase(n, name)) return v;
  }
  return {};
}

// ---- Client ----

namespace {

// A split URL and its origin.
struct KnownTarget {
  UrlTarget parts;
  std::string origin;
};

// The parts of `url`. A gateway sends to a handful of URLs, so each thread keeps the ones it
// has split (parsing one costs more than the rest of writing a request).
Result<std::shared_ptr<const KnownTarget>> targetOf(const std::string& url) {
  constexpr size_t kMaxKnown = 256;
  thread_local std::unordered_map<std::string, std::shared_ptr<const KnownTarget>> known;
  if (auto it = known.find(url); it != known.end()) return it->second;
  auto t = SplitUrl(url);
  if (!t) return Fail(t.error());
  if (known.size() >= kMaxKnown) known.clear();
  std::string origin = t->Origin();
  auto shared = std::make_shared<const KnownTarget>(KnownTarget{std::move(*t), std::move(origin)});
  known.emplace(url, shared);
  return shared;
}

}  // namespace

size_t IdleConnectionCount(asio::io_context& ioc) {
  if (!asio::has_service<ReactorPool>(ioc)) return 0;
  return asio::use_service<ReactorPool>(ioc).IdleCount();
}

asio::awaitable<Result<UpstreamResponse>> Client::Send(UpstreamRequest req,
                                                       Cancellation* cancel) const {
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto* io_ex = ex.target<asio::io_context::executor_type>();
  if (!io_ex) co_return Fail(Error("upstream client: must be awaited on an io_context"));
  if (auto v = validate(req); !v) co_return Fail(v.error());
  auto target = targetOf(req.url);
  if (!target) co_return Fail(target.error());
  const auto fail = [&](std::string_view what) {
    return Fail(Error::Unavailable(
        RedactUrls(req.method + " \"" + req.url + "\": " + std::string(what), req.url)));
  };
  if (cancel && cancel->IsCancelled()) co_return fail("request cancelled");

  auto& pool = asio::use_service<ReactorPool>(io_ex->context());
  if (pool.closing()) co_return fail("reactor shut down");
  // One deadline for the whole exchange, redirects included.
  std::optional<SteadyTime> deadline;
  if (options_.timeout.count() > 0) deadline = SteadyClock::now() + options_.timeout;

  for (int redirects = 0;; ++redirects) {
    auto t = std::make_unique<Transfer>(pool, options_, deadline, std::move(req));
    if (deadline && SteadyClock::now() >= *deadline) {
      t->Stop("timed out after " + std::to_string(options_.timeout.count()) + " s");
    }
    t->WatchCancel(cancel);
    const std::shared_ptr<const KnownTarget> known = *target;
    if (auto r = co_await t->Start(known->parts, known->origin); !r) co_return Fail(r.error());

    UpstreamResponse resp;
    resp.status = t->status();
    resp.headers = t->TakeHeaders();
    const std::string_view location = resp.Header("Location");
    if (options_.max_redirects == 0 || !isRedirect(resp.status) || location.empty()) {
      t->DropRequestPayload();
      resp.body = BodyReader(std::move(t));
      co_return resp;
    }
    const std::string loc(location);
    UpstreamRequest prev = t->TakeRequest();
    t.reset();  // the redirect's own body is not wanted: its connection goes unless complete
    if (redirects >= options_.max_redirects) {
      co_return Fail(
          Error::Unavailable(RedactUrls(prev.method + " \"" + prev.url + "\": stopped after " +
                                            std::to_string(options_.max_redirects) + " redirects",
                                        prev.url)));
    }
    auto next = FollowRedirect(std::move(prev), resp.status, loc);
    if (!next) co_return Fail(next.error());
    req = std::move(*next);
    target = targetOf(req.url);
    if (!target) co_return Fail(target.error());
  }
}

}  // namespace corvane::http
