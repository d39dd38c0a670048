/*
 * Implements cancellation trees, cancel hooks and the select loop. A blocking Select tries its
 * cases, then parks one stack Waiter with all of them; a cancel or a channel operation fires that
 * Waiter with the case's index, and the Select unparks everything and runs the handler after
 * unlocking. Cancelling marks the whole subtree under the lock and collects its hooks for running
 * afterwards. The mutex is not recursive, so handlers, hooks and destructors that may take it have
 * to run outside it.
 */
#include "common/runtime/context.h"

#include <algorithm>
#include <numeric>
#include <thread>

namespace vmwp {

const Error ErrContextCanceled = Error::New("context canceled");

namespace detail {

std::mutex& SyncLock() {
  static std::mutex m;
  return m;
}

CtxState::~CtxState() {
  // The background state has no parent to leave. Otherwise, a canceller walking children holds the
  // same lock, so the raw pointer it sees stays valid until this body gets its turn. The parent
  // reference is dropped after the body, with the lock free again for the parent's own destructor.
  if (!parent) return;
  std::lock_guard<std::mutex> lk(SyncLock());
  auto& c = parent->children;
  c.erase(std::remove(c.begin(), c.end(), this), c.end());
}

// Goes from kWaiting through kRunning to kDone, or straight to kDone when Reset comes first. While
// waiting, it and its context own each other through ctx and hooks; a cancel or Reset breaks that
// cycle.
struct HookState {
  enum class Phase { kWaiting, kRunning, kDone };
  std::function<void()> fn;
  std::shared_ptr<CtxState> ctx;  // while registered (kWaiting)
  std::list<std::shared_ptr<HookState>>::iterator it;
  Phase phase = Phase::kWaiting;
  std::thread::id runner;
  std::condition_variable done;
};

void CancelLocked(CtxState* s, std::vector<std::shared_ptr<HookState>>& fire) {
  // A cancelled context has no active descendants, since WithCancel copies the flag under the
  // lock, so returning here skips nothing.
  if (s->cancelled) return;
  s->cancelled = true;
  for (auto& [w, idx] : s->waiters) w->Fire(idx);
  for (auto& h : s->hooks) {
    // Set before the hook is actually called: clear() below invalidates its list iterator, so a
    // Reset on another thread must wait for kDone instead of erasing.
    h->phase = HookState::Phase::kRunning;
    h->runner = std::this_thread::get_id();
    fire.push_back(h);
  }
  s->hooks.clear();
  for (CtxState* c : s->children) CancelLocked(c, fire);
}

void RunHooks(std::vector<std::shared_ptr<HookState>>& fire) {
  for (auto& h : fire) {
    try {
      if (h->fn) h->fn();
    } catch (...) {
      // A hook never lets an exception into the code that cancelled.
    }
    // Released outside the lock: their destructors may take it.
    std::shared_ptr<CtxState> ctx;
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> lk(SyncLock());
      h->phase = HookState::Phase::kDone;
      ctx = std::move(h->ctx);
      fn = std::move(h->fn);
    }
    h->done.notify_all();
  }
  fire.clear();
}

}  // namespace detail

namespace {

// Contexts that can never be cancelled share one state with no cancel function.
std::shared_ptr<detail::CtxState> BackgroundState() {
  static const auto s = std::make_shared<detail::CtxState>();
  return s;
}

thread_local std::mt19937 tl_rng{std::random_device{}()};

}  // namespace

Context::Context() : s_(BackgroundState()) {}

bool Context::Cancelled() const {
  std::lock_guard<std::mutex> lk(detail::SyncLock());
  return s_->cancelled;
}

Error Context::Err() const { return Cancelled() ? ErrContextCanceled : Error(); }

void Context::Wait() const { Select().OnDone(*this).Wait(); }

bool Context::WaitFor(Duration d) const {
  bool cancelled = false;
  Select().OnDone(*this, [&] { cancelled = true; }).OnTimeout(d).Wait();
  return cancelled;
}

void CancelFunc::operator()() const {
  if (!s_) return;
  std::vector<std::shared_ptr<detail::HookState>> fire;
  {
    std::lock_guard<std::mutex> lk(detail::SyncLock());
    detail::CancelLocked(s_.get(), fire);
  }
  detail::RunHooks(fire);
}

CancelHook::CancelHook(const Context& ctx, std::function<void()> fn) {
  auto h = std::make_shared<detail::HookState>();
  h->fn = std::move(fn);
  {
    std::lock_guard<std::mutex> lk(detail::SyncLock());
    auto& s = ctx.state();
    // Check and registration share one lock, so a cancel is either seen here or finds the hook in
    // the list.
    if (!s->cancelled) {
      h->ctx = s;
      h->it = s->hooks.insert(s->hooks.end(), h);
      h_ = std::move(h);
      return;
    }
    h->phase = detail::HookState::Phase::kRunning;
    h->runner = std::this_thread::get_id();
  }
  h_ = h;
  std::vector<std::shared_ptr<detail::HookState>> fire{std::move(h)};
  detail::RunHooks(fire);
}

