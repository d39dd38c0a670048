#include "app/memory_keeper.h"

#include "platform/platform.h"

namespace vmwp::app {

namespace {

// Free memory below this is not worth a look at every page of the heaps.
constexpr uint64_t kMinimumFree = uint64_t{4} << 20;

}  // namespace

MemoryKeeper::MemoryKeeper(reactor::Reactor& core, Duration every) : every_(every), scope_(core) {
  scope_.After(every_, [this] { Look(); });
}

MemoryKeeper::~MemoryKeeper() { scope_.Close(); }

bool MemoryKeeper::TooMuchFree(uint64_t resident, uint64_t in_use) {
  if (resident <= in_use) return false;
  const uint64_t held = resident - in_use;
  return held >= kMinimumFree && held * 4 > resident;
}

void MemoryKeeper::Look() {
  const platform::MemoryFigures f = platform::ReadMemoryFigures();
  // Trimming walks every heap: on the pool, not on the I/O thread.
  if (TooMuchFree(f.privateResident, f.inUse)) {
    scope_.Run([this] {
      if (platform::ReturnFreeMemory()) ++returns_;
      scope_.After(every_, [this] { Look(); });
    });
    return;
  }
  scope_.After(every_, [this] { Look(); });
}

}  // namespace vmwp::app
