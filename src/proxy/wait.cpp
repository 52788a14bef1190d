#include "proxy/wait.hpp"

// The only Asio timer use of the package, kept in its own small translation unit.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::proxy {

namespace asio = boost::asio;

http::Awaitable<bool> waitFor(std::chrono::milliseconds d, http::Cancellation* cancel) {
  if (cancel && cancel->IsCancelled()) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  http::CancelRegistration reg(cancel, [&timer] { timer.cancel(); });
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !(cancel && cancel->IsCancelled());
}

}  // namespace corvane::proxy
