// Limiter: bounds how many callers do one thing at once (connections opened to one peer,
// transfers of one client), so a burst of many hosts acting together cannot use up the
// process's descriptors. Callers beyond the bound wait for a slot, until a deadline or the end
// of their context.
//
//   Limiter connections(8);
//   Limiter::Slot slot = connections.Acquire(ctx, deadline);
//   if (!slot) return timed out or cancelled;
//   ... use the resource; the slot is given back when `slot` goes.
#pragma once

#include <chrono>
#include <condition_variable>

#include "common/runtime/context.h"
#include "common/runtime/thread_annotations.h"

namespace vmwp {

class Limiter {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Limiter(int slots) : free_(slots > 0 ? slots : 1) {}
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // A held slot; empty when none was had. Moving hands it on; destruction gives it back.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& o) noexcept : owner_(o.owner_) { o.owner_ = nullptr; }
    Slot& operator=(Slot&& o) noexcept {
      if (this != &o) {
        Release();
        owner_ = o.owner_;
        o.owner_ = nullptr;
      }
      return *this;
    }
    ~Slot() { Release(); }
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    friend class Limiter;
    explicit Slot(Limiter* owner) : owner_(owner) {}
    void Release() {
      if (owner_ != nullptr) owner_->Give();
      owner_ = nullptr;
    }
    Limiter* owner_ = nullptr;
  };

  // Waits for a free slot until `deadline` (none: Clock::time_point::max()) or the end of `ctx`.
  Slot Acquire(const Context& ctx, Clock::time_point deadline = Clock::time_point::max()) {
    MutexLock lk(mu_);
    while (free_ == 0) {
      if (ctx.Cancelled() || Clock::now() >= deadline) return Slot();
      // A context has no wake-up of its own here: look again at least every 100 ms.
      auto until = std::min(deadline, Clock::now() + std::chrono::milliseconds(100));
      cv_.wait_until(lk, until);
    }
    --free_;
    return Slot(this);
  }

 private:
  void Give() {
    {
      MutexLock lk(mu_);
      ++free_;
    }
    cv_.notify_one();
  }

  Mutex mu_;
  std::condition_variable_any cv_;
  int free_ GUARDED_BY(mu_);
};

}  // namespace vmwp
