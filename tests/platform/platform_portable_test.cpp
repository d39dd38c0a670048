// The operating-system seam on every system: random bytes, call stacks, digests, address texts,
// the local zone and the file calls whose guarantees the configuration, checksum and log files
// rely on (bytes stay bytes, UTF-8 paths, atomic replacement), and the reader-writer lock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace vmwp::platform {
namespace {

namespace fs = std::filesystem;

fs::path U8(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }
std::string Str(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

// A fresh directory under the system's temporary directory, removed afterwards.
class TempDir {
 public:
  TempDir() {
    unsigned char r[8];
    EXPECT_TRUE(RandomBytes(r, sizeof r));
    char name[32];
    std::snprintf(name, sizeof name, "vmwp-platform-%02x%02x%02x%02x%02x%02x", r[0], r[1], r[2], r[3], r[4], r[5]);
    path_ = fs::temp_directory_path() / name;
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return Str(path_ / U8(name)); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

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

TEST(PlatformTest, FilesKeepBytesAndTakeUtf8Paths) {
  TempDir dir;
  // Line ends of both kinds, a NUL and the byte that ends a text file on Windows' C runtime.
  const std::string bytes("one\r\ntwo\nthree\r\0four\x1a five\n", 26);
  const std::string name = dir / "h\xc3\xa4user-\xe2\x82\xac.json";  // "häuser-€.json"
  std::string text;

  ASSERT_EQ(WriteFile(name, bytes), 0);
  EXPECT_TRUE(fs::exists(U8(name))) << "the file has the UTF-8 name";
  ASSERT_EQ(ReadFile(name, text), 0);
  EXPECT_EQ(text, bytes);
  EXPECT_EQ(fs::file_size(U8(name)), bytes.size()) << "nothing added on the way to the disk";

  std::string op, at;
  ASSERT_EQ(ReplaceFile(name, bytes + bytes, op, at), 0);
  ASSERT_EQ(ReadFile(name, text), 0);
  EXPECT_EQ(text, bytes + bytes);

  AppendFile log;
  int64_t size = -1;
  ASSERT_EQ(log.Open(name, size), 0);
  EXPECT_EQ(size, static_cast<int64_t>(2 * bytes.size()));
  ASSERT_EQ(log.Write(bytes), 0);
  log.Close();
  EXPECT_EQ(fs::file_size(U8(name)), 3 * bytes.size());

  // Piecewise: what File writes, File reads back, in pieces of any size.
  File out;
  ASSERT_EQ(out.Open(dir / "piece\xc3\xa9s.bin", File::Mode::kCreate), 0);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(out.Write(bytes), 0);
  ASSERT_EQ(out.Close(), 0);
  File in;
  ASSERT_EQ(in.Open(dir / "piece\xc3\xa9s.bin", File::Mode::kRead), 0);
  std::string back;
  char buf[777];
  for (;;) {
    size_t got = 0;
    ASSERT_EQ(in.Read(buf, sizeof buf, got), 0);
    if (got == 0) break;
    back.append(buf, got);
  }
  EXPECT_EQ(back.size(), 1000 * bytes.size());
  EXPECT_EQ(back.substr(0, bytes.size()), bytes);
  EXPECT_EQ(back.substr(back.size() - bytes.size()), bytes);
  File missing;
  EXPECT_EQ(missing.Open(dir / "missing", File::Mode::kRead), ENOENT);
  size_t got = 0;
  EXPECT_NE(missing.Read(buf, sizeof buf, got), 0) << "a file that is not open cannot be read";
}

TEST(PlatformTest, Md5OfKnownTexts) {
  struct Case {
    std::string in;
    std::string hex;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
      {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 20));
    unsigned char md[16];
    ASSERT_TRUE(Md5(c.in, md));
    char hex[33];
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", md[i]);
    EXPECT_EQ(std::string(hex), c.hex);
  }
}

TEST(PlatformTest, AddressTextsAreParsedAndWrittenCanonically) {
  struct Case {
    std::string in;
    int len;
    std::string out;
  };
  const Case cases[] = {
      {"10.0.0.5", 4, "10.0.0.5"},
      {"2001:DB8:0:0:0:0:0:1", 16, "2001:db8::1"},
      {"fe80::1", 16, "fe80::1"},
      {"::ffff:10.0.0.5", 16, "::ffff:10.0.0.5"},
      {"10.0.0.256", 0, ""},
      {"esx01.example.com", 0, ""},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    unsigned char addr[16] = {};
    ASSERT_EQ(ParseIPAddress(c.in, addr), c.len);
    if (c.len != 0) {
      EXPECT_EQ(FormatIPAddress(addr, c.len), c.out);
    }
  }
  unsigned char any[16] = {};
  EXPECT_EQ(FormatIPAddress(any, 5), "") << "only 4- and 16-byte addresses";
}

TEST(PlatformTest, LocalZoneIsAPlausibleOffsetWithAName) {
  for (int64_t t : {int64_t{0}, int64_t{1704067200}, int64_t{1719792000}}) {
    SCOPED_TRACE(t);
    LocalZone z = LocalZoneAt(t);
    EXPECT_GE(z.offset_sec, -14 * 3600);
    EXPECT_LE(z.offset_sec, 14 * 3600);
    EXPECT_EQ(z.offset_sec % 900, 0) << "zones are whole quarter hours away from UTC";
    EXPECT_FALSE(z.name.empty());
  }
}

// Threads released together take a lock nobody has used yet, one on the exclusive side and the
// others on the shared side: no reader is ever inside while a writer is. A lock whose first use
// races (MinGW's standard one) lets a reader in without the lock now and then.
TEST(PlatformTest, SharedMutexKeepsReadersOutWhileAWriterHoldsItFromItsFirstUse) {
  constexpr int kRounds = 50, kThreads = 4, kTurns = 20;
  int faults = 0;
  for (int round = 0; round < kRounds && faults == 0; ++round) {
    SharedMutex mu;
    std::atomic<int> readers{0}, writers{0}, bad{0}, ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&, t] {
        ready.fetch_add(1);
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < kTurns; ++i) {
          if (t == 0) {
            std::unique_lock lk(mu);
            if (writers.fetch_add(1) != 0 || readers.load() != 0) bad.fetch_add(1);
            std::this_thread::yield();
            writers.fetch_sub(1);
          } else {
            std::shared_lock lk(mu);
            readers.fetch_add(1);
            if (writers.load() != 0) bad.fetch_add(1);
            std::this_thread::yield();
            readers.fetch_sub(1);
          }
        }
      });
    }
    while (ready.load() < kThreads) std::this_thread::yield();
    go.store(true);
    for (auto& t : ts) t.join();
    faults += bad.load();
    EXPECT_EQ(bad.load(), 0) << "round " << round;
  }
}

}  // namespace
}  // namespace vmwp::platform
