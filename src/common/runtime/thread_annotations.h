// Lock annotations checked by clang's -Wthread-safety (a no-op with other compilers), and the
// annotated mutex they need: libstdc++'s std::mutex carries no annotations, so members are guarded
// by `Mutex` and locked with `MutexLock`.
//
//   Mutex mu_;
//   std::map<K, V> table_ GUARDED_BY(mu_);
//   void rebuild() REQUIRES(mu_);
//
// `MutexLock` is also a BasicLockable, so a std::condition_variable_any can wait on it.
#pragma once

#include <mutex>

#if defined(__clang__)
#define VMWP_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VMWP_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VMWP_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VMWP_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VMWP_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VMWP_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) VMWP_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VMWP_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) VMWP_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) VMWP_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VMWP_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VMWP_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) VMWP_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) VMWP_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VMWP_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace vmwp {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

// Holds a Mutex for its scope. unlock()/lock() let a condition variable release it while waiting.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }
  void unlock() RELEASE() {
    mu_.unlock();
    held_ = false;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

}  // namespace vmwp
