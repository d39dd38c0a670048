// Cancellation contexts and hand-off channels with select, the concurrency backbone of the plugin.
//
// Context: a tree of cancellation scopes. Cancelling a context cancels every context derived
// from it. A context can be waited on (`Wait`, `WaitFor`) or used as a case of a `Select`.
// Periodic loops wait on their context, never on a bare sleep:
//
//   while (!ctx.Cancelled()) { Work(); if (ctx.WaitFor(interval)) break; }
//
// Chan<T>: a channel handle (copyable, shared). Capacity 0 makes a hand-off queue: a sender
// waits until a receiver has taken its value. A positive capacity makes a buffered queue.
// A default-constructed Chan is the "nil channel": it is never ready.
//
// Select: waits for the first ready case among receives, sends, context cancellations and one
// timeout, runs that case's handler (outside every lock) and returns. `Poll` is the
// non-blocking form. When several cases are ready one is chosen at random.
//
// CancelHook: a function called once when a context is cancelled, for code that does not wait
// on a thread of its own (timers and readiness callbacks of the I/O core).
//
// Implementation note: all channel and context state is guarded by one process-wide mutex.
// Channels here carry rare control signals (reload, reconnect, stop), never bulk data, so a
// single lock keeps select simple and obviously correct at no measurable cost. Each blocked
// operation waits on its own condition variable, so wake-ups are targeted.
//
// Thread-safety: every operation of Context, Chan and CancelFunc is safe from any thread.
// A Select object itself belongs to one thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "common/runtime/error.h"

namespace vmwp {

using Duration = std::chrono::nanoseconds;

namespace detail {

// The one lock behind every channel and context.
std::mutex& SyncLock();

// One blocked operation (a Select in progress).
struct Waiter {
  std::condition_variable cv;
  int fired = -1;  // index of the case that completed this waiter, -1 while waiting
  void Fire(int idx) {
    if (fired != -1) return;
    fired = idx;
    cv.notify_one();
  }
};

struct CtxState;
struct HookState;

}  // namespace detail

// The error reported by a cancelled context.
extern const Error ErrContextCanceled;  // "context canceled"

class Context {
 public:
  // The background context: never cancelled.
  Context();
  static Context Background() { return Context(); }

  bool Cancelled() const;
  // No error while active; ErrContextCanceled once cancelled.
  Error Err() const;
  // Blocks until cancelled.
  void Wait() const;
  // Blocks until cancelled or `d` has passed; returns true when cancelled.
  bool WaitFor(Duration d) const;

  const std::shared_ptr<detail::CtxState>& state() const { return s_; }

 private:
  friend class CancelFunc;
  friend std::pair<Context, class CancelFunc> WithCancel(const Context& parent);
  explicit Context(std::shared_ptr<detail::CtxState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::CtxState> s_;
};

// Cancels its context (idempotent). An empty CancelFunc does nothing.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;
  explicit operator bool() const { return static_cast<bool>(s_); }

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  explicit CancelFunc(std::shared_ptr<detail::CtxState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::CtxState> s_;
};

// A new child of `parent` and the operation that cancels it. A child of a cancelled parent
// starts cancelled.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);

// Calls a function once when a context is cancelled: on the thread that cancels it (after the
// cancellation is complete and no lock of this file is held), or at once on the constructing
// thread when the context already is cancelled. The function must not block for long: it runs
// inside somebody else's cancel. Moving hands the registration on; destruction or Reset()
// unregisters, and once either returns the function is neither running (unless on this very
// thread) nor called later.
class CancelHook {
 public:
  CancelHook() = default;
  CancelHook(const Context& ctx, std::function<void()> fn);
  ~CancelHook() { Reset(); }
  CancelHook(CancelHook&& o) noexcept : h_(std::move(o.h_)) {}
  CancelHook& operator=(CancelHook&& o) noexcept {
    if (this != &o) {
      Reset();
      h_ = std::move(o.h_);
    }
    return *this;
  }
  CancelHook(const CancelHook&) = delete;
  CancelHook& operator=(const CancelHook&) = delete;

  void Reset();

 private:
  std::shared_ptr<detail::HookState> h_;
};

namespace detail {

struct CtxState {
  std::shared_ptr<CtxState> parent;  // keeps the parent alive while children exist
  std::vector<CtxState*> children;   // unregistered by the child's destructor
  std::list<std::pair<Waiter*, int>> waiters;
  std::list<std::shared_ptr<HookState>> hooks;  // CancelHooks not called yet
  bool cancelled = false;
  ~CtxState();
};

// Marks `s` and its descendants cancelled and wakes their waiters; their hooks are moved to
// `fire`, to be run by RunHooks once SyncLock() is released. Caller holds SyncLock().
void CancelLocked(CtxState* s, std::vector<std::shared_ptr<HookState>>& fire);
void RunHooks(std::vector<std::shared_ptr<HookState>>& fire);

template <typename T>
struct RecvWaiter {
  Waiter* w;
  int idx;
  std::optional<T>* slot;
};

template <typename T>
struct SendWaiter {
  Waiter* w;
  int idx;
  T* value;
  bool* closed;
};

template <typename T>
struct ChanState {
  explicit ChanState(size_t c) : cap(c) {}
  size_t cap;
  std::deque<T> buf;
  bool closed = false;
  std::list<RecvWaiter<T>> recvq;
  std::list<SendWaiter<T>> sendq;

