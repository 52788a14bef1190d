#pragma once
// Store reads from handlers without blocking an event loop: the call runs on the SQLite store's
// own thread and the handler resumes on its own executor with the result. Other stores (test
// fakes) answer inline.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <type_traits>
#include <utility>

#include "common/error.hpp"
#include "db/sqlite_store.hpp"
#include "db/store.hpp"
#include "http/response_writer.hpp"

namespace corvane::api {

// Runs fn(store) -> Result<T> off the calling event loop and gives its result; ClosedError when
// the store no longer takes work.
template <class F>
http::Awaitable<std::invoke_result_t<F&, db::Store&>> callStore(db::Store& store, F fn) {
  using R = std::invoke_result_t<F&, db::Store&>;
  namespace asio = boost::asio;
  auto* sqlite = dynamic_cast<db::SQLiteStore*>(&store);
  if (sqlite == nullptr) co_return fn(store);
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(
      [](auto handler, db::SQLiteStore* s, F f) {
        // The executor counts as busy until the answer is back, so an otherwise idle event loop
        // keeps running for it.
        auto ex = asio::prefer(asio::get_associated_executor(handler),
                               asio::execution::outstanding_work.tracked);
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto resume = [ex, shared](R answer) {
          asio::post(ex, [shared, answer = std::move(answer)]() mutable {
            std::move (*shared)(std::move(answer));
          });
        };
        if (!s->Post([s, f = std::move(f), resume]() mutable { resume(f(*s)); })) {
          resume(R(std::unexpect, db::ClosedError()));
        }
      },
      asio::use_awaitable, sqlite, std::move(fn));
}

}  // namespace corvane::api
