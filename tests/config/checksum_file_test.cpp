// The checksum file beside the configuration file: its location, format, failure paths and the
// atomic replacement.
#include "config/checksum_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "testutil/fake_core.h"

namespace vmwp::config {
namespace {

using model::BroadCaster;
using model::ChecksumConfig;
using model::ESxiHostDetailChecksumConfig;

// Binary mode keeps line ends as stored, so comparisons are byte for byte on Windows too. A file
// that cannot be opened reads as an empty text.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The stream is a temporary, so the file is flushed and closed when the statement ends, and
// callers may read it or set its time right away.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Directory iteration has no defined order, so the names are sorted to allow comparison with a
// fixed list. Tests use this to spot leftover temporary files.
std::vector<std::string> DirEntries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The table covers the cases the format must keep: nine, one and no fractional digits in the
// times, an empty value, characters that get escaped, and slots left unset. The higher address is
// inserted first, while the expected file lists the lower one first.
ESxiHostDetailChecksumConfig TwoHosts() {
  ESxiHostDetailChecksumConfig t;
  BroadCaster a;
  a.Service = ChecksumConfig{Time::FromUnix(1706696102, 123456789), "0123456789abcdef0123456789abcdef"};
  a.Event = ChecksumConfig{Time::FromUnix(1706696100), ""};
  BroadCaster b;
  b.HostInfo = ChecksumConfig{Time::FromUnix(1706696000, 500000000), "<&>"};
  t.EsxiHostDetailsMap["10.0.0.9"] = b;
  t.EsxiHostDetailsMap["10.0.0.5"] = a;
  return t;
}

// Only the file name known to the program is swapped, as plain text. When it occurs twice in the
// path, here as a directory and as a file, only the first is replaced. A path without it gives an
// empty result, which means that there is no checksum file.
TEST(ChecksumFilePath, FirstOccurrenceOfTheConfigurationNameIsReplaced) {
  struct Case {
    std::string config, want;
  };
  const std::vector<Case> cases = {
      {R"(C:\agent\vmware_agent_plugin_cfg.json)", R"(C:\agent\platform_vmware_checksum_cfg.json)"},
      {"/opt/agent/vmware_agent_plugin_cfg.json", "/opt/agent/platform_vmware_checksum_cfg.json"},
      {"vmware_agent_plugin_cfg.json", "platform_vmware_checksum_cfg.json"},
      {"/a/vmware_agent_plugin_cfg.json/vmware_agent_plugin_cfg.json",
       "/a/platform_vmware_checksum_cfg.json/vmware_agent_plugin_cfg.json"},
      {"/opt/agent/other_cfg.json", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    EXPECT_EQ(ChecksumFilePath(c.config), c.want);
  }
}

// Gives each test its own directory and a ChecksumFile without a write delay. dir is declared
// first because file and path are built from it, and it is destroyed last.
class ChecksumFileTest : public ::testing::Test {
 protected:
  testutil::TempDir dir;
  ChecksumFile file{dir / "vmware_agent_plugin_cfg.json"};
  std::string path = dir / "platform_vmware_checksum_cfg.json";
};

// Pins the exact bytes, so a change of indentation, key order or escaping shows here. Unset slots
// are left out, whereas an empty Value is written. Fractions of a second lose their trailing
// zeros, so 500000000 ns becomes ".5", and a whole second has no fraction.
TEST_F(ChecksumFileTest, WritesTheIndentedFormatAndReadsItBack) {
  ASSERT_EQ(file.Path(), path);
  // The call returns an Error, which is false when nothing went wrong, hence ASSERT_FALSE for
  // success.
  ASSERT_FALSE(file.SetChecksumConfig(TwoHosts()));
  EXPECT_EQ(ReadText(path), R"({
   "EsxiHostIP": {
      "10.0.0.5": {
         "VMWareServices": {
            "LastSnapshotSentAt": "2024-01-31T10:15:02.123456789Z",
            "Value": "0123456789abcdef0123456789abcdef"
         },
         "VMWareEvent": {
            "LastSnapshotSentAt": "2024-01-31T10:15:00Z",
            "Value": ""
         }
      },
      "10.0.0.9": {
         "VMWareHostInfo": {
            "LastSnapshotSentAt": "2024-01-31T10:13:20.5Z",
            "Value": "\u003c\u0026\u003e"
         }
      }
   }
}
)");
  auto back = file.GetCheckSumConfig();
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, TwoHosts());
  EXPECT_EQ(DirEntries(dir.path()), std::vector<std::string>{"platform_vmware_checksum_cfg.json"})
      << "no temporary file stays behind";
}

// An empty file has its own code, apart from one whose JSON is cut off or of the wrong shape, so a
// caller can tell a missing, an empty and a damaged file apart.
TEST_F(ChecksumFileTest, ReadFailuresCarryTheFileHelpersCodes) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // absent: no file
    std::string code;
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, "JSONFileNotFound"},
      {"empty", "", "JSONInvalidStream"},
      {"truncated", R"({"EsxiHostIP": {"10.0.0.5": {"VMWareServ)", "JSONFailedToDeserialize"},
      {"wrong type", R"({"EsxiHostIP": []})", "JSONFailedToDeserialize"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a file, so nothing from the case before can be read in its place;
    // removing a file that is not there is no error.
    std::filesystem::remove(path);
    if (c.content) WriteText(path, *c.content);
    auto r = file.GetCheckSumConfig();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().GetErrorCode(), c.code);
  }
}

