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

}  // namespace
}  // namespace vmwp
