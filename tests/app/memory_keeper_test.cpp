// The memory keeper on an I/O core: memory a burst of work freed (a large answer in blocks) is
// handed back to the system by itself within a few looks, and memory in use is left alone.
#include "app/memory_keeper.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/proc/process.h"

namespace vmwp::app {
namespace {

using namespace std::chrono_literals;

TEST(MemoryKeeper, FreedMemoryGoesBackWithinAFewLooks) {
#if defined(VMWP_SANITIZED)
  GTEST_SKIP() << "a sanitizer's allocator keeps its own memory";
#endif
  platform::ConfigureAllocator();
  reactor::Reactor core({.workers = 1});
  MemoryKeeper keeper(core, 50ms);
  const uint64_t before = platform::ReadMemoryFigures().privateResident;
  constexpr size_t kBlock = 64 << 10, kBlocks = 768;  // 48 MiB
  std::vector<std::unique_ptr<char[]>> blocks;
  for (size_t i = 0; i < kBlocks; ++i) {
    blocks.emplace_back(new char[kBlock]);
    for (size_t at = 0; at < kBlock; at += 4096) blocks.back()[at] = static_cast<char>(i);
  }
  auto pin = std::make_unique<char[]>(256);  // the heap cannot simply shrink from its top
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(keeper.Returns(), 0u) << "memory in use is not touched";
  blocks.clear();
  EXPECT_TRUE(test::WaitFor([&] { return platform::ReadMemoryFigures().privateResident < before + before / 10 + (2 << 20); },
                            5s))
      << "before " << before << ", now " << platform::ReadMemoryFigures().privateResident;
  EXPECT_GE(keeper.Returns(), 1u);
  pin[0] = 1;
}

}  // namespace
}  // namespace vmwp::app
