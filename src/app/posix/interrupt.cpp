// POSIX form of the console interrupt: SIGINT and SIGTERM are caught by a handler that writes to
// a self-pipe; one watcher thread turns each signal into a wake-up of every listener. When the
// last listener is gone the default disposition is restored.
#include "app/interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <list>
#include <mutex>
#include <thread>

namespace vmwp::app {

namespace {

int g_pipe[2] = {-1, -1};

extern "C" void OnSignal(int) {
  char b = 1;
  ssize_t r = ::write(g_pipe[1], &b, 1);
  (void)r;
}

class Notifier {
 public:
  static Notifier& Instance() {
    static Notifier* n = new Notifier();  // process lifetime
    return *n;
  }

  Chan<int> Subscribe() {
    auto ch = Chan<int>::Make(1);
    std::lock_guard<std::mutex> lk(mu_);
    if (listeners_.empty()) Install();
    listeners_.push_back(ch);
    return ch;
  }

  void Unsubscribe(const Chan<int>& ch) {
    std::lock_guard<std::mutex> lk(mu_);
    listeners_.remove(ch);
    if (listeners_.empty()) Restore();
  }

  void Deliver() {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& l : listeners_) l.TrySend(1);
  }

 private:
  Notifier() {
    if (::pipe2(g_pipe, O_CLOEXEC) != 0) return;
    watcher_ = std::thread([this] {
      char b;
      for (;;) {
        ssize_t n = ::read(g_pipe[0], &b, 1);
        if (n == 1) Deliver();
        else if (n < 0 && errno == EINTR) continue;
        else return;
      }
    });
    watcher_.detach();  // lives as long as the process; the notifier is never destroyed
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

  std::mutex mu_;
  std::list<Chan<int>> listeners_;
  std::thread watcher_;
};

}  // namespace

std::pair<Context, CancelFunc> CancelHandler() {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Chan<int> ch = Notifier::Instance().Subscribe();
  std::thread([ch, cancel = cancel] {
    ch.Recv();
    cancel();
    Notifier::Instance().Unsubscribe(ch);
  }).detach();  // one per call, ends at the first interrupt; the process owns it
  return {ctx, cancel};
}

void SimulateInterrupt() { Notifier::Instance().Deliver(); }

}  // namespace vmwp::app
