#pragma once
// Cancellation of work tied to one client request (an upstream exchange, a wait). The server
// cancels it when the client goes away; whoever started work for the request registers a
// callback that abandons it. One request's work runs on one reactor thread, so no locking.

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace corvane::http {

class Cancellation {
 public:
  using Id = uint64_t;

  bool IsCancelled() const { return cancelled_; }

  // Calls `fn` once when cancelled; at once if already cancelled (then returns 0).
  Id OnCancel(std::function<void()> fn) {
    if (cancelled_) {
      fn();
      return 0;
    }
    // A request has one registration at a time (its upstream exchange, or a wait): it is kept
    // inline, without a vector to allocate. The inline one is older than any in the vector.
    if (!first_fn_ && callbacks_.empty()) {
      first_id_ = ++next_id_;
      first_fn_ = std::move(fn);
      return first_id_;
    }
    callbacks_.emplace_back(++next_id_, std::move(fn));
    return next_id_;
  }

  void Remove(Id id) {
    if (first_fn_ && id == first_id_) {
      first_fn_ = nullptr;
      return;
    }
    std::erase_if(callbacks_, [id](const auto& c) { return c.first == id; });
  }

  void Cancel() {
    if (cancelled_) return;
    cancelled_ = true;
    auto first = std::move(first_fn_);
    first_fn_ = nullptr;
    auto callbacks = std::move(callbacks_);
    callbacks_.clear();
    if (first) first();
    for (auto& [id, fn] : callbacks) fn();
  }

 private:
  bool cancelled_ = false;
  Id next_id_ = 0;
  Id first_id_ = 0;
  std::function<void()> first_fn_;
  std::vector<std::pair<Id, std::function<void()>>> callbacks_;
};

// Removes its registration when it goes out of scope.
class CancelRegistration {
 public:
  CancelRegistration(Cancellation* c, std::function<void()> fn) : c_(c) {
    if (c_) id_ = c_->OnCancel(std::move(fn));
  }
  ~CancelRegistration() {
    if (c_ && id_) c_->Remove(id_);
  }
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;

 private:
  Cancellation* c_ = nullptr;
  Cancellation::Id id_ = 0;
};

}  // namespace corvane::http
