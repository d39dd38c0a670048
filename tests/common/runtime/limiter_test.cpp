// The limiter: never more holders than slots, a wait ends at its deadline or with its context,
// and a slot given back (also by a moved-from holder) is taken by a waiter.
#include "common/runtime/limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "testutil/blocked.h"

namespace vmwp {
namespace {

using namespace std::chrono_literals;

TEST(Limiter, NeverMoreHoldersThanSlots) {
  Limiter limit(3);
  std::atomic<int> inside{0}, peak{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        Limiter::Slot s = limit.Acquire(Context::Background());
        ASSERT_TRUE(s);
        const int now = ++inside;
        for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
        }
        std::this_thread::yield();
        --inside;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(peak.load(), 3);
  EXPECT_GE(peak.load(), 1);
}

TEST(Limiter, WaitsEndAtTheDeadlineOrTheContextAndFreedSlotsAreTaken) {
  Limiter limit(1);
  Limiter::Slot held = limit.Acquire(Context::Background());
  ASSERT_TRUE(held);

  auto t0 = Limiter::Clock::now();
  EXPECT_FALSE(limit.Acquire(Context::Background(), t0 + 150ms));
  EXPECT_GE(Limiter::Clock::now() - t0, 150ms);

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<pid_t> waiter{testutil::ThisThreadId()};
  std::thread canceller([&, c = cancel] {
    EXPECT_TRUE(testutil::WaitUntilBlocked(waiter)) << "the acquire waits";
    c();
  });
  EXPECT_FALSE(limit.Acquire(ctx)) << "a cancelled wait gets no slot";
  canceller.join();

  // Moving the slot keeps it held; dropping the new holder frees it for a waiter.
  Limiter::Slot moved = std::move(held);
  EXPECT_FALSE(held);
  std::thread giver([&, s = std::move(moved)]() mutable {
    EXPECT_TRUE(testutil::WaitUntilBlocked(waiter)) << "the acquire waits";
    s = Limiter::Slot();
  });
  EXPECT_TRUE(limit.Acquire(Context::Background(), Limiter::Clock::now() + 5s));
  giver.join();
}

// Keys do not share slots: a key whose slots are all held makes its own callers wait (until their
// deadline, or until a slot comes back) while another key's callers go on at once, and a key
// whose slots are all back holds nothing.
TEST(KeyedLimiter, AKeyThatIsFullNeverHoldsUpAnother) {
  KeyedLimiter limit(2);
  KeyedLimiter::Slot a1 = limit.Acquire(Context::Background(), "stalled");
  KeyedLimiter::Slot a2 = limit.Acquire(Context::Background(), "stalled");
  ASSERT_TRUE(a1 && a2);
  EXPECT_EQ(limit.InUse("stalled"), 2);

  auto t0 = KeyedLimiter::Clock::now();
  KeyedLimiter::Slot b = limit.Acquire(Context::Background(), "healthy", t0 + 5s);
  EXPECT_TRUE(b);
  EXPECT_LT(KeyedLimiter::Clock::now() - t0, 1s) << "the other key's caller did not wait";
  EXPECT_FALSE(limit.Acquire(Context::Background(), "stalled", KeyedLimiter::Clock::now() + 100ms));

  std::atomic<pid_t> waiter{testutil::ThisThreadId()};
  std::thread giver([&, s = std::move(a1)]() mutable {
    EXPECT_TRUE(testutil::WaitUntilBlocked(waiter)) << "the acquire waits";
    s = KeyedLimiter::Slot();
  });
  KeyedLimiter::Slot again = limit.Acquire(Context::Background(), "stalled", KeyedLimiter::Clock::now() + 5s);
  EXPECT_TRUE(again) << "a slot given back goes to the waiter of its key";
  giver.join();

  a2 = KeyedLimiter::Slot();
  again = KeyedLimiter::Slot();
  b = KeyedLimiter::Slot();
  EXPECT_EQ(limit.InUse("stalled"), 0);
  EXPECT_EQ(limit.InUse("healthy"), 0);
}

}  // namespace
}  // namespace vmwp
