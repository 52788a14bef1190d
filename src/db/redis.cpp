/*
 * Sends Redis commands from coroutines over one pipelined connection per event loop. Command asks
 * the shared breaker for admission, encodes the arguments, and hands the bytes and its completion
 * handler to the loop's connection, which queues both together. Replies carry no ids, so they are
 * matched to waiters purely by order; that is why one timeout, protocol error or lost socket fails
 * everything waiting on that connection and opens the breaker for all loops. The client holds
 * connections only weakly: their own pending socket and timer callbacks keep them alive, and a
 * broken one is replaced on the next call.
 */
#include "db/redis.hpp"

#include <hiredis/hiredis.h>
#include <openssl/evp.h>

#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <deque>
#include <utility>

#include "common/crypto.hpp"

namespace corvane::db {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

// Steady time, so that a change of the wall clock neither shortens nor stretches a breaker pause.
int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// "%xx" escapes decoded; false for a malformed one.
bool percentDecode(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    unsigned v = 0;
    // Two characters must follow the percent sign: "%4" has size 2, so 0 + 2 >= 2 rejects it,
    // while "%40" passes and decodes to "@".
    if (i + 2 >= in.size()) return false;
    const auto [p, ec] = std::from_chars(in.data() + i + 1, in.data() + i + 3, v, 16);
    // from_chars stops quietly at the first non-hex character, so "%4g" is caught only by checking
    // that both digits were consumed.
    if (ec != std::errc() || p != in.data() + i + 3) return false;
    out.push_back(static_cast<char>(v));
    i += 2;
  }
  return true;
}

// Makes a deep copy, because received() frees the hiredis reply right after this call.
RedisReply copyReply(const redisReply* r) {
  RedisReply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = RedisReply::Type::kString;
      // Copied by length, so values with zero bytes inside survive.
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = RedisReply::Type::kStatus;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = RedisReply::Type::kError;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = RedisReply::Type::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = RedisReply::Type::kArray;
      out.elements.reserve(r->elements);
      // Arrays may nest; each element is copied the same way, so the depth of the recursion is
      // that of the reply.
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(copyReply(r->element[i]));
      break;
    // Nil lands here, and so does a reply type not listed above.
    default:
      out.type = RedisReply::Type::kNil;
  }
  return out;
}

// The wire form of one command; empty when hiredis cannot encode it.
std::string formatCommand(std::span<const std::string_view> args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (std::string_view a : args) {
    argv.push_back(a.data());
    // The lengths travel beside the pointers, since a string_view need not end in a zero byte and
    // an argument may contain one.
    lens.push_back(a.size());
  }
  char* cmd = nullptr;
  const int n =
      redisFormatCommandArgv(&cmd, static_cast<int>(args.size()), argv.data(), lens.data());
  if (n < 0 || cmd == nullptr) return {};
  // hiredis allocated the buffer; it is copied out first and then released with hiredis's own
  // function.
  std::string out(cmd, static_cast<size_t>(n));
  redisFreeCommand(cmd);
  return out;
}

}  // namespace

