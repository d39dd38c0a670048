#include "common/logger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <thread>

#include "support/fakes/capture_log.h"

namespace vmwp::logger {
namespace {

using ::testing::HasSubstr;

using Capture = fakes::CaptureWriter;

Log& NewLogger(const std::string& name, LogLevel level, std::shared_ptr<Capture>& cap) {
  Config c;
  c.Name = name;
  c.Level = level;
  c.ServiceName = "VMWARE-PLUGIN";
  c.Dest = Destination::Discard;
  auto r = Create(c);
  EXPECT_TRUE(r) << r.error().Text();
  cap = std::make_shared<Capture>();
  (*r)->SetWriter(cap);
  return **r;
}

TEST(Logger, LineFormatIsExact) {
  std::shared_ptr<Capture> cap;
  Log& log = NewLogger("format", LogLevel::Debug, cap);
  log.Info("0f8c2d4e-5a61-4b7f-9c3e-2a1b6d7e8f90", "Starting vmware plugin...");
  log.Error("tx", "DataNotRetrivedErr", "Error while reading config: %v", Error::New("boom"));
  log.InfoC(LogContext{}, "context line");
  log.Info("tx", "already ends\n");
  auto lines = cap->Lines();
  ASSERT_EQ(lines.size(), 4u);
  // date time(UTC, microseconds) host service tx dir/file:line: LEVEL message
  std::regex re(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} \S+ VMWARE-PLUGIN 0f8c2d4e-5a61-4b7f-9c3e-2a1b6d7e8f90 logger/logger_test\.cpp:\d+: INFO   Starting vmware plugin\.\.\.\n$)");
  EXPECT_TRUE(std::regex_match(lines[0], re)) << lines[0];
  EXPECT_THAT(lines[1], HasSubstr(" tx logger/logger_test.cpp:"));
  EXPECT_THAT(lines[1], HasSubstr(": ERROR  DataNotRetrivedErr Error while reading config: boom\n"));
  EXPECT_THAT(lines[2], HasSubstr(" VMWARE-PLUGIN  logger/logger_test.cpp:")) << "empty transaction column";
  EXPECT_EQ(lines[3].substr(lines[3].size() - 13), "already ends\n") << lines[3];
  EXPECT_EQ(std::count(lines[3].begin(), lines[3].end(), '\n'), 1);
  // The time stamp is UTC.
  std::time_t now = std::time(nullptr);
  std::tm tm = *std::gmtime(&now);  // one thread here
  char day[16];
  std::strftime(day, sizeof day, "%Y/%m/%d", &tm);
  EXPECT_EQ(lines[0].substr(0, 10), day);
}

TEST(Logger, LevelsFilter) {
  struct Case {
    LogLevel configured;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {LogLevel::Warn, {"WARN  ", "ERROR ", "FATAL "}},
      {LogLevel::Off, {}},
      {LogLevel::Unset, {"INFO  ", "WARN  ", "ERROR ", "FATAL "}},
      {LogLevel::Trace, {"TRACE ", "DEBUG ", "INFO  ", "WARN  ", "ERROR ", "FATAL "}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.configured));
    std::shared_ptr<Capture> cap;
    Log& log = NewLogger("levels" + std::to_string(n++), c.configured, cap);
    log.Trace("", "t");
    log.Debug("", "d");
    log.Info("", "i");
    log.Warn("", "w");
    log.Error("", "C", "e");
    log.Fatal("", "C", "f");
    auto lines = cap->Lines();
    ASSERT_EQ(lines.size(), c.want.size());
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_THAT(lines[i], HasSubstr(": " + c.want[i] + " "));
  }
}

TEST(Logger, LevelAndDestinationFromJSON) {
  struct Case {
    const char* raw;
    LogLevel want;
  };
  const Case cases[] = {{"\" info \"", LogLevel::Info}, {"\" debug \"", LogLevel::Debug}, {"\"Info\"", LogLevel::Info}, {"\"verbose\"", LogLevel::Info},
                        {"\"debug\"", LogLevel::Debug}, {"\"DeBuG\"", LogLevel::Debug}, {" \"debug\" ", LogLevel::Debug},
                        {"5", LogLevel::Info},          {"\"off\"", LogLevel::Off},     {"\"TRACE\"", LogLevel::Trace}};
  for (const auto& c : cases) EXPECT_EQ(ParseLevelJSON(c.raw), c.want) << c.raw;
  EXPECT_EQ(ParseDestinationJSON("\"stdout\""), Destination::Stdout);
  EXPECT_EQ(ParseDestinationJSON("\"MEMORY\""), Destination::File);
  EXPECT_EQ(ParseDestinationJSON("\"discard\""), Destination::Discard);
}

TEST(Logger, CreateTwiceReturnsFirstWithErrorAndUpdateKeepsObject) {
  Config c;
  c.Name = "twice";
  c.Dest = Destination::Discard;
  auto first = Create(c);
  ASSERT_TRUE(first);
  auto second = Create(c);
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().Text(), HasSubstr("LoggerAlreadyInitialized for name :: twice and File :: "));
  c.Level = LogLevel::Error;
  c.MaxSize = 7;
  c.MaxBackups = 2;
  auto updated = Update(c);
  ASSERT_TRUE(updated);
  EXPECT_EQ(*updated, *first) << "components keep the same logger across reconfiguration";
  EXPECT_EQ((*first)->Level(), LogLevel::Error);
  EXPECT_EQ((*first)->GetConfig().MaxSize, 7);
  EXPECT_EQ((*first)->GetConfig().MaxAge, 30) << "defaults are applied and stored back";
  EXPECT_FALSE(GetViaName("never-registered"));
}

TEST(Logger, ConcurrentLinesNeverInterleaveInTheFile) {
  std::string path = ::testing::TempDir() + "vmwp-concurrent.log";
  std::remove(path.c_str());
  Config c;
  c.Name = "concurrent";
  c.FileName = path;
  c.Level = LogLevel::Info;
  auto r = Create(c);
  ASSERT_TRUE(r);
  Log& log = **r;
  constexpr int kThreads = 8, kLines = 500;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) log.Info("tx", "thread %d line %d %s", t, i, std::string(100, 'a' + t));
    });
  }
  // Reconfigure while writing: every line goes to the old or to the new output, whole.
  Config c2 = c;
  c2.MaxSize = 50;
  ASSERT_TRUE(Update(c2));
  for (auto& t : ts) t.join();
  ASSERT_TRUE(Update(c2));  // closes and reopens, flushing everything
  std::ifstream in(path);
  std::string line;
  int count = 0;
  std::regex re(R"(^.* INFO   thread (\d) line \d+ ([a-h])\2{99}$)");
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, re)) << line;
    EXPECT_EQ(m[2].str()[0], 'a' + std::stoi(m[1].str()));
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(Logger, OnErrorLogsTextVerbatimWithoutCode) {
  std::shared_ptr<Capture> cap;
  Log& log = NewLogger("onerror", LogLevel::Info, cap);
  vmwp::log::SetHandle(log);
  vmwp::log::OnError(Error());
  vmwp::log::OnError(Error::New("close failed: 100%s"));
  auto lines = cap->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(": ERROR   close failed: 100%s\n"));
}

}  // namespace
}  // namespace vmwp::logger
