// Test helper: waits until a thread of this process sleeps in a blocking system call, so a test
// can act on a wait that has really begun (cancel it, close what it waits on) instead of
// sleeping and hoping the other thread got there.
//
//   std::atomic<pid_t> tid{0};
//   std::thread t([&] { tid = testutil::ThisThreadId(); ch.Recv(); });
//   ASSERT_TRUE(testutil::WaitUntilBlocked(tid));
//   ch.Close();
//
// Linux: reads /proc/self/task/<tid>/stat. A thread counts as blocked when it is in
// interruptible sleep ('S') inside a system call; a thread that has ended is reported as not
// blocked at once. Windows (and Wine, whose threads show no wait state either) has no such view
// of another thread; there a thread counts as blocked once its processor time (GetThreadTimes)
// has stood still over four readings 10 ms apart, more than the accounting's tick on Windows
// (15.6 ms) and under Wine (10 ms): a thread still on its way to its wait spends processor time,
// one that waits spends none. (A thread that is ready but not given a processor for that long
// would be taken for blocked; the test runs under Wine do not load the machine that much.)
#pragma once

#ifdef _WIN32
#include <windows.h>
#endif
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace vmwp::testutil {

#ifdef _WIN32
inline pid_t ThisThreadId() { return static_cast<pid_t>(::GetCurrentThreadId()); }
#else
inline pid_t ThisThreadId() { return ::gettid(); }
#endif

enum class ThreadState { kRunning, kBlocked, kGone };

// Any system call.
inline constexpr long kAnySyscall = -1;

// The state of thread `tid`; blocked only inside system call `syscall_nr` unless that is
// kAnySyscall.
inline ThreadState StateOf(pid_t tid, long syscall_nr = kAnySyscall) {
#ifdef _WIN32
  (void)syscall_nr;
  HANDLE h = ::OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(tid));
  if (h == nullptr) return ThreadState::kGone;
  auto cpu = [h]() -> unsigned long long {
    FILETIME created, exited, kernel, user;
    if (!::GetThreadTimes(h, &created, &exited, &kernel, &user)) return ~0ull;
    auto v = [](const FILETIME& f) { return (static_cast<unsigned long long>(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
    return v(kernel) + v(user);
  };
  ThreadState state = ThreadState::kBlocked;
  const unsigned long long first = cpu();
  for (int i = 0; i < 3 && state == ThreadState::kBlocked; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    DWORD code = 0;
    if (!::GetExitCodeThread(h, &code) || code != STILL_ACTIVE) {
      state = ThreadState::kGone;
    } else if (cpu() != first) {
      state = ThreadState::kRunning;
    }
  }
  ::CloseHandle(h);
  return state;
#else
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  if (!stat || !std::getline(stat, line)) return ThreadState::kGone;
  // "tid (comm) S ...": the state follows the last closing parenthesis.
  const auto paren = line.rfind(')');
  if (paren == std::string::npos || paren + 2 >= line.size()) return ThreadState::kGone;
  const char state = line[paren + 2];
  if (state == 'Z' || state == 'X') return ThreadState::kGone;
  if (state != 'S') return ThreadState::kRunning;
  std::ifstream sc("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string first;
  if (!(sc >> first)) return ThreadState::kBlocked;  // no system-call view: the sleeping state has to do
  if (first == "running") return ThreadState::kRunning;
  if (syscall_nr != kAnySyscall && first != std::to_string(syscall_nr)) return ThreadState::kRunning;
  return ThreadState::kBlocked;
#endif
}

// Waits (polling every millisecond, up to `limit`) until thread `tid` is blocked, in system call
// `syscall_nr` when given (SYS_futex: a wait on a condition or a lock). A zero `tid` (not yet
// published by the thread) counts as running. True when blocked; false when the thread ended or
// the limit passed.
inline bool WaitUntilBlocked(const std::atomic<pid_t>& tid,
                             std::chrono::milliseconds limit = std::chrono::seconds(10),
                             long syscall_nr = kAnySyscall) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    const pid_t t = tid.load();
    if (t != 0) {
      const ThreadState s = StateOf(t, syscall_nr);
      if (s == ThreadState::kBlocked) return true;
      if (s == ThreadState::kGone) return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace vmwp::testutil
