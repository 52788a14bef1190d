#include "http/client.hpp"

#include "http/request.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace corvane::http {

namespace asio = boost::asio;

namespace {

// A hostile upstream could send headers without end; curl only bounds single lines.
constexpr size_t kMaxHeaderBytes = 1 << 20;

void EnsureCurlGlobal() {
  static const bool once = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)once;
}



std::string_view Trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// RFC 9110 token characters: what a method or a header name may hold.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f) return false;
    if (std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) !=
        std::string_view::npos)
      return false;
  }
  return true;
}

bool IsSafeHeaderValue(std::string_view v) {
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool IsUrlEnd(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'' || c == '<' ||
         c == '>' || c == '`';
}

bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

ErrorKind KindOf(CURLcode rc) {
  switch (rc) {
    case CURLE_OUT_OF_MEMORY:
    case CURLE_FAILED_INIT:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return ErrorKind::kInternal;
    default:
      return ErrorKind::kUnavailable;
  }
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

}  // namespace

std::string RedactUrls(std::string_view text, std::string_view url) {
  std::string out(text);
  // The request's own query, even where it appears without its URL around it.
  if (auto q = url.find('?'); q != std::string_view::npos) {
    std::string_view query = url.substr(q + 1);
    query = query.substr(0, query.find('#'));
    if (!query.empty()) {
      for (size_t at; (at = out.find(query)) != std::string::npos;) {
        size_t from = (at > 0 && out[at - 1] == '?') ? at - 1 : at;
        out.erase(from, at + query.size() - from);
      }
    }
  }
  // Every "scheme://..." in the text: drop user info and everything from '?' on.
  size_t pos = 0;
  while ((pos = out.find("://", pos)) != std::string::npos) {
    size_t start = pos;
    while (start > 0 && IsSchemeChar(out[start - 1])) --start;
    size_t end = pos + 3;
    while (end < out.size() && !IsUrlEnd(out[end])) ++end;
    std::string token = out.substr(start, end - start);
    size_t auth_begin = pos - start + 3;
    size_t path_begin = token.find_first_of("/?#", auth_begin);
    size_t at = token.rfind('@', path_begin == std::string::npos ? token.size() : path_begin);
    if (at != std::string::npos && at >= auth_begin) token.erase(auth_begin, at + 1 - auth_begin);
    if (auto q = token.find_first_of("?#"); q != std::string::npos) token.erase(q);
    out.replace(start, end - start, token);
    pos = start + token.size();
  }
  return out;
}

namespace {

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string urlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* v = nullptr;
  if (curl_url_get(u, part, &v, flags) != CURLUE_OK || v == nullptr) return {};
  std::string out(v);
  curl_free(v);
  return out;
}

// Scheme, host and port (the scheme's default when none is written), in lower case.
std::string originOf(CURLU* u) {
  std::string o = urlPart(u, CURLUPART_SCHEME) + "://" + urlPart(u, CURLUPART_HOST) + ":" +
                  urlPart(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  for (char& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

// The query without its "key" parameters (where a key may travel).
std::string withoutKeyParam(std::string_view query) {
  std::string out;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view param = query.substr(0, amp);
    const std::string_view name = param.substr(0, param.find('='));
    if (!name.empty() && name != "key") {
      if (!out.empty()) out.push_back('&');
      out.append(param);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

bool isCredentialHeader(std::string_view name) {
  return EqualsIgnoreCase(name, "Authorization") || EqualsIgnoreCase(name, "x-api-key") ||
         EqualsIgnoreCase(name, "x-goog-api-key") || EqualsIgnoreCase(name, "Cookie") ||
         EqualsIgnoreCase(name, "Proxy-Authorization");
}

}  // namespace

Result<UpstreamRequest> FollowRedirect(UpstreamRequest req, int status,
                                       std::string_view location) {
  const auto fail = [&](std::string_view what) {
    return Fail(Error::Unavailable(
        RedactUrls(req.method + " \"" + req.url + "\": " + std::string(what), req.url)));
  };
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, req.url.c_str(), 0) != CURLUE_OK) {
    return fail("redirect from an invalid URL");
  }
  const std::string from_scheme = urlPart(u.get(), CURLUPART_SCHEME);
  const std::string from_origin = originOf(u.get());
  // Relative to the current URL, as a browser reads it.
  const std::string loc(location);
  if (curl_url_set(u.get(), CURLUPART_URL, loc.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return fail("invalid redirect location");
  }
  const std::string to_scheme = urlPart(u.get(), CURLUPART_SCHEME);
  if (to_scheme != "http" && to_scheme != "https") return fail("redirect to an unsupported scheme");
  if (from_scheme == "https" && to_scheme == "http") return fail("redirect from https to http refused");
  if (originOf(u.get()) != from_origin) {
    // Nothing that authenticates us to the first origin goes to another one.
    std::erase_if(req.headers, [](const auto& h) { return isCredentialHeader(h.first); });
    const std::string query = withoutKeyParam(urlPart(u.get(), CURLUPART_QUERY));
    curl_url_set(u.get(), CURLUPART_QUERY, query.empty() ? nullptr : query.c_str(), 0);
  }
  req.url = urlPart(u.get(), CURLUPART_URL);
  // 303 always, and 301/302 after a POST, continue as a GET without a body, as HTTP clients
  // do; 307 and 308 keep the method and the body.
  if ((status == 303 && req.method != "HEAD") ||
      ((status == 301 || status == 302) && req.method == "POST")) {
    req.method = "GET";
    req.body.clear();
    std::erase_if(req.headers, [](const auto& h) { return EqualsIgnoreCase(h.first, "Content-Type"); });
  }
  return req;
}

class CurlMulti;

// One exchange: the curl easy handle, the headers of the final response and the bytes not yet
// read. Lives in the coroutine that sent it (then in its BodyReader); runs on one reactor.
class Transfer {
 public:
  Transfer(asio::any_io_executor ex, const ClientOptions& options, UpstreamRequest req)
      : wake_(ex),
        method_(std::move(req.method)),
        url_(std::move(req.url)),
        body_(std::move(req.body)),
        request_headers_(std::move(req.headers)),
        max_redirects_(options.max_redirects),
        timeout_(options.timeout),
        max_buffered_(options.max_buffered_bytes) {
    errbuf_[0] = '\0';
  }
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Takes an easy handle from `m` (given back when this transfer ends) and sets it up.
  Result<void> Setup(CurlMulti& m);
  CURL* easy() const { return easy_; }

  void Attach(CurlMulti* m) { multi_ = m; }
  bool in_multi() const { return multi_ != nullptr; }
  void WatchCancel(Cancellation* c) {
    if (c) cancel_reg_.emplace(c, [this] { Abandon(Failure("request cancelled")); });
  }

  asio::awaitable<Result<void>> AwaitHeaders();
  asio::awaitable<Result<std::string>> Read();

  int status() const { return status_; }
  HeaderList TakeHeaders() { return std::move(headers_); }
  // The request as it was given, for sending it on to a redirect's target.
  UpstreamRequest TakeRequest() {
    return UpstreamRequest(std::move(method_), std::move(url_), std::move(request_headers_),
                           std::move(body_));
  }
  bool ready() const { return !queue_.empty(); }
  bool finished() const { return done_ && queue_.empty() && !error_; }
  size_t high_water() const { return high_water_; }

  // Stops the exchange: out of the multi at once (its connection is closed), reader woken.
  void Abandon(Error e);
  // Called by the multi once curl reports the transfer finished (already out of the multi).
  void OnDone(CURLcode rc);
  // The reactor is shutting down: the multi is going away, with the easy handle.
  void Detach();

 private:
  static size_t OnHeaderCb(char* p, size_t size, size_t n, void* self) {
    return static_cast<Transfer*>(self)->OnHeader(std::string_view(p, size * n));
  }
  static size_t OnWriteCb(char* p, size_t size, size_t n, void* self) {
    return static_cast<Transfer*>(self)->OnWrite(p, size * n);
  }
  size_t OnHeader(std::string_view line);
  size_t OnWrite(const char* p, size_t len);

  void Wake() { wake_.cancel(); }
  asio::awaitable<void> Wait();
  void Resume();
  Error Failure(std::string_view what) const {
    return Error::Unavailable(
        RedactUrls(method_ + " \"" + url_ + "\": " + std::string(what), url_));
  }

  asio::steady_timer wake_;  // never expires on its own; cancel() wakes the waiting coroutine
  std::string method_;
  std::string url_;
  std::string body_;  // curl reads the request body from here (CURLOPT_POSTFIELDS)
  HeaderList request_headers_;
  int max_redirects_;
  std::chrono::seconds timeout_;
  size_t max_buffered_;

  CURL* easy_ = nullptr;        // borrowed from owner_
  CurlMulti* owner_ = nullptr;  // the multi that lent easy_, while it lives
  std::unique_ptr<curl_slist, SlistDeleter> slist_;
  char errbuf_[CURL_ERROR_SIZE];
  CurlMulti* multi_ = nullptr;  // set while the easy handle is in the multi
  std::optional<CancelRegistration> cancel_reg_;

  int status_ = 0;
  bool headers_ready_ = false;
  size_t header_bytes_ = 0;
  HeaderList headers_;

  std::deque<std::string> queue_;
  size_t queued_ = 0;
  size_t high_water_ = 0;
  bool paused_ = false;

  bool done_ = false;
  std::optional<Error> error_;
};

// The curl multi handle of one io_context, with the Asio waits that drive it. Created on first
// use by a Send on that io_context and touched only from its thread.
// Connection sockets are opened and closed through our callbacks, so the Asio descriptor owns
// curl's own descriptor for as long as curl keeps the connection (across the requests that
// reuse it). Other descriptors curl asks about (the threaded resolver's socketpair) are watched
// through a dup(), dropped when curl stops asking: closing the dup never closes curl's socket.
// Finished transfers give their easy handles back for the next one.
class CurlMulti : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit CurlMulti(asio::io_context& ioc) : asio::execution_context::service(ioc), ioc_(ioc) {
    // Make the timer and descriptor services exist before this one: services shut down in
    // reverse order, so ours shuts down while theirs still work.
    timer_.emplace(ioc);
    { asio::posix::stream_descriptor probe(ioc); }
    EnsureCurlGlobal();
    multi_ = curl_multi_init();
    if (multi_) {
      curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlMulti::OnSocketCb);
      curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
      curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlMulti::OnTimerCb);
      curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
      // curl's default keeps few idle connections once many requests run at once, so each
      // burst would open new ones: keep enough for every concurrent request of a reactor.
      curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
    }
  }
  ~CurlMulti() override { Close(); }

  void shutdown() override { Close(); }

  Result<void> Add(Transfer* t) {
    if (!multi_ || closing_) return Fail(Error("upstream client: no curl multi handle"));
    CURLMcode rc = curl_multi_add_handle(multi_, t->easy());
    if (rc != CURLM_OK) return Fail(Error(std::string("add transfer: ") + curl_multi_strerror(rc)));
    t->Attach(this);
    return Ok();
  }

  // Takes `t` out of the multi; a transfer that has not finished loses its connection.
  void Remove(Transfer* t) {
    if (multi_ && t->in_multi()) curl_multi_remove_handle(multi_, t->easy());
  }

  // Resumes a paused transfer. curl calls the write callback from inside this call.
  CURLcode Unpause(Transfer* t) { return curl_easy_pause(t->easy(), CURLPAUSE_CONT); }

  // An easy handle for a new transfer `t`, reset to curl's defaults, with our socket callbacks.
  CURL* TakeEasy(Transfer* t) {
    if (!multi_ || closing_) return nullptr;
    CURL* e = nullptr;
    if (!spare_.empty()) {
      e = spare_.back();
      spare_.pop_back();
      curl_easy_reset(e);
    } else {
      e = curl_easy_init();
    }
    if (e) {
      curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &CurlMulti::OnOpenSocketCb);
      curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
      curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &CurlMulti::OnCloseSocketCb);
      curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
      live_.insert(t);
    }
    return e;
  }

  // Takes back the handle of the ending transfer `t`, which is out of the multi.
  void GiveBack(Transfer* t, CURL* e) {
    live_.erase(t);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);  // it belonged to `t`
    if (closing_ || spare_.size() >= kMaxSpareHandles) {
      curl_easy_cleanup(e);
      return;
    }
    spare_.push_back(e);
  }

 private:
  using Clock = asio::steady_timer::clock_type;

  struct Sock {
    Sock(asio::io_context& ioc, curl_socket_t f) : fd(f), desc(ioc) {}
    curl_socket_t fd;
    asio::posix::stream_descriptor desc;
    dev_t dev = 0;
    ino_t ino = 0;
    int want = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits curl currently asks for
    bool owned = false;  // `desc` holds curl's own descriptor (a connection socket), not a dup
    bool pending_in = false;
    bool pending_out = false;
    bool closed = false;
  };

  static int OnSocketCb(CURL* easy, curl_socket_t fd, int what, void* self, void*) {
    return static_cast<CurlMulti*>(self)->OnSocket(easy, fd, what);
  }
  static int OnTimerCb(CURLM*, long timeout_ms, void* self) {
    static_cast<CurlMulti*>(self)->OnTimer(timeout_ms);
    return 0;
  }
  static curl_socket_t OnOpenSocketCb(void* self, curlsocktype purpose, curl_sockaddr* addr) {
    return static_cast<CurlMulti*>(self)->OpenSocket(purpose, addr);
  }
  static int OnCloseSocketCb(void* self, curl_socket_t fd) {
    return static_cast<CurlMulti*>(self)->CloseSocket(fd);
  }

  curl_socket_t OpenSocket(curlsocktype purpose, curl_sockaddr* addr) {
    if (purpose != CURLSOCKTYPE_IPCXN || closing_) return CURL_SOCKET_BAD;
    int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    CloseSock(fd);  // a dup'ed descriptor of the same number can't be left over, but be sure
    auto s = std::make_shared<Sock>(ioc_, fd);
    boost::system::error_code ec;
    s->desc.assign(fd, ec);
    if (ec) {
      ::close(fd);
      return CURL_SOCKET_BAD;
    }
    s->owned = true;
    socks_[fd] = std::move(s);
    return fd;
  }

  int CloseSocket(curl_socket_t fd) {
    auto it = socks_.find(fd);
    if (it != socks_.end() && it->second->owned) {
      CloseSock(fd);  // closes fd itself
      return 0;
    }
    return ::close(fd);
  }

  int OnSocket(CURL* easy, curl_socket_t fd, int what) {
    if (closing_) return 0;
    if (what == CURL_POLL_REMOVE) {
      auto it = socks_.find(fd);
      if (it != socks_.end() && it->second->owned) {
        // Idle in curl's cache (or paused) until curl closes it. A later wait re-arms the
        // descriptor with epoll, which reports bytes that came in the meantime.
        it->second->want = 0;
      } else {
        CloseSock(fd);
      }
      return 0;
    }
    std::shared_ptr<Sock> s = FindOrOpen(fd);
    if (!s) {
      // Returning -1 would mark the whole multi dead; fail only this transfer, once curl has
      // returned (a handle can't be removed from inside a callback).
      Transfer* t = nullptr;
      if (easy) curl_easy_getinfo(easy, CURLINFO_PRIVATE, &t);
      if (t) {
        asio::post(ioc_, [this, t, err = errno] {
          if (live_.contains(t)) {  // still alive: destroyed transfers leave the set
            t->Abandon(
                Error::Unavailable(std::string("watch upstream socket: ") + std::strerror(err)));
          }
        });
      }
      return 0;
    }
    s->want = what & (CURL_POLL_IN | CURL_POLL_OUT);
    // A wait for a direction curl no longer wants stays pending; its completion re-checks
    // `want` instead of cancelling it here.
    Arm(s);
    return 0;
  }

  std::shared_ptr<Sock> FindOrOpen(curl_socket_t fd) {
    if (auto it = socks_.find(fd); it != socks_.end() && it->second->owned) return it->second;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return nullptr;
    if (auto it = socks_.find(fd); it != socks_.end()) {
      // Descriptor numbers are reused; a number we watch may now be another socket.
      if (it->second->dev == st.st_dev && it->second->ino == st.st_ino) return it->second;
      CloseSock(fd);
    }
    int dup_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup_fd < 0) return nullptr;
    auto s = std::make_shared<Sock>(ioc_, fd);
    boost::system::error_code ec;
    s->desc.assign(dup_fd, ec);
    if (ec) {
      ::close(dup_fd);
      return nullptr;
    }
    s->dev = st.st_dev;
    s->ino = st.st_ino;
    socks_[fd] = s;
    return s;
  }

  void CloseSock(curl_socket_t fd) {
    auto it = socks_.find(fd);
    if (it == socks_.end()) return;
    it->second->closed = true;
    boost::system::error_code ec;
    it->second->desc.close(ec);  // pending waits complete with operation_aborted
    socks_.erase(it);
  }

  void Arm(const std::shared_ptr<Sock>& s) {
    std::weak_ptr<Sock> w = s;
    if ((s->want & CURL_POLL_IN) && !s->pending_in) {
      s->pending_in = true;
      s->desc.async_wait(asio::posix::stream_descriptor::wait_read,
                         [this, w](boost::system::error_code ec) { OnReady(w, CURL_POLL_IN, ec); });
    }
    if ((s->want & CURL_POLL_OUT) && !s->pending_out) {
      s->pending_out = true;
      s->desc.async_wait(
          asio::posix::stream_descriptor::wait_write,
          [this, w](boost::system::error_code ec) { OnReady(w, CURL_POLL_OUT, ec); });
    }
  }

  void OnReady(const std::weak_ptr<Sock>& w, int dir, boost::system::error_code ec) {
    std::shared_ptr<Sock> s = w.lock();
    if (!s) return;
    (dir == CURL_POLL_IN ? s->pending_in : s->pending_out) = false;
    if (ec == asio::error::operation_aborted || s->closed || closing_) return;
    if (!(s->want & dir)) return;
    int ev = dir == CURL_POLL_IN ? CURL_CSELECT_IN : CURL_CSELECT_OUT;
    if (ec) ev |= CURL_CSELECT_ERR;
    SocketAction(s->fd, ev);
    if (!ec && !s->closed && !closing_) Arm(s);
  }

  // Only records curl's wish and arms a wait: curl must not be re-entered from its own
  // callback. "Now" is a posted call; a later deadline than the wait already armed lets that
  // wait fire early (curl then asks again), so the timer is rarely re-armed.
  void OnTimer(long timeout_ms) {
    if (closing_) return;
    if (timeout_ms < 0) {
      deadline_.reset();
      if (timer_armed_) {  // nothing left to time: a pending wait would keep the loop busy
        timer_armed_ = false;
        timer_->cancel();
      }
      return;
    }
    if (timeout_ms == 0) {
      deadline_.reset();
      if (!timeout_posted_) {
        timeout_posted_ = true;
        asio::post(ioc_, [this] {
          timeout_posted_ = false;
          if (!closing_) SocketAction(CURL_SOCKET_TIMEOUT, 0);
        });
      }
      return;
    }
    deadline_ = Clock::now() + std::chrono::milliseconds(timeout_ms);
    if (!timer_armed_ || armed_at_ > *deadline_) ArmTimer(*deadline_);
  }

  void ArmTimer(Clock::time_point at) {
    timer_armed_ = true;
    armed_at_ = at;
    timer_->expires_at(at);
    timer_->async_wait([this](boost::system::error_code ec) {
      if (ec == asio::error::operation_aborted || closing_) return;  // re-armed or closing
      timer_armed_ = false;
      if (!deadline_) return;
      if (Clock::now() < *deadline_) {
        ArmTimer(*deadline_);
        return;
      }
      deadline_.reset();
      SocketAction(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  void SocketAction(curl_socket_t fd, int ev) {
    int running = 0;
    curl_multi_socket_action(multi_, fd, ev, &running);
    if (running == 0 && timer_armed_) {
      // Nothing left to time (curl does not always say so after a "now"): a pending wait
      // would keep the loop from running out of work.
      timer_armed_ = false;
      deadline_.reset();
      timer_->cancel();
    }
    ProcessDone();
  }

  void ProcessDone() {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      CURL* easy = m->easy_handle;
      CURLcode rc = m->data.result;  // m is invalid once its handle is removed
      Transfer* t = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &t);
      if (!t) continue;
      curl_multi_remove_handle(multi_, easy);
      t->OnDone(rc);
    }
  }

  void Close() {
    if (closing_) return;
    closing_ = true;
    // Transfers still alive lose their easy handles now.
    for (Transfer* t : live_) {
      Remove(t);
      CURL* e = t->easy();
      t->Detach();
      curl_easy_cleanup(e);
    }
    live_.clear();
    if (timer_) timer_->cancel();
    // Cleanup closes the cached idle connections through our close callback, which must still
    // find their sockets.
    if (multi_) curl_multi_cleanup(multi_);
    multi_ = nullptr;
    for (CURL* e : spare_) curl_easy_cleanup(e);
    spare_.clear();
    for (auto& [fd, s] : socks_) {
      s->closed = true;
      boost::system::error_code ec;
      s->desc.close(ec);
    }
    socks_.clear();
  }

  static constexpr long kMaxIdleConnections = 1024;
  static constexpr size_t kMaxSpareHandles = 256;

  asio::io_context& ioc_;
  std::optional<asio::steady_timer> timer_;
  std::optional<Clock::time_point> deadline_;  // when curl wants its timeout call
  Clock::time_point armed_at_;
  bool timer_armed_ = false;
  bool timeout_posted_ = false;
  std::vector<CURL*> spare_;
  CURLM* multi_ = nullptr;
  std::unordered_map<curl_socket_t, std::shared_ptr<Sock>> socks_;
  std::unordered_set<Transfer*> live_;  // transfers holding one of our easy handles
  bool closing_ = false;
};

asio::execution_context::id CurlMulti::id;

Transfer::~Transfer() {
  cancel_reg_.reset();
  if (multi_) multi_->Remove(this);
  if (owner_ && easy_) owner_->GiveBack(this, easy_);
}

Result<void> Transfer::Setup(CurlMulti& m) {
  easy_ = m.TakeEasy(this);
  if (!easy_) return Fail(Error("upstream client: no curl easy handle"));
  owner_ = &m;
  CURL* e = easy_;
  bool ok = true;
  auto set = [&](CURLoption opt, auto value) {
    ok = ok && curl_easy_setopt(e, opt, value) == CURLE_OK;
  };

  set(CURLOPT_URL, url_.c_str());
  set(CURLOPT_PRIVATE, static_cast<void*>(this));
  set(CURLOPT_ERRORBUFFER, errbuf_);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROXY, "");  // never a proxy from the environment
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Redirects are followed by Send, which decides what may go along to another origin.
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(timeout_).count()));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_HEADERFUNCTION, &Transfer::OnHeaderCb);
  set(CURLOPT_HEADERDATA, static_cast<void*>(this));
  set(CURLOPT_WRITEFUNCTION, &Transfer::OnWriteCb);
  set(CURLOPT_WRITEDATA, static_cast<void*>(this));

  if (method_ == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (method_ == "GET" && body_.empty()) {
    set(CURLOPT_HTTPGET, 1L);
  } else {
    if (!body_.empty() || method_ == "POST" || method_ == "PUT" || method_ == "PATCH") {
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
      set(CURLOPT_POSTFIELDS, body_.data());
    }
    if (method_ != "POST") set(CURLOPT_CUSTOMREQUEST, method_.c_str());
  }

  // curl would add headers of its own; only what the caller asked for goes out.
  bool has_accept = false, has_type = false, has_expect = false;
  curl_slist* list = nullptr;
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next)
      ok = false;
    else
      list = next;
  };
  for (const auto& [name, value] : request_headers_) {
    if (EqualsIgnoreCase(name, "Content-Length") || EqualsIgnoreCase(name, "Transfer-Encoding")) continue;
    has_accept |= EqualsIgnoreCase(name, "Accept");
    has_type |= EqualsIgnoreCase(name, "Content-Type");
    has_expect |= EqualsIgnoreCase(name, "Expect");
    // "Name;" is curl's way of sending a header with an empty value.
    append(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!has_accept) append("Accept:");
  if (!has_type) append("Content-Type:");
  if (!has_expect) append("Expect:");
  slist_.reset(list);
  set(CURLOPT_HTTPHEADER, list);

  if (!ok) return Fail(Error("upstream request: curl setup failed"));
  return Ok();
}

