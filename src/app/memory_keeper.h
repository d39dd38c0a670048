// MemoryKeeper: hands memory that stays free back to the system after work.
//
// The allocator keeps what a collection or a large answer freed, for reuse (ConfigureAllocator
// returns only very large blocks and the top of a heap by itself). Every `every` the keeper
// compares the process's private resident memory with what the allocator has in use; when more
// than a quarter (and at least a few megabytes) of it is free memory the process still holds, it
// hands the free pages back. So after a large answer the resident memory is back near its
// level before within one look, and a steady cycle keeps what it reuses.
//
// Thread-safety: runs on the I/O core's thread; constructed and destroyed by its owner.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/reactor/reactor.h"

namespace vmwp::app {

class MemoryKeeper {
 public:
  MemoryKeeper(reactor::Reactor& core, Duration every);
  ~MemoryKeeper();  // no look starts after it
  MemoryKeeper(const MemoryKeeper&) = delete;
  MemoryKeeper& operator=(const MemoryKeeper&) = delete;

  // Times it handed memory back so far.
  uint64_t Returns() const { return returns_.load(); }

  // Whether `resident` bytes of private memory with `in_use` of them in use hold enough free
  // memory to hand back.
  static bool TooMuchFree(uint64_t resident, uint64_t in_use);

 private:
  void Look();

  const Duration every_;
  std::atomic<uint64_t> returns_{0};
  reactor::Scope scope_;
};

}  // namespace vmwp::app