  // Attempts a receive; true when it completed (value taken, or channel closed and drained:
  // `out` stays empty).
  bool TryRecvLocked(std::optional<T>& out) {
    if (!buf.empty()) {
      out.emplace(std::move(buf.front()));
      buf.pop_front();
      // A parked sender may now move its value into the freed slot.
      for (auto it = sendq.begin(); it != sendq.end(); ++it) {
        if (it->w->fired != -1) continue;
        buf.push_back(std::move(*it->value));
        it->w->Fire(it->idx);
        break;
      }
      return true;
    }
    for (auto it = sendq.begin(); it != sendq.end(); ++it) {
      if (it->w->fired != -1) continue;
      out.emplace(std::move(*it->value));
      it->w->Fire(it->idx);
      return true;
    }
    return closed;
  }

  enum class SendState { kDone, kClosed, kBlocked };

  SendState TrySendLocked(T& v) {
    if (closed) return SendState::kClosed;
    for (auto it = recvq.begin(); it != recvq.end(); ++it) {
      if (it->w->fired != -1) continue;
      it->slot->emplace(std::move(v));
      it->w->Fire(it->idx);
      return SendState::kDone;
    }
    if (buf.size() < cap) {
      buf.push_back(std::move(v));
      return SendState::kDone;
    }
    return SendState::kBlocked;
  }

  void CloseLocked() {
    if (closed) return;
    closed = true;
    for (auto& r : recvq) r.w->Fire(r.idx);  // slot stays empty: closed
    for (auto& s : sendq) {
      if (s.w->fired != -1) continue;
      *s.closed = true;
      s.w->Fire(s.idx);
    }
  }
};

}  // namespace detail

template <typename T>
class Chan {
 public:
  Chan() = default;  // nil channel: never ready
  static Chan Make(size_t capacity = 0) { return Chan(std::make_shared<detail::ChanState<T>>(capacity)); }

  explicit operator bool() const { return static_cast<bool>(s_); }
  bool operator==(const Chan& o) const { return s_ == o.s_; }

  // Blocks until a receiver takes `v` (or, buffered, until there is room). False when the
  // channel is or becomes closed.
  bool Send(T v) const;
  // As Send, but gives up when `ctx` is cancelled first (returns false).
  bool Send(T v, const Context& ctx) const;
  // Sends only when it can complete at once: a receiver is waiting, or a buffered channel has
  // room. False otherwise; the value is then dropped.
  bool TrySend(T v) const;

  // Blocks for the next value; empty when the channel is closed and drained.
  std::optional<T> Recv() const;
  // As Recv, but gives up when `ctx` is cancelled first (returns empty; check ctx).
  std::optional<T> Recv(const Context& ctx) const;
  // A value if one can be taken at once.
  std::optional<T> TryRecv() const;

  // Closes the channel: waiting and later receivers see "closed" once buffered values are
  // drained; waiting and later senders fail. Closing twice does nothing.
  void Close() const {
    if (!s_) return;
    std::lock_guard<std::mutex> lk(detail::SyncLock());
    s_->CloseLocked();
  }
  bool Closed() const {
    if (!s_) return false;
    std::lock_guard<std::mutex> lk(detail::SyncLock());
    return s_->closed;
  }
  size_t Len() const {
    if (!s_) return 0;
    std::lock_guard<std::mutex> lk(detail::SyncLock());
    return s_->buf.size();
  }
  size_t Cap() const { return s_ ? s_->cap : 0; }

  const std::shared_ptr<detail::ChanState<T>>& state() const { return s_; }

 private:
  explicit Chan(std::shared_ptr<detail::ChanState<T>> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ChanState<T>> s_;
};

class Select {
 public:
  Select() = default;
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;

  // Receive case; the handler gets the value, or empty when the channel is closed.
  template <typename T>
  Select& OnRecv(const Chan<T>& ch, std::function<void(std::optional<T>)> fn) {
    cases_.push_back(std::make_unique<RecvCase<T>>(ch.state(), std::move(fn)));
    return *this;
  }
  // Send case; the handler gets true when sent, false when the channel was closed.
  template <typename T>
  Select& OnSend(const Chan<T>& ch, T value, std::function<void(bool)> fn = nullptr) {
    cases_.push_back(std::make_unique<SendCase<T>>(ch.state(), std::move(value), std::move(fn)));
    return *this;
  }
  // Cancellation case.
  Select& OnDone(const Context& ctx, std::function<void()> fn = nullptr);
  // Timeout case (at most one; a later call replaces the earlier). A zero or negative duration
  // fires at once unless another case is ready.
  Select& OnTimeout(Duration d, std::function<void()> fn = nullptr);

