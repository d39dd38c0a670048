/*
 * Checks cancellation and the blocking tools built around it. A cancel travels from a context down
 * to its descendants, runs their hooks and ends waits on contexts, channels and selects. Channels
 * hand values between threads, with or without a buffer, and Select takes one ready case out of
 * several. Where a test needs another thread to be waiting, it publishes a thread id and lets
 * WaitUntilBlocked confirm the wait before it acts. The last test covers a group that joins the
 * tasks it spawned.
 */
#include "common/runtime/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "testutil/blocked.h"

namespace vmwp {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancellingParentCancelsDescendantsNotSiblingsOrParent) {
  auto [root, cancel_root] = WithCancel(Context::Background());
  auto [a, cancel_a] = WithCancel(root);
  auto [b, cancel_b] = WithCancel(root);
  // The tree is root with children a and b, and a1 below a. Cancelling a must reach a1 but neither
  // b nor root.
  auto [a1, cancel_a1] = WithCancel(a);
  cancel_a();
  EXPECT_TRUE(a.Cancelled());
  EXPECT_TRUE(a1.Cancelled());
  EXPECT_FALSE(b.Cancelled());
  EXPECT_FALSE(root.Cancelled());
  EXPECT_TRUE(Is(a.Err(), ErrContextCanceled));
  cancel_a();  // idempotent
  cancel_root();
  EXPECT_TRUE(b.Cancelled());
  auto [late, cancel_late] = WithCancel(root);
  EXPECT_TRUE(late.Cancelled()) << "a child of a cancelled parent starts cancelled";
  EXPECT_FALSE(Context::Background().Cancelled());
}

TEST(Context, WaitForWakesOnCancelAndTimesOut) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto t0 = std::chrono::steady_clock::now();
  // False means that the time ran out, true that the context ended.
  EXPECT_FALSE(ctx.WaitFor(30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);
  // The cancel comes once the wait has begun; the wait ends then, long before its 10 s.
  std::atomic<pid_t> waiter{testutil::ThisThreadId()};
  std::thread t([&, c = cancel] {
    EXPECT_TRUE(testutil::WaitUntilBlocked(waiter));
    c();
  });
  EXPECT_TRUE(ctx.WaitFor(10s));
  t.join();
}

TEST(Context, ChildDestroyedBeforeParentCancelIsSafe) {
  auto [root, cancel] = WithCancel(Context::Background());
  for (int i = 0; i < 100; ++i) {
    // Child and cancel function die at the end of each round while root lives on. The later cancel
    // must not touch any of these hundred children.
    auto [c, cc] = WithCancel(root);
    (void)c;
  }
  cancel();
  SUCCEED();
}

// A cancel hook runs once, on the thread that cancels (a parent's cancel included), or at once
// when the context already is cancelled; a reset hook never runs.
TEST(CancelHook, RunsOnceWhenItsContextIsCancelled) {
  auto [root, cancel_root] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(root);
  std::atomic<int> on_child{0}, reset_one{0};
  // Not atomic: it is read only after the join, which orders it after the write in the hook.
  std::thread::id ran_on;
  CancelHook hook(child, [&] {
    ++on_child;
    ran_on = std::this_thread::get_id();
  });
  CancelHook dropped(child, [&] { ++reset_one; });
  dropped.Reset();
  EXPECT_EQ(on_child.load(), 0);
  std::thread canceller([c = cancel_root] { c(); });
  // Taken before the join, since a joined thread no longer has an id.
  const auto canceller_id = canceller.get_id();
  canceller.join();
  EXPECT_EQ(on_child.load(), 1) << "the parent's cancel reaches the child's hook";
  EXPECT_EQ(ran_on, canceller_id);
  cancel_child();
  EXPECT_EQ(on_child.load(), 1) << "once only";
  EXPECT_EQ(reset_one.load(), 0);

  // A plain int is enough, because the hook runs on this thread inside the constructor.
  int late = 0;
  CancelHook after(child, [&] { ++late; });
  EXPECT_EQ(late, 1) << "a hook on a cancelled context runs at once";
  // A hook may cancel other contexts (its own included) and reset itself.
  auto [other, cancel_other] = WithCancel(Context::Background());
  auto [self, cancel_self] = WithCancel(Context::Background());
  // Declared empty first, so that the callback can refer to the hook it belongs to.
  CancelHook chained;
  chained = CancelHook(self, [&, c = cancel_other] {
    c();
    chained.Reset();
  });
  // The hook resets itself while it runs. Here Reset must not wait for the hook to end, as it does
  // from another thread, or the cancel would block forever.
  cancel_self();
  EXPECT_TRUE(other.Cancelled());
}

