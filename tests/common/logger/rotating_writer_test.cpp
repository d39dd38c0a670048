#include "common/logger/rotating_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/fakes/capture_log.h"

namespace vmwp::logger {
namespace {

namespace fs = std::filesystem;

class RotationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vmwp-rot-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::vector<std::string> Files() {
    std::vector<std::string> v;
    for (auto& e : fs::directory_iterator(dir_)) v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
  }
  fs::path dir_;
};

std::string Gunzip(const fs::path& p) {
  gzFile f = gzopen(p.string().c_str(), "rb");
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(f);
  return out;
}

TEST_F(RotationTest, BackupNameUsesUTCMilliseconds) {
  Time t = Time::FromUnix(1706696100, 123456789);
  t.offset_sec = 3600;  // shown in another zone; the name is still UTC
  EXPECT_EQ(RotatingFileWriter::BackupName("/var/log/app.log", t), "/var/log/app-2024-01-31T10-15-00.123.log");
}

// Rotations faster than the clock's millisecond: each backup gets a name of its own and no line is
// lost to a rename over an earlier backup.
TEST_F(RotationTest, RotationsWithinOneMillisecondKeepEveryBackup) {
  RotationPolicy p;
  p.max_bytes = 100;
  p.max_backups = 10;
  p.max_age_days = 30;
  RotatingFileWriter w((dir_ / "app.log").string(), p, [] { return Time::FromUnix(1706696100, 999500000); });
  const std::string line(60, 'x');
  for (int i = 0; i < 4; ++i) w.Write(line + std::to_string(i) + "\n");
  w.WaitIdle();
  auto files = Files();
  ASSERT_EQ(files.size(), 4u) << ::testing::PrintToString(files);
  EXPECT_EQ(files[0], "app-2024-01-31T10-15-00.999.log.gz");
  EXPECT_EQ(files[1], "app-2024-01-31T10-15-01.000.log.gz") << "the next millisecond, across the second";
  EXPECT_EQ(files[2], "app-2024-01-31T10-15-01.001.log.gz");
  std::string all;
  for (size_t i = 0; i < 3; ++i) all += Gunzip(dir_ / files[i]);
  EXPECT_EQ(all, line + "0\n" + line + "1\n" + line + "2\n");
}

TEST_F(RotationTest, RotatesCompressesAndKeepsCount) {
  // Read by the writer's background task as well as by Write: an atomic clock.
  std::atomic<int64_t> clock_ms{1706696100000};
  auto clock = [&] {
    int64_t ms = clock_ms.load();
    return Time::FromUnix(ms / 1000, static_cast<int32_t>(ms % 1000) * 1000000);
  };
  RotationPolicy p;
  p.max_bytes = 100;
  p.max_backups = 2;
  p.max_age_days = 30;
  std::string path = (dir_ / "app.log").string();
  RotatingFileWriter w(path, p, clock);
  const std::string line(60, 'x');
  for (int i = 0; i < 5; ++i) {
    w.Write(line + std::to_string(i) + "\n");
    clock_ms += 1000;
    w.WaitIdle();
  }
  w.WaitIdle();
  auto files = Files();
  // Current file plus two compressed backups; the oldest two were removed.
  ASSERT_EQ(files.size(), 3u) << ::testing::PrintToString(files);
  EXPECT_EQ(files[0], "app-2024-01-31T10-15-03.000.log.gz");
  EXPECT_EQ(files[1], "app-2024-01-31T10-15-04.000.log.gz");
  EXPECT_EQ(files[2], "app.log");
  EXPECT_EQ(Gunzip(dir_ / files[1]), line + "3\n");
  std::ifstream cur(path);
  std::string content((std::istreambuf_iterator<char>(cur)), {});
  EXPECT_EQ(content, line + "4\n");
}

TEST_F(RotationTest, RemovesBackupsOlderThanMaxAge) {
  std::ofstream(dir_ / "app-2020-01-01T00-00-00.000.log.gz") << "old";
  std::ofstream(dir_ / "unrelated-2020-01-01T00-00-00.000.log") << "not ours";
  RotationPolicy p;
  p.max_bytes = 10;
  p.max_backups = 10;
  p.max_age_days = 1;
  RotatingFileWriter w((dir_ / "app.log").string(), p);
  w.Write("0123456789\n");
  w.Write("again\n");  // rotates
  w.WaitIdle();
  auto files = Files();
  EXPECT_EQ(std::count(files.begin(), files.end(), "app-2020-01-01T00-00-00.000.log.gz"), 0);
  EXPECT_EQ(std::count(files.begin(), files.end(), "unrelated-2020-01-01T00-00-00.000.log"), 1);
  EXPECT_EQ(files.size(), 3u);
}

TEST_F(RotationTest, AFaultInTheCleanUpBecomesALoggedErrorAndWritingGoesOn) {
  // The clean-up runs on the writer's own thread; there the clock fails as the directory listing
  // of std::filesystem does, by throwing.
  const auto test_thread = std::this_thread::get_id();
  std::atomic<bool> fail{true};
  auto clock = [&] {
    if (fail.load() && std::this_thread::get_id() != test_thread)
      throw fs::filesystem_error("directory iteration failed", dir_, std::make_error_code(std::errc::io_error));
    return Time::Now();
  };
  RotationPolicy p;
  p.max_bytes = 3000;
  const std::string path = (dir_ / "app.log").string();
  auto w = std::make_shared<RotatingFileWriter>(path, p, clock);
  Config c;
  c.Name = "rotation-fault";
  c.Level = LogLevel::Info;
  c.Dest = Destination::Discard;
  auto log = Create(c);
  ASSERT_TRUE(log) << log.error().Text();
  (*log)->SetWriter(w);

  const std::string block(2000, 'x');
  w->Write(block + "\n");
  w->Write(block + "\n");  // rotates; the clean-up fails
  w->WaitIdle();
  fail = false;
  (*log)->Info("tx", "after the failed clean-up");
  std::string text;
  {
    // Closed before the next rotation: Windows cannot rename a file that is open.
    std::ifstream in(path);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_THAT(text, ::testing::HasSubstr("INFO   after the failed clean-up\n"));
  const size_t at = text.find("ERROR  LogCleanupError log file clean-up failed: ");
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_THAT(text.substr(at, text.find('\n', at) - at), ::testing::HasSubstr("directory iteration failed"));
  EXPECT_FALSE(w->TakeBackgroundError()) << "reported once";

  w->Write(block + "\n");  // rotates again; this clean-up succeeds
  w->WaitIdle();
  EXPECT_FALSE(w->TakeBackgroundError());
  size_t compressed = 0;
  for (const auto& f : Files()) compressed += f.size() > 3 && f.compare(f.size() - 3, 3, ".gz") == 0;
  EXPECT_EQ(compressed, 2u) << ::testing::PrintToString(Files());
  (*log)->SetWriter(std::make_shared<fakes::CaptureWriter>());  // releases the writer
}

// A log file that cannot be opened or written does not silence the log: one warning on standard
// error names the file and the reason, and the lines follow it there.
TEST_F(RotationTest, AnUnusableLogFileSaysSoOnStandardErrorAndTheLinesGoThere) {
  std::ofstream(dir_ / "plain-file") << "not a directory";
  struct Case {
    std::string name;
    std::string path;
    std::string reason;
  } cases[] = {
#ifdef _WIN32
      // Windows reports a path through a file as a path that does not exist; it has no /dev/full.
      {"cannot be opened", (dir_ / "plain-file" / "app.log").string(), std::strerror(ENOENT)},
#else
      {"cannot be opened", (dir_ / "plain-file" / "app.log").string(), std::strerror(ENOTDIR)},
      {"cannot be written", "/dev/full", std::strerror(ENOSPC)},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RotatingFileWriter w(c.path, RotationPolicy{});
    ::testing::internal::CaptureStderr();
    w.Write("first line\n");
    w.Write("second line\n");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "warning: log file \"" + c.path + "\" cannot be written (" + c.reason +
                       "); logging continues on standard error\nfirst line\nsecond line\n");
  }
}

}  // namespace
}  // namespace vmwp::logger
