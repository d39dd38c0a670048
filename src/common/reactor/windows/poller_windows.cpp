// The I/O thread's wait on Windows: timers and posted tasks only. The transports of the Windows
// build block on the pool (WinHTTP), so no descriptor is ever watched here.
#include <condition_variable>
#include <mutex>

#include "common/reactor/poller.h"

namespace vmwp::reactor::detail {

struct Poller::Impl {
  std::mutex mu;  // guards woken
  std::condition_variable cv;
  bool woken = false;
};

Poller::Poller() : impl_(std::make_unique<Impl>()) {}
Poller::~Poller() = default;

void Poller::Wait(std::chrono::nanoseconds timeout, const std::function<void(uint64_t, uint32_t)>&) {
  std::unique_lock<std::mutex> lk(impl_->mu);
  if (timeout.count() < 0) {
    impl_->cv.wait(lk, [&] { return impl_->woken; });
  } else {
    impl_->cv.wait_for(lk, timeout, [&] { return impl_->woken; });
  }
  impl_->woken = false;
}

void Poller::Wake() {
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->woken = true;
  }
  impl_->cv.notify_one();
}

bool Poller::Add(intptr_t, uint64_t, uint32_t) { return false; }
bool Poller::Modify(intptr_t, uint64_t, uint32_t) { return false; }
void Poller::Remove(intptr_t) {}

}  // namespace vmwp::reactor::detail
