#pragma once
// Store work from event-loop threads without blocking them: `co_await db::OnStore(store, fn)`
// runs fn(store) through the store's Post (on its own thread, for a store that has one) and
// resumes the caller on its own executor with fn's result. Everything fn does runs there in one
// go, so a read followed by a write is not interleaved with other store work.
//
// fn must return a Result<T>. While the caller waits, the references fn captured stay valid:
// the awaiting coroutine frame is suspended, not destroyed.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include "common/error.hpp"
#include "db/store.hpp"

namespace corvane::db {

template <class F>
using OnStoreResult = std::invoke_result_t<F&, Store&>;

namespace detail {

// Runs fn and turns an escaping exception into an error value, so a fault in fn never leaves
// the caller waiting for an answer that does not come.
template <class R, class F>
R runGuarded(F& fn, Store& store) {
  try {
    return fn(store);
  } catch (const std::exception& e) {
    return R(std::unexpect, Error(e.what()));
  } catch (...) {
    return R(std::unexpect, Error("store task failed"));
  }
}

}  // namespace detail

// Gives ClosedError() when the store no longer takes work.
template <class F>
boost::asio::awaitable<OnStoreResult<F>> OnStore(Store& store, F fn) {
  using R = OnStoreResult<F>;
  namespace asio = boost::asio;
  if (store.OnStoreThread()) co_return detail::runGuarded<R>(fn, store);
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(
      [](auto handler, Store* s, F f) {
        // The executor counts as busy until the answer is back, so an event loop with nothing
        // else to do keeps running for it.
        auto ex = asio::prefer(asio::get_associated_executor(handler),
                               asio::execution::outstanding_work.tracked);
        auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
        auto resume = [ex, waiting](R answer) {
          asio::post(ex, [waiting, answer = std::move(answer)]() mutable {
            std::move (*waiting)(std::move(answer));
          });
        };
        auto work = std::make_shared<F>(std::move(f));
        if (!s->Post([s, work, resume] { resume(detail::runGuarded<R>(*work, *s)); })) {
          resume(R(std::unexpect, ClosedError()));
        }
      },
      asio::use_awaitable, &store, std::move(fn));
}

}  // namespace corvane::db
