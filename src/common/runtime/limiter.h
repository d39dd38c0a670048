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
#include <map>
#include <string>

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

// KeyedLimiter: a Limiter per key (one per server), so that callers of one key never wait for
// the slots of another: a server that stalls holds its own slots only. Keys hold no memory while
// none of their slots is taken.
//
//   KeyedLimiter perServer(8);
//   KeyedLimiter::Slot slot = perServer.Acquire(ctx, "https://esx1:443", deadline);
class KeyedLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  explicit KeyedLimiter(int slots_per_key) : perKey_(slots_per_key > 0 ? slots_per_key : 1) {}
  KeyedLimiter(const KeyedLimiter&) = delete;
  KeyedLimiter& operator=(const KeyedLimiter&) = delete;

  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& o) noexcept : owner_(o.owner_), key_(std::move(o.key_)) { o.owner_ = nullptr; }
    Slot& operator=(Slot&& o) noexcept {
      if (this != &o) {
        Release();
        owner_ = o.owner_;
        key_ = std::move(o.key_);
        o.owner_ = nullptr;
      }
      return *this;
    }
    ~Slot() { Release(); }
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    friend class KeyedLimiter;
    Slot(KeyedLimiter* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    void Release() {
      if (owner_ != nullptr) owner_->Give(key_);
      owner_ = nullptr;
    }
    KeyedLimiter* owner_ = nullptr;
    std::string key_;
  };

  // Waits for a free slot of `key` until `deadline` or the end of `ctx`.
  Slot Acquire(const Context& ctx, const std::string& key, Clock::time_point deadline = Clock::time_point::max()) {
    MutexLock lk(mu_);
    for (;;) {
      int& used = used_[key];
      if (used < perKey_) {
        ++used;
        return Slot(this, key);
      }
      if (ctx.Cancelled() || Clock::now() >= deadline) return Slot();
      // A context has no wake-up of its own here: look again at least every 100 ms.
      auto until = std::min(deadline, Clock::now() + std::chrono::milliseconds(100));
      cv_.wait_until(lk, until);
    }
  }

  // Slots of `key` taken now (for tests and figures).
  int InUse(const std::string& key) {
    MutexLock lk(mu_);
    auto it = used_.find(key);
    return it == used_.end() ? 0 : it->second;
  }

 private:
  void Give(const std::string& key) {
    {
      MutexLock lk(mu_);
      auto it = used_.find(key);
      if (it != used_.end() && --it->second <= 0) used_.erase(it);
    }
    // Waiters of several keys share the condition: wake them all, each looks at its own key.
    cv_.notify_all();
  }

  const int perKey_;
  Mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::string, int> used_ GUARDED_BY(mu_);
};

}  // namespace vmwp
