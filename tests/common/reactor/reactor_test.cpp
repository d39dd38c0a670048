// The I/O core: timers, posted tasks and the pool on a fixed set of threads, the ownership of
// every task by its scope (cancellation, Close, Drain), descriptor readiness, and timers on a
// manual clock.
#include "common/reactor/reactor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <dirent.h>
#include <mutex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/proc/process.h"

namespace vmwp::reactor {
namespace {

using namespace std::chrono_literals;

int ThreadsOfThisProcess() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

// Records what ran, in order, and on which thread.
struct Log {
  std::mutex mu;
  std::vector<std::string> ran;
  void Add(std::string s) {
    std::lock_guard<std::mutex> lk(mu);
    ran.push_back(std::move(s));
  }
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> lk(mu);
    return ran;
  }
  size_t Size() {
    std::lock_guard<std::mutex> lk(mu);
    return ran.size();
  }
};

// Many timers, posted tasks and pool jobs of many scopes run on the core's own threads: the I/O
// thread (timers and posts, in their order) and the pool; the process gains no thread per task.
TEST(Reactor, TimersPostsAndJobsRunOnAFixedSetOfThreads) {
  // A thread made and ended first: a sanitizer starts a thread of its own with the first one.
  std::thread([] {}).join();
  const int before = ThreadsOfThisProcess();
  Reactor core({.workers = 3});
  EXPECT_EQ(ThreadsOfThisProcess() - before, 4) << "one I/O thread and three workers";
  Log log;
  std::atomic<bool> io_only{true};
  {
    Scope scope(core);
    // Timers fire in the order of their time, whatever the order they were set in.
    for (int ms : {60, 20, 40}) {
      scope.After(std::chrono::milliseconds(ms), [&, ms] {
        io_only = io_only && core.OnIoThread();
        log.Add("timer " + std::to_string(ms));
      });
    }
    const TimerId dropped = scope.After(30ms, [&] { log.Add("cancelled timer"); });
    scope.CancelTimer(dropped);
    for (int i = 0; i < 3; ++i) scope.Post([&, i] { log.Add("post " + std::to_string(i)); });
    ASSERT_TRUE(test::WaitFor([&] { return log.Size() == 6; }, 5s));
    EXPECT_EQ(log.Get(), (std::vector<std::string>{"post 0", "post 1", "post 2", "timer 20", "timer 40", "timer 60"}));
    EXPECT_TRUE(io_only.load());

    // Two hundred owners with a pending timer and a pool job each: still four threads.
    std::vector<std::unique_ptr<Scope>> owners;
    std::atomic<int> jobs{0};
    for (int i = 0; i < 200; ++i) {
      owners.push_back(std::make_unique<Scope>(core));
      owners.back()->After(1h, [] {});
      owners.back()->Run([&] {
        EXPECT_FALSE(core.OnIoThread());
        ++jobs;
      });
    }
    ASSERT_TRUE(test::WaitFor([&] { return jobs.load() == 200; }, 5s));
    EXPECT_EQ(ThreadsOfThisProcess() - before, 4);
  }
  core.Stop();
  EXPECT_EQ(ThreadsOfThisProcess(), before) << "Stop joins every thread";
}

// A scope owns its tasks: once its context ends or it is closed nothing of it starts any more;
// Close waits for the task that runs (but not for itself, from inside), Drain for the pool jobs
// given before.
TEST(Reactor, AScopeEndsItsTasksAndCloseWaitsForTheRunningOne) {
  Reactor core({.workers = 2});
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> fired{0};
  Scope bound(core, ctx);
  bound.After(50ms, [&] { ++fired; });
  cancel();
  EXPECT_TRUE(bound.Closed()) << "its context ended";
  EXPECT_EQ(bound.After(1ms, [&] { ++fired; }), 0u) << "refused";
  EXPECT_FALSE(bound.Run([&] { ++fired; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(fired.load(), 0) << "the pending timer was dropped";

  // Close waits for the running job and drops the queued one.
  Scope scope(core);
  std::atomic<bool> inside{false}, release{false}, finished{false};
  std::atomic<int> later{0};
  scope.Run([&] {
    inside = true;
    while (!release) std::this_thread::sleep_for(1ms);
    finished = true;
  });
  ASSERT_TRUE(test::WaitFor([&] { return inside.load(); }, 5s));
  Scope blocker(core);  // keeps the second worker busy, so the next job of `scope` waits
  std::atomic<bool> unblock{false};
  blocker.Run([&] {
    while (!unblock) std::this_thread::sleep_for(1ms);
  });
  scope.Run([&] { ++later; });
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    release = true;
  });
  scope.Close();
  EXPECT_TRUE(finished.load()) << "Close returned only after the running job";
  unblock = true;
  releaser.join();
  blocker.Drain();
  EXPECT_EQ(later.load(), 0) << "the queued job was dropped";

  // A task may close its own scope; a late callback through its handle does nothing.
  auto own = std::make_unique<Scope>(core);
  ScopeRef ref = own->Ref();
  std::atomic<bool> closed_inside{false};
  own->Post([&] {
    own->Close();
    closed_inside = true;
  });
  ASSERT_TRUE(test::WaitFor([&] { return closed_inside.load(); }, 5s));
  own.reset();
  EXPECT_FALSE(ref.Enter([&] { ++later; }));
  EXPECT_EQ(later.load(), 0);

  // Drain waits for every job given before it, queued ones included.
  Scope drained(core);
  std::atomic<int> done{0};
  for (int i = 0; i < 20; ++i) {
    drained.Run([&] {
      std::this_thread::sleep_for(2ms);
      ++done;
    });
  }
  drained.Drain();
  EXPECT_EQ(done.load(), 20);
}

// Readiness of a descriptor reaches its watch on the I/O thread until it is unwatched.
TEST(Reactor, AWatchReportsReadinessUntilUnwatched) {
  if (!Reactor::kWatchesDescriptors) GTEST_SKIP() << "no descriptor readiness on this system";
  Reactor core({.workers = 1});
  Scope scope(core);
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
  std::mutex mu;
  std::string got;
  std::atomic<int> calls{0};
  std::atomic<WatchId> id{0};  // set on the I/O thread, awaited here
  ASSERT_TRUE(scope.Post([&] {
    id = scope.Watch(sv[0], kReadable, [&](uint32_t ready) {
      EXPECT_TRUE(ready & kReadable);
      char buf[64];
      ssize_t n = ::read(sv[0], buf, sizeof buf);
      if (n > 0) {
        std::lock_guard<std::mutex> lk(mu);
        got.append(buf, static_cast<size_t>(n));
      }
      if (++calls == 2) scope.Unwatch(id.load());  // from inside its own callback
    });
  }));
  ASSERT_TRUE(test::WaitFor([&] { return id.load() != 0; }, 5s));
  ASSERT_EQ(::write(sv[1], "ab", 2), 2);
  ASSERT_TRUE(test::WaitFor([&] { return calls.load() == 1; }, 5s));
  ASSERT_EQ(::write(sv[1], "cd", 2), 2);
  ASSERT_TRUE(test::WaitFor([&] { return calls.load() == 2; }, 5s));
  ASSERT_EQ(::write(sv[1], "ef", 2), 2);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls.load(), 2) << "no call after Unwatch";
  {
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_EQ(got, "abcd");
  }
  scope.Close();  // the I/O thread is done with the descriptor (Unwatch ran there) before it closes
  ::close(sv[0]);
  ::close(sv[1]);
}

// On a manual clock timers fire when the clock is moved, not before; each pending timer is one
// sleeper of the clock, so a test can advance step by step.
TEST(Reactor, TimersOnAManualClockFireWhenItIsAdvanced) {
  ManualClock clock;
  Reactor core({.workers = 1, .clock = &clock});
  Scope scope(core);
  Log log;
  scope.After(3s, [&] { log.Add("3s"); });
  scope.After(1s, [&] {
    log.Add("1s");
    scope.After(500ms, [&] { log.Add("1.5s"); });  // set from a timer: measured from the clock's now
  });
  std::vector<Duration> steps;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock.AwaitSleepers(1, 5s));
    const size_t seen = log.Size();
    steps.push_back(clock.AdvanceToNextWakeup());
    ASSERT_TRUE(test::WaitFor([&] { return log.Size() == seen + 1; }, 5s));
  }
  EXPECT_EQ(steps, (std::vector<Duration>{1s, 500ms, 1500ms}));
  EXPECT_EQ(log.Get(), (std::vector<std::string>{"1s", "1.5s", "3s"}));
}

// Stop drops what has not started, destroying what the tasks hold, and refuses later work.
TEST(Reactor, StopDropsPendingTasksAndRefusesNewOnes) {
  auto held = std::make_shared<int>(7);
  std::atomic<int> ran{0};
  Reactor core({.workers = 1});
  Scope scope(core);
  scope.After(1h, [held, &ran] { ++ran; });
  EXPECT_EQ(held.use_count(), 2);
  core.Stop();
  EXPECT_EQ(held.use_count(), 1) << "the dropped timer's captures are gone";
  EXPECT_FALSE(scope.Post([&] { ++ran; }));
  EXPECT_FALSE(scope.Run([&] { ++ran; }));
  scope.Close();  // after Stop: returns at once
  EXPECT_EQ(ran.load(), 0);
}

}  // namespace
}  // namespace vmwp::reactor
