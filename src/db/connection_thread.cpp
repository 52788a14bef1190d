/*
 * Runs queued tasks one at a time on a private thread that owns the database connection. Post
 * appends under mu_ and wakes loop, which holds the lock only to take a task and runs it unlocked.
 * Close sets closing_; from then on Post refuses work, and loop ends once the queue is empty.
 */
#include "db/connection_thread.hpp"

#include <pthread.h>

#include <cstring>
#include <utility>

namespace corvane::db {

void NameThisThread(const char* name) {
  char buf[16];
  std::strncpy(buf, name, sizeof buf - 1);
  buf[sizeof buf - 1] = '\0';
  (void)pthread_setname_np(pthread_self(), buf);
}

Result<std::unique_ptr<ConnectionThread>> ConnectionThread::OpenReadOnly(const std::string& path) {
  auto t = std::make_unique<ConnectionThread>("corvane-db-read");
  std::promise<Result<void>> done;
  auto result = done.get_future();
  // The reference captures hold because result.get() below keeps this frame waiting until the task
  // has set the promise.
  t->Post([&] {
    auto c = Connection::OpenReadOnly(path);
    if (!c) return done.set_value(Fail(c.error()));
    t->conn_ = std::move(*c);
    done.set_value(Ok());
  });
  if (auto r = result.get(); !r) return std::unexpected(r.error());
  return t;
}

ConnectionThread::ConnectionThread(const char* name) {
  thread_ = std::thread([this, name = std::string(name)] {
    NameThisThread(name.c_str());
    loop();
  });
  tid_ = thread_.get_id();
}

ConnectionThread::~ConnectionThread() { Close(); }

bool ConnectionThread::Post(std::function<void()> work) {
  {
    std::lock_guard lock(mu_);
    if (closing_) return false;
    queue_.push_back(std::move(work));
  }
  cv_.notify_one();
  return true;
}

void ConnectionThread::loop() {
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return closing_ || !queue_.empty(); });
      if (queue_.empty()) break;  // closing and drained
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      work();
    } catch (...) {
      // A faulty task must not take the thread, and every later caller, down with it.
    }
  }
  // Reset here, so that the connection is closed on the thread that used it.
  conn_.reset();
}

void ConnectionThread::Close() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  cv_.notify_one();
  // A thread cannot join itself.
  if (OnThread()) return;
  std::lock_guard lock(join_mu_);
  if (thread_.joinable()) thread_.join();
}

}  // namespace corvane::db