size_t Transfer::OnHeader(std::string_view line) {
  if (headers_ready_) return line.size();  // trailers of a chunked body
  header_bytes_ += line.size();
  if (header_bytes_ > kMaxHeaderBytes) {
    error_ = Failure("upstream response headers exceed 1 MiB");
    return 0;  // curl aborts the transfer
  }
  size_t n = line.size();
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response (after a redirect or an interim 1xx): only the last one's headers count.
    headers_.clear();
    status_ = 0;
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        status_ = status_ * 10 + (line[i] - '0');
    }
    return n;
  }
  if (line.empty()) {
    if (status_ >= 100 && status_ < 200 && status_ != 101) return n;  // interim answer
    headers_ready_ = true;
    Wake();
    return n;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !headers_.empty()) {
    headers_.back().second.append(" ").append(Trim(line));  // obsolete line folding
    return n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string_view name = line.substr(0, colon);
  headers_.emplace_back(std::string(name), std::string(Trim(line.substr(colon + 1))));
  return n;
}

size_t Transfer::OnWrite(const char* p, size_t len) {
  // Body bytes only come with the final response (curl skips the bodies of redirects).
  if (!headers_ready_) {
    headers_ready_ = true;
    Wake();
  }
  if (len == 0) return 0;
  // Re-entered from curl_easy_pause(CONT) in Resume(): only queue state is touched here.
  if (!queue_.empty() && queued_ + len > max_buffered_) {
    paused_ = true;
    return CURL_WRITEFUNC_PAUSE;  // curl keeps these bytes and hands them over again on resume
  }
  queue_.emplace_back(p, len);
  queued_ += len;
  high_water_ = std::max(high_water_, queued_);
  Wake();
  return len;
}

