// The clock whose readings stamp the checksum slots and bound the event windows.
//
// A clock remembers the time of its latest `Now`: `UTC` returns that stored reading in UTC and
// reads the system time only when nothing is stored yet (its first call before any `Now`). So a
// caller that reads `Now` at the start of a step and `UTC` at its end stores the start time.
//
// Thread-safety: one clock is shared by several tasks; every operation is safe from any thread
// and a reader always sees a whole value.
#pragma once

#include <memory>
#include "common/runtime/duration.h"
#include "common/runtime/thread_annotations.h"
#include "common/runtime/timeutil.h"

namespace vmwp::clock {

class Clock {
 public:
  virtual ~Clock() = default;
  // Reads the system time, stores it and returns it (in the machine's local zone).
  virtual Time Now() = 0;
  // The stored time in UTC; when nothing is stored yet, stores the system time first.
  virtual Time UTC() = 0;
};

// The stored-reading logic shared by the real and the fake clock; `SystemTime` is the source.
class StoringClock : public Clock {
 public:
  Time Now() override;
  Time UTC() override;

 protected:
  virtual Time SystemTime() = 0;

 private:
  Mutex mu_;
  Time currTime_ GUARDED_BY(mu_);  // zero until the first reading
};

// The clock of production: the system's time in the local zone.
class realClock final : public StoringClock {
 protected:
  Time SystemTime() override { return Time::NowLocal(); }
};

// A clock whose "system time" a test sets and advances.
class FakeClock final : public StoringClock {
 public:
  explicit FakeClock(Time start = Time::FromUnix(1700000000)) : now_(start) {}
  void Set(Time t);
  void Advance(Duration d);
  // The current "system time" (without storing it).
  Time Peek();

 protected:
  Time SystemTime() override;

 private:
  Mutex mu_;
  Time now_ GUARDED_BY(mu_);
};

// A new real clock.
std::unique_ptr<Clock> NewClock();

}  // namespace vmwp::clock