// Resetting a hook while it runs on another thread waits for it to end: what the hook uses may be
// released right after Reset returns.
TEST(CancelHook, ResetWaitsForAHookRunningElsewhere) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> inside{false}, release{false}, finished{false};
  // The hook stays inside until it is released, which keeps it running while Reset is called.
  CancelHook hook(ctx, [&] {
    inside = true;
    while (!release) std::this_thread::sleep_for(1ms);
    finished = true;
  });
  std::thread canceller([c = cancel] { c(); });
  while (!inside) std::this_thread::sleep_for(1ms);
  // Releases the hook from a third thread, because this one is about to block in Reset. The 50 ms
  // give Reset time to start waiting.
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    release = true;
  });
  hook.Reset();
  // Holds only if Reset waited: finished is the last thing that the hook sets.
  EXPECT_TRUE(finished.load());
  canceller.join();
  releaser.join();
}

TEST(Chan, UnbufferedSendWaitsForReceiver) {
  auto ch = Chan<int>::Make();
  std::atomic<bool> sent{false};
  // Zero until the sender has started and filled in its own id.
  std::atomic<pid_t> tid{0};
  std::thread sender([&] {
    tid = testutil::ThisThreadId();
    EXPECT_TRUE(ch.Send(7));
    sent = true;
  });
  EXPECT_TRUE(testutil::WaitUntilBlocked(tid)) << "the sender waits";
  EXPECT_FALSE(sent) << "a hand-off send must wait for a receiver";
  auto v = ch.Recv();
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 7);
  sender.join();
  EXPECT_TRUE(sent);
}

TEST(Chan, TrySendOnlyWhenReceiverWaits) {
  auto ch = Chan<bool>::Make();
  // Without a buffer there is no place to keep the value, so TrySend needs a receiver that is
  // already waiting.
  EXPECT_FALSE(ch.TrySend(true)) << "nobody listens: the signal is dropped";
  std::optional<bool> got;
  std::atomic<pid_t> tid{0};
  std::thread r([&] {
    tid = testutil::ThisThreadId();
    got = ch.Recv();
  });
  // Once the receiver is parked, the non-blocking send succeeds.
  EXPECT_TRUE(testutil::WaitUntilBlocked(tid));
  const bool sent = ch.TrySend(true);
  if (!sent) ch.Close();  // the receiver must not be left waiting for the join
  r.join();
  EXPECT_TRUE(sent) << "a waiting receiver takes the signal";
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got);
}

TEST(Chan, BufferedQueueAndCloseDrainsThenReportsClosed) {
  // Room for two values, so the third TrySend fails while the channel is still open.
  auto ch = Chan<std::string>::Make(2);
  EXPECT_TRUE(ch.Send("a"));
  EXPECT_TRUE(ch.Send("b"));
  EXPECT_FALSE(ch.TrySend("c")) << "full";
  EXPECT_EQ(ch.Len(), 2u);
  ch.Close();
  // The buffer is still full here, but a closed channel makes Send return false instead of waiting
  // for room.
  EXPECT_FALSE(ch.Send("d")) << "send on a closed channel fails";
  // Values queued before the close are still delivered in order; only then does Recv come back
  // empty.
  EXPECT_EQ(ch.Recv().value_or(""), "a");
  EXPECT_EQ(ch.Recv().value_or(""), "b");
  EXPECT_FALSE(ch.Recv()) << "closed and drained";
  ch.Close();  // twice is harmless
}

TEST(Chan, CloseWakesBlockedReceiversAndSenders) {
  for (bool receiver : {true, false}) {
    SCOPED_TRACE(receiver ? "a waiting receiver" : "a waiting sender");
    auto ch = Chan<int>::Make();
    std::atomic<bool> returned{false};
    // Starts as true, so the check below passes only if the waiter really reported false.
    bool result = true;
    std::atomic<pid_t> tid{0};
    std::thread t([&] {
      tid = testutil::ThisThreadId();
      // Both sides report the close as false: Recv by an empty result, Send by its return value.
      result = receiver ? ch.Recv().has_value() : ch.Send(5);
      returned = true;
    });
    EXPECT_TRUE(testutil::WaitUntilBlocked(tid));
    EXPECT_FALSE(returned);
    ch.Close();
    t.join();
    EXPECT_FALSE(result) << "closing reports the channel closed to the waiter";
  }
}

TEST(Chan, SendAndRecvGiveUpOnCancel) {
  auto ch = Chan<int>::Make();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<pid_t> waiter{testutil::ThisThreadId()};
  std::thread t([&, c = cancel] {
    EXPECT_TRUE(testutil::WaitUntilBlocked(waiter)) << "the send waits";
    c();
  });
  // Nobody receives, so only the cancel can end this send.
  EXPECT_FALSE(ch.Send(1, ctx));
  // The context has ended by now, so Recv gives up without a helper.
  EXPECT_FALSE(ch.Recv(ctx));
  t.join();
}

