#pragma once
// db::Wait: a store operation run to completion on the calling thread, for code that is not on
// an event loop: tests, start-up before serving, and the store's own background threads.
//
// The task runs on a private io_context in this thread; the call returns when the task has
// finished. It blocks the thread for the whole round trip, so it must never be called on an
// event-loop thread (that loop would stop serving until the database answered): there, await
// the operation instead.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <utility>

#include "common/error.hpp"
#include "db/store.hpp"

namespace corvane::db {

// Runs the task on `io` in this thread until it ends; `io` may be used again afterwards (the
// blocking PostgreSQL connection keeps one for its whole life, so its socket stays registered).
template <class T>
Result<T> Wait(Task<T> task, boost::asio::io_context& io) {
  std::optional<Result<T>> answer;
  boost::asio::co_spawn(
      io,
      [&answer, task = std::move(task)]() mutable -> boost::asio::awaitable<void> {
        answer.emplace(co_await std::move(task));
      },
      [&answer](std::exception_ptr e) {
        if (!e || answer) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          answer.emplace(std::unexpect, Error(ex.what()));
        } catch (...) {
          answer.emplace(std::unexpect, Error("store task failed"));
        }
      });
  io.run();
  io.restart();
  if (!answer) return Result<T>(std::unexpect, Error("store task did not finish"));
  return std::move(*answer);
}

template <class T>
Result<T> Wait(Task<T> task) {
  boost::asio::io_context io;
  return Wait(std::move(task), io);
}

}  // namespace corvane::db
