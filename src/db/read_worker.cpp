/*
 * Runs queued tasks one at a time on a single thread, which alone opens, uses and frees the
 * connection. Post adds a task under mu_ and wakes loop(), which takes them in order; Open goes
 * through Post too and waits on a promise for the outcome.
 */
#include "db/read_worker.hpp"

#include <utility>

namespace corvane::db {

Result<std::unique_ptr<ReadWorker>> ReadWorker::Open(const std::string& path) {
  std::unique_ptr<ReadWorker> w(new ReadWorker());
  std::promise<Result<void>> done;
  auto result = done.get_future();
  w->Post([&] {
    auto c = Connection::OpenReadOnly(path);
    if (!c) return done.set_value(Fail(c.error()));
    w->conn_ = std::move(*c);
    done.set_value(Ok());
  });
  // Waiting here keeps path, done and w alive while the task uses them by reference.
  if (auto r = result.get(); !r) return std::unexpected(r.error());
  return w;
}

ReadWorker::ReadWorker() {
  thread_ = std::thread([this] { loop(); });
  tid_ = thread_.get_id();
}

ReadWorker::~ReadWorker() { Close(); }

bool ReadWorker::Post(std::function<void()> work) {
  {
    std::lock_guard lock(mu_);
    if (closing_) return false;
    queue_.push_back(std::move(work));
  }
  cv_.notify_one();
  return true;
}

void ReadWorker::loop() {
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return closing_ || !queue_.empty(); });
      // Closing alone does not end the loop: tasks still queued run first.
      if (queue_.empty()) break;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      work();
    } catch (...) {
      // A faulty task must not end the thread every later reader waits on.
    }
  }
  conn_.reset();
}

void ReadWorker::Close() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  cv_.notify_one();
  // A task that calls Close cannot join its own thread.
  if (OnThread()) return;
  // Lets two closers meet: the second waits, then finds nothing to join.
  std::lock_guard lock(join_mu_);
  if (thread_.joinable()) thread_.join();
}

}  // namespace corvane::db
