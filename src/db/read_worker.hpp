#pragma once
// ReadWorker: a thread of its own with a read-only connection to the database, for the
// statistics and log lists. Under WAL its reads see a committed snapshot and run beside the
// store thread's writes, so a long read never holds up key checks or log writes.

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>

#include "db/sqlite.hpp"

namespace corvane::db {

class ReadWorker {
 public:
  // Opens the database at path read-only on the worker's thread.
  static Result<std::unique_ptr<ReadWorker>> Open(const std::string& path);
  ~ReadWorker();  // Close()
  ReadWorker(const ReadWorker&) = delete;
  ReadWorker& operator=(const ReadWorker&) = delete;

  bool OnThread() const { return std::this_thread::get_id() == tid_; }
  // Queues work; false, and the work dropped, once closing.
  bool Post(std::function<void()> work);
  // Finishes queued work, closes the connection and joins the thread.
  void Close();

  // Runs f(Connection&) on the worker thread (inline when called there) and gives its result.
  template <class F>
  std::invoke_result_t<F&, Connection&> Run(F&& f, Error closed) {
    using R = std::invoke_result_t<F&, Connection&>;
    if (OnThread()) {
      if (!conn_) return R(std::unexpect, closed);
      return f(*conn_);
    }
    std::promise<R> done;
    auto result = done.get_future();
    const bool queued = Post([&] {
      if (!conn_) return done.set_value(R(std::unexpect, closed));
      try {
        done.set_value(f(*conn_));
      } catch (const std::exception& e) {
        done.set_value(R(std::unexpect, Error(e.what())));
      }
    });
    if (!queued) return R(std::unexpect, closed);
    return result.get();
  }

 private:
  ReadWorker();
  void loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  bool closing_ = false;                     // guarded by mu_
  std::unique_ptr<Connection> conn_;         // worker thread only
  std::mutex join_mu_;
  std::thread thread_;
  std::thread::id tid_;
};

}  // namespace corvane::db
