// The I/O core: a fixed set of threads that runs the work of any number of hosts.
//
// One I/O thread waits for timers, tasks posted to it and the readiness of descriptors (epoll on
// Linux) and runs their callbacks, one after the other: a callback there never blocks. A small
// fixed pool of workers runs the steps that do block (a send to the agent core, a hand-off to
// another component). So the number of threads does not grow with the number of hosts.
//
// Ownership: every task belongs to a Scope, its owner. A Scope carries a cancellation context;
// once it is cancelled, or the Scope closed, no task of it starts any more (tasks not started
// are dropped, their captures destroyed where they are dropped). Close() also waits for the
// tasks of the scope that are running, so an owner that closes its Scope in its destructor is
// never called after it. Stop() of the Reactor closes what is left and joins every thread.
//
//   reactor::Reactor core({.workers = 4});
//   reactor::Scope scope(core, ctx);
//   scope.After(10s, [&] { scope.Run([&] { SendBlocking(); }); });   // a timer, then the pool
//   ...
//   scope.Close();   // nothing of `scope` runs after this
//
// Descriptor readiness (Watch) is for the readiness-driven transports of the POSIX build; the
// Windows build has timers, posted tasks and the pool only (Reactor::kWatchesDescriptors is false
// there and Watch refuses), and its transports block on the pool instead.
//
// Clock: timers run on the steady clock, or on a test's ManualClock (Options::clock), whose
// Advance fires them.
//
// Thread-safety: every operation of Reactor and Scope is safe from any thread, except Watch,
// Rearm and Unwatch, which are called on the I/O thread (from a task of the core), and Stop,
// which is not called from a task of the core.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/runtime/backoff.h"
#include "common/runtime/context.h"

namespace vmwp::reactor {

using Task = std::function<void()>;

struct Options {
  // Threads of the pool for blocking steps (at least one).
  size_t workers = 4;
  // The clock of the timers (borrowed); nullptr is the steady clock.
  Clock* clock = nullptr;
};

// What a watched descriptor is ready for (bits).
enum Ready : uint32_t {
  kReadable = 1,
  kWritable = 2,
  kClosed = 4,  // an error or a hang-up: the next read or write tells which
};

namespace detail {
struct Core;
struct ScopeState;
}  // namespace detail

class Reactor {
 public:
#if defined(_WIN32)
  static constexpr bool kWatchesDescriptors = false;
#else
  static constexpr bool kWatchesDescriptors = true;
#endif

  explicit Reactor(Options options = {});
  ~Reactor();  // Stop()
  Reactor(const Reactor&) = delete;
  Reactor& operator=(const Reactor&) = delete;

  // Closes every scope still open (dropping what has not started), waits for the tasks that run
  // and joins the threads. Later submissions are refused. Idempotent.
  void Stop();

  size_t Workers() const;
  // Tasks waiting for a worker now (a measure of how far the pool is behind).
  size_t Backlog() const;
  // True on the I/O thread.
  bool OnIoThread() const;

 private:
  friend class Scope;
  std::shared_ptr<detail::Core> core_;
};

// Identifies a timer or a watch of a Scope; 0 is none.
using TimerId = uint64_t;
using WatchId = uint64_t;

// A handle on a Scope for callbacks that other components run on their own threads, later: it
// may outlive the Scope. Copyable.
class ScopeRef {
 public:
  ScopeRef() = default;
  // Runs `fn` here and now as a task of the scope (its Close waits for it) when the scope is
  // still open; returns whether it ran.
  bool Enter(const Task& fn) const;

 private:
  friend class Scope;
  std::shared_ptr<detail::Core> core_;
  std::shared_ptr<detail::ScopeState> state_;
};

class Scope {
 public:
  // A scope on `reactor` whose tasks end with `ctx`.
  explicit Scope(Reactor& reactor, Context ctx = Context());
  ~Scope();  // Close()
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  const Context& context() const { return ctx_; }
  Reactor& reactor() const { return reactor_; }

  // Runs `fn` on the I/O thread, after the tasks posted before it. False when refused (the
  // scope is closed or cancelled, or the reactor stopped).
  bool Post(Task fn);
  // Runs `fn` on the I/O thread once `d` has passed on the reactor's clock. 0 when refused.
  TimerId After(Duration d, Task fn);
  // Drops a timer that has not fired (nothing when it has).
  void CancelTimer(TimerId id);
  // Runs `fn` on a worker of the pool, in the order of submission. False when refused.
  bool Run(Task fn);

  // Calls `fn(ready)` on the I/O thread whenever `fd` is ready for `interest` (kReadable and/or
  // kWritable; errors and hang-ups are always reported), until Unwatch. 0 when refused (closed
  // scope, or no descriptor readiness on this system). The descriptor stays the caller's: it is
  // unwatched before it is closed.
  WatchId Watch(intptr_t fd, uint32_t interest, std::function<void(uint32_t)> fn);
  // Changes what a watch waits for; 0 waits for nothing but errors.
  void Rearm(WatchId id, uint32_t interest);
  void Unwatch(WatchId id);

  // Runs `fn` here and now, as a task of this scope (Close waits for it), when the scope is
  // still open; returns whether it ran.
  bool Enter(const Task& fn);
  // The handle for callbacks that may come after the scope has gone.
  ScopeRef Ref() const;

  // Waits until no task this scope gave the pool (Run) is waiting or running, but for the
  // calling one. Timers and posted tasks are not waited for.
  void Drain();

  // No task of the scope starts any more; returns at once.
  void Cancel();
  // Cancel(), then waits for the scope's tasks that are running (but for the calling one, when
  // called from a task of the scope). Idempotent.
  void Close();
  bool Closed() const;

 private:
  Reactor& reactor_;
  Context ctx_;
  std::shared_ptr<detail::Core> core_;
  std::shared_ptr<detail::ScopeState> state_;
  CancelHook onCancel_;
};

}  // namespace vmwp::reactor
