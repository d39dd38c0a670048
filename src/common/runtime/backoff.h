// Growing pauses for retries, and the clock they are measured on.
//
// Backoff: the pause before retry n (n = failed attempts so far) is base x 2^n, capped:
//
//   Backoff b(100ms, 10min);              // 0.1 s, 0.2 s, 0.4 s, ... 409.6 s, 600 s, 600 s, ...
//   while (!TryOnce()) if (b.wait(ctx)) return;   // wait() sleeps next() on the clock
//   b.reset();                             // success: the next failure pauses `base` again
//
// With AtCap::kRestart a pause that reaches the cap starts the count again, so the sequence
// after the cap goes on with base x 2 (0.1, 0.2, ..., 1, 0.2, 0.4, ... for a cap of 1 s).
// peek() shows the pause for the present count without counting an attempt; a loop that counts
// failures itself (one pause per cycle, more attempts only on failure) uses peek() and
// failed()/reset().
//
// Clock: where pauses are measured and slept. Clock::Real() is the steady clock with the
// context's own timed wait; ManualClock is a clock whose time moves only when told (tests
// advance it instead of sleeping). Sleeping on any clock ends early when the context ends.
//
// Thread-safety: every operation of Backoff, Clock::Real() and ManualClock is safe from any
// thread. A Backoff borrows its clock, which must outlive it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "common/runtime/context.h"

namespace vmwp {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Sleeps `d` (nothing when d <= 0) or until `ctx` ends; true when `ctx` ended.
  virtual bool SleepFor(const Context& ctx, Duration d) = 0;

  // The process's steady clock.
  static Clock& Real();
};

// A clock whose time moves only by Advance. Sleepers wake when Advance has moved the time to or
// past their wake-up point, or when their context ends.
class ManualClock final : public Clock {
 public:
  ManualClock() = default;
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  TimePoint Now() const override;
  bool SleepFor(const Context& ctx, Duration d) override;

  // Moves the time on by `d` and wakes every sleeper whose time has come.
  void Advance(Duration d);
  // Moves the time to the earliest wake-up point of the present sleepers (if any) and wakes
  // the sleepers due then; returns how far the time moved.
  Duration AdvanceToNextWakeup();
  // Number of tasks sleeping now.
  size_t Sleepers() const;
  // Waits (in real time, at most `timeout`) until at least `n` tasks sleep; true when they do.
  bool AwaitSleepers(size_t n, Duration timeout) const;

 private:
  struct Sleeper {
    TimePoint until;
    Chan<bool> wake;  // capacity 1: Advance never blocks on it
  };
  void WakeDueLocked();

  mutable std::mutex mu_;  // guards now_ and sleepers_
  mutable std::condition_variable sleepersChanged_;
  TimePoint now_{};
  std::list<std::shared_ptr<Sleeper>> sleepers_;
};

class Backoff {
 public:
  enum class AtCap {
    kStay,     // pauses stay at the cap until reset()
    kRestart,  // the pause that reaches the cap starts the count again
  };

  // `base` is the first pause, `cap` the longest. `clock` is borrowed.
  Backoff(Duration base, Duration cap, AtCap at_cap = AtCap::kStay, Clock& clock = Clock::Real());

  Duration base() const { return base_; }
  Duration cap() const { return cap_; }
  Clock& clock() const { return clock_; }

  // The pause for the present attempt count: min(base x 2^attempts, cap), computed in floating
  // point and taken as whole nanoseconds.
  Duration peek() const;
  // The pause for the present count; counts one more attempt (with kRestart, a pause equal to
  // the cap sets the count to 1 instead).
  Duration next();
  // Counts one more attempt without pausing.
  void failed();
  // Back to the first pause.
  void reset();
  int64_t attempts() const { return attempts_.load(); }

  // Sleeps next() on the clock; true when `ctx` ended first.
  bool wait(const Context& ctx) { return clock_.SleepFor(ctx, next()); }

  // The pause for `attempts` under `base` and `cap`.
  static Duration Delay(Duration base, Duration cap, int64_t attempts);

 private:
  const Duration base_;
  const Duration cap_;
  const AtCap atCap_;
  Clock& clock_;
  std::atomic<int64_t> attempts_{0};
};

}  // namespace vmwp