// Reads come from memory while the file is as it was last read or written: a change by anyone
// else, even one that keeps the size, is read again.
TEST_F(ChecksumFileTest, AFileChangedByAnotherWriterIsReadAgain) {
  ASSERT_FALSE(file.SetChecksumConfig(TwoHosts()));
  ASSERT_TRUE(file.GetCheckSumConfig());
  // Our own text is the base of the same-size edit, and its modification time the base of the
  // shifted one.
  const std::string ours = ReadText(path);
  const auto first_time = std::filesystem::last_write_time(path);

  struct Case {
    const char* name;
    std::function<void()> change;
    std::optional<std::string> address;  // the address the read must show; absent: the read fails
  };
  // The cases run in this order on one file and one ChecksumFile, so each change follows a read
  // that may have filled the memory. The first swaps an address for another of eight characters,
  // keeping the size, and moves the time on by two seconds so that even a coarse file clock shows
  // a difference.
  const std::vector<Case> cases = {
      {"same size, another modification time",
       [&] {
         std::string edited = ours;
         edited.replace(edited.find("10.0.0.5"), 8, "10.0.0.6");
         WriteText(path, edited);
         std::filesystem::last_write_time(path, first_time + std::chrono::seconds(2));
       },
       "10.0.0.6"},
      {"another size", [&] { WriteText(path, R"({"EsxiHostIP": {"10.1.1.1": {}}})"); }, "10.1.1.1"},
      {"removed", [&] { std::filesystem::remove(path); }, std::nullopt},
      {"corrupt", [&] { WriteText(path, "{"); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    auto r = file.GetCheckSumConfig();
    ASSERT_EQ(static_cast<bool>(r), c.address.has_value()) << (r ? "read" : r.error().Text());
    if (c.address) {
      EXPECT_EQ(r->EsxiHostDetailsMap.count(*c.address), 1u);
    }
  }
  // A slot change after a failed read starts from the read's replacement, not from memory.
  ASSERT_FALSE(file.UpdateChecksumConfig([](ESxiHostDetailChecksumConfig& table, const Error& readError) {
    // The file still holds "{" from the last case. The callback learns of the failed read through
    // readError and gets an empty table, not the entries read earlier; what it leaves in the table
    // is then written.
    EXPECT_TRUE(readError);
    EXPECT_TRUE(table.EsxiHostDetailsMap.empty());
    table = TwoHosts();
  }));
  auto back = file.GetCheckSumConfig();
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, TwoHosts());
}

TEST_F(ChecksumFileTest, NullAddressEntryReadsAsAbsent) {
  WriteText(path, R"({"EsxiHostIP": {"10.0.0.5": null, "10.0.0.6": {"VMWareEvent": {"Value": "x"}}}})");
  auto r = file.GetCheckSumConfig();
  ASSERT_TRUE(r) << r.error().Text();
  // The key stays in the map with an empty optional, so code that finds an address must still
  // check for a value before using it.
  ASSERT_EQ(r->EsxiHostDetailsMap.count("10.0.0.5"), 1u);
  EXPECT_FALSE(r->EsxiHostDetailsMap.at("10.0.0.5").has_value());
  ASSERT_TRUE(r->EsxiHostDetailsMap.at("10.0.0.6").has_value());
  EXPECT_EQ(r->EsxiHostDetailsMap.at("10.0.0.6")->Event->Value, "x");
  // The entry had no time in the file, which reads as the zero time and is not an error.
  EXPECT_TRUE(r->EsxiHostDetailsMap.at("10.0.0.6")->Event->LastSnapshotSentAt.IsZero());
}

// The configuration has another name, so no checksum path can be derived. Reads, whole writes and
// updates must all return the same error and must not create a file elsewhere.
TEST(ChecksumFileUnavailable, EveryAccessFailsAndNothingIsWritten) {
  testutil::TempDir dir;
  ChecksumFile file(dir / "other_cfg.json");
  EXPECT_EQ(file.Path(), "");
  auto r = file.GetCheckSumConfig();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Unable to locate checksum file");
  EXPECT_EQ(file.SetChecksumConfig(TwoHosts()).Text(), "Unable to locate checksum file");
  EXPECT_EQ(file.UpdateChecksumConfig([](auto& table, const auto&) { table = TwoHosts(); }).Text(),
            "Unable to locate checksum file");
  EXPECT_TRUE(DirEntries(dir.path()).empty());
}

#ifndef _WIN32  // file-size limits are a POSIX facility
// A write that the system cuts short (here: the file-size limit, as a full disk would) leaves the
// previous file exactly as it was and no temporary file behind.
TEST_F(ChecksumFileTest, FailedWriteLeavesThePreviousFileIntact) {
  ASSERT_FALSE(file.SetChecksumConfig(TwoHosts()));
  const std::string before = ReadText(path);

  ESxiHostDetailChecksumConfig big = TwoHosts();
  // Adding 200 addresses makes the text much longer than the original two, so it cannot fit within
  // the limit set below.
  for (int i = 0; i < 200; ++i) big.EsxiHostDetailsMap["10.1.0." + std::to_string(i)] = BroadCaster{};

  // Both a whole table and a change made in place to the table in memory: neither may stay in
  // memory when it could not be written.
  const std::vector<std::pair<const char*, std::function<Error()>>> writes = {
      {"whole table", [&] { return file.SetChecksumConfig(big); }},
      {"change in place",
       [&] {
         return file.UpdateChecksumConfig([&](ESxiHostDetailChecksumConfig& t, const Error&) { t = big; });
       }},
  };
  for (const auto& [name, write] : writes) {
    SCOPED_TRACE(name);
    // Only the soft limit is lowered and the old pair is kept, so the process may raise it again
    // afterwards.
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // By default SIGXFSZ ends the process. When it is ignored, the write that passes the limit
    // fails with an error instead, which is the path under test.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // The limit is ten bytes above the old size, so the larger table gets partly written before
    // the system stops it.
    small.rlim_cur = before.size() + 10;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The limit applies to the whole process, so it is put back right after this call, before any
    // check can leave the test early.
    Error err = write();
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);

    ASSERT_TRUE(err);
    EXPECT_EQ(err.GetErrorCode(), "ErrJSONFailedToSerialize");
    EXPECT_EQ(ReadText(path), before);
    EXPECT_EQ(DirEntries(dir.path()), std::vector<std::string>{"platform_vmware_checksum_cfg.json"});
    // Reading through the same object shows that its memory was rolled back too: it must give the
    // two hosts, not the 202 entries that failed to reach the disk.
    auto r = file.GetCheckSumConfig();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, TwoHosts());
  }
}
#endif

