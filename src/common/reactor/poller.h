// Internal: the I/O thread's wait, one implementation per system (posix/: epoll and an eventfd
// to be woken; windows/: a condition variable, no descriptors).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace vmwp::reactor::detail {

class Poller {
 public:
  Poller();
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Waits until Wake, a watched descriptor is ready, or `timeout` has passed (negative: no
  // limit), then calls `ready(key, bits)` for every ready descriptor (bits of reactor::Ready).
  void Wait(std::chrono::nanoseconds timeout, const std::function<void(uint64_t, uint32_t)>& ready);
  // Ends the present or next Wait early; from any thread.
  void Wake();

  // Descriptor readiness; false when the system refuses (or has none: Windows).
  bool Add(intptr_t fd, uint64_t key, uint32_t interest);
  bool Modify(intptr_t fd, uint64_t key, uint32_t interest);
  void Remove(intptr_t fd);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vmwp::reactor::detail
