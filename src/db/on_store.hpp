#pragma once
// Store work from event-loop threads without blocking them: `co_await db::OnStore(store, fn)`
// runs fn(store) through the store's Post (on its own thread, for a store that has one) and
// resumes the caller on its own executor with fn's result. Everything fn does runs there in one
// go, so a read followed by a write is not interleaved with other store work. `OnReader` does
// the same for read-only work (statistics, log lists) through the store's PostRead.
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
#include <functional>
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

namespace detail {

// Runs fn(store) through post (which queues a task elsewhere, false when refused) and resumes
// the awaiting coroutine on its own executor with the result.
template <class F, class PostFn>
boost::asio::awaitable<OnStoreResult<F>> runPosted(Store& store, F fn, PostFn post) {
  using R = OnStoreResult<F>;
  namespace asio = boost::asio;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(
      [&store, &post](auto handler, F f) {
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
        if (!post([s = &store, work, resume] { resume(runGuarded<R>(*work, *s)); })) {
          resume(R(std::unexpect, ClosedError()));
        }
      },
      asio::use_awaitable, std::move(fn));
}

}  // namespace detail

// Gives ClosedError() when the store no longer takes work.
template <class F>
boost::asio::awaitable<OnStoreResult<F>> OnStore(Store& store, F fn) {
  if (store.OnStoreThread()) co_return detail::runGuarded<OnStoreResult<F>>(fn, store);
  co_return co_await detail::runPosted(
      store, std::move(fn), [&store](std::function<void()> w) { return store.Post(std::move(w)); });
}

// Like OnStore for work that only reads the request log: fn runs where the store runs reads
// (Store::PostRead), beside key checks and log writes rather than behind them.
template <class F>
boost::asio::awaitable<OnStoreResult<F>> OnReader(Store& store, F fn) {
  co_return co_await detail::runPosted(store, std::move(fn), [&store](std::function<void()> w) {
    return store.PostRead(std::move(w));
  });
}

}  // namespace corvane::db
