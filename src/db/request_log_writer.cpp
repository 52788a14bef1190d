#include "db/request_log_writer.hpp"

#include <algorithm>
#include <utility>

#include "db/connection_thread.hpp"

namespace corvane::db {
namespace {

RequestLogWriter::Options normalized(RequestLogWriter::Options o) {
  o.batch_size = std::max<size_t>(o.batch_size, 1);
  return o;
}

}  // namespace

RequestLogWriter::RequestLogWriter(BatchSink sink, common::Logger& logger, Options opts)
    : sink_(std::move(sink)), logger_(logger), opts_(normalized(opts)) {
  queue_.reserve(opts_.batch_size);
  thread_ = std::thread([this] {
    NameThisThread("corvane-logw");
    run();
  });
}

RequestLogWriter::~RequestLogWriter() { Close(); }

bool RequestLogWriter::Enqueue(models::RequestLog&& row) {
  enum class Outcome { kQueued, kQueueFull, kClosed } outcome;
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (closing_) {
      outcome = Outcome::kClosed;
      ++counters_.dropped;
    } else if (queue_.size() >= opts_.max_queued) {
      outcome = Outcome::kQueueFull;
      ++counters_.dropped;
      // The writer thread reports drops, so a full queue costs callers no log line each.
      wake = drops_unreported_++ == 0;
    } else {
      outcome = Outcome::kQueued;
      queue_.push_back(std::move(row));
      ++accepted_;
      // The writer sleeps until a first row arrives, then until the batch fills or time is up.
      wake = queue_.size() == 1 || queue_.size() == opts_.batch_size;
    }
  }
  if (wake) wake_.notify_one();
  if (outcome == Outcome::kClosed) {
    // Only a request that outlived the shutdown gets here; nothing will write its row.
    logger_.Error("request log dropped", {{"rows", 1}, {"error", "request log writer closed"}});
  }
  return outcome == Outcome::kQueued;
}

void RequestLogWriter::reportDrops(uint64_t n) {
  logger_.Error("request log dropped", {{"rows", n}, {"error", "request log queue full"}});
}

namespace {

// Sink calls spent on finding the refused rows of one failed batch: a few such rows among
// hundreds are found, a database that refuses everything costs a bounded number of calls.
constexpr int kSplitAttempts = 64;

}  // namespace

size_t RequestLogWriter::writeSplit(std::span<const models::RequestLog> rows, int& attempts,
                                    Error& last) {
  if (rows.size() < 2) return 0;
  size_t written = 0;
  const size_t half = rows.size() / 2;
  for (auto part : {rows.first(half), rows.subspan(half)}) {
    if (attempts <= 0 || last.kind == ErrorKind::kUnavailable) break;
    --attempts;
    if (auto r = sink_(part); r) {
      written += part.size();
    } else {
      last = r.error();
      written += writeSplit(part, attempts, last);
    }
  }
  return written;
}

void RequestLogWriter::writeBatch(std::span<const models::RequestLog> rows) {
  auto r = sink_(rows);
  if (!r) r = sink_(rows);
  size_t written = r ? rows.size() : 0;
  if (!r) {
    Error last = r.error();
    int attempts = kSplitAttempts;
    written = writeSplit(rows, attempts, last);
    // Reported before the rows count as finished, so a Flush that returns has seen the report.
    if (written < rows.size()) {
      logger_.Error("failed to write request logs",
                    {{"rows", static_cast<uint64_t>(rows.size() - written)}, {"error", last}});
    }
  }
  {
    std::lock_guard lock(mu_);
    counters_.written += written;
    counters_.lost += rows.size() - written;
    finished_ += rows.size();
  }
  done_cv_.notify_all();
}

void RequestLogWriter::run() {
  std::vector<models::RequestLog> batch;
  batch.reserve(opts_.batch_size);
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return closing_ || !queue_.empty() || drops_unreported_ > 0; });
    if (drops_unreported_ > 0) {
      const uint64_t n = std::exchange(drops_unreported_, 0);
      lock.unlock();
      reportDrops(n);
      lock.lock();
      continue;
    }
    if (queue_.empty()) {
      if (closing_) break;
      continue;
    }
    // Give the batch a few milliseconds to fill, unless a Flush or Close waits for it.
    auto urgent = [&] {
      return closing_ || queue_.size() >= opts_.batch_size || flush_target_ > finished_;
    };
    if (!urgent()) {
      wake_.wait_until(lock, std::chrono::steady_clock::now() + opts_.flush_interval, urgent);
    }
    // Take everything; the emptied batch vector becomes the queue, keeping its capacity.
    batch.swap(queue_);
    lock.unlock();
    for (size_t at = 0; at < batch.size(); at += opts_.batch_size) {
      const size_t n = std::min(opts_.batch_size, batch.size() - at);
      writeBatch(std::span<const models::RequestLog>(batch).subspan(at, n));
    }
    batch.clear();
    lock.lock();
  }
}

void RequestLogWriter::Flush() {
  std::unique_lock lock(mu_);
  const uint64_t target = accepted_;
  if (finished_ >= target) return;
  flush_target_ = std::max(flush_target_, target);
  wake_.notify_one();
  done_cv_.wait(lock, [&] { return finished_ >= target; });
}

void RequestLogWriter::Close() {
  std::lock_guard close_lock(close_mu_);
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

RequestLogWriter::Counters RequestLogWriter::counters() const {
  std::lock_guard lock(mu_);
  Counters c = counters_;
  c.queued = accepted_ - finished_;
  return c;
}

}  // namespace corvane::db
