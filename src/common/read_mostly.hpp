#pragma once
// A value that many threads read on every request and that changes rarely (the provider table):
// replaced whole, read without a lock or a write to memory another thread reads.
//
// Each thread keeps its own copy of the current pointer, made with a control block of its own,
// and checks it against the value's version (one load of a word nobody writes between changes).
// Readers on several event loops therefore touch no shared lock and no shared reference count;
// a change costs each thread one locked copy at its next read. A thread's copy keeps the value it
// last read alive until that thread reads this value again or ends.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace corvane::common {

// A number no earlier call in the process returned. Versions of per-thread copies are taken
// from it, so that a copy made for an object that is gone never matches a new one built at the
// same address.
inline uint64_t UniqueVersion() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// A thread's few most recent copies of something many threads read (kept in a thread_local):
// looked up by the caller's own test, and reused in turn once all are taken.
template <class Copy, size_t N>
struct ThreadCopies {
  std::array<Copy, N> slots;
  size_t next = 0;

  // The copy `match` accepts, or null.
  template <class Match>
  Copy* Find(Match match) {
    for (Copy& c : slots) {
      if (match(c)) return &c;
    }
    return nullptr;
  }
  // The slot to store a new copy in: the one `same` accepts (an older copy of the same thing),
  // else the next in turn.
  template <class Same>
  Copy& SlotFor(Same same) {
    if (Copy* c = Find(same)) return *c;
    Copy& c = slots[next];
    next = (next + 1) % N;
    return c;
  }
};

template <class T>
class ReadMostly {
 public:
  explicit ReadMostly(std::shared_ptr<const T> value) : value_(std::move(value)) {
    version_.store(UniqueVersion(), std::memory_order_release);
  }
  ReadMostly(const ReadMostly&) = delete;
  ReadMostly& operator=(const ReadMostly&) = delete;

  // Installs `value`; readers see it from their next Get. Returns the value replaced, so that
  // the caller frees it where it chooses (outside its own locks).
  std::shared_ptr<const T> Set(std::shared_ptr<const T> value) {
    std::lock_guard lock(mu_);
    value_.swap(value);
    version_.store(UniqueVersion(), std::memory_order_release);
    return value;
  }

  // The current value. Safe from any thread.
  std::shared_ptr<const T> Get() const {
    const uint64_t version = version_.load(std::memory_order_acquire);
    Copies& copies = threadCopies();
    if (const Copy* c =
            copies.Find([&](const Copy& c) { return c.owner == this && c.version == version; })) {
      return c->value;
    }
    std::shared_ptr<const T> current;
    uint64_t current_version;
    {
      std::lock_guard lock(mu_);
      current = value_;
      current_version = version_.load(std::memory_order_relaxed);
    }
    // A control block of this thread's own, holding the shared one: copies of the result
    // count references here, not on the block every thread shares.
    auto holder = std::make_shared<const std::shared_ptr<const T>>(std::move(current));
    std::shared_ptr<const T> local(holder, holder->get());
    copies.SlotFor([&](const Copy& c) { return c.owner == this; }) =
        Copy{this, current_version, local};
    return local;
  }

 private:
  struct Copy {
    const ReadMostly* owner = nullptr;
    uint64_t version = 0;
    std::shared_ptr<const T> value;
  };
  // A process has a few of each kind; more only cost a locked read when they take turns.
  using Copies = ThreadCopies<Copy, 4>;
  static Copies& threadCopies() {
    thread_local Copies copies;
    return copies;
  }

  mutable std::mutex mu_;  // guards value_ (the pointer, not the value)
  std::shared_ptr<const T> value_;
  std::atomic<uint64_t> version_{0};
};

}  // namespace corvane::common