TEST(Select, PicksReadyCaseAndPollHasDefault) {
  auto a = Chan<int>::Make(1);
  auto b = Chan<int>::Make(1);
  int got = 0;
  // Poll does not wait. With both channels empty no handler runs, so got stays 0.
  EXPECT_EQ(Select().OnRecv<int>(a, [&](auto v) { got = *v; }).OnRecv<int>(b, [&](auto v) { got = -*v; }).Poll(),
            Select::kNoneReady);
  ASSERT_TRUE(b.Send(3));
  // The result is the position of the case, counted from 0 in the order added: b is 1. The minus
  // sign shows that b's own handler ran: 3 becomes -3.
  EXPECT_EQ(Select().OnRecv<int>(a, [&](auto v) { got = *v; }).OnRecv<int>(b, [&](auto v) { got = -*v; }).Wait(), 1);
  EXPECT_EQ(got, -3);
  EXPECT_EQ(Select().OnRecv<int>(a, nullptr).OnTimeout(10ms).Wait(), Select::kTimedOut);
  // A channel that was not created with Make.
  Chan<int> nil;
  EXPECT_EQ(Select().OnRecv<int>(nil, nullptr).OnTimeout(1ms).Wait(), Select::kTimedOut) << "a nil channel is never ready";
}

TEST(Select, BothReadyEitherMayBeTakenWithoutStarvation) {
  // A thousand values each, so neither channel can run empty within a thousand selects and both
  // cases are ready every time. A fixed preference for the first case would give 1000 to 0; the
  // bound of 300 leaves wide room for chance.
  auto a = Chan<int>::Make(1000);
  auto b = Chan<int>::Make(1000);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(a.Send(i));
    ASSERT_TRUE(b.Send(i));
  }
  int from_a = 0, from_b = 0;
  for (int i = 0; i < 1000; ++i) {
    Select().OnRecv<int>(a, [&](auto) { ++from_a; }).OnRecv<int>(b, [&](auto) { ++from_b; }).Wait();
  }
  EXPECT_GT(from_a, 300);
  EXPECT_GT(from_b, 300);
}

TEST(Select, OnlyOneCaseFiresUnderContention) {
  // Many senders compete for receivers that each select over two channels; every value is
  // received exactly once and no sender is left hanging.
  auto a = Chan<int>::Make();
  auto b = Chan<int>::Make();
  constexpr int kSenders = 8, kPerSender = 500;
  std::atomic<long> sum{0};
  std::atomic<int> received{0};
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s) {
    threads.emplace_back([&, s] {
      // Odd senders use a and even ones b, so four compete on each channel.
      for (int i = 1; i <= kPerSender; ++i) ASSERT_TRUE(((s % 2) ? a : b).Send(i));
    });
  }
  for (int r = 0; r < 4; ++r) {
    threads.emplace_back([&] {
      // The timeout below makes each receiver look at the count again. Without it, a receiver that
      // waits when the last value is gone would never return.
      while (received.load() < kSenders * kPerSender) {
        Select()
            .OnRecv<int>(a, [&](auto v) { sum += *v; ++received; })
            .OnRecv<int>(b, [&](auto v) { sum += *v; ++received; })
            .OnTimeout(20ms)
            .Wait();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(received.load(), kSenders * kPerSender);
  // Each sender adds 500 x 501 / 2 = 125250, which gives 1002000 for eight. A lost or doubled
  // value would change the sum or the count.
  EXPECT_EQ(sum.load(), static_cast<long>(kSenders) * kPerSender * (kPerSender + 1) / 2);
}

TEST(Select, SendCaseWithCancellation) {
  auto ch = Chan<int>::Make();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<pid_t> waiter{testutil::ThisThreadId()};
  std::thread t([&, c = cancel] {
    EXPECT_TRUE(testutil::WaitUntilBlocked(waiter)) << "the select waits";
    c();
  });
  bool done = false;
  // The send is case 0 and the context case 1. With no receiver only the second can fire, and the
  // send handler must not run.
  int idx = Select().OnSend<int>(ch, 1, [](bool) { FAIL() << "nobody receives"; }).OnDone(ctx, [&] { done = true; }).Wait();
  EXPECT_EQ(idx, 1);
  EXPECT_TRUE(done);
  t.join();
}

}  // namespace
}  // namespace vmwp

#include "common/runtime/tasks.h"

namespace vmwp {
namespace {

TEST(TaskGroup, JoinsTasksAndReapsFinishedOnes) {
  std::atomic<int> ran{0};
  {
    TaskGroup g;
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Stays until the cancel below, so it can be neither finished nor reaped during the loop.
    g.Spawn([&, c = ctx] {
      c.Wait();
      ++ran;
    });
    for (int i = 0; i < 50; ++i) g.Spawn([&] { ++ran; });
    // An exception must end in the group: one that leaves a thread's function would terminate the
    // whole process.
    g.Spawn([] { throw std::runtime_error("contained"); });
    // Short tasks are reaped by later spawns, the waiting one stays. Each spawn reaps what has
    // ended by then; the loop goes on until the short ones have ended (bounded generously).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Two is the least to expect: the waiting task and the one spawned last, which no later spawn
    // has reaped yet.
    while (g.Size() > 2 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      g.Spawn([&] { ++ran; });
    }
    EXPECT_LE(g.Size(), 3u);
    // Must come before the group is destroyed, since the destructor joins the waiting task and
    // would otherwise not return.
    cancel();
  }  // the destructor joins everything
  // One waiting task and fifty short ones make 51. The throwing task adds nothing, and each round
  // of the loop adds one more.
  EXPECT_GE(ran.load(), 51);
}

}  // namespace
}  // namespace vmwp
