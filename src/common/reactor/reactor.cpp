#include "common/reactor/reactor.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <queue>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/reactor/poller.h"
#include "common/runtime/thread_annotations.h"

namespace vmwp::reactor {

namespace detail {

struct ScopeState {
  // All guarded by Core::mu.
  bool closed = false;
  int running = 0;
  int queued = 0;   // pool jobs not started yet
};

namespace {

using TimePoint = Clock::TimePoint;

struct Item {
  std::shared_ptr<ScopeState> scope;
  Task fn;
};

struct TimerEntry {
  std::shared_ptr<ScopeState> scope;
  Task fn;
};

struct WatchEntry {
  std::shared_ptr<ScopeState> scope;
  intptr_t fd = -1;
  // Shared so that a callback that unwatches itself is not destroyed while it runs.
  std::shared_ptr<std::function<void(uint32_t)>> fn;
};

// The scopes whose tasks the calling thread is running now, innermost last: Close from inside a
// task does not wait for that task.
thread_local std::vector<const ScopeState*> tl_running;

void RunGuarded(const Task& fn) {
  try {
    fn();
  } catch (...) {
    // A task never lets an exception into the core's threads.
  }
}

}  // namespace

struct Core {
  explicit Core(Options o)
      : workers(std::max<size_t>(o.workers, 1)),
        clock(o.clock != nullptr ? o.clock : &Clock::Real()),
        manual(clock != &Clock::Real()) {}

  const size_t workers;
  Clock* const clock;
  const bool manual;  // timers fired by a driver thread sleeping on the clock
  Poller poller;

  mutable Mutex mu;
  bool stopping GUARDED_BY(mu) = false;
  std::deque<Item> posted GUARDED_BY(mu);
  std::deque<Item> jobs GUARDED_BY(mu);
  std::condition_variable_any jobsReady;
  // Some scope's running or queued count fell, or the core stops: Close and Drain look again.
  std::condition_variable_any scopesChanged;
  using HeapEntry = std::pair<TimePoint, TimerId>;
  std::priority_queue<HeapEntry, std::vector<HeapEntry>, std::greater<>> heap GUARDED_BY(mu);
  std::unordered_map<TimerId, TimerEntry> timers GUARDED_BY(mu);
  std::condition_variable_any timersChanged;  // the manual clock's driver
  CancelFunc driverSleep GUARDED_BY(mu);
  TimePoint driverUntil GUARDED_BY(mu) = TimePoint::max();
  uint64_t nextId GUARDED_BY(mu) = 1;

  // The I/O thread's own.
  std::unordered_map<WatchId, WatchEntry> watches;

  std::thread io;
  std::vector<std::thread> pool;
  std::thread driver;
  std::thread::id ioId;
  bool joined = false;  // Stop's own (Stop is not called concurrently with itself... see Stop)
  Mutex stopMu;

  // A task of `s` may start: counts it as running. False when the scope or the core ended.
  bool Begin(ScopeState& s) {
    MutexLock lk(mu);
    if (s.closed || stopping) return false;
    ++s.running;
    return true;
  }

  void End(ScopeState& s) {
    MutexLock lk(mu);
    --s.running;
    scopesChanged.notify_all();
  }

  void RunAs(ScopeState& s, const Task& fn) {
    if (!Begin(s)) return;
    tl_running.push_back(&s);
    RunGuarded(fn);
    tl_running.pop_back();
    End(s);
  }

  // Moves the timers due at `now` to `out`. Caller holds mu.
  void TakeDue(TimePoint now, std::vector<Item>& out) REQUIRES(mu) {
    while (!heap.empty() && heap.top().first <= now) {
      TimerId id = heap.top().second;
      heap.pop();
      auto it = timers.find(id);
      if (it == timers.end()) continue;  // cancelled
      out.push_back(Item{std::move(it->second.scope), std::move(it->second.fn)});
      timers.erase(it);
    }
    // Cancelled timers stay in the heap until their time; rebuild it when they are most of it.
    if (heap.size() > 64 && heap.size() > 2 * timers.size()) {
      std::vector<HeapEntry> live;
      live.reserve(timers.size());
      while (!heap.empty()) {
        if (timers.count(heap.top().second)) live.push_back(heap.top());
        heap.pop();
      }
      heap = decltype(heap)(std::greater<>(), std::move(live));
    }
  }

  // The earliest live timer, or TimePoint::max(). Caller holds mu.
  TimePoint Earliest() REQUIRES(mu) {
    while (!heap.empty() && !timers.count(heap.top().second)) heap.pop();
    return heap.empty() ? TimePoint::max() : heap.top().first;
  }

