// The broadcaster table over real facades (a simulated ESXi host behind them): which names it
// holds, what the monitoring and collector broadcasters hand to the common broadcaster, and how
// a collector is plugged in.
#include "broadcast/table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "support/fakes/capture_log.h"
#include "support/fakes/fakes.h"
#include "support/vsphere_sim.h"
#include "testutil/fake_core.h"

namespace vmwp::broadcast {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

struct Sent {
  std::string group, path;
  agent::ExtraHeaders headers;
  nlohmann::json data;
  bool validate;
};

// Keeps what would be sent.
class RecordingBroadcaster final : public BroadcasterSer {
 public:
  Delivery BroadcastToAgentCore(std::string_view group, std::string_view path, const agent::ExtraHeaders& headers,
                                const agent::JSONValue& data, bool validate) override {
    // A failed Marshal is stored as JSON null, and the last argument of parse turns exceptions
    // off, so bad data shows up as a failed comparison in the test.
    auto text = data.Marshal();
    std::lock_guard<std::mutex> lk(mu_);
    sent_.push_back({std::string(group), std::string(path), headers,
                     nlohmann::json::parse(text ? *text : "null", nullptr, false), validate});
    // The message is recorded whatever the outcome, so Sent_ also holds messages reported as
    // unchanged or failed.
    return outcome;
  }
  std::atomic<Delivery> outcome{Delivery::kAccepted};  // what becomes of every message
  // Returns a copy taken under the lock, which later broadcasts do not change.
  std::vector<Sent> Sent_() {
    std::lock_guard<std::mutex> lk(mu_);
    return sent_;
  }

 private:
  std::mutex mu_;
  std::vector<Sent> sent_;
};

// A collector of the smallest kind: the host system's name in the envelope.
struct NameRecord {
  std::string Name, Address;
};
// The overload is picked by the pointer's type and its value is never used, so no record is needed
// to list the fields.
constexpr auto JsonFields(const NameRecord*) {
  return std::tuple{json::Field("name", &NameRecord::Name), json::Field("address", &NameRecord::Address)};
}
// SetAttribute gathers what the record needs and GetData then builds it. The order matters,
// because GetData dereferences the client pointer that SetAttribute stores.
class NameCollector final : public vmware::NonVirtualizationMetrics {
 public:
  model::AnyRecord GetData(const std::string&) override {
    return vmware::Envelope(*cli_, NameRecord{name_, address_});
  }
  void SetAttribute(const Context&, vsphere::Client& cli, const model::Host& host, const vsphere::ObjectContent& mo,
                    const model::PerformanceCounterConfig&) override {
    // Only the address of the client is kept, so it must still exist when GetData runs. The two
    // strings are copies and outlive the host and the object content.
    cli_ = &cli;
    address_ = host.Address;
    name_ = mo.String("summary.config.name");
  }

 private:
  vsphere::Client* cli_ = nullptr;
  std::string name_, address_;
};

class TableTest : public ::testing::Test {
 protected:
  // One simulator is started for the whole suite and shared by its tests, while the host list,
  // client and recorder are new for each test.
  static void SetUpTestSuite() {
    testing::VsphereSimOptions o;
    o.extra_args = {"--host-ips=self"};
    auto s = testing::VsphereSim::Start(o);
    // Must come before the release below, which would otherwise dereference a failed result.
    ASSERT_TRUE(s) << s.error().Text();
    // Ownership passes to the raw static pointer, so TearDownTestSuite has to delete it.
    sim_ = s->release();
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }

  TableTest() {
    auto [l, w] = fakes::CaptureLogger();
    log = l;
    lines = w;
    model::Host h;
    h.UUID = "uuid-1";
    h.Address = sim_->HostPort();
    h.RegID = "reg-1";
    h.Username = "root";
    h.Password = "secret";
    // The list starts with one host, which points at the simulator. Tests that need another set
    // replace it before they build the table.
    hosts.Replace({h});
    auto c = std::make_shared<config::Config>();
    c->BrokerPath.Service = "/service";
    c->BrokerPath.Performance = "/performance";
    c->BrokerPath.Asset = "/asset";
    c->BrokerPath.GenericPerfBroker = "/generic";
    cfg = c;
  }

