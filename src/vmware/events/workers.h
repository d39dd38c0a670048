// The few threads that handle the real-time events of every host of one listener start.
//
// Each host has a strand: its steps run one after the other, in the order they were added, and
// a step starts no earlier than its pause after the previous step of that host ended. Steps of
// different hosts run side by side on the workers, so a host whose handling is slow (a server
// that answers slowly, a message that waits for the sender) holds one worker and delays only
// its own later steps; a pause holds no worker at all.
//
//   auto workers = EventWorkers::Start(ctx, 4, spawn);
//   auto strand = workers->NewStrand();
//   workers->Add(strand, 0s, [&] { SendRelations(); });
//   workers->Add(strand, 1s, [&] { SendGuest(); });     // 1 s after the relations were sent
//
// Everything ends with the context: once it is cancelled no step starts any more (the steps not
// started are dropped with their captures) and each worker ends after the step it runs. Quiesce
// waits for that, so whatever the steps use may be released afterwards.
//
// A strand holds at most kMaxPendingSteps steps; Add refuses more, so a host whose events come
// faster than they can be handled cannot make the queue grow without end.
//
// Thread-safety: every operation is safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <queue>
#include <vector>

#include "common/runtime/context.h"
#include "common/runtime/thread_annotations.h"

namespace vmwp::vmware {

class EventWorkers {
 public:
  using Step = std::function<void()>;
  // Starts one thread; the caller owns it (a task group that joins it).
  using Spawner = std::function<void(std::function<void()>)>;
  struct Strand;

  static constexpr size_t kMaxPendingSteps = 256;

  // `threads` workers (at least one), started through `spawn`, ending with `ctx`.
  static std::shared_ptr<EventWorkers> Start(const Context& ctx, size_t threads, const Spawner& spawn);

  EventWorkers(const EventWorkers&) = delete;
  EventWorkers& operator=(const EventWorkers&) = delete;

  // A new, empty strand (one host's queue).
  std::shared_ptr<Strand> NewStrand();
  // Appends `step` to `strand`, to start `pause` after the strand's previous step ended (after
  // now, when the strand is idle). False when it was refused: the context has ended or the
  // strand is full.
  bool Add(const std::shared_ptr<Strand>& strand, Duration pause, Step step);
  // Waits until the context has ended and no step runs any more. Not called from a step.
  void Quiesce();

  size_t Threads() const { return threads_; }

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Ready {
    TimePoint due;
    uint64_t seq;  // ties go in the order they were queued
    std::shared_ptr<Strand> strand;
    bool operator>(const Ready& o) const { return due != o.due ? due > o.due : seq > o.seq; }
  };

  EventWorkers(const Context& ctx, size_t threads);
  void work();
  void queueLocked(const std::shared_ptr<Strand>& s, TimePoint due) REQUIRES(mu_);

  const Context ctx_;
  const size_t threads_;
  // Wakes one idle worker: work became due sooner than it waits for (capacity 1, never blocks).
  const Chan<bool> kick_ = Chan<bool>::Make(1);
  Mutex mu_;
  std::condition_variable_any idle_;  // a step ended
  std::priority_queue<Ready, std::vector<Ready>, std::greater<>> ready_ GUARDED_BY(mu_);
  uint64_t seq_ GUARDED_BY(mu_) = 0;
  size_t running_ GUARDED_BY(mu_) = 0;
};

// One host's queue of steps. Its fields belong to the workers' lock.
struct EventWorkers::Strand {
  struct Pending {
    Duration pause;
    Step step;
  };
  std::deque<Pending> steps;
  bool running = false;  // a worker runs its front step
  bool queued = false;   // it waits in the ready queue
  std::chrono::steady_clock::time_point lastEnd{};  // when its previous step ended
};

}  // namespace vmwp::vmware
