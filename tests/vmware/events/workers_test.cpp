// The workers that handle real-time events: each host's steps in order and after their pauses,
// the hosts side by side so that a slow one holds up only itself, a bounded queue per host, and
// a stop that drops what has not started and waits for what runs.
#include "vmware/events/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/runtime/tasks.h"

namespace vmwp::vmware {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

class Workers : public ::testing::Test {
 protected:
  std::shared_ptr<EventWorkers> Start(size_t threads) {
    return EventWorkers::Start(ctx_, threads, [this](std::function<void()> fn) { tasks_.Spawn(std::move(fn)); });
  }
  void TearDown() override {
    cancel_();
    tasks_.Join();
  }
  // Records `what` with the time it ran.
  EventWorkers::Step Note(std::string what) {
    return [this, what] {
      std::lock_guard<std::mutex> lk(mu_);
      ran_.push_back({what, Steady::now()});
    };
  }
  std::vector<std::pair<std::string, Steady::time_point>> Ran() {
    std::lock_guard<std::mutex> lk(mu_);
    return ran_;
  }
  bool WaitForRan(size_t n, Duration limit = 5s) {
    for (auto until = Steady::now() + limit; Steady::now() < until; std::this_thread::sleep_for(5ms))
      if (Ran().size() >= n) return true;
    return false;
  }

  std::pair<Context, CancelFunc> scope_ = WithCancel(Context::Background());
  Context ctx_ = scope_.first;
  CancelFunc cancel_ = scope_.second;
  TaskGroup tasks_;
  std::mutex mu_;
  std::vector<std::pair<std::string, Steady::time_point>> ran_;
};

TEST_F(Workers, AHostsStepsRunInOrderEachAfterItsPause) {
  auto w = Start(3);
  auto host = w->NewStrand();
  ASSERT_TRUE(w->Add(host, 0s, Note("relations 1")));
  ASSERT_TRUE(w->Add(host, 150ms, Note("guest 1")));
  ASSERT_TRUE(w->Add(host, 0s, Note("relations 2")));
  ASSERT_TRUE(w->Add(host, 150ms, Note("guest 2")));
  ASSERT_TRUE(WaitForRan(4));
  auto ran = Ran();
  std::vector<std::string> order;
  for (auto& [what, at] : ran) order.push_back(what);
  EXPECT_EQ(order, (std::vector<std::string>{"relations 1", "guest 1", "relations 2", "guest 2"}));
  EXPECT_GE(ran[1].second - ran[0].second, 150ms);
  EXPECT_LT(ran[2].second - ran[1].second, 100ms) << "no pause before a step without one";
  EXPECT_GE(ran[3].second - ran[2].second, 150ms);
}

TEST_F(Workers, ASlowHostHoldsUpOnlyItsOwnSteps) {
  auto w = Start(2);
  auto slow = w->NewStrand(), quick = w->NewStrand();
  std::atomic<bool> release{false};
  ASSERT_TRUE(w->Add(slow, 0s, [&] {
    while (!release) std::this_thread::sleep_for(5ms);
  }));
  ASSERT_TRUE(w->Add(slow, 0s, Note("slow after")));
  // A pause holds no worker: the slow host's pending step and the quick host's pause leave
  // the second worker free for the quick host's steps.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(w->Add(quick, i == 0 ? 0ms : 20ms, Note("quick " + std::to_string(i))));
  ASSERT_TRUE(WaitForRan(5));
  for (auto& [what, at] : Ran()) EXPECT_EQ(what.rfind("quick", 0), 0u) << what;
  release = true;
  ASSERT_TRUE(WaitForRan(6));
  EXPECT_EQ(Ran().back().first, "slow after");
}

TEST_F(Workers, AFullHostRefusesMoreSteps) {
  auto w = Start(1);
  auto host = w->NewStrand(), other = w->NewStrand();
  std::atomic<bool> release{false}, running{false};
  ASSERT_TRUE(w->Add(host, 0s, [&] {
    running = true;
    while (!release) std::this_thread::sleep_for(5ms);
  }));
  for (auto until = Steady::now() + 5s; !running && Steady::now() < until;) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(running);
  size_t taken = 0;
  while (w->Add(host, 0s, [] {}) && taken < 10 * EventWorkers::kMaxPendingSteps) ++taken;
  EXPECT_EQ(taken, EventWorkers::kMaxPendingSteps);
  EXPECT_TRUE(w->Add(other, 0s, Note("other"))) << "the bound is per host";
  release = true;
  EXPECT_TRUE(WaitForRan(1));
}

TEST_F(Workers, AStopDropsWhatHasNotStartedAndWaitsForWhatRuns) {
  auto w = Start(2);
  auto host = w->NewStrand();
  std::atomic<bool> running{false}, finished{false};
  ASSERT_TRUE(w->Add(host, 0s, [&] {
    running = true;
    ctx_.WaitFor(10s);  // a step whose calls end with the context
    std::this_thread::sleep_for(100ms);
    finished = true;
  }));
  ASSERT_TRUE(w->Add(host, 0s, Note("never")));
  auto later = w->NewStrand();
  ASSERT_TRUE(w->Add(later, 300ms, Note("never either")));  // an idle host's pause counts from now
  for (auto until = Steady::now() + 5s; !running && Steady::now() < until;) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(running);
  cancel_();
  w->Quiesce();
  EXPECT_TRUE(finished) << "Quiesce waits for the step that runs";
  EXPECT_FALSE(w->Add(host, 0s, Note("after the stop")));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(Ran().empty());
  tasks_.Join();  // every worker has ended
}

}  // namespace
}  // namespace vmwp::vmware