  // Runs the real table builder with the fixture's parts. Only the common broadcaster and the
  // client are fakes, so what the table sends ends up in `common`.
  BroadcasterTable Build(std::optional<CollectorSet> collectors) {
    TableSources src;
    src.log = log;
    // This and the host list are passed as pointers to fixture members, so the table must not be
    // used after the fixture is gone.
    src.checksumFile = &file;
    src.collectors = std::move(collectors);
    src.hosts = &hosts;
    TableDeps td;
    td.cfg = cfg;
    td.client = &client;
    td.common = common;
    return NewTableBuilder(std::move(src))(td);
  }
  static std::vector<std::string> Names(const BroadcasterTable& t) {
    std::vector<std::string> out;
    for (auto& [k, v] : t) out.push_back(k);
    return out;
  }

  static testing::VsphereSim* sim_;
  testutil::TempDir dir;
  config::ChecksumFile file{dir / "vmware_agent_plugin_cfg.json"};
  model::ManagedHostList hosts;
  std::shared_ptr<const config::Config> cfg;
  fakes::FakeAgentClient client;
  std::shared_ptr<RecordingBroadcaster> common = std::make_shared<RecordingBroadcaster>();
  logger::Log* log = nullptr;
  std::shared_ptr<fakes::CaptureWriter> lines;
};
testing::VsphereSim* TableTest::sim_ = nullptr;

TEST_F(TableTest, MonitoringBroadcastersSendEachRecordWithItsIdentity) {
  // The optional holds a set, but one with no collector in it, so only the monitoring broadcasters
  // remain.
  BroadcasterTable t = Build(CollectorSet{});
  EXPECT_THAT(Names(t), ElementsAre("datastores", "events", "performance", "sensors", "services"))
      << "no hosts service: no host or vCenter information; no collector: no collector kinds";

  // Broadcast returns an Error that is true on failure, so ASSERT_FALSE demands success.
  ASSERT_FALSE(t["services"]->Broadcast("tx-s", Context(), client));
  ASSERT_FALSE(t["performance"]->Broadcast("tx-p", Context(), client));
  auto sent = common->Sent_();
  ASSERT_EQ(sent.size(), 2u);
  // Pairs each message with its expected values by position, which works because the two
  // broadcasts ran one after the other.
  for (const auto& [s, group, broker, tx] : {std::tuple{sent[0], "VMWareServices", "/service", "tx-s"},
                                             std::tuple{sent[1], "VMWarePerformance", "/performance", "tx-p"}}) {
    SCOPED_TRACE(group);
    EXPECT_EQ(s.group, group);
    EXPECT_EQ(s.path, "/vmware/data");
    EXPECT_TRUE(s.validate);
    // The whole header map is compared, so an extra header fails as well as a missing one. The
    // transaction id given to Broadcast must come back as X-Request-Id.
    EXPECT_EQ(s.headers, (agent::ExtraHeaders{{"Zelbarine-Esxi-Host-Id", "uuid-1"},
                                              {"Zelbarine-Ipaddress", sim_->HostPort()},
                                              {"Zelbarine-Regid", "reg-1"},
                                              {"Zelbarine-Plugin-Broker-Path", broker},
                                              {"X-Request-Id", tx}}));
    EXPECT_EQ(s.data["uuid"], "uuid-1");
    EXPECT_EQ(s.data["monitoringGroupType"], group);
  }
  EXPECT_THAT(lines->All(), HasSubstr("hosts-services-broadcaster: message sent successfully"));
}

TEST_F(TableTest, EachRunSummarySaysWhatWasSentAndWhatWasNot) {
  // A copy of the good host with another UUID and an address that does not answer. It gives no
  // record and is what the summaries count as "failed 1".
  model::Host dead = hosts.Get()->front();
  dead.UUID = "uuid-dead";
  dead.Address = "127.0.0.1:1";
  hosts.Replace({hosts.Get()->front(), dead});
  BroadcasterTable t = Build(CollectorSet{});
  // The shared end of all summaries. The last two brackets close the inner list of reasons and the
  // outer one opened after "sent".
  const std::string without = "; hosts without a record: 1 (failed 1, no matching host system 0))";
  struct Case {
    const char* loop;
    Delivery outcome;
    std::string summary;
  } cases[] = {
      {"services", Delivery::kUnchanged,
       "hosts-services-broadcaster: nothing sent (0 of 1 records accepted, 1 unchanged and held back" + without},
      {"services", Delivery::kFailed,
       "hosts-services-broadcaster: nothing sent (0 of 1 records accepted, 1 not accepted by the core" + without},
      {"services", Delivery::kAccepted, "hosts-services-broadcaster: message sent successfully (1 of 1 records accepted" + without},
      {"datastores", Delivery::kAccepted,
       "hosts-datastores-broadcaster: message sent successfully (1 of 1 records accepted" + without},
  };
  // The captured log grows from case to case, so a check proves something only because the four
  // summaries differ from each other.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.summary);
    common->outcome = c.outcome;
    // The run itself must succeed in all cases, even with a dead host and with a record that the
    // core did not accept; only the summary tells them apart.
    ASSERT_FALSE(t[c.loop]->Broadcast("tx", Context(), client));
    EXPECT_THAT(lines->All(), HasSubstr(c.summary));
  }
  // The success text must not appear as a bare line, without the counts after it.
  EXPECT_THAT(lines->All(), Not(HasSubstr("hosts-services-broadcaster: message sent successfully\n")));
}

