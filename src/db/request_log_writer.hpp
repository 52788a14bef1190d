#pragma once
// RequestLogWriter: takes finished request-log rows from any thread without blocking and
// group-commits them: each batch goes to a sink that writes it whole (one transaction) or not
// at all.
//
// Enqueue only moves the row into a bounded in-memory queue under a short lock. A writer thread
// collects rows until a batch is full or a few milliseconds have passed since the first row
// of the batch arrived, then hands the batch to the sink. A batch that fails is retried once;
// if it fails again it is split in halves, and those again, so that a row the database refuses
// loses only itself rather than the batch it came in (within a bound of attempts per batch; a
// database out of reach is not split for). Rows still failing are reported lost in the log. A full
// queue drops new rows rather than stall a reactor, and the drops are counted and reported. Flush
// and Close return once every row queued before them is written (or reported lost).
//
// The queue knows nothing of the database: a store backend supplies the sink (the SQLite one
// is InsertRequestLogBatch on the store thread, see sqlite_store.hpp).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "common/logger.hpp"
#include "models/records.hpp"

namespace corvane::db {

class SQLiteStore;

class RequestLogWriter {
 public:
  struct Options {
    size_t batch_size = 512;                      // rows per transaction
    std::chrono::milliseconds flush_interval{5};  // longest wait for a batch to fill
    size_t max_queued = 100'000;                  // rows waiting; more are dropped
  };

  // Writes one batch; used in place of a store by tests.
  using BatchSink = std::function<Result<void>(std::span<const models::RequestLog>)>;

  RequestLogWriter(BatchSink sink, common::Logger& logger, Options opts);
  // Writes into the SQLite store's request_logs table (defined with the store). The store
  // must outlive Close().
  RequestLogWriter(SQLiteStore& store, common::Logger& logger);
  RequestLogWriter(SQLiteStore& store, common::Logger& logger, Options opts);
  ~RequestLogWriter();  // Close()
  RequestLogWriter(const RequestLogWriter&) = delete;
  RequestLogWriter& operator=(const RequestLogWriter&) = delete;

  // Queues one row; never blocks on the database. Gives false when the row was dropped (the
  // queue is full or the writer is closed).
  bool Enqueue(models::RequestLog&& row);

  // Waits until every row queued before the call is written or reported lost.
  void Flush();

  // Writes everything queued, then stops the writer thread. Later rows are dropped and
  // reported. Safe to call more than once.
  void Close();

  struct Counters {
    uint64_t written = 0;  // rows committed
    uint64_t lost = 0;     // rows that could not be written
    uint64_t dropped = 0;  // rows refused by Enqueue
    uint64_t queued = 0;   // rows waiting now
  };
  Counters counters() const;

 private:
  void run();
  void writeBatch(std::span<const models::RequestLog> rows);
  // Writes the halves of a failed part, and theirs in turn, while `attempts` last; gives the
  // number of rows written and leaves in `last` the error of the last failure.
  size_t writeSplit(std::span<const models::RequestLog> rows, int& attempts, Error& last);
  void reportDrops(uint64_t n);

  BatchSink sink_;
  common::Logger& logger_;
  const Options opts_;

  mutable std::mutex mu_;
  std::condition_variable wake_;           // the writer thread: rows, a flush, a close
  std::condition_variable done_cv_;        // Flush callers: progress
  std::vector<models::RequestLog> queue_;  // guarded by mu_
  uint64_t accepted_ = 0;                  // rows ever queued; guarded by mu_
  uint64_t finished_ = 0;                  // of which written or lost; guarded by mu_
  uint64_t flush_target_ = 0;              // a Flush waits for finished_ to reach this
  uint64_t drops_unreported_ = 0;          // guarded by mu_
  Counters counters_;                      // guarded by mu_
  bool closing_ = false;                   // guarded by mu_
  std::mutex close_mu_;                    // serialises Close callers
  std::thread thread_;
};

}  // namespace corvane::db
