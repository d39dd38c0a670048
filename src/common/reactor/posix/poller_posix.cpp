// The I/O thread's wait on Linux: one epoll set, woken by an eventfd.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "common/reactor/poller.h"
#include "common/reactor/reactor.h"

namespace vmwp::reactor::detail {

namespace {

constexpr uint64_t kWakeKey = 0;  // watch keys start at 1
// Descriptors beyond this number stay ready in the epoll set and are reported by a later Wait.
constexpr int kBatch = 64;

// Without EPOLLET the set is level-triggered: a descriptor is reported again while it stays ready.
// Epoll adds errors and hang-ups unasked, even for an interest of 0.
uint32_t Events(uint32_t interest) {
  uint32_t ev = 0;
  if (interest & kReadable) ev |= EPOLLIN;
  if (interest & kWritable) ev |= EPOLLOUT;
  return ev;
}

}  // namespace

struct Poller::Impl {
  int ep = -1;
  int wake = -1;
  // True from the first Wake until Wait has drained the eventfd.
  std::atomic<bool> wakePending{false};
};

Poller::Poller() : impl_(std::make_unique<Impl>()) {
  impl_->ep = ::epoll_create1(EPOLL_CLOEXEC);
  // Non-blocking, so that the draining loop in Wait ends once the counter is zero.
  impl_->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeKey;
  ::epoll_ctl(impl_->ep, EPOLL_CTL_ADD, impl_->wake, &ev);
}

Poller::~Poller() {
  if (impl_->wake >= 0) ::close(impl_->wake);
  if (impl_->ep >= 0) ::close(impl_->ep);
}

void Poller::Wait(std::chrono::nanoseconds timeout, const std::function<void(uint64_t, uint32_t)>& ready) {
  int ms = -1;
  if (timeout.count() >= 0) {
    // Rounded up: a timer is never found early and waited for again in a loop of zero waits.
    auto m = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
    // Caps one wait at an hour, which also keeps the value within int; the I/O loop then computes
    // its wait again. 1.2 ms becomes 2, and three hours become one.
    ms = m > 3600 * 1000 ? 3600 * 1000 : static_cast<int>(m);
  }
  epoll_event evs[kBatch];
  // An interrupted wait returns -1, so the loop below is skipped and the caller sees an early
  // return.
  int n = ::epoll_wait(impl_->ep, evs, kBatch, ms);
  for (int i = 0; i < n; ++i) {
    if (evs[i].data.u64 == kWakeKey) {
      uint64_t v;
      while (::read(impl_->wake, &v, sizeof v) > 0) {
      }
      // Cleared only after draining. The other way round, a Wake in between could have its write
      // drained while the flag stayed true, and later calls would write nothing.
      impl_->wakePending.store(false, std::memory_order_release);
      continue;
    }
    uint32_t bits = 0;
    if (evs[i].events & EPOLLIN) bits |= kReadable;
    if (evs[i].events & EPOLLOUT) bits |= kWritable;
    if (evs[i].events & (EPOLLERR | EPOLLHUP)) bits |= kClosed;
    ready(evs[i].data.u64, bits);
  }
}

void Poller::Wake() {
  // One write per wait: a wake-up already pending serves every later caller.
  if (impl_->wakePending.exchange(true, std::memory_order_acq_rel)) return;
  uint64_t one = 1;
  while (::write(impl_->wake, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

bool Poller::Add(intptr_t fd, uint64_t key, uint32_t interest) {
  epoll_event ev{};
  ev.events = Events(interest);
  ev.data.u64 = key;
  return ::epoll_ctl(impl_->ep, EPOLL_CTL_ADD, static_cast<int>(fd), &ev) == 0;
}

// Replaces both mask and key, so the key has to be passed again.
bool Poller::Modify(intptr_t fd, uint64_t key, uint32_t interest) {
  epoll_event ev{};
  ev.events = Events(interest);
  ev.data.u64 = key;
  return ::epoll_ctl(impl_->ep, EPOLL_CTL_MOD, static_cast<int>(fd), &ev) == 0;
}

// Call it before the descriptor is closed. Events already collected may still carry its key, which
// is why the I/O loop looks each key up before using it.
void Poller::Remove(intptr_t fd) {
  epoll_event ev{};
  ::epoll_ctl(impl_->ep, EPOLL_CTL_DEL, static_cast<int>(fd), &ev);
}

}  // namespace vmwp::reactor::detail