TEST(WriteFileAtomic, UncreatableTemporaryFileIsACreateError) {
  testutil::TempDir dir;
  // The parent directory does not exist, so the temporary file cannot even be opened. This has its
  // own code, different from that of a write that fails midway.
  Error err = WriteFileAtomic(dir / "missing-dir/platform_vmware_checksum_cfg.json", "{}\n");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.GetErrorCode(), "ErrJSONFileCreateError");
}

// Read-modify-writes of many tasks never lose each other's entries.
TEST_F(ChecksumFileTest, ConcurrentUpdatesKeepEveryEntry) {
  // Four tasks with 15 addresses each give 60 distinct keys. If two updates read the same table
  // and both wrote it back, one entry would vanish and the final count would fall short.
  constexpr int kTasks = 4, kEach = 15;
  std::vector<std::thread> ts;
  for (int t = 0; t < kTasks; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string addr = "10." + std::to_string(t) + ".0." + std::to_string(i);
        Error e = file.UpdateChecksumConfig([&](ESxiHostDetailChecksumConfig& tbl, const Error&) {
          // emplace creates the address's record, or replaces it with an empty one, before the
          // slot is set.
          tbl.EsxiHostDetailsMap[addr].emplace().Event = ChecksumConfig{Time::FromUnix(i), addr};
        });
        EXPECT_FALSE(e) << e.Text();
      }
    });
  }
  for (auto& t : ts) t.join();
  auto r = file.GetCheckSumConfig();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->EsxiHostDetailsMap.size(), static_cast<size_t>(kTasks * kEach));
}

// --- write delay ---

Error AddSlot(ChecksumFile& f, const std::string& addr) {
  // Adds one address with an event slot. With a write delay, the returned error may come from an
  // earlier deferred write, not from this change.
  return f.UpdateChecksumConfig([&](ESxiHostDetailChecksumConfig& tbl, const Error&) {
    tbl.EsxiHostDetailsMap[addr].emplace().Event = ChecksumConfig{Time::FromUnix(1706696100), addr};
  });
}