Result<RedisURL> ParseRedisURL(std::string_view url) {
  const auto bad = [](std::string what) {
    return Fail(Error::Invalid("redis url: " + std::move(what)));
  };
  if (url.starts_with("rediss://")) {
    return bad("TLS (rediss://) is not supported; use redis:// on a trusted network");
  }
  if (!url.starts_with("redis://")) return bad("must start with redis://");
  std::string_view rest = url.substr(8);
  RedisURL out;
  // The last @ ends the credentials, so a raw @ in the password is accepted: ":p@ss@host" splits
  // into ":p@ss" and "host".
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) {
    const std::string_view user_info = rest.substr(0, at);
    rest = rest.substr(at + 1);
    // The first colon splits user from password, so later colons belong to the password. Splitting
    // comes before decoding, so an escaped colon in the username does not count.
    const size_t colon = user_info.find(':');
    if (colon == std::string_view::npos) return bad("credentials must be [user]:password");
    if (!percentDecode(user_info.substr(0, colon), out.username) ||
        !percentDecode(user_info.substr(colon + 1), out.password)) {
      return bad("malformed %-escape in the credentials");
    }
  }
  std::string_view host_port = rest;
  std::string_view path;
  // Searched only after the credentials are cut off, so a slash in the password is not taken for
  // the path.
  if (const size_t slash = rest.find('/'); slash != std::string_view::npos) {
    host_port = rest.substr(0, slash);
    path = rest.substr(slash + 1);
  }
  std::string_view port_text;
  // An IPv6 host contains colons itself, so its brackets, not a colon, mark where it ends.
  if (host_port.starts_with('[')) {
    const size_t close = host_port.find(']');
    if (close == std::string_view::npos) return bad("unclosed [ in the host");
    out.host = std::string(host_port.substr(1, close - 1));
    const std::string_view after = host_port.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return bad("unexpected text after the host");
      port_text = after.substr(1);
    }
  } else if (const size_t colon = host_port.rfind(':'); colon != std::string_view::npos) {
    out.host = std::string(host_port.substr(0, colon));
    port_text = host_port.substr(colon + 1);
  } else {
    out.host = std::string(host_port);
  }
  if (out.host.empty()) return bad("no host");
  // The second test catches "host:", where the port text is empty but a port was announced;
  // from_chars then fails on the empty text instead of the default being used.
  if (!port_text.empty() || host_port.ends_with(':')) {
    unsigned port = 0;
    const auto [p, ec] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // Parsed as unsigned and range-checked before the cast: 70000 would otherwise wrap to 4464 in
    // uint16_t.
    if (ec != std::errc() || p != port_text.data() + port_text.size() || port == 0 ||
        port > 65535) {
      return bad("port must be a number from 1 to 65535");
    }
    out.port = static_cast<uint16_t>(port);
  }
  if (!path.empty()) {
    const auto [p, ec] = std::from_chars(path.data(), path.data() + path.size(), out.db);
    // The whole path must be digits: "2x" parses as 2 but stops before the end and is rejected.
    if (ec != std::errc() || p != path.data() + path.size() || out.db < 0) {
      return bad("the path must be a database number");
    }
  }
  return out;
}

RedisScript::RedisScript(std::string src) : source(std::move(src)) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Hashes the member, not src, which has already been moved from. EVALSHA names a script by the
  // SHA-1 of its exact bytes, so source must not change after this.
  EVP_Digest(source.data(), source.size(), digest, &len, EVP_sha1(), nullptr);
  sha1 = common::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

// --- connection ----------------------------------------------------------------------------

// The breaker and settings every connection of a client shares; connections hold it, so a
// connection that outlives its client (until its event loop drops it) still has it.
struct RedisShared {
  explicit RedisShared(RedisOptions o) : options(std::move(o)) {}

  // Whether a call may go out now; `probe` tells the caller that its outcome decides the
  // breaker.
  bool admit(bool& probe) {
    probe = false;
    int64_t until = open_until.load(std::memory_order_acquire);
    if (until == 0) return true;
    const int64_t now = nowNanos();
    // Example with a pause of 5 s: a failure at 100 s sets open_until to 105. A call at 103 is
    // refused; one at 106 moves it to 111 and becomes the probe; one at 107 is refused unless the
    // probe's reply has reset it to 0.
    if (now < until) return false;
    // The first caller after the pause probes; the breaker stays shut to the others meanwhile
    // (and opens by itself again if the probe never finishes).
    if (!open_until.compare_exchange_strong(until, now + pause(), std::memory_order_acq_rel)) {
      // Another caller took the probe, or a new failure or success changed the value since it was
      // loaded.
      return false;
    }
    probe = true;
    return true;
  }
  // Ordinary replies leave the breaker alone, so a late answer on one loop's connection cannot
  // close what a failure on another has just opened.
  void succeeded(bool probe) {
    if (probe) open_until.store(0, std::memory_order_release);
  }
  // Needs no probe flag: a failure on one connection restarts the full pause for the whole client.
  void failed() { open_until.store(nowNanos() + pause(), std::memory_order_release); }
  int64_t pause() const { return std::chrono::nanoseconds(options.breaker_open).count(); }

  const RedisOptions options;
  std::atomic<int64_t> open_until{0};  // steady ns before which calls are refused; 0: closed
};

// One connection on one event loop; used only from that loop's thread.
class RedisConnection : public std::enable_shared_from_this<RedisConnection> {
 public:
  using Handler = asio::any_completion_handler<void(Result<RedisReply>)>;