  void IoLoop() {
    std::vector<std::pair<uint64_t, uint32_t>> ready;
    std::vector<Item> due;
    std::deque<Item> batch;
    for (;;) {
      Duration timeout{-1};
      {
        MutexLock lk(mu);
        if (stopping) return;
        if (!posted.empty()) {
          timeout = Duration::zero();
        } else if (!manual) {
          TimePoint next = Earliest();
          if (next != TimePoint::max()) timeout = std::max(Duration::zero(), Duration(next - clock->Now()));
        }
      }
      ready.clear();
      poller.Wait(timeout, [&](uint64_t key, uint32_t bits) { ready.emplace_back(key, bits); });
      for (const auto& [key, bits] : ready) {
        auto it = watches.find(key);
        if (it == watches.end()) continue;  // unwatched by an earlier callback of this round
        std::shared_ptr<ScopeState> scope = it->second.scope;
        auto fn = it->second.fn;
        if (!Begin(*scope)) {
          // The owner ended without unwatching: stop reporting its descriptor.
          poller.Remove(it->second.fd);
          watches.erase(it);
          continue;
        }
        tl_running.push_back(scope.get());
        try {
          (*fn)(bits);
        } catch (...) {
        }
        tl_running.pop_back();
        End(*scope);
      }
      {
        MutexLock lk(mu);
        if (stopping) return;
        if (!manual) TakeDue(clock->Now(), due);
        batch.swap(posted);
      }
      for (auto& item : due) RunAs(*item.scope, item.fn);
      due.clear();
      for (auto& item : batch) RunAs(*item.scope, item.fn);
      batch.clear();
    }
  }

  void WorkerLoop() {
    for (;;) {
      Item item;
      bool run = false;
      {
        MutexLock lk(mu);
        jobsReady.wait(lk, [&]() REQUIRES(mu) { return stopping || !jobs.empty(); });
        if (stopping) return;
        item = std::move(jobs.front());
        jobs.pop_front();
        ScopeState& s = *item.scope;
        --s.queued;
        run = !s.closed;
        if (run) ++s.running;
        scopesChanged.notify_all();
      }
      if (run) {
        tl_running.push_back(item.scope.get());
        RunGuarded(item.fn);
        tl_running.pop_back();
        End(*item.scope);
      }
    }
  }

  // Fires the timers of a manual clock: sleeps on the clock until the earliest one is due.
  void DriverLoop() {
    std::vector<Item> due;
    for (;;) {
      Context sleep;
      TimePoint until;
      {
        MutexLock lk(mu);
        timersChanged.wait(lk, [&]() REQUIRES(mu) { return stopping || Earliest() != TimePoint::max(); });
        if (stopping) return;
        until = Earliest();
        CancelFunc cancel;
        std::tie(sleep, cancel) = WithCancel(Context::Background());
        driverSleep = cancel;
        driverUntil = until;
      }
      clock->SleepFor(sleep, Duration(until - clock->Now()));
      {
        MutexLock lk(mu);
        driverSleep = CancelFunc();
        driverUntil = TimePoint::max();
        if (stopping) return;
        TakeDue(clock->Now(), due);
        for (auto& item : due) posted.push_back(std::move(item));
      }
      if (!due.empty()) poller.Wake();
      due.clear();
    }
  }