// A new ChecksumFile is opened for each count, so the answer comes from the file and not from
// changes another object still holds back. A failed read counts as 0, the same as an empty table.
size_t EntriesOnDisk(const std::string& configPath) {
  auto r = ChecksumFile(configPath).GetCheckSumConfig();
  return r ? r->EsxiHostDetailsMap.size() : 0;
}

// Polls up to 500 times, 10 ms apart, so for about five seconds, then tries one last time. The
// condition may run many times, which matters when it has side effects, as in the test of failed
// writes.
bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

TEST(ChecksumFileWriteDelay, ChangesAreReadAtOnceAndWrittenTogetherAtTheLatestWhenReleased) {
  testutil::TempDir dir;
  const std::string config = dir / "vmware_agent_plugin_cfg.json";
  // This ChecksumFile has no delay, so the two hosts are on disk before the delayed one is opened.
  ASSERT_FALSE(ChecksumFile(config).SetChecksumConfig(TwoHosts()));
  const std::string path = ChecksumFilePath(config);
  const std::string before = ReadText(path);
  {
    // An hour is far longer than the test runs, so a write can only come from the release at the
    // end of this block.
    ChecksumFile file(config, std::chrono::hours(1));
    std::vector<std::thread> ts;
    for (int t = 0; t < 2; ++t) {
      ts.emplace_back([&, t] {
        for (int i = 0; i < 10; ++i) EXPECT_FALSE(AddSlot(file, "10.2." + std::to_string(t) + "." + std::to_string(i)));
      });
    }
    for (auto& t : ts) t.join();
    auto r = file.GetCheckSumConfig();
    ASSERT_TRUE(r) << r.error().Text();
    // The two hosts written beforehand plus two threads with ten addresses each make 22, visible
    // to readers while the file is still unchanged.
    EXPECT_EQ(r->EsxiHostDetailsMap.size(), 22u);
    EXPECT_EQ(ReadText(path), before) << "written before the delay ended";
  }
  // The block has ended, so the destructor has run and must have written what was pending before
  // it returned.
  EXPECT_EQ(EntriesOnDisk(config), 22u) << "pending changes lost when the file was released";
  EXPECT_EQ(DirEntries(dir.path()), std::vector<std::string>{"platform_vmware_checksum_cfg.json"});
}

#ifndef _WIN32
TEST(ChecksumFileWriteDelay, AFailedWriteIsReportedByTheNextChangeAndNothingIsLost) {
  testutil::TempDir dir;
  const std::string config = dir / "vmware_agent_plugin_cfg.json";
  const std::string path = ChecksumFilePath(config);
  ChecksumFile file(config, std::chrono::milliseconds(10));
  ASSERT_FALSE(AddSlot(file, "10.0.0.1"));
  // Waiting for the first entry makes sure that no deferred write is still due when the limit is
  // set, and gives the file size used for it.
  ASSERT_TRUE(Eventually([&] { return EntriesOnDisk(config) == 1; })) << "not written after the delay";
  const std::string before = ReadText(path);

  // Files may not grow past their present size: the deferred writes fail, a later change says so.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // The limit equals the size of the one-entry file, so a table with one more entry cannot be
  // written.
  small.rlim_cur = before.size();
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  int added = 0;
  Error failed;
  // A deferred write fails after the call that caused it has returned, so changes are repeated
  // until one reports the failure. Each try uses a new address and raises added, which the counts
  // below depend on.
  const bool reported = Eventually([&] {
    failed = AddSlot(file, "10.0.1." + std::to_string(++added));
    return static_cast<bool>(failed);
  });
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_TRUE(reported);
  EXPECT_EQ(failed.GetErrorCode(), "ErrJSONFailedToSerialize");
  EXPECT_EQ(ReadText(path), before);
  auto r = file.GetCheckSumConfig();
  ASSERT_TRUE(r) << r.error().Text();
  // The first entry plus every address tried, including the one whose call returned the error: the
  // error concerns an earlier write, and the change itself is kept.
  EXPECT_EQ(r->EsxiHostDetailsMap.size(), static_cast<size_t>(1 + added)) << "the table in force is still served";

  // The next change's write carries every entry made meanwhile. (Its own result may still be
  // the failure of a write that ran before the limit went.)
  (void)AddSlot(file, "10.0.2.1");
  EXPECT_TRUE(Eventually([&] { return EntriesOnDisk(config) == static_cast<size_t>(2 + added); }));
  EXPECT_EQ(DirEntries(dir.path()), std::vector<std::string>{"platform_vmware_checksum_cfg.json"});
}
#endif

}  // namespace
}  // namespace vmwp::config