  RedisConnection(std::shared_ptr<RedisShared> shared, asio::any_io_executor ex)
      : shared_(std::move(shared)), ex_(ex), socket_(ex), resolver_(ex), timer_(ex) {}

  ~RedisConnection() {
    // Runs once no callback holds the connection any more; the reader is null if Start was never
    // called.
    if (reader_ != nullptr) redisReaderFree(reader_);
  }

  bool Broken() const { return state_ == State::kBroken; }

  // Connects, then authenticates and selects the database before anything queued goes out.
  void Start() {
    reader_ = redisReaderCreate();
    // AUTH must come before SELECT, and both before the first Send, because the server executes
    // commands in the order they arrive.
    const RedisURL& url = shared_->options.url;
    if (!url.password.empty()) {
      std::vector<std::string_view> auth{"AUTH"};
      if (!url.username.empty()) auth.push_back(url.username);
      auth.push_back(url.password);
      queue(formatCommand(auth), Waiter{deadline(), {}, "AUTH", false});
    }
    if (url.db != 0) {
      const std::string db = std::to_string(url.db);
      const std::string_view select[] = {"SELECT", db};
      queue(formatCommand(select), Waiter{deadline(), {}, "SELECT", false});
    }
    boost::system::error_code ec;
    // A literal address skips the resolver; anything else is treated as a host name.
    const auto addr = asio::ip::make_address(url.host, ec);
    if (!ec) {
      socket_.async_connect(
          tcp::endpoint(addr, url.port),
          [self = shared_from_this()](boost::system::error_code e) { self->connected(e); });
      return;
    }
    resolver_.async_resolve(
        url.host, std::to_string(url.port),
        [self = shared_from_this()](boost::system::error_code e, tcp::resolver::results_type r) {
          // The timer may have failed the connection during the lookup; going on would open the
          // closed socket again.
          if (self->Broken()) return;
          if (e) return self->fail("resolve " + self->shared_->options.url.host, e.message());
          asio::async_connect(
              self->socket_, r,
              [self](boost::system::error_code e2, const tcp::endpoint&) { self->connected(e2); });
        });
  }

  // Queues one encoded command; `handler` gets its reply or the connection's failure.
  void Send(std::string cmd, Handler handler, bool probe) {
    if (Broken()) {
      // Posted, not called: a completion handler must not run inside the call that started the
      // operation.
      asio::post(ex_, [h = std::move(handler)]() mutable {
        std::move(h)(Fail(Error::Unavailable("redis: connection lost")));
      });
      return;
    }
    queue(std::move(cmd), Waiter{deadline(), std::move(handler), {}, probe});
  }

 private:
  enum class State { kConnecting, kReady, kBroken };

  struct Waiter {
    SteadyTime deadline;
    Handler handler;        // empty for the connection's own AUTH and SELECT
    std::string_view what;  // the connection's own command, for its error
    bool probe = false;     // its outcome closes or reopens the breaker
  };

  // Counted from queueing, so the time spent on resolving, connecting and waiting for earlier
  // replies is included.
  SteadyTime deadline() const {
    return std::chrono::steady_clock::now() + shared_->options.timeout;
  }

  // The bytes and the waiter must be added together and in the same order; the nth reply belongs
  // to the nth waiter. The waiter goes in before arm(), which reads its deadline.
  void queue(std::string cmd, Waiter w) {
    out_.append(cmd);
    waiters_.push_back(std::move(w));
    arm();
    flush();
  }

  void connected(boost::system::error_code ec) {
    if (Broken()) return;
    const RedisURL& url = shared_->options.url;
    if (ec) return fail("connect " + url.host + ":" + std::to_string(url.port), ec.message());
    boost::system::error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
    // Set before flush(), which does nothing in any other state; commands queued while connecting
    // go out together here.
    state_ = State::kReady;
    flush();
    read();
  }

