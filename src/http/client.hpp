#pragma once
// Upstream HTTP client: HTTP/1.1 over Asio sockets (TLS through Asio's OpenSSL streams) on the
// calling coroutine's reactor, answers parsed with Beast. Each io_context (one reactor thread)
// keeps its own pool of idle connections per origin, made on first use. A Client only carries
// settings, so it is cheap to copy and may be shared by all reactors.
//
//   http::Client client({.timeout = std::chrono::seconds(300)});
//   auto resp = co_await client.Send({"POST", url, headers, body}, &cancel);
//   if (!resp) ...;                                // connect failure, time-out, cancelled
//   while (true) {
//     auto chunk = co_await resp->body.Read();     // next bytes as they arrive
//     if (!chunk || chunk->empty()) break;         // error, or the end
//   }

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "http/cancellation.hpp"
#include "http/url.hpp"

namespace boost::asio {
class io_context;
}

namespace corvane::http {

// Header fields in order; a name may repeat (each value is its own entry).
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ClientOptions {
  // Limit on the whole exchange: connecting, sending and reading the answer to its end,
  // redirects included. 0: none.
  std::chrono::seconds timeout{300};
  int max_redirects = 10;
  // Bytes read from the socket and not yet taken by the reader at most; the upstream waits
  // (TCP flow control) while the reader is slower.
  size_t max_buffered_bytes = 256 * 1024;
};

// Not an aggregate on purpose: g++ 12 copies aggregate temporaries written inside a co_await
// expression bit by bit (`co_await client.Send({.url = u})` corrupts the strings), while a
// constructor call there is compiled correctly.
struct UpstreamRequest {
  UpstreamRequest() = default;
  UpstreamRequest(std::string method_, std::string url_, HeaderList headers_ = {},
                  std::string body_ = {})
      : method(std::move(method_)),
        url(std::move(url_)),
        headers(std::move(headers_)),
        body(std::move(body_)) {}

  std::string method = "GET";
  std::string url;
  HeaderList headers;  // "Content-Length" and "Transfer-Encoding" are written by the client
  std::string body;
};

class Transfer;  // one exchange in flight; defined in client.cpp

// The answer body of one exchange, read as it arrives. Destroying it before the end abandons
// the exchange and closes its upstream connection.
class BodyReader {
 public:
  BodyReader();
  explicit BodyReader(std::unique_ptr<Transfer> t);
  BodyReader(BodyReader&&) noexcept;
  BodyReader& operator=(BodyReader&&) noexcept;
  ~BodyReader();

  // The next bytes received, in order (all that arrived since the last read, waiting for some
  // when none did); an empty string at the end of the body. A transfer that
  // fails midway yields the bytes received before the failure, then the error.
  boost::asio::awaitable<Result<std::string>> Read();

  // Reads to the end; an answer longer than `limit` bytes is an error.
  boost::asio::awaitable<Result<std::string>> ReadAll(size_t limit = 64 * 1024 * 1024);

  // Bytes have arrived that Read returns without waiting.
  bool Ready() const;
  // The body arrived whole and every byte of it has been read: the next Read gives the end.
  bool Finished() const;

  // Largest number of bytes that were ever queued for the reader at once.
  size_t HighWaterMark() const;

 private:
  std::unique_ptr<Transfer> t_;
};

struct UpstreamResponse {
  int status = 0;
  HeaderList headers;  // of the last response only (redirects and 1xx answers are dropped)
  BodyReader body;

  // First value of the header `name` (ASCII case ignored); empty when absent.
  std::string_view Header(std::string_view name) const;
};

class Client {
 public:
  explicit Client(ClientOptions options = {}) : options_(options) {}

  const ClientOptions& options() const { return options_; }

  // Sends `req` and completes once the status and headers of the final response are in.
  // An idle pooled connection to the origin is used when there is one (a pooled connection
  // is dropped the moment the upstream closes it or sends anything unasked); when the
  // upstream had closed it (the request never reached the upstream), the request goes once
  // more on a new connection. Must be awaited on the reactor that will read the body. `cancel`,
  // when given, abandons the exchange (headers or body) when it fires; it must outlive the
  // response. Errors: kInvalidInput for a request that can't be sent (bad URL, scheme or header),
  // kUnavailable for connection failures, time-outs and cancellation. Error texts never carry
  // the query or user info of a URL.
  boost::asio::awaitable<Result<UpstreamResponse>> Send(UpstreamRequest req,
                                                        Cancellation* cancel = nullptr) const;

 private:
  ClientOptions options_;
};

// Idle upstream connections kept for reuse by the reactor that runs `ioc` (all origins).
size_t IdleConnectionCount(boost::asio::io_context& ioc);

// The request to send after a redirect answer (`status`, `location`) to `req`: the location
// resolved against the request's URL; 303 (and 301/302 after a POST) continue as a GET without
// a body. Going to another origin (scheme, host or port), no credential header
// (Authorization, x-api-key, x-goog-api-key, Cookie), no user info and no "key" query
// parameter go along;
// a redirect from https to http is refused (kUnavailable, like a failed send).
Result<UpstreamRequest> FollowRedirect(UpstreamRequest req, int status, std::string_view location);

}  // namespace corvane::http
