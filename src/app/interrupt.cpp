// Console interrupts turned into cancellations: each interrupt cancels every registered context
// once, and they stop listening. When nobody is registered the system's default handling is
// restored, so a further interrupt ends the process.
#include "app/interrupt.h"

#include <vector>

#include "common/runtime/thread_annotations.h"
#include "platform/platform.h"

namespace vmwp::app {

namespace {

class Notifier {
 public:
  static Notifier& Instance() {
    static Notifier* n = new Notifier();  // process lifetime: the platform calls it back
    return *n;
  }

  void Subscribe(CancelFunc cancel) {
    MutexLock lk(mu_);
    if (cancels_.empty()) platform::CatchInterrupts([] { Instance().Deliver(); });
    cancels_.push_back(std::move(cancel));
  }

  // One interrupt: cancels every registered context once; they stop listening.
  void Deliver() {
    std::vector<CancelFunc> fire;
    {
      MutexLock lk(mu_);
      fire.swap(cancels_);
      if (!fire.empty()) platform::DefaultInterrupts();
    }
    for (auto& c : fire) c();
  }

 private:
  Notifier() = default;

  Mutex mu_;
  std::vector<CancelFunc> cancels_ GUARDED_BY(mu_);
};

}  // namespace

std::pair<Context, CancelFunc> CancelHandler() {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Notifier::Instance().Subscribe(cancel);
  return {ctx, cancel};
}

void SimulateInterrupt() { Notifier::Instance().Deliver(); }

}  // namespace vmwp::app
