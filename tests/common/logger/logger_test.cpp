/*
 * Checks the text of log lines, which lines are let through, and how loggers are created and
 * reconfigured. Most tests swap the output of a named logger for a capturing writer and compare
 * the lines it collects; the concurrency test writes to a real file and parses it afterwards.
 * Loggers are registered by name for the whole process, so a name can be created once and each
 * test takes one of its own. The limiter for repeated lines is tested through the logger and also
 * alone, with times passed in by hand.
 */
#include "common/logger/logger.h"
#include "common/logger/repeats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <fstream>
#include <regex>
#include <thread>

#include "support/fakes/capture_log.h"

namespace vmwp::logger {
namespace {

using ::testing::HasSubstr;

using Capture = fakes::CaptureWriter;

// The logger starts with its output discarded and then gets the capturing writer, so nothing
// reaches a file or the console. EXPECT is used because ASSERT cannot return from a function that
// has a result.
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
  // The second argument is the error code, which is written before the message; %v takes the Error
  // and puts in its text.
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
  // "already ends" plus its line end is 13 characters. With the count below this shows that no
  // second line end is added.
  EXPECT_EQ(lines[3].substr(lines[3].size() - 13), "already ends\n") << lines[3];
  EXPECT_EQ(std::count(lines[3].begin(), lines[3].end(), '\n'), 1);
  // The time stamp is UTC.
  std::time_t now = std::time(nullptr);
  // gmtime returns a pointer to storage shared by the process, so the result is copied at once.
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
  // Unset behaves like Info, and Off holds back even FATAL.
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
    // The counter makes each name new, because creating a name a second time fails.
    Log& log = NewLogger("levels" + std::to_string(n++), c.configured, cap);
    log.Trace("", "t");
    log.Debug("", "d");
    log.Info("", "i");
    log.Warn("", "w");
    log.Error("", "C", "e");
    log.Fatal("", "C", "f");
    auto lines = cap->Lines();
    ASSERT_EQ(lines.size(), c.want.size());
    // Level names are padded to six characters and followed by a blank, so INFO is followed by
    // three blanks and what comes next starts in the same column for each level.
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_THAT(lines[i], HasSubstr(": " + c.want[i] + " "));
  }
}

TEST(Logger, LevelAndDestinationFromJSON) {
  struct Case {
    const char* raw;
    LogLevel want;
  };
  // The raw text still has its JSON quotes. Blanks inside or outside them and the case of the
  // letters are ignored; an unknown word or a number gives Info.
  const Case cases[] = {{"\" info \"", LogLevel::Info}, {"\" debug \"", LogLevel::Debug}, {"\"Info\"", LogLevel::Info}, {"\"verbose\"", LogLevel::Info},
                        {"\"debug\"", LogLevel::Debug}, {"\"DeBuG\"", LogLevel::Debug}, {" \"debug\" ", LogLevel::Debug},
                        {"5", LogLevel::Info},          {"\"off\"", LogLevel::Off},     {"\"TRACE\"", LogLevel::Trace}};
  for (const auto& c : cases) EXPECT_EQ(ParseLevelJSON(c.raw), c.want) << c.raw;
  EXPECT_EQ(ParseDestinationJSON("\"stdout\""), Destination::Stdout);
  // A destination that is not recognised falls back to File.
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
  // Update changes the registered logger in place, so pointers already handed out see the new
  // level and sizes.
  auto updated = Update(c);
  ASSERT_TRUE(updated);
  EXPECT_EQ(*updated, *first) << "components keep the same logger across reconfiguration";
  EXPECT_EQ((*first)->Level(), LogLevel::Error);
  EXPECT_EQ((*first)->GetConfig().MaxSize, 7);
  // MaxAge was never set here; the 30 comes from the defaults that are filled in.
  EXPECT_EQ((*first)->GetConfig().MaxAge, 30) << "defaults are applied and stored back";
  EXPECT_FALSE(GetViaName("never-registered"));
}

