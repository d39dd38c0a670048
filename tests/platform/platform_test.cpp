// The operating-system seam: descriptor limits, random bytes, call stacks and the file calls
// whose guarantees the configuration and checksum files rely on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/platform.h"

namespace vmwp::platform {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "platform-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return (fs::path(path_) / name).string(); }
  std::string path() const { return path_; }

 private:
  std::string path_;
};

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

TEST(PlatformTest, RandomBytesDifferAndCallStacksAreDescribed) {
  unsigned char a[32] = {0}, b[32] = {0};
  ASSERT_TRUE(RandomBytes(a, sizeof a));
  ASSERT_TRUE(RandomBytes(b, sizeof b));
  EXPECT_NE(std::string(reinterpret_cast<char*>(a), sizeof a), std::string(reinterpret_cast<char*>(b), sizeof b));

  void* frames[16];
  int n = CaptureStack(frames, 16);
  ASSERT_GT(n, 0);
  CodeLocation loc;
  ASSERT_TRUE(DescribeAddress(frames[0], loc));
  EXPECT_FALSE(loc.module.empty());
  EXPECT_FALSE(Hostname().empty());
}

TEST(PlatformTest, FilesReadWriteReplaceAndAppend) {
  TempDir dir;
  std::string text;
  EXPECT_EQ(ReadFile(dir / "missing", text), ENOENT);

  ASSERT_EQ(WriteFile(dir / "a", "first"), 0);
  ASSERT_EQ(WriteFile(dir / "a", "2nd"), 0);  // truncates
  ASSERT_EQ(ReadFile(dir / "a", text), 0);
  EXPECT_EQ(text, "2nd");

  std::string op, at;
  ASSERT_EQ(ReplaceFile(dir / "a", "replaced", op, at), 0);
  ASSERT_EQ(ReadFile(dir / "a", text), 0);
  EXPECT_EQ(text, "replaced");
  // A failed replacement names its step and leaves neither a temporary file nor a changed target.
  EXPECT_NE(ReplaceFile(dir / "no-such-dir/b", "x", op, at), 0);
  EXPECT_EQ(op, "open");
  ASSERT_EQ(fs::create_directory(dir / "target-is-a-dir"), true);
  ASSERT_EQ(WriteFile(dir / "target-is-a-dir/inner", "x"), 0);
  EXPECT_NE(ReplaceFile(dir / "target-is-a-dir", "x", op, at), 0);
  EXPECT_EQ(op, "rename");
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1) << "a temporary file was left behind";

  AppendFile log;
  int64_t size = -1;
  ASSERT_EQ(log.Open(dir / "a", size), 0);
  EXPECT_EQ(size, 8);
  ASSERT_EQ(log.Write(" and more"), 0);
  log.Close();
  EXPECT_FALSE(log.IsOpen());
  EXPECT_NE(log.Write("closed"), 0);
  ASSERT_EQ(ReadFile(dir / "a", text), 0);
  EXPECT_EQ(text, "replaced and more");
}

}  // namespace
}  // namespace vmwp::platform
