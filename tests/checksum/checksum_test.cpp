// Change detection on a real checksum file: the MD5 of what is sent, the change test with its
// snapshot expiry, and slot updates.
#include "checksum/checksum.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "clock/clock.h"
#include "support/fakes/capture_log.h"
#include "testutil/fake_core.h"

namespace vmwp::checksum {
namespace {

using model::ChecksumConfig;
using ::testing::HasSubstr;

// Binary mode and truncation leave exactly the given bytes in the file. The temporary stream
// closes at the end of the statement, so the text is complete on disk before the caller goes on.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Gives each test its own temporary folder, a clock moved by hand and a captured log. The members
// file and path are built from dir, so dir has to stay declared before them.
class ChecksumTest : public ::testing::Test {
 protected:
  ChecksumTest() {
    auto [l, w] = fakes::CaptureLogger();
    log = l;
    lines = w;
  }

  // A handler whose configuration has these snapshot intervals (seconds) and whose notion of
  // the current time is `now`.
  std::unique_ptr<ChecksumServ> Handler(long long hostsInfo, long long services, long long datastore) {
    auto cfg = std::make_shared<config::Config>();
    cfg->SnapshotInterval.HostInfo = hostsInfo;
    cfg->SnapshotInterval.Service = services;
    cfg->SnapshotInterval.Datastore = datastore;
    // The callback holds this, not a copied time, so a test can move the clock after building the
    // handler. The handler must therefore not outlive the fixture.
    return GetHandler(file, cfg, *log, [this] { return now.Peek(); });
  }