TEST(Logger, ConcurrentLinesNeverInterleaveInTheFile) {
  std::string path = ::testing::TempDir() + "vmwp-concurrent.log";
  // Lines left by an earlier run would be added to the count at the end.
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
      // Each thread repeats a letter of its own, 'a' for thread 0 up to 'h' for thread 7, so a
      // line mixed from two threads can be recognised.
      for (int i = 0; i < kLines; ++i) log.Info("tx", "thread %d line %d %s", t, i, std::string(100, 'a' + t));
    });
  }
  // Reconfigure while writing: every line goes to the old or to the new output, whole.
  Config c2 = c;
  c2.MaxSize = 50;
  // The writers may still be running here; this reconfiguration under load is the point of the
  // test.
  ASSERT_TRUE(Update(c2));
  for (auto& t : ts) t.join();
  ASSERT_TRUE(Update(c2));  // closes and reopens, flushing everything
  std::ifstream in(path);
  std::string line;
  int count = 0;
  // Group 2 takes one letter and \2{99} demands 99 more of the same, together the 100 that were
  // written.
  std::regex re(R"(^.* INFO   thread (\d) line \d+ ([a-h])\2{99}$)");
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, re)) << line;
    EXPECT_EQ(m[2].str()[0], 'a' + std::stoi(m[1].str()));
    ++count;
  }
  // 8 threads with 500 lines each give 4000, so no line may be lost or doubled by the change of
  // output.
  EXPECT_EQ(count, kThreads * kLines);
}

// A failure retried without pause floods nothing: of a thousand equal error lines from one place
// a burst is written, lines that differ (another host, another place, another level) are not
// held back, and the count of what was left out comes with the next line written.
TEST(Logger, AFastRepeatingFailureIsWrittenAFewTimesAndCounted) {
  std::shared_ptr<Capture> cap;
  Log& log = NewLogger("repeats", LogLevel::Debug, cap);
  // The second call takes its text from the parity of i, so a and b get 500 lines each, by turns.
  // Both pass a burst of their own, which shows that the finished text counts and not just the
  // place of the call.
  for (int i = 0; i < 1000; ++i) {
    log.Error("tx", "UnableToSendRequest", "failed to connect to pipe %q", "core");  // one place
    log.Error("tx", "UnableToSendRequest", "failed to connect to pipe %q", i % 2 ? "a" : "b");
    log.Debug("tx", "retrying");
  }
  log.Warn("tx", "a warning of its own");
  // Counts the lines that contain the text; each comparison adds 0 or 1.
  auto count = [&](const std::string& needle) {
    int n = 0;
    for (const auto& l : cap->Lines()) n += l.find(needle) != std::string::npos;
    return n;
  };
  EXPECT_EQ(count("pipe \"core\""), kRepeatBurst);
  EXPECT_EQ(count("pipe \"a\""), kRepeatBurst) << "each text repeats under a key of its own";
  EXPECT_EQ(count("pipe \"b\""), kRepeatBurst);
  EXPECT_EQ(count("retrying"), 1000) << "only WARN and ERROR lines are held back";
  EXPECT_EQ(count("a warning of its own"), 1);
}

TEST(RepeatLimiter, ABurstPerWindowAndTheCountWithTheNextLine) {
  using C = RepeatLimiter::Clock;
  // Three lines per key within ten seconds, with four keys as the bound.
  RepeatLimiter r(3, std::chrono::seconds(10), 4);
  // Times are passed to Admit explicitly, so the test runs through twenty seconds without waiting.
  const C::time_point t0{};
  struct Step {
    const char* key;
    int at_ms;
    bool admitted;
    uint64_t skipped;  // when admitted
  };
  // The window of a opens at 0 and admits three; the refusals at 3, 4 and 9999 ms make the 3
  // reported at 10000, when a new window opens. The refusal at 10003 is the 1 reported at 20001.
  // The arrival of e would make five keys: b has expired with nothing to report and can go, while
  // a still has a count outstanding and must stay.
  const Step steps[] = {
      {"a", 0, true, 0},     {"a", 1, true, 0},     {"a", 2, true, 0},     {"a", 3, false, 0},
      {"a", 4, false, 0},    {"b", 5, true, 0},     {"a", 9999, false, 0}, {"a", 10000, true, 3},
      {"a", 10001, true, 0}, {"a", 10002, true, 0}, {"a", 10003, false, 0},
      // More keys than the bound: expired ones are forgotten; "a" keeps its count.
      {"c", 20000, true, 0}, {"d", 20000, true, 0}, {"e", 20000, true, 0}, {"a", 20001, true, 1},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.key) + " at " + std::to_string(s.at_ms) + " ms");
    // No step expects 99, so an admitted call that leaves the count unset is noticed.
    uint64_t skipped = 99;
    EXPECT_EQ(r.Admit(s.key, t0 + std::chrono::milliseconds(s.at_ms), skipped), s.admitted);
    if (s.admitted) {
      EXPECT_EQ(skipped, s.skipped);
    }
  }
}

