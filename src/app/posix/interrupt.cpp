// POSIX form of the console interrupt: SIGINT and SIGTERM are caught by a handler that writes to
// a self-pipe; one watcher thread turns each signal into the cancellation of every registered
// context and then forgets them. When nobody is registered the default disposition is restored,
// so a further signal ends the process.
#include "app/interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "common/runtime/thread_annotations.h"

namespace vmwp::app {

namespace {

int g_pipe[2] = {-1, -1};

extern "C" void OnSignal(int) {
  const int saved = errno;
  char b = 1;
  ssize_t r = ::write(g_pipe[1], &b, 1);
  (void)r;
  errno = saved;
}

class Notifier {
 public:
  static Notifier& Instance() {
    static Notifier* n = new Notifier();  // process lifetime, with its watcher thread
    return *n;
  }

  void Subscribe(CancelFunc cancel) {
    MutexLock lk(mu_);
    if (cancels_.empty()) Install();
    cancels_.push_back(std::move(cancel));
  }

  // One interrupt: cancels every registered context once; they stop listening.
  void Deliver() {
    std::vector<CancelFunc> fire;
    {
      MutexLock lk(mu_);
      fire.swap(cancels_);
      if (!fire.empty()) Restore();
    }
    for (auto& c : fire) c();
  }

 private:
  Notifier() {
    if (::pipe2(g_pipe, O_CLOEXEC) != 0) return;
    // The watcher belongs to the notifier, which lives as long as the process: it blocks in
    // read(2) on the self-pipe and has nothing to clean up.
    watcher_ = std::thread([this] {
      char b;
      for (;;) {
        ssize_t n = ::read(g_pipe[0], &b, 1);
        if (n == 1) Deliver();
        else if (n < 0 && errno == EINTR) continue;
        else return;
      }
    });
  }

  static void Install() {
    struct sigaction sa{};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
  }

  static void Restore() {
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
  }

  Mutex mu_;
  std::vector<CancelFunc> cancels_ GUARDED_BY(mu_);
  std::thread watcher_;
};

}  // namespace

std::pair<Context, CancelFunc> CancelHandler() {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Notifier::Instance().Subscribe(cancel);
  return {ctx, cancel};
}

void SimulateInterrupt() { Notifier::Instance().Deliver(); }

}  // namespace vmwp::app
