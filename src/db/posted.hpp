#pragma once
// How a store backend with threads of its own serves an awaited operation: the work is handed
// to one of its threads and the awaiting coroutine resumes on its own executor with the
// result. Private to the embedded store (SQLiteStore: the shared one runs on the caller's event
// loop); callers only see Store's Task.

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

namespace corvane::db::detail {

// Runs fn and turns an escaping exception into an error value, so a fault in store work never
// leaves the caller waiting for an answer that does not come.
template <class R, class F>
R RunGuarded(F& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return R(std::unexpect, Error(e.what()));
  } catch (...) {
    return R(std::unexpect, Error("store task failed"));
  }
}

// Runs fn() (which gives a Result<T>) through post, a bool(std::function<void()>) that queues
// a task on a store thread (false when the store no longer takes work: ClosedError()), and
// resumes the awaiting coroutine on its own executor with the result. fn owns everything it
// uses: the caller's frame may be gone by the time it runs (an event loop shut down).
template <class F, class PostFn>
boost::asio::awaitable<std::invoke_result_t<F&>> RunPosted(PostFn post, F fn) {
  using R = std::invoke_result_t<F&>;
  namespace asio = boost::asio;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(
      [&post](auto handler, F f) {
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
        if (!post([work, resume] { resume(RunGuarded<R>(*work)); })) {
          resume(R(std::unexpect, ClosedError()));
        }
      },
      asio::use_awaitable, std::move(fn));
}

}  // namespace corvane::db::detail
