// The operating-system seam, what only POSIX systems have: descriptor limits, the local zone
// from TZ and the memory the allocator hands back. The portable calls are tested in
// platform_portable_test.cpp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace vmwp::platform {
namespace {

TEST(PlatformTest, DescriptorLimitIsRaisedToTheHardLimit) {
  struct rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max == RLIM_INFINITY || saved.rlim_max < 64) GTEST_SKIP() << "no usable hard limit";
  struct rlimit low = saved;
  low.rlim_cur = 32;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  DescriptorLimit got = RaiseDescriptorLimit();
  EXPECT_EQ(got.err, 0);
  EXPECT_EQ(got.before, 32u);
  EXPECT_EQ(got.after, static_cast<uint64_t>(saved.rlim_max));
  struct rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  // Already at the limit: nothing changes, nothing fails.
  got = RaiseDescriptorLimit();
  EXPECT_EQ(got.err, 0);
  EXPECT_EQ(got.before, got.after);
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

TEST(PlatformTest, LocalZoneFollowsTheZoneRules) {
  // The zone of the TZ variable, winter and summer.
  const char* saved = std::getenv("TZ");
  const std::string keep = saved ? saved : "";
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  LocalZone winter = LocalZoneAt(1704067200);  // 2024-01-01T00:00:00Z
  LocalZone summer = LocalZoneAt(1719792000);  // 2024-07-01T00:00:00Z
  if (saved) {
    ::setenv("TZ", keep.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  EXPECT_EQ(winter.offset_sec, 3600);
  EXPECT_EQ(winter.name, "CET");
  EXPECT_EQ(summer.offset_sec, 7200);
  EXPECT_EQ(summer.name, "CEST");
}

// Memory freed in the middle of a heap (a large answer in blocks, freed while something smaller
// allocated after it lives on) stays with the process until it is handed back; ReturnFreeMemory
// brings the private resident memory back to its level before, and the figures tell the one
// from the other.
TEST(PlatformTest, FreedMemoryIsHandedBackToTheSystem) {
#if defined(VMWP_SANITIZED)
  GTEST_SKIP() << "a sanitizer's allocator keeps its own memory";
#endif
  ConfigureAllocator();
  const MemoryFigures before = ReadMemoryFigures();
  ASSERT_GT(before.privateResident, 0u);
  constexpr size_t kBlock = 64 << 10, kBlocks = 768;  // 48 MiB
  std::vector<std::unique_ptr<char[]>> blocks;
  for (size_t i = 0; i < kBlocks; ++i) {
    blocks.emplace_back(new char[kBlock]);
    for (size_t at = 0; at < kBlock; at += 4096) blocks.back()[at] = static_cast<char>(i);
  }
  auto pin = std::make_unique<char[]>(256);  // after the blocks: the heap cannot shrink from its top
  const MemoryFigures full = ReadMemoryFigures();
  EXPECT_GE(full.inUse, before.inUse + kBlock * kBlocks);
  EXPECT_GE(full.privateResident, before.privateResident + kBlock * kBlocks * 9 / 10);
  blocks.clear();
  const MemoryFigures freed = ReadMemoryFigures();
  EXPECT_LT(freed.inUse, before.inUse + (uint64_t{4} << 20));
  ReturnFreeMemory();
  const MemoryFigures after = ReadMemoryFigures();
  EXPECT_LT(after.privateResident, before.privateResident + before.privateResident / 10 + (uint64_t{2} << 20))
      << "before " << before.privateResident << ", with the blocks " << full.privateResident << ", after "
      << after.privateResident;
  pin[0] = 1;
}

}  // namespace
}  // namespace vmwp::platform
