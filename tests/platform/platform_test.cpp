// The operating-system seam, what only POSIX systems have: descriptor limits and the local zone
// from TZ. The portable calls are tested in platform_portable_test.cpp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>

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

}  // namespace
}  // namespace vmwp::platform