  testutil::TempDir dir;
  config::ChecksumFile file{dir / "vmware_agent_plugin_cfg.json"};
  // The fixture hands over the path of the agent's configuration, while the checksums live in this
  // neighbour in the same folder. Tests damage or delete this one.
  std::string path = dir / "platform_vmware_checksum_cfg.json";
  // The quarter second is needed by the whole-second cases: 250 ms plus 700 ms stays inside the
  // same second, 250 ms plus 800 ms reaches the next.
  clock::FakeClock now{Time::FromUnix(1700000000, 250000000)};
  logger::Log* log = nullptr;
  std::shared_ptr<fakes::CaptureWriter> lines;
};

TEST_F(ChecksumTest, MD5OfTheCompactJSONAsSent) {
  auto h = Handler(0, 0, 0);
  // Map keys are written in ascending order, so insertion order does not matter.
  std::map<std::string, int> m{{"b", 1}, {"a", 2}};
  auto sum = h->GetMD5OnData(m);
  ASSERT_TRUE(sum) << sum.error().Text();
  EXPECT_EQ(*sum, "620a7530f307c3f3f111d443a4109815");  // md5 of {"a":2,"b":1}
  // The library's default object type is a sorted map as well, so a parsed value with b first
  // gives the same text and the same sum.
  nlohmann::json j1 = nlohmann::json::parse(R"({"b":1,"a":2})");
  EXPECT_EQ(*h->GetMD5OnData(j1), *sum);

  // NaN has no JSON form, so there is no text to hash and the result has to carry an error.
  auto nan = h->GetMD5OnData(std::numeric_limits<double>::quiet_NaN());
  EXPECT_FALSE(nan) << "an encoding failure is returned";
}

TEST_F(ChecksumTest, ChangeTestAgainstTheStoredSlot) {
  // Both slots are stored with this time and each case restarts the clock from it, which makes
  // elapsed the age of the snapshot.
  const Time t0 = now.Peek();
  auto writer = Handler(0, 0, 0);
  // An Error converts to true when it holds a failure, so ASSERT_FALSE demands that the write
  // succeeded.
  ASSERT_FALSE(writer->SetChecksumData("tx", "sum-a", t0.UTC(), "VMWareServices", "10.0.0.5"));
  ASSERT_FALSE(writer->SetChecksumData("tx", "sum-h", t0.UTC(), "VMWareHostInfo", "10.0.0.5"));

  struct Case {
    const char* name;
    long long interval;     // seconds, for every group
    Duration elapsed;       // since the stored time
    std::string sum, group, address;
    bool want;
    const char* logged;  // debug entry expected, or nullptr
  };
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // Expiry compares whole-second readings, not the exact time elapsed: with interval 0, 800 ms is
  // less than a second but crosses a second boundary and expires. The limit is inclusive, so with
  // interval 60 an age of 60 still holds and 61 does not. In the datastore case the empty sum
  // equals the empty value of the absent slot, so it is the zero time that makes the result true.
  const std::vector<Case> cases = {
      {"unknown address", 60, seconds(0), "sum-a", "VMWareServices", "10.0.0.6", true,
       "Change detected true for monitoring group type: VMWareServices and ipAddress: 10.0.0.6"},
      {"other checksum", 60, seconds(0), "sum-b", "VMWareServices", "10.0.0.5", true,
       "Change detected true for monitoring group type: VMWareServices and ipAddress: 10.0.0.5"},
      {"same checksum within the interval", 60, seconds(59), "sum-a", "VMWareServices", "10.0.0.5", false, nullptr},
      {"same checksum, last second of the interval", 60, seconds(60), "sum-a", "VMWareServices", "10.0.0.5", false,
       nullptr},
      {"same checksum after the interval", 60, seconds(61), "sum-a", "VMWareServices", "10.0.0.5", true,
       "Snapshot Expired detected true for monitoring group type: VMWareServices and ipAddress: 10.0.0.5"},
      {"interval 0, same whole second", 0, milliseconds(700), "sum-a", "VMWareServices", "10.0.0.5", false, nullptr},
      {"interval 0, next whole second", 0, milliseconds(800), "sum-a", "VMWareServices", "10.0.0.5", true,
       "Snapshot Expired detected true"},
      {"host info has its own slot", 60, seconds(10), "sum-h", "VMWareHostInfo", "10.0.0.5", false, nullptr},
      {"host info slot differs from the services one", 60, seconds(10), "sum-a", "VMWareHostInfo", "10.0.0.5", true,
       "Change detected true for monitoring group type: VMWareHostInfo"},
      {"datastore slot absent: empty value and zero time", 60, seconds(10), "", "VMWareDatastore", "10.0.0.5", true,
       "Snapshot Expired detected true for monitoring group type: VMWareDatastore"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Going back to t0 first keeps the cases independent; without it the elapsed times would add
    // up.
    now.Set(t0);
    now.Advance(c.elapsed);
    auto h = Handler(c.interval, c.interval, c.interval);
    // The captured log keeps growing over all cases, so only entries past this count belong to the
    // current one.
    const int before = static_cast<int>(lines->Lines().size());
    EXPECT_EQ(h->ValidateChange("tx-v", c.sum, c.group, c.address), c.want);
    auto ls = lines->Lines();
    std::string fresh;
    for (size_t i = before; i < ls.size(); ++i) fresh += ls[i];
    if (c.logged) {
      EXPECT_THAT(fresh, HasSubstr(c.logged));
    } else {
      EXPECT_EQ(fresh, "");
    }
  }
}

TEST_F(ChecksumTest, UnreadableFileMeansChangeAndIsLogged) {
  auto h = Handler(3600, 3600, 3600);
  // nullptr stands for no file at all, "" for an existing file of zero bytes. The cast gives the
  // list a single element type.
  for (const char* content : {(const char*)nullptr, "{not json", ""}) {
    SCOPED_TRACE(content ? content : "(no file)");
    // Removing a path that does not exist is no error for this call, so the first round needs no
    // special case.
    std::filesystem::remove(path);
    if (content) WriteText(path, content);
    // ValidateChange has no way to report the failure in its result, so it answers true: with
    // nothing to compare, the data counts as changed.
    EXPECT_TRUE(h->ValidateChange("tx-1", "sum", "VMWareServices", "10.0.0.5"));
    EXPECT_THAT(lines->All(), HasSubstr("tx-1"));
    EXPECT_THAT(lines->All(),
                HasSubstr("FileParseError Got error from GetCheckSumConfig method, while calling ValidateChange "
                          "method, the error is "));
    // GetChecksumData hands the same failure to its caller as an error, besides logging it.
    auto got = h->GetChecksumData("tx-2", "VMWareServices", "10.0.0.5");
    EXPECT_FALSE(got);
    EXPECT_THAT(lines->All(), HasSubstr("while calling GetChecksumData method"));
  }
}

TEST_F(ChecksumTest, SetKeepsOtherSlotsAndAddresses) {
  auto h = Handler(0, 0, 0);
  const Time t1 = Time::FromUnix(1706696102, 123456789);
  const Time t2 = Time::FromUnix(1706696200);
  // An empty checksum is a valid value, since an event slot records just a time. The odd
  // nanoseconds in t1 check that the stored time keeps its full precision.
  ASSERT_FALSE(h->SetChecksumData("tx", "", t1, "VMWareEvent", "10.0.0.5"));
  ASSERT_FALSE(h->SetChecksumData("tx", "s1", t1, "VMWareServices", "10.0.0.5"));
  ASSERT_FALSE(h->SetChecksumData("tx", "d1", t1, "VMWareDatastore", "10.0.0.6"));
  // A second write to the same slot must replace sum and time together, which gives {t2, "s2"}
  // below.
  ASSERT_FALSE(h->SetChecksumData("tx", "s2", t2, "VMWareServices", "10.0.0.5"));

  struct Case {
    std::string group, address;
    ChecksumConfig want;
  };
  // The last three cases expect a default value and no error: a known address without that slot,
  // an unknown address and an unknown group.
  const std::vector<Case> cases = {
      {"VMWareEvent", "10.0.0.5", {t1, ""}},
      {"VMWareServices", "10.0.0.5", {t2, "s2"}},
      {"VMWareDatastore", "10.0.0.6", {t1, "d1"}},
      {"VMWareServices", "10.0.0.6", {}},
      {"VMWareHostInfo", "10.0.0.7", {}},
      {"VMWareSensor", "10.0.0.5", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group + " " + c.address);
    auto got = h->GetChecksumData("tx", c.group, c.address);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }

  Error bad = h->SetChecksumData("tx", "x", t1, "", "10.0.0.5");
  EXPECT_TRUE(bad) << "a message without a group type has no slot";
}

TEST_F(ChecksumTest, CorruptFileIsReplacedByTheWrittenSlotOnly) {
  auto h = Handler(0, 0, 0);
  // This valid slot is written first so that its absence from the final table shows that nothing
  // of the damaged file is carried over.
  ASSERT_FALSE(h->SetChecksumData("tx", "old", Time::FromUnix(1), "VMWareServices", "10.0.0.1"));
  WriteText(path, "{\"EsxiHostIP\": {\"10.0.0.1\": ");
  const Time t = Time::FromUnix(1706696102);
  ASSERT_FALSE(h->SetChecksumData("tx-c", "new", t, "VMWareDatastore", "10.0.0.2"));
  EXPECT_THAT(lines->All(),
              HasSubstr("FileParseError Got error from GetCheckSumConfig method, while calling SetChecksumData method"));

  // Reading the whole table, not one slot, makes an extra address or slot fail the comparison.
  auto table = file.GetCheckSumConfig();
  ASSERT_TRUE(table) << table.error().Text();
  model::ESxiHostDetailChecksumConfig want;
  // emplace creates the host record in its map entry and returns a reference to it; the other
  // slots keep their defaults.
  want.EsxiHostDetailsMap["10.0.0.2"].emplace().Datastore = ChecksumConfig{t, "new"};
  EXPECT_EQ(*table, want);
}

TEST(Clock, UTCReturnsTheLatestNowReading) {
  clock::FakeClock c(Time::FromUnix(1000, 5));
  // Before any Now, the first UTC stores the system time and keeps it.
  EXPECT_EQ(c.UTC(), Time::FromUnix(1000, 5));
  c.Advance(std::chrono::seconds(3));
  EXPECT_EQ(c.UTC(), Time::FromUnix(1000, 5));

  EXPECT_EQ(c.Now(), Time::FromUnix(1003, 5));
  c.Advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(c.UTC(), Time::FromUnix(1003, 5)) << "UTC does not read the system time again";
  // 1003 s and 5 ns plus 1.5 s gives 1004 s and 500000005 ns.
  EXPECT_EQ(c.Now(), Time::FromUnix(1004, 500000005));
  c.Advance(-std::chrono::milliseconds(600));
  // Going back 600 ms from 500000005 ns has to borrow a second, so that the nanoseconds stay from
  // 0 to 999999999.
  EXPECT_EQ(c.Peek(), Time::FromUnix(1003, 900000005));
}

TEST(Clock, RealClockStoresAWholeReadingUnderConcurrentUse) {
  clock::realClock c;
  const Time before = Time::Now();
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      for (int k = 0; k < 200; ++k) {
        Time n = c.Now();
        // Another thread may have stored a reading since the Now above, so u is compared with the
        // common lower bound and not with n.
        Time u = c.UTC();
        EXPECT_FALSE(u < before);
        EXPECT_FALSE(n < before);
        EXPECT_EQ(u.offset_sec, 0);
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_FALSE(Time::Now() < c.UTC());
}

}  // namespace
}  // namespace vmwp::checksum
