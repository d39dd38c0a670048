// TaskGroup: the owner of a component's threads. `Spawn` starts a task; the destructor (or
// `Join`) waits for all of them, so no thread outlives its owner. Tasks are expected to end when
// the context they watch is cancelled. Finished tasks are reaped at the next Spawn, so a
// long-lived group that starts many short tasks does not accumulate threads. An exception
// escaping a task body is caught and ends only that task.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "common/runtime/thread_annotations.h"

namespace vmwp {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Join(); }

  void Spawn(std::function<void()> fn) {
    std::list<Task> finished;
    {
      MutexLock lk(mu_);
      for (auto it = tasks_.begin(); it != tasks_.end();) {
        auto next = std::next(it);
        if (it->done->load(std::memory_order_acquire)) finished.splice(finished.end(), tasks_, it);
        it = next;
      }
      auto done = std::make_shared<std::atomic<bool>>(false);
      tasks_.push_back(Task{std::thread([f = std::move(fn), done] {
                              try {
                                f();
                              } catch (...) {
                                // A task never lets an exception escape its thread.
                              }
                              done->store(true, std::memory_order_release);
                            }),
                            done});
    }
    for (auto& t : finished) t.thread.join();
  }

  // Waits for every task started so far (and for tasks they start meanwhile).
  void Join() {
    for (;;) {
      std::list<Task> ts;
      {
        MutexLock lk(mu_);
        ts.swap(tasks_);
      }
      if (ts.empty()) return;
      for (auto& t : ts) {
        if (t.thread.joinable()) t.thread.join();
      }
    }
  }

  // Number of tasks not yet reaped (running, or finished since the last Spawn).
  size_t Size() const {
    MutexLock lk(mu_);
    return tasks_.size();
  }

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  mutable Mutex mu_;
  std::list<Task> tasks_ GUARDED_BY(mu_);
};

}  // namespace vmwp
