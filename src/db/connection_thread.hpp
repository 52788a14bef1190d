#pragma once
// ConnectionThread: a thread of its own that owns one database connection and runs queued work
// on it, one task at a time in the order posted. The store's writer and its read-only reader
// are each one of these.
//
// Its threads carry names ("corvane-db", "corvane-db-read") so that per-thread figures
// (/proc/<pid>/task/*/comm and schedstat, top -H, perf sched) tell them from the reactors.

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

// Names the calling thread (at most 15 characters are kept); for tools that list threads.
void NameThisThread(const char* name);

class ConnectionThread {
 public:
  // Starts the thread, named `name`, without a connection yet.
  explicit ConnectionThread(const char* name = "corvane-db");
  ~ConnectionThread();  // Close()
  ConnectionThread(const ConnectionThread&) = delete;
  ConnectionThread& operator=(const ConnectionThread&) = delete;

  // A thread with a read-only connection to the database at path, opened on the thread.
  static Result<std::unique_ptr<ConnectionThread>> OpenReadOnly(const std::string& path);

  bool OnThread() const { return std::this_thread::get_id() == tid_; }
  // Queues work; false, and the work dropped, once closing.
  bool Post(std::function<void()> work);
  // Finishes queued work, closes the connection and joins the thread. Called from queued work,
  // it returns at once and the thread finishes the queue on its own.
  void Close();

  // The connection; on the thread only (null before it is opened and after Close).
  std::unique_ptr<Connection>& connection() { return conn_; }

  // Runs f(Connection&) on the thread (inline when called there) and gives its result, a
  // Result<T>; `closed` when there is no connection or the thread is closing.
  template <class F>
  std::invoke_result_t<F&, Connection&> Run(F&& f, const Error& closed) {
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
  void loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  bool closing_ = false;                     // guarded by mu_
  std::unique_ptr<Connection> conn_;         // the thread only
  std::mutex join_mu_;                       // Close may be called from several threads at once
  std::thread thread_;
  std::thread::id tid_;
};

}  // namespace corvane::db