TEST(Logger, OnErrorLogsTextVerbatimWithoutCode) {
  std::shared_ptr<Capture> cap;
  Log& log = NewLogger("onerror", LogLevel::Info, cap);
  // OnError takes no logger and writes through the handle set here.
  vmwp::log::SetHandle(log);
  // An empty Error writes nothing, which is why a single line is expected below.
  vmwp::log::OnError(Error());
  // The %s belongs to the error's own text and must not be read as a format with a missing
  // argument.
  vmwp::log::OnError(Error::New("close failed: 100%s"));
  auto lines = cap->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(": ERROR   close failed: 100%s\n"));
}

// Values from outside go into lines as arguments: whatever they hold, each message stays one
// line without NUL bytes, and a huge value is cut with its length shown.
TEST(Logger, OutsideValuesCannotForgeLinesOrFloodTheLog) {
  std::shared_ptr<Capture> cap;
  Log& log = NewLogger("hostile", LogLevel::Debug, cap);
  const std::string forged = "10.0.0.5\r\n2024/01/31 10:15:00.123456 HOST01 VMWARE-PLUGIN tx a/b.cpp:1: ERROR  forged";
  // The explicit length keeps the NUL inside the string: 8 characters, the NUL and 4 more make 13.
  // Without it the text would end at the NUL.
  const std::string nul("10.0.0.6\0tail", 13);
  const std::string huge(100 * 1024, 'a');
  struct Case {
    const char* name;
    std::function<void()> write;
    std::string want;  // the message part of the line, without its line end
  } cases[] = {
      {"CR and LF in a text argument", [&] { log.Info("tx", "heartbeat of %s", forged); },
       "heartbeat of 10.0.0.5\\r\\n2024/01/31 10:15:00.123456 HOST01 VMWARE-PLUGIN tx a/b.cpp:1: ERROR  forged"},
      {"NUL and other control characters", [&] { log.Warn("tx", "host %v \x1b[31m", nul); },
       "host 10.0.0.6\\x00tail \\x1b[31m"},
      {"an error text quoting a value", [&] { log.Error("tx", "Code", "failed: %v", Error::New("bad\nline")); },
       "Code failed: bad\\nline"},
      {"a long text argument", [&] { log.Info("tx", "address %s end", huge); },
       "address " + std::string(2048, 'a') + "...[cut: 102400 bytes] end"},
      {"a long error argument", [&] { log.Info("tx", "%v", Error::New(huge)); },
       std::string(2048, 'a') + "...[cut: 102400 bytes]"},
      {"a tab stays and a final line end ends the line", [&] { log.Info("tx", "a\tb\n"); }, "a\tb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = cap->Lines().size();
    c.write();
    auto lines = cap->Lines();
    ASSERT_EQ(lines.size(), before + 1);
    const std::string& line = lines.back();
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find('\r'), std::string::npos);
    EXPECT_EQ(line.find('\0'), std::string::npos);
    // Without this check the subtraction in substr below could wrap around on a short line.
    ASSERT_GE(line.size(), c.want.size() + 1);
    // The prefix with time and host varies, so only the end of the line is compared, without its
    // line end.
    EXPECT_EQ(line.substr(line.size() - 1 - c.want.size(), c.want.size()), c.want);
  }
  // A transaction identifier comes from a request header: it is escaped and cut as well.
  log.Info("tx\r\nforged" + huge, "message");
  const std::string line = cap->Lines().back();
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  EXPECT_THAT(line, HasSubstr(" tx\\r\\nforged"));
  // The length counts the bytes before escaping: 2 for tx, 2 for CR and LF, 6 for forged and
  // 102400 for the rest make 102410.
  EXPECT_THAT(line, HasSubstr("...[cut: 102410 bytes] "));
  EXPECT_LT(line.size(), 4300u);
  // A message made long by many arguments, or by values of other kinds, ends at 64 KiB.
  std::vector<std::string> many(40, std::string(2000, 'b'));
  log.Info("tx", "%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s", many[0], many[1],
           many[2], many[3], many[4], many[5], many[6], many[7], many[8], many[9], many[10], many[11], many[12],
           many[13], many[14], many[15], many[16], many[17], many[18], many[19], many[20], many[21], many[22],
           many[23], many[24], many[25], many[26], many[27], many[28], many[29], many[30], many[31], many[32],
           many[33], many[34], many[35], many[36], many[37], many[38], many[39]);
  EXPECT_THAT(cap->Lines().back(), HasSubstr(std::string(100, 'b') + "...[cut: 80000 bytes]\n"));
  // The 200 bytes leave room for the prefix and the cut marker, which come on top of the 64 KiB.
  EXPECT_LT(cap->Lines().back().size(), (64u << 10) + 200);
}

}  // namespace
}  // namespace vmwp::logger