  // A timer earlier than the one the driver sleeps for wakes it to sleep again for less.
  void TimerAdded(TimePoint when) REQUIRES(mu) {
    if (!manual) return;
    if (when < driverUntil && driverSleep) driverSleep();
    timersChanged.notify_all();
  }
};

}  // namespace detail

// --- Reactor ---------------------------------------------------------------------------------

Reactor::Reactor(Options options) : core_(std::make_shared<detail::Core>(options)) {
  detail::Core* c = core_.get();
  c->io = std::thread([c] { c->IoLoop(); });
  c->ioId = c->io.get_id();
  for (size_t i = 0; i < c->workers; ++i) c->pool.emplace_back([c] { c->WorkerLoop(); });
  if (c->manual) c->driver = std::thread([c] { c->DriverLoop(); });
}

Reactor::~Reactor() { Stop(); }

void Reactor::Stop() {
  detail::Core& c = *core_;
  MutexLock once(c.stopMu);
  if (c.joined) return;
  std::deque<detail::Item> posted, jobs;
  std::unordered_map<TimerId, detail::TimerEntry> timers;
  {
    MutexLock lk(c.mu);
    c.stopping = true;
    if (c.driverSleep) c.driverSleep();
    c.jobsReady.notify_all();
    c.timersChanged.notify_all();
    c.scopesChanged.notify_all();
  }
  c.poller.Wake();
  if (c.io.joinable()) c.io.join();
  for (auto& t : c.pool) t.join();
  if (c.driver.joinable()) c.driver.join();
  c.joined = true;
  {
    MutexLock lk(c.mu);
    posted.swap(c.posted);
    jobs.swap(c.jobs);
    timers.swap(c.timers);
    c.heap = {};
  }
  for (auto& [id, w] : c.watches) c.poller.Remove(w.fd);
  c.watches.clear();
  // The tasks that never started are destroyed here, outside the lock.
}

size_t Reactor::Workers() const { return core_->workers; }

size_t Reactor::Backlog() const {
  MutexLock lk(core_->mu);
  return core_->jobs.size();
}

bool Reactor::OnIoThread() const { return std::this_thread::get_id() == core_->ioId; }

// --- Scope -----------------------------------------------------------------------------------

Scope::Scope(Reactor& reactor, Context ctx)
    : reactor_(reactor),
      ctx_(std::move(ctx)),
      core_(reactor.core_),
      state_(std::make_shared<detail::ScopeState>()) {
  // The hook holds the state and the core, not the scope: it may run while the scope goes.
  onCancel_ = CancelHook(ctx_, [core = core_, state = state_] {
    MutexLock lk(core->mu);
    state->closed = true;
  });
}

Scope::~Scope() { Close(); }

bool Scope::Post(Task fn) {
  {
    MutexLock lk(core_->mu);
    if (state_->closed || core_->stopping) return false;
    core_->posted.push_back(detail::Item{state_, std::move(fn)});
  }
  core_->poller.Wake();
  return true;
}

TimerId Scope::After(Duration d, Task fn) {
  MutexLock lk(core_->mu);
  if (state_->closed || core_->stopping) return 0;
  const TimerId id = core_->nextId++;
  const auto when = core_->clock->Now() + std::max(d, Duration::zero());
  const bool earliest = when < core_->Earliest();
  core_->timers.emplace(id, detail::TimerEntry{state_, std::move(fn)});
  core_->heap.emplace(when, id);
  core_->TimerAdded(when);
  // The I/O thread may be waiting for a later timer: it computes its wait again.
  if (earliest && !core_->manual) core_->poller.Wake();
  return id;
}

void Scope::CancelTimer(TimerId id) {
  if (id == 0) return;
  detail::TimerEntry dropped;  // destroyed outside the lock
  MutexLock lk(core_->mu);
  auto it = core_->timers.find(id);
  if (it == core_->timers.end()) return;
  dropped = std::move(it->second);
  core_->timers.erase(it);
  lk.unlock();
}

bool Scope::Run(Task fn) {
  {
    MutexLock lk(core_->mu);
    if (state_->closed || core_->stopping) return false;
    core_->jobs.push_back(detail::Item{state_, std::move(fn)});
    ++state_->queued;
  }
  core_->jobsReady.notify_one();
  return true;
}

WatchId Scope::Watch(intptr_t fd, uint32_t interest, std::function<void(uint32_t)> fn) {
  if (!Reactor::kWatchesDescriptors) return 0;
  WatchId id;
  {
    MutexLock lk(core_->mu);
    if (state_->closed || core_->stopping) return 0;
    id = core_->nextId++;
  }
  if (!core_->poller.Add(fd, id, interest)) return 0;
  core_->watches.emplace(
      id, detail::WatchEntry{state_, fd, std::make_shared<std::function<void(uint32_t)>>(std::move(fn))});
  return id;
}

void Scope::Rearm(WatchId id, uint32_t interest) {
  auto it = core_->watches.find(id);
  if (it != core_->watches.end()) core_->poller.Modify(it->second.fd, id, interest);
}

void Scope::Unwatch(WatchId id) {
  auto it = core_->watches.find(id);
  if (it == core_->watches.end()) return;
  core_->poller.Remove(it->second.fd);
  core_->watches.erase(it);
}

bool Scope::Enter(const Task& fn) { return Ref().Enter(fn); }

ScopeRef Scope::Ref() const {
  ScopeRef r;
  r.core_ = core_;
  r.state_ = state_;
  return r;
}

bool ScopeRef::Enter(const Task& fn) const {
  if (!state_ || !core_->Begin(*state_)) return false;
  detail::tl_running.push_back(state_.get());
  detail::RunGuarded(fn);
  detail::tl_running.pop_back();
  core_->End(*state_);
  return true;
}

void Scope::Drain() {
  const int self = static_cast<int>(
      std::count(detail::tl_running.begin(), detail::tl_running.end(), state_.get()));
  MutexLock lk(core_->mu);
  core_->scopesChanged.wait(lk, [&]() REQUIRES(core_->mu) {
    return core_->stopping || (state_->queued == 0 && state_->running <= self);
  });
}

void Scope::Cancel() {
  MutexLock lk(core_->mu);
  state_->closed = true;
}

void Scope::Close() {
  const int self = static_cast<int>(
      std::count(detail::tl_running.begin(), detail::tl_running.end(), state_.get()));
  {
    MutexLock lk(core_->mu);
    state_->closed = true;
    core_->scopesChanged.wait(lk, [&]() REQUIRES(core_->mu) { return state_->running <= self; });
  }
  onCancel_.Reset();
}

bool Scope::Closed() const {
  MutexLock lk(core_->mu);
  return state_->closed;
}

}  // namespace vmwp::reactor