  static constexpr int kNoneReady = -1;
  static constexpr int kTimedOut = -2;

  // Blocks until one case is ready, runs its handler and returns the case's index (cases are
  // numbered in the order they were added, the timeout excluded), or kTimedOut when the
  // timeout fired first. With no case at all and no timeout it blocks forever.
  int Wait();
  // Non-blocking: runs a ready case and returns its index, or returns kNoneReady.
  int Poll();

  struct CaseBase {
    virtual ~CaseBase() = default;
    virtual bool TryLocked() = 0;
    virtual void ParkLocked(detail::Waiter* w, int idx) = 0;
    virtual void UnparkLocked() = 0;
    virtual void Run() = 0;
  };

 private:
  template <typename T>
  struct RecvCase final : CaseBase {
    RecvCase(std::shared_ptr<detail::ChanState<T>> s, std::function<void(std::optional<T>)> f)
        : st(std::move(s)), fn(std::move(f)) {}
    std::shared_ptr<detail::ChanState<T>> st;
    std::function<void(std::optional<T>)> fn;
    std::optional<T> got;
    typename std::list<detail::RecvWaiter<T>>::iterator it;
    bool parked = false;
    bool TryLocked() override { return st && st->TryRecvLocked(got); }
    void ParkLocked(detail::Waiter* w, int idx) override {
      if (!st) return;
      it = st->recvq.insert(st->recvq.end(), detail::RecvWaiter<T>{w, idx, &got});
      parked = true;
    }
    void UnparkLocked() override {
      if (parked) st->recvq.erase(it);
      parked = false;
    }
    void Run() override {
      if (fn) fn(std::move(got));
    }
  };

  template <typename T>
  struct SendCase final : CaseBase {
    SendCase(std::shared_ptr<detail::ChanState<T>> s, T v, std::function<void(bool)> f)
        : st(std::move(s)), value(std::move(v)), fn(std::move(f)) {}
    std::shared_ptr<detail::ChanState<T>> st;
    T value;
    std::function<void(bool)> fn;
    bool closed = false;
    typename std::list<detail::SendWaiter<T>>::iterator it;
    bool parked = false;
    bool TryLocked() override {
      if (!st) return false;
      auto r = st->TrySendLocked(value);
      if (r == detail::ChanState<T>::SendState::kBlocked) return false;
      closed = (r == detail::ChanState<T>::SendState::kClosed);
      return true;
    }
    void ParkLocked(detail::Waiter* w, int idx) override {
      if (!st) return;
      it = st->sendq.insert(st->sendq.end(), detail::SendWaiter<T>{w, idx, &value, &closed});
      parked = true;
    }
    void UnparkLocked() override {
      if (parked) st->sendq.erase(it);
      parked = false;
    }
    void Run() override {
      if (fn) fn(!closed);
    }
  };

  int Run(bool block);

  std::vector<std::unique_ptr<CaseBase>> cases_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::function<void()> timeout_fn_;
};

// --- Chan single operations, built on Select -------------------------------------------

template <typename T>
bool Chan<T>::Send(T v) const {
  bool ok = false;
  Select().OnSend<T>(*this, std::move(v), [&](bool sent) { ok = sent; }).Wait();
  return ok;
}

template <typename T>
bool Chan<T>::Send(T v, const Context& ctx) const {
  bool ok = false;
  Select().OnSend<T>(*this, std::move(v), [&](bool sent) { ok = sent; }).OnDone(ctx).Wait();
  return ok;
}

template <typename T>
bool Chan<T>::TrySend(T v) const {
  bool ok = false;
  Select().OnSend<T>(*this, std::move(v), [&](bool sent) { ok = sent; }).Poll();
  return ok;
}

template <typename T>
std::optional<T> Chan<T>::Recv() const {
  std::optional<T> out;
  Select().OnRecv<T>(*this, [&](std::optional<T> v) { out = std::move(v); }).Wait();
  return out;
}

template <typename T>
std::optional<T> Chan<T>::Recv(const Context& ctx) const {
  std::optional<T> out;
  Select().OnRecv<T>(*this, [&](std::optional<T> v) { out = std::move(v); }).OnDone(ctx).Wait();
  return out;
}

template <typename T>
std::optional<T> Chan<T>::TryRecv() const {
  std::optional<T> out;
  Select().OnRecv<T>(*this, [&](std::optional<T> v) { out = std::move(v); }).Poll();
  return out;
}

}  // namespace vmwp