asio::awaitable<void> Transfer::Wait() {
  wake_.expires_at(asio::steady_timer::time_point::max());
  co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
  // The awaiting coroutine itself was cancelled (e.g. lost a race in an awaitable operator).
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) Abandon(Failure("request cancelled"));
}

asio::awaitable<Result<void>> Transfer::AwaitHeaders() {
  while (!headers_ready_ && !done_) co_await Wait();
  if (!headers_ready_ || (done_ && error_ && status_ == 0)) {
    co_return Fail(error_ ? *error_ : Failure("no response"));
  }
  co_return Ok();
}

asio::awaitable<Result<std::string>> Transfer::Read() {
  while (queue_.empty() && !done_) co_await Wait();
  if (!queue_.empty()) {
    // Everything that has arrived, in one piece: curl hands over each chunk of a chunked
    // body on its own, and a relay should not pay a write per chunk.
    std::string chunk = std::move(queue_.front());
    queue_.pop_front();
    if (!queue_.empty()) {
      chunk.reserve(queued_);
      for (const std::string& more : queue_) chunk.append(more);
      queue_.clear();
    }
    queued_ = 0;
    Resume();
    co_return chunk;
  }
  if (error_) co_return Fail(*error_);
  co_return std::string();
}

void Transfer::Resume() {
  if (!paused_ || !multi_ || done_ || queued_ >= max_buffered_) return;
  paused_ = false;
  CURLcode rc = multi_->Unpause(this);
  if (rc != CURLE_OK) Abandon(Failure(curl_easy_strerror(rc)));
}

