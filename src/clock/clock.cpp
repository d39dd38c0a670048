/*
 * Implements the stored reading shared by the clocks and the settable time of the fake one, each
 * guarded by its own mutex.
 */
#include "clock/clock.h"

#include <chrono>

namespace vmwp::clock {

Time StoringClock::Now() {
  Time t = SystemTime();
  MutexLock lk(mu_);
  currTime_ = t;
  return t;
}

Time StoringClock::UTC() {
  MutexLock lk(mu_);
  if (currTime_.IsZero()) currTime_ = SystemTime();
  return currTime_.UTC();
}

void FakeClock::Set(Time t) {
  MutexLock lk(mu_);
  now_ = std::move(t);
}

void FakeClock::Advance(Duration d) {
  MutexLock lk(mu_);
  // The remainder keeps the sign of d, so the sum may need a borrow: 200000000 ns moved by -0.5 s
  // gives -300000000, corrected to 700000000 with one second less.
  long long total = static_cast<long long>(now_.nsec) + d.count() % 1000000000LL;
  long long sec = now_.unix_sec + d.count() / 1000000000LL;
  if (total >= 1000000000LL) {
    total -= 1000000000LL;
    ++sec;
  } else if (total < 0) {
    total += 1000000000LL;
    --sec;
  }
  now_.unix_sec = sec;
  now_.nsec = static_cast<int32_t>(total);
}

Time FakeClock::Peek() {
  MutexLock lk(mu_);
  return now_;
}

Time FakeClock::SystemTime() { return Peek(); }

std::unique_ptr<Clock> NewClock() { return std::make_unique<realClock>(); }

}  // namespace vmwp::clock