  void flush() {
    // At most one write runs at a time, as overlapping async_write calls could interleave their
    // bytes.
    if (state_ != State::kReady || writing_ || out_.empty()) return;
    writing_ = true;
    // The buffer being written must not move or grow, so new commands collect in out_ meanwhile
    // and leave in one batch with the next flush.
    sending_.swap(out_);
    asio::async_write(socket_, asio::buffer(sending_),
                      [self = shared_from_this()](boost::system::error_code ec, size_t) {
                        self->writing_ = false;
                        self->sending_.clear();
                        if (self->Broken()) return;
                        if (ec) return self->fail("write", ec.message());
                        self->flush();
                      });
  }

  void read() {
    socket_.async_read_some(asio::buffer(in_),
                            [self = shared_from_this()](boost::system::error_code ec, size_t n) {
                              self->received(ec, n);
                            });
  }

  void received(boost::system::error_code ec, size_t n) {
    if (Broken()) return;
    if (ec) return fail("read", ec == asio::error::eof ? "connection closed" : ec.message());
    if (redisReaderFeed(reader_, in_.data(), n) != REDIS_OK) {
      return fail("read", reader_->errstr);
    }
    while (true) {
      void* raw = nullptr;
      if (redisReaderGetReply(reader_, &raw) != REDIS_OK) return fail("protocol", reader_->errstr);
      // No complete reply yet; the reader keeps the partial bytes for the next feed. One read may
      // also hold several replies, hence the loop.
      if (raw == nullptr) break;
      RedisReply reply = copyReply(static_cast<redisReply*>(raw));
      freeReplyObject(raw);
      if (waiters_.empty()) return fail("protocol", "a reply nobody asked for");
      Waiter w = std::move(waiters_.front());
      waiters_.pop_front();
      if (!w.handler) {
        // A refused AUTH or SELECT breaks the connection, while an error reply to a caller's
        // command is passed on as an ordinary reply.
        if (reply.IsError()) return fail(std::string(w.what), reply.str);
        continue;
      }
      // Any reply proves the server answers, so even an error reply to the probe closes the
      // breaker.
      if (w.probe) shared_->succeeded(true);
      // Posted so that the resumed coroutine cannot send or fail the connection while this loop is
      // still working through the replies.
      asio::post(ex_, [h = std::move(w.handler), r = std::move(reply)]() mutable {
        std::move(h)(std::move(r));
      });
    }
    read();
  }

  // One timer for the oldest reply still due; replies come in order, so the deadlines behind it
  // are no earlier.
  void arm() {
    if (timer_armed_ || waiters_.empty() || Broken()) return;
    timer_armed_ = true;
    timer_.expires_at(waiters_.front().deadline);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code) {
      self->timer_armed_ = false;
      if (self->Broken() || self->waiters_.empty()) return;
      if (self->waiters_.front().deadline <= std::chrono::steady_clock::now()) {
        return self->fail(
            "timeout",
            "no reply within " + std::to_string(self->shared_->options.timeout.count()) + " ms");
      }
      // The reply this timer was set for has arrived. With a timeout of 500 ms, A sent at 0 and B
      // at 300, an answered A leaves the timer to fire at 500 and be set again for B at 800.
      self->arm();
    });
  }

  // Everything waiting fails; the connection is dropped and the breaker opens.
  void fail(const std::string& what, std::string_view why) {
    // Closing the socket makes pending operations report errors too; only the first failure
    // counts.
    if (Broken()) return;
    state_ = State::kBroken;
    boost::system::error_code ignored;
    socket_.close(ignored);
    resolver_.cancel();
    timer_.cancel();
    shared_->failed();
    const Error err = Error::Unavailable("redis: " + what + ": " + std::string(why));
    // Everyone fails, not just the late one: were a single waiter removed, its late reply would go
    // to the waiter behind it.
    for (Waiter& w : waiters_) {
      if (!w.handler) continue;
      asio::post(ex_, [h = std::move(w.handler), err]() mutable { std::move(h)(Fail(err)); });
    }
    waiters_.clear();
  }

  std::shared_ptr<RedisShared> shared_;
  asio::any_io_executor ex_;
  tcp::socket socket_;
  tcp::resolver resolver_;
  asio::steady_timer timer_;
  redisReader* reader_ = nullptr;
  State state_ = State::kConnecting;
  std::string out_;      // encoded commands not yet handed to the socket
  std::string sending_;  // the bytes of the write in progress
  bool writing_ = false;
  bool timer_armed_ = false;
  std::deque<Waiter> waiters_;  // in the order their replies will come
  // Like sending_, a target of asynchronous operations; their callbacks hold a shared_ptr to the
  // connection, which keeps the buffers valid.
  std::array<char, 16384> in_;
};

