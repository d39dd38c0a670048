/*
 * Computes capped exponential pauses and sleeps them on either the steady clock or a clock moved
 * by hand. A ManualClock sleeper enters itself in a list under mu_, then blocks on its own
 * channel; moving the time erases the due entries and sends to their channels, while a cancelled
 * sleeper removes itself. Backoff keeps just an atomic attempt count and derives the pause from it
 * on demand.
 */
#include "common/runtime/backoff.h"

#include <algorithm>
#include <cmath>

namespace vmwp {

namespace {

class RealClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  bool SleepFor(const Context& ctx, Duration d) override {
    if (d <= Duration::zero()) return ctx.Cancelled();
    return ctx.WaitFor(d);
  }
};

}  // namespace

Clock& Clock::Real() {
  // Never destroyed: a thread still running while the process exits (a stop left behind after
  // its limit) may read the clock after static destructors have run.
  static RealClock* const clock = new RealClock;
  return *clock;
}

// --- ManualClock ----------------------------------------------------------------------------

Clock::TimePoint ManualClock::Now() const {
  std::lock_guard<std::mutex> lk(mu_);
  return now_;
}

bool ManualClock::SleepFor(const Context& ctx, Duration d) {
  if (d <= Duration::zero()) return ctx.Cancelled();
  auto me = std::make_shared<Sleeper>();
  me->wake = Chan<bool>::Make(1);
  {
    // Wake-up point and list entry are set under one lock, so an Advance on another thread either
    // comes wholly before them or finds the sleeper.
    std::lock_guard<std::mutex> lk(mu_);
    me->until = now_ + d;
    sleepers_.push_back(me);
  }
  sleepersChanged_.notify_all();
  bool cancelled = false;
  Select().OnRecv<bool>(me->wake, nullptr).OnDone(ctx, [&] { cancelled = true; }).Wait();
  // Advance may already have erased the entry; remove() then finds nothing.
  if (cancelled) {
    std::lock_guard<std::mutex> lk(mu_);
    sleepers_.remove(me);
  }
  sleepersChanged_.notify_all();
  return cancelled;
}

void ManualClock::WakeDueLocked() {
  for (auto it = sleepers_.begin(); it != sleepers_.end();) {
    // The one-slot channel keeps the value when the sleeper has registered but not yet reached its
    // Select, so the wake-up is not lost.
    if ((*it)->until <= now_) {
      (*it)->wake.TrySend(true);
      it = sleepers_.erase(it);
    } else {
      ++it;
    }
  }
}

void ManualClock::Advance(Duration d) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    now_ += std::max(d, Duration::zero());
    WakeDueLocked();
  }
  sleepersChanged_.notify_all();
}

Duration ManualClock::AdvanceToNextWakeup() {
  Duration moved = Duration::zero();
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (sleepers_.empty()) return moved;
    TimePoint next = sleepers_.front()->until;
    for (const auto& s : sleepers_) next = std::min(next, s->until);
    moved = std::max(next - now_, Duration::zero());
    now_ += moved;
    WakeDueLocked();
  }
  sleepersChanged_.notify_all();
  return moved;
}

size_t ManualClock::Sleepers() const {
  std::lock_guard<std::mutex> lk(mu_);
  return sleepers_.size();
}

bool ManualClock::AwaitSleepers(size_t n, Duration timeout) const {
  std::unique_lock<std::mutex> lk(mu_);
  return sleepersChanged_.wait_for(lk, timeout, [&] { return sleepers_.size() >= n; });
}

// --- Backoff --------------------------------------------------------------------------------

Backoff::Backoff(Duration base, Duration cap, AtCap at_cap, Clock& clock)
    : base_(base), cap_(cap), atCap_(at_cap), clock_(clock) {}

Duration Backoff::Delay(Duration base, Duration cap, int64_t attempts) {
  // With base 100 ms and cap 1 s, 3 attempts give 800 ms; 4 give 1.6 s, cut to 1 s.
  const double d = static_cast<double>(base.count()) * std::pow(2.0, static_cast<double>(std::max<int64_t>(attempts, 0)));
  const double c = static_cast<double>(cap.count());
  if (!(d < c)) return cap;  // also when the power overflows to infinity
  return Duration(static_cast<Duration::rep>(d));
}

Duration Backoff::peek() const { return Delay(base_, cap_, attempts_.load()); }

Duration Backoff::next() {
  int64_t a = attempts_.load();
  for (;;) {
    const Duration d = Delay(base_, cap_, a);
    // For base 100 ms, cap 1 s and kRestart, count 4 yields 1 s and stores 1, so the next pause is
    // 200 ms. A failed exchange reloads a, and the pause is computed anew.
    const int64_t after = (atCap_ == AtCap::kRestart && d == cap_) ? 1 : a + 1;
    if (attempts_.compare_exchange_weak(a, after)) return d;
  }
}

void Backoff::failed() { attempts_.fetch_add(1); }

void Backoff::reset() { attempts_.store(0); }

}  // namespace vmwp
