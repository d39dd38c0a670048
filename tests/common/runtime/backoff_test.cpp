/*
 * Checks how pauses between attempts grow and how threads sleep through them. Backoff keeps a
 * count of failures and derives the pause from it: the base, doubled per failure, cut at a cap.
 * Taking a pause advances the count, while looking at it does not. The sleeping tests use a manual
 * clock, where the test thread first awaits a sleeper and then moves the time, so that the order
 * of events is fixed. One last test sleeps on the real clock.
 */
#include "common/runtime/backoff.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vmwp {
namespace {

using namespace std::chrono_literals;

// Each next() also counts an attempt, so a second call goes on where the first one ended.
std::vector<Duration> Pauses(Backoff& b, int n) {
  std::vector<Duration> out;
  for (int i = 0; i < n; ++i) out.push_back(b.next());
  return out;
}

TEST(Backoff, DoublesFromBaseUpToCap) {
  struct Case {
    const char* name;
    Duration base, cap;
    // The modes differ only after the cap was reached: kStay repeats it, while kRestart starts
    // again at the second step, 200 ms for a base of 100 ms.
    Backoff::AtCap at_cap;
    // An empty list marks the long case, which is checked at chosen positions instead.
    std::vector<Duration> want;
  } cases[] = {
      {"stays at the cap", 100ms, 1s, Backoff::AtCap::kStay, {100ms, 200ms, 400ms, 800ms, 1s, 1s, 1s}},
      {"restarts after the cap", 100ms, 1s, Backoff::AtCap::kRestart, {100ms, 200ms, 400ms, 800ms, 1s, 200ms, 400ms}},
      {"cap between doublings", 1ms, 50ms, Backoff::AtCap::kStay, {1ms, 2ms, 4ms, 8ms, 16ms, 32ms, 50ms, 50ms}},
      {"cap below base", 100ms, 30ms, Backoff::AtCap::kStay, {30ms, 30ms}},
      {"cap below base, restarting", 100ms, 30ms, Backoff::AtCap::kRestart, {30ms, 30ms}},
      {"default reconnect maximum", 100ms, 10min, Backoff::AtCap::kRestart, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Backoff b(c.base, c.cap, c.at_cap);
    if (c.want.empty()) {
      // 0.1 s x 2^12 = 409.6 s is the last doubling under ten minutes; then the cap, then 0.2 s.
      auto got = Pauses(b, 15);
      // Position 0 is 100 ms x 2^0, so position 12 holds 2^12. The next doubling, 819.2 s, is over
      // 600 s and is cut to ten minutes.
      EXPECT_EQ(got[12], 409600ms);
      EXPECT_EQ(got[13], 10min);
      EXPECT_EQ(got[14], 200ms);
      continue;
    }
    EXPECT_EQ(Pauses(b, static_cast<int>(c.want.size())), c.want);
    b.reset();
    EXPECT_EQ(b.next(), std::min(c.base, c.cap)) << "reset starts from the first pause";
  }
}

TEST(Backoff, PeekAndFailedCountWithoutPausing) {
  Backoff b(100ms, 60s);
  EXPECT_EQ(b.peek(), 100ms);
  EXPECT_EQ(b.peek(), 100ms) << "peek counts nothing";
  b.failed();
  b.failed();
  EXPECT_EQ(b.attempts(), 2);
  // Two failures: 100 ms x 2^2.
  EXPECT_EQ(b.peek(), 400ms);
  for (int i = 0; i < 5000; ++i) b.failed();
  EXPECT_EQ(b.peek(), 60s) << "a huge count (2^n overflows) still gives the cap";
  b.reset();
  EXPECT_EQ(b.peek(), 100ms);
  EXPECT_EQ(Backoff::Delay(100ms, 1s, -3), 100ms) << "a negative count is the first pause";
}

TEST(Backoff, ConcurrentAttemptsAreAllCounted) {
  // The pause reaches the cap after 42 doublings (2^42 ns is about 4398 s), but the count goes on
  // beyond it. An update lost between threads would leave it under 4000.
  Backoff b(1ns, 1h);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) (void)b.next();
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(b.attempts(), 4000);
}

TEST(ManualClock, SleepersWakeOnlyWhenTimeReachesThemOrTheirContextEnds) {
  ManualClock clock;
  Backoff b(100ms, 1s, Backoff::AtCap::kStay, clock);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> woke{0};
  std::atomic<bool> cancelled{false};
  // The context is copied by name because a lambda in C++17 cannot capture a structured binding by
  // itself.
  std::thread t([&, ctx = ctx] {
    cancelled = b.wait(ctx);  // 100 ms
    ++woke;
    cancelled = cancelled || b.wait(ctx);  // 200 ms
    ++woke;
    cancelled = b.wait(ctx);  // 400 ms, ended by the context
    ++woke;
  });
  const auto t0 = clock.Now();
  // Time may move only once the thread sleeps; moved earlier, the pause would be measured from the
  // later time and would not end as planned. The 5 s are a limit for the test.
  ASSERT_TRUE(clock.AwaitSleepers(1, 5s));
  clock.Advance(99ms);
  EXPECT_EQ(clock.Sleepers(), 1u);
  EXPECT_EQ(woke.load(), 0) << "not yet due";
  clock.Advance(1ms);
  ASSERT_TRUE(clock.AwaitSleepers(1, 5s));  // the second pause
  // The thread counts before it sleeps again, so the arrival of the second sleeper shows that woke
  // has been raised.
  EXPECT_EQ(woke.load(), 1);
  EXPECT_EQ(clock.AdvanceToNextWakeup(), 200ms);
  ASSERT_TRUE(clock.AwaitSleepers(1, 5s));  // the third pause
  EXPECT_EQ(woke.load(), 2);
  EXPECT_FALSE(cancelled.load());
  cancel();
  t.join();
  EXPECT_TRUE(cancelled.load());
  EXPECT_EQ(clock.Sleepers(), 0u) << "a cancelled sleeper leaves the clock";
  // Only the first two pauses moved the clock, 100 + 200 ms; the cancelled third added nothing.
  EXPECT_EQ(clock.Now() - t0, 300ms);
  EXPECT_EQ(clock.AdvanceToNextWakeup(), 0ns) << "nobody sleeps: time stays";
  EXPECT_FALSE(clock.SleepFor(Context::Background(), 0ns)) << "a zero pause returns at once";
  EXPECT_TRUE(clock.SleepFor(ctx, 0ns)) << "...reporting an ended context";
}

TEST(RealClock, SleepsTheDurationOrUntilTheContextEnds) {
  Clock& clock = Clock::Real();
  auto t0 = clock.Now();
  EXPECT_FALSE(clock.SleepFor(Context::Background(), 20ms));
  EXPECT_GE(clock.Now() - t0, 20ms);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The cancel may come before or during the sleep; both must report an ended context well before
  // the hour is over.
  std::thread t([c = cancel] { c(); });
  t0 = clock.Now();
  EXPECT_TRUE(clock.SleepFor(ctx, 1h));
  EXPECT_LT(clock.Now() - t0, 10s);
  t.join();
}

}  // namespace
}  // namespace vmwp