// --- client ---------------------------------------------------------------------------------

RedisClient::RedisClient(RedisOptions options)
    : shared_(std::make_shared<RedisShared>(std::move(options))) {}

// Closes no connection and waits for no call. Eval may need the client again after its first
// reply, so the client has to outlive a running Eval.
RedisClient::~RedisClient() = default;

const RedisOptions& RedisClient::options() const { return shared_->options; }

// Only looks and never takes the probe. Once the pause has run out this is false, even though
// open_until stays nonzero until a probe succeeds.
bool RedisClient::BreakerOpen() const {
  const int64_t until = shared_->open_until.load(std::memory_order_acquire);
  return until != 0 && nowNanos() < until;
}

asio::awaitable<Result<RedisReply>> RedisClient::Command(std::span<const std::string_view> args) {
  bool probe = false;
  if (!shared_->admit(probe)) co_return Fail(Error::Unavailable("redis: circuit breaker open"));
  // The arguments are copied into cmd here, so what they point to need not outlive this step.
  std::string cmd = formatCommand(args);
  if (cmd.empty()) co_return Fail(Error::Invalid("redis: command cannot be encoded"));
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  // The connection is looked up inside the initiation and not kept in this frame: a waiting
  // call is held by its connection, and must not hold the connection in turn.
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Result<RedisReply>)>(
      [this, &ex, &cmd, probe](auto handler) {
        connectionFor(ex)->Send(std::move(cmd), RedisConnection::Handler(std::move(handler)),
                                probe);
      },
      asio::use_awaitable);
}

std::shared_ptr<RedisConnection> RedisClient::connectionFor(const asio::any_io_executor& ex) {
  // The key is the event loop itself, so different executors of one loop share a connection.
  const void* loop = &asio::query(ex, asio::execution::context);
  std::shared_ptr<RedisConnection> conn;
  {
    std::lock_guard lock(mu_);
    std::weak_ptr<RedisConnection>& slot = connections_[loop];
    conn = slot.lock();
    // An expired slot means the old connection is gone; a broken one may still be finishing its
    // callbacks. Both are replaced.
    if (conn && !conn->Broken()) return conn;
    conn = std::make_shared<RedisConnection>(shared_, ex);
    slot = conn;
  }
  // Follows make_shared because Start calls shared_from_this, and precedes the caller's Send so
  // that AUTH and SELECT are queued first.
  conn->Start();
  return conn;
}

asio::awaitable<Result<RedisReply>> RedisClient::Command(
    std::initializer_list<std::string_view> args) {
  // Copies the views, not the text, so the strings must live until the call has been awaited.
  const std::vector<std::string_view> v(args);
  co_return co_await Command(std::span<const std::string_view>(v));
}

asio::awaitable<Result<RedisReply>> RedisClient::Eval(const RedisScript& script,
                                                      std::span<const std::string> keys,
                                                      std::span<const std::string> args) {
  const std::string numkeys = std::to_string(keys.size());
  std::vector<std::string_view> argv;
  argv.reserve(3 + keys.size() + args.size());
  argv.push_back("EVALSHA");
  argv.push_back(script.sha1);
  // Example: two keys and one argument give EVALSHA, hash, "2", k1, k2, a1. The views point into
  // numkeys and the caller's strings, which must last through a second Command.
  argv.push_back(numkeys);
  for (const std::string& k : keys) argv.push_back(k);
  for (const std::string& a : args) argv.push_back(a);
  auto reply = co_await Command(std::span<const std::string_view>(argv));
  // Only an unknown script is retried; other errors and failures go back as they are. NOSCRIPT
  // means nothing was run, so sending it again cannot apply it twice.
  if (!reply || !reply->IsError() || !reply->str.starts_with("NOSCRIPT")) co_return reply;
  argv[0] = "EVAL";
  // Only the first two slots change. EVAL also makes the server remember the script, so later
  // calls succeed by hash.
  argv[1] = script.source;
  co_return co_await Command(std::span<const std::string_view>(argv));
}

}  // namespace corvane::db
