#pragma once
// Request limits counted in Redis for every instance (db::SharedLimits: one script call per
// request, sliding windows counted as LocalLimiter counts them, all or nothing), behind the
// forwarder's Limiter interface. A request whose admission Redis does not answer is counted by
// this process's own limiter instead, and its settlement goes there too; Redis being slow or
// down never fails a request.

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <thread>
#include <vector>

#include "proxy/limits.hpp"
#include "proxy/shared_state.hpp"

namespace corvane::proxy {

class SharedLimiter final : public Limiter {
 public:
  // `local` counts what Redis does not take.
  SharedLimiter(SharedState& shared, std::shared_ptr<Limiter> local);
  ~SharedLimiter() override;

  http::Awaitable<LimitVerdict> Admit(std::vector<LimitAsk> asks) override;
  // Corrections of Redis charges go out from a thread of the limiter's own, so a caller never
  // waits for them; at most kMaxPendingSettles wait at once, more are dropped (and counted as
  // fallbacks).
  void Settle(const LimitAsk& ask, int64_t charged_at_ms, int64_t actual) override;

  static constexpr int kMaxPendingSettles = 10'000;

 private:
  SharedState& shared_;
  std::shared_ptr<Limiter> local_;
  std::atomic<int> pending_{0};
  boost::asio::io_context settle_loop_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep_running_;
  std::thread settle_thread_;
};

}  // namespace corvane::proxy