void Transfer::Abandon(Error e) {
  if (done_) return;
  if (multi_) {
    multi_->Remove(this);
    multi_ = nullptr;
  }
  done_ = true;
  error_ = std::move(e);
  Wake();
}

void Transfer::OnDone(CURLcode rc) {
  multi_ = nullptr;
  done_ = true;
  if (rc != CURLE_OK) {
    if (!error_) {
      std::string what = errbuf_[0] != '\0' ? std::string(errbuf_) : curl_easy_strerror(rc);
      Error e = Failure(what);
      e.kind = KindOf(rc);
      error_ = std::move(e);
    }
  } else if (!headers_ready_) {
    headers_ready_ = true;
    if (status_ == 0) {
      long code = 0;
      curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
      status_ = static_cast<int>(code);
    }
  }
  Wake();
}

void Transfer::Detach() {
  multi_ = nullptr;
  owner_ = nullptr;
  easy_ = nullptr;
  if (!done_) {
    done_ = true;
    error_ = Failure("reactor shut down");
  }
}

// ---- BodyReader ----

BodyReader::BodyReader() = default;
BodyReader::BodyReader(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
BodyReader::BodyReader(BodyReader&&) noexcept = default;
BodyReader& BodyReader::operator=(BodyReader&&) noexcept = default;
BodyReader::~BodyReader() = default;

asio::awaitable<Result<std::string>> BodyReader::Read() {
  if (!t_) co_return std::string();
  co_return co_await t_->Read();
}

asio::awaitable<Result<std::string>> BodyReader::ReadAll(size_t limit) {
  std::string all;
  while (true) {
    Result<std::string> chunk = co_await Read();
    if (!chunk) co_return Fail(chunk.error());
    if (chunk->empty()) co_return all;
    if (all.size() + chunk->size() > limit) {
      t_.reset();  // stop the transfer and drop its connection
      co_return Fail(Error("upstream response body exceeds " + std::to_string(limit) + " bytes"));
    }
    all += *chunk;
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

constexpr size_t kMaxKnownUrls = 256;

Result<void> ValidateUrl(const std::string& url);

Result<void> Validate(const UpstreamRequest& req) {
  auto invalid = [&](std::string_view what) {
    return Fail(Error::Invalid(RedactUrls(std::string(what), req.url)));
  };
  if (!IsToken(req.method)) return invalid("invalid upstream request method");
  if (auto r = ValidateUrl(req.url); !r) return r;
  for (const auto& [name, value] : req.headers) {
    if (!IsToken(name) || !IsSafeHeaderValue(value)) {
      return invalid("invalid upstream request header " + std::string(Trim(name)));
    }
  }
  return Ok();
}

Result<void> ValidateUrl(const std::string& url) {
  // A gateway sends to a handful of URLs: remember the ones that passed, per thread.
  thread_local std::unordered_set<std::string> known_good;
  if (known_good.contains(url)) return Ok();
  auto invalid = [&](std::string_view what) {
    return Fail(Error::Invalid(RedactUrls(std::string(what), url)));
  };
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return Fail(Error("curl_url failed"));
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return invalid("invalid upstream URL \"" + url + "\": " + curl_url_strerror(rc));
  }
  char* scheme = nullptr;
  std::string s;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) {
    s = scheme;
    curl_free(scheme);
  }
  if (s != "http" && s != "https") {
    return invalid("unsupported scheme in upstream URL \"" + url + "\"");
  }
  if (known_good.size() >= kMaxKnownUrls) known_good.clear();
  known_good.insert(url);
  return Ok();
}

}  // namespace