TEST_F(TableTest, FailingMonitoringCollectionFailsTheRunAndSendsNothing) {
  // With no hosts the collection fails before there is a record, so each run returns an error and
  // the common broadcaster is never reached.
  hosts.Replace({});
  BroadcasterTable t = Build(CollectorSet{});
  struct Case {
    const char* name;
    const char* error;
  };
  for (const Case& c : {Case{"services", "failed to get services information: no hosts found for monitoring service broadcaster"},
                        Case{"datastores", "failed to get datastores information: no hosts found for monitoring datastores broadcaster"},
                        Case{"events", "failed to get events information: no hosts found for monitoring events broadcaster"}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(t[c.name]->Broadcast("tx", Context(), client).Text(), c.error);
  }
  EXPECT_TRUE(common->Sent_().empty());
}

TEST_F(TableTest, APluggedInCollectorIsBroadcastAlwaysWithItsItemHeaders) {
  CollectorSet c;
  // The same collector class serves two names; the other members of the set stay empty, which is
  // why "relations" is missing from the table.
  c.asset = vmware::MakeCollector<NameCollector>();
  c.genericPerformance = vmware::MakeCollector<NameCollector>();
  // The loader fails on purpose. The table is still built with the entry in it, and the error
  // appears only when that entry broadcasts.
  c.performanceCounterConfig = [] { return Result<model::PerformanceCounterConfig>(Error::New("open perf.json: no such file")); };
  BroadcasterTable t = Build(c);
  EXPECT_TRUE(t.count("asset"));
  EXPECT_TRUE(t.count("genericperformancecounterinfo"));
  EXPECT_FALSE(t.count("relations"));

  ASSERT_FALSE(t["asset"]->Broadcast("tx-a", Context(), client));
  // Same data as in the first run. Both must arrive, and with `validate` false, unlike the
  // monitoring messages, which set it.
  ASSERT_FALSE(t["asset"]->Broadcast("tx-b", Context(), client));
  auto sent = common->Sent_();
  ASSERT_EQ(sent.size(), 2u) << "collector data is sent every time";
  EXPECT_EQ(sent[0].group, "");
  EXPECT_FALSE(sent[0].validate);
  EXPECT_EQ(sent[0].headers, (agent::ExtraHeaders{{"Zelbarine-Esxi-Host-Id", "uuid-1"},
                                                  {"Zelbarine-Ipaddress", sim_->HostPort()},
                                                  {"Zelbarine-Regid", "reg-1"},
                                                  {"Zelbarine-Plugin-Broker-Path", "/asset"},
                                                  {"X-Request-Id", "tx-a"}}));
  // The envelope adds isVCenter to the two fields of NameRecord. Parsed values are compared, so
  // the order of the keys does not matter.
  EXPECT_EQ(sent[0].data, nlohmann::json::parse(R"({"isVCenter":false,"name":"localhost.localdomain","address":")" +
                                                sim_->HostPort() + R"("})"));
  EXPECT_THAT(lines->All(), HasSubstr("asset-info-broadcaster: Processing Completed"));

  // The generic counters need their configuration.
  Error err = t["genericperformancecounterinfo"]->Broadcast("tx-g", Context(), client);
  EXPECT_EQ(err.Text(), "failed to load/read performance counter config; error open perf.json: no such file");
  EXPECT_THAT(lines->All(), HasSubstr("ERROR-PERF-CONFIG-FILE failed to load/read performance counter config"));
  // Still the two asset messages: the failed run sent nothing.
  EXPECT_EQ(common->Sent_().size(), 2u);
}

}  // namespace
}  // namespace vmwp::broadcast
