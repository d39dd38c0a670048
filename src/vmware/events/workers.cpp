/*
 * Runs queued steps of many strands on a fixed set of worker loops. A strand has at most one entry
 * in ready_, pushed by Add while the strand is idle or by the worker that just ended its step, so
 * no two workers hold one strand at once. The queue, the counters and the strand fields change
 * under mu_, while the steps themselves run with it released.
 */
#include "vmware/events/workers.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace vmwp::vmware {

std::shared_ptr<EventWorkers> EventWorkers::Start(const Context& ctx, size_t threads, const Spawner& spawn) {
  std::shared_ptr<EventWorkers> w(new EventWorkers(ctx, std::max<size_t>(threads, 1)));
  // The closure shares ownership, so the object outlives its last loop even when the caller drops
  // its pointer.
  for (size_t i = 0; i < w->threads_; ++i) spawn([w] { w->work(); });
  return w;
}

EventWorkers::EventWorkers(const Context& ctx, size_t threads) : ctx_(ctx), threads_(threads) {}

std::shared_ptr<EventWorkers::Strand> EventWorkers::NewStrand() { return std::make_shared<Strand>(); }

void EventWorkers::queueLocked(const std::shared_ptr<Strand>& s, TimePoint due) {
  s->queued = true;
  ready_.push(Ready{due, seq_++, s});
}

bool EventWorkers::Add(const std::shared_ptr<Strand>& strand, Duration pause, Step step) {
  if (ctx_.Cancelled()) return false;
  {
    MutexLock lk(mu_);
    if (strand->steps.size() >= kMaxPendingSteps) return false;
    strand->steps.push_back({pause, std::move(step)});
    // A busy strand gets no second entry; work() applies the stored pause once the current step
    // has ended.
    if (strand->running || strand->queued) return true;
    // Idle: its previous step ended at the latest now.
    const TimePoint from = std::max(std::chrono::steady_clock::now(), strand->lastEnd);
    queueLocked(strand, from + std::chrono::duration_cast<std::chrono::steady_clock::duration>(pause));
  }
  (void)kick_.TrySend(true);
  return true;
}

void EventWorkers::work() {
  for (;;) {
    std::shared_ptr<Strand> s;
    Step step;
    std::optional<Duration> wait;  // empty: nothing queued
    {
      MutexLock lk(mu_);
      // Tested under the same lock as ++running_: once Quiesce sees cancellation and a zero count,
      // no worker can start another step.
      if (ctx_.Cancelled()) break;
      const TimePoint now = std::chrono::steady_clock::now();
      if (!ready_.empty() && ready_.top().due <= now) {
        s = ready_.top().strand;
        ready_.pop();
        s->queued = false;
        s->running = true;
        step = std::move(s->steps.front().step);
        s->steps.pop_front();
        ++running_;
        // More work may be due: another idle worker takes it.
        if (!ready_.empty() && ready_.top().due <= now) (void)kick_.TrySend(true);
      } else if (!ready_.empty()) {
        wait = ready_.top().due - now;
      }
    }
    if (!s) {
      Select sel;
      sel.OnRecv<bool>(kick_, nullptr).OnDone(ctx_);
      if (wait) sel.OnTimeout(*wait);
      sel.Wait();
      continue;
    }
    try {
      step();
    } catch (...) {
      // A step never ends its worker.
    }
    step = nullptr;  // its captures go before the strand is handed on
    {
      MutexLock lk(mu_);
      // Counted down only after the captures are destroyed, so Quiesce waits for their destructors
      // too.
      --running_;
      s->running = false;
      s->lastEnd = std::chrono::steady_clock::now();
      if (!s->steps.empty()) {
        queueLocked(s, s->lastEnd + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                        s->steps.front().pause));
      }
    }
    idle_.notify_all();
  }
  idle_.notify_all();
}

void EventWorkers::Quiesce() {
  ctx_.Wait();
  MutexLock lk(mu_);
  while (running_ != 0) idle_.wait(lk);
}

}  // namespace vmwp::vmware
