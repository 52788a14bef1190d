#include "db/connection_thread.hpp"

#include <utility>

namespace corvane::db {

Result<std::unique_ptr<ConnectionThread>> ConnectionThread::OpenReadOnly(const std::string& path) {
  auto t = std::make_unique<ConnectionThread>();
  std::promise<Result<void>> done;
  auto result = done.get_future();
  t->Post([&] {
    auto c = Connection::OpenReadOnly(path);
    if (!c) return done.set_value(Fail(c.error()));
    t->conn_ = std::move(*c);
    done.set_value(Ok());
  });
  if (auto r = result.get(); !r) return std::unexpected(r.error());
  return t;
}

ConnectionThread::ConnectionThread() {
  thread_ = std::thread([this] { loop(); });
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
  conn_.reset();
}

void ConnectionThread::Close() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  cv_.notify_one();
  if (OnThread()) return;
  std::lock_guard lock(join_mu_);
  if (thread_.joinable()) thread_.join();
}

}  // namespace corvane::db