void CancelHook::Reset() {
  if (!h_) return;
  std::shared_ptr<detail::HookState> h = std::move(h_);
  // Released outside the lock: their destructors may take it.
  std::shared_ptr<detail::CtxState> ctx;
  std::function<void()> fn;
  std::unique_lock<std::mutex> lk(detail::SyncLock());
  using Phase = detail::HookState::Phase;
  if (h->phase == Phase::kWaiting) {
    h->ctx->hooks.erase(h->it);
    ctx = std::move(h->ctx);
    fn = std::move(h->fn);
    h->phase = Phase::kDone;
  } else if (h->runner != std::this_thread::get_id()) {
    // Running on another thread: wait for its end. On this thread (a hook that resets
    // itself) it ends when this call has returned.
    h->done.wait(lk, [&] { return h->phase == Phase::kDone; });
  }
  lk.unlock();
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = std::make_shared<detail::CtxState>();
  s->parent = parent.state();
  {
    std::lock_guard<std::mutex> lk(detail::SyncLock());
    // Flag copy and registration happen under one lock; a parent cancelled between the two would
    // otherwise leave the child active.
    s->cancelled = s->parent->cancelled;
    s->parent->children.push_back(s.get());
  }
  return {Context(s), CancelFunc(s)};
}

// --- Select -------------------------------------------------------------------------------

namespace {

struct DoneCase final : Select::CaseBase {
  DoneCase(std::shared_ptr<detail::CtxState> s, std::function<void()> f) : st(std::move(s)), fn(std::move(f)) {}
  std::shared_ptr<detail::CtxState> st;
  std::function<void()> fn;
  std::list<std::pair<detail::Waiter*, int>>::iterator it;
  bool parked = false;
  bool TryLocked() override { return st->cancelled; }
  void ParkLocked(detail::Waiter* w, int idx) override {
    it = st->waiters.insert(st->waiters.end(), {w, idx});
    parked = true;
  }
  void UnparkLocked() override {
    if (parked) st->waiters.erase(it);
    parked = false;
  }
  void Run() override {
    if (fn) fn();
  }
};

}  // namespace

Select& Select::OnDone(const Context& ctx, std::function<void()> fn) {
  cases_.push_back(std::make_unique<DoneCase>(ctx.state(), std::move(fn)));
  return *this;
}

Select& Select::OnTimeout(Duration d, std::function<void()> fn) {
  deadline_ = std::chrono::steady_clock::now() + std::max(d, Duration::zero());
  timeout_fn_ = std::move(fn);
  return *this;
}

int Select::Wait() { return Run(true); }
int Select::Poll() { return Run(false); }

int Select::Run(bool block) {
  const int n = static_cast<int>(cases_.size());
  // Visit the cases from a random starting point so that no ready case starves another.
  const int start = n > 1 ? static_cast<int>(tl_rng() % static_cast<unsigned>(n)) : 0;
  int fired = -1;
  {
    std::unique_lock<std::mutex> lk(detail::SyncLock());
    // With 3 cases and start 2 the order is 2, 0, 1. TryLocked may already move a value, so the
    // first success must end the loop.
    for (int k = 0; k < n; ++k) {
      int i = (start + k) % n;
      if (cases_[i]->TryLocked()) {
        fired = i;
        break;
      }
    }
    if (fired == -1 && !block) return kNoneReady;
    // Checked after the cases, so a ready case beats an expired timeout. The value n, one past the
    // last index, stands for the timeout. Poll has returned by now and ignores the deadline.
    if (fired == -1 && deadline_ && std::chrono::steady_clock::now() >= *deadline_) {
      fired = n;  // timeout
    }
    if (fired == -1) {
      detail::Waiter w;
      for (int i = 0; i < n; ++i) cases_[i]->ParkLocked(&w, i);
      // Repeats after spurious wake-ups. A case that fired just as the wait timed out wins,
      // because its value may already have been moved.
      while (w.fired == -1) {
        if (deadline_) {
          if (w.cv.wait_until(lk, *deadline_) == std::cv_status::timeout && w.fired == -1) {
            w.fired = n;
          }
        } else {
          w.cv.wait(lk);
        }
      }
      // Done before the lock is released: the queue entries point at w, which is about to go out
      // of scope.
      for (int i = 0; i < n; ++i) cases_[i]->UnparkLocked();
      fired = w.fired;
    }
  }
  if (fired == n) {
    if (timeout_fn_) timeout_fn_();
    return kTimedOut;
  }
  cases_[fired]->Run();
  return fired;
}

}  // namespace vmwp