asio::awaitable<Result<UpstreamResponse>> Client::Send(UpstreamRequest req,
                                                       Cancellation* cancel) const {
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto* io_ex = ex.target<asio::io_context::executor_type>();
  if (!io_ex) co_return Fail(Error("upstream client: must be awaited on an io_context"));
  asio::io_context& ioc = io_ex->context();
  if (auto v = Validate(req); !v) co_return Fail(v.error());
  if (cancel && cancel->IsCancelled()) {
    co_return Fail(Error::Unavailable(
        RedactUrls(req.method + " \"" + req.url + "\": request cancelled", req.url)));
  }

  auto& multi = asio::use_service<CurlMulti>(ioc);
  for (int redirects = 0;; ++redirects) {
    auto t = std::make_unique<Transfer>(ex, options_, std::move(req));
    if (auto r = t->Setup(multi); !r) co_return Fail(r.error());
    if (auto r = multi.Add(t.get()); !r) co_return Fail(r.error());
    t->WatchCancel(cancel);

    if (auto r = co_await t->AwaitHeaders(); !r) co_return Fail(r.error());
    UpstreamResponse resp;
    resp.status = t->status();
    resp.headers = t->TakeHeaders();
    const std::string_view location = resp.Header("Location");
    if (options_.max_redirects == 0 || !isRedirect(resp.status) || location.empty()) {
      resp.body = BodyReader(std::move(t));
      co_return resp;
    }
    UpstreamRequest prev = t->TakeRequest();
    t.reset();  // the redirect's own body is not wanted: its connection goes
    if (redirects >= options_.max_redirects) {
      co_return Fail(Error::Unavailable(RedactUrls(
          prev.method + " \"" + prev.url + "\": stopped after " +
              std::to_string(options_.max_redirects) + " redirects",
          prev.url)));
    }
    auto next = FollowRedirect(std::move(prev), resp.status, location);
    if (!next) co_return Fail(next.error());
    req = std::move(*next);
  }
}

}  // namespace corvane::http
