// The hosts metrics facade against the vSphere simulator (a directly reached ESXi host, a
// vCenter with two hosts, a vCenter with one) and, where the simulator cannot produce the
// data, against recorded answers: host-system choice and selection, identity headers and
// envelopes, per-host failures, the monitoring records, the events window, and what the
// collections leave behind on the servers (sessions, event history collectors, connections).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "checksum/checksum.h"
#include "clock/clock.h"
#include "common/json/json.h"
#include "config/checksum_file.h"
#include "hosts/metrics.h"
#include "support/fakes/capture_log.h"
#include "support/vsphere_sim.h"
#include "vmware/hostmatch.h"
#include "vmware/inventory/host_inventory.h"
#include "vmware/relations/relations.h"
#include "vmware/metrics.h"
#include "vmware/tcp_relay.h"
#include "vsphere/fake_transport.h"

namespace vmwp::hosts {
namespace {

namespace fs = std::filesystem;
namespace sm = resourceModel::serverMonitoring;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using vmwp::testing::VsphereSim;
using vmwp::testing::VsphereSimOptions;

const std::string kUser = "monitor@corp.local";
const std::string kPassword = "s3cr/t:pa%ss";

std::unique_ptr<VsphereSim> StartSim(VsphereSimOptions o) {
  o.username = kUser;
  o.password = kPassword;
  auto sim = VsphereSim::Start(o);
  EXPECT_TRUE(sim.ok()) << sim.error().Text();
  return sim.ok() ? std::move(*sim) : nullptr;
}

model::Host Record(const std::string& address, const std::string& vcenter, const std::string& name) {
  model::Host h;
  h.Address = address;
  h.VCenterIP = vcenter;
  h.Username = kUser;
  h.Password = kPassword;
  h.UUID = "uuid-" + name;
  h.RegID = "reg-" + name;
  h.GUID = "guid-" + name;
  return h;
}

template <typename T>
std::string JSON(const T& v) {
  auto s = json::Marshal(v);
  EXPECT_TRUE(s.ok()) << s.error().Text();
  return s.ok() ? *s : std::string();
}

// A checksum file of its own in a temporary directory.
struct TempStore {
  TempStore() {
    std::string tmpl = (fs::temp_directory_path() / "vmwp-metrics-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    file = std::make_unique<config::ChecksumFile>(dir + "/vmware_agent_plugin_cfg.json");
  }
  ~TempStore() { fs::remove_all(dir); }
  std::string dir;
  std::unique_ptr<config::ChecksumFile> file;
};

// The collector plugged into the facade in these tests: it reports which host system it was
// given, and the counter configuration's size.
struct Probe {
  std::string HostSystem;  // summary.config.name of the chosen object
  bool EmptyObject = false;
  int Counters = 0;
};
constexpr auto JsonFields(const Probe*) {
  using namespace json;
  return std::tuple{Field("hostSystem", &Probe::HostSystem), Field("emptyObject", &Probe::EmptyObject),
                    Field("counters", &Probe::Counters)};
}

class probeCollector final : public vmware::NonVirtualizationMetrics {
 public:
  model::AnyRecord GetData(const std::string&) override { return vmware::Envelope(*cli_, probe_); }
  void SetAttribute(const Context&, vsphere::Client& cli, const model::Host&, const vsphere::ObjectContent& mo,
                    const model::PerformanceCounterConfig& cfg) override {
    cli_ = &cli;
    probe_ = Probe{mo.String("summary.config.name"), mo.Obj().IsZero(), static_cast<int>(cfg.PerformancePaths.size())};
  }

 private:
  vsphere::Client* cli_ = nullptr;
  Probe probe_;
};

// A collector that throws for one host system.
class throwingCollector final : public vmware::NonVirtualizationMetrics {
 public:
  model::AnyRecord GetData(const std::string&) override {
    if (name_ == "DC0_H1") throw std::runtime_error("broken record");
    return model::AnyRecord::Of(Probe{name_});
  }
  void SetAttribute(const Context&, vsphere::Client&, const model::Host&, const vsphere::ObjectContent& mo,
                    const model::PerformanceCounterConfig&) override {
    name_ = mo.String("summary.config.name");
  }

 private:
  std::string name_;
};

// --- against the simulator --------------------------------------------------------------------

// A facade over the real vSphere service, with its own log, host list and events store.
class FacadeFixture : public ::testing::Test {
 protected:
  std::unique_ptr<Metrics> Facade(vmware::CollectorFactory nvm = {}) {
    MetricsDeps deps;
    deps.checksumSrv = checksum::GetHandler(*store.file, nullptr, *log);
    deps.hosts = &hosts;
    return NewHostsMetrics(*log, service, std::move(nvm), std::move(deps));
  }

  std::pair<logger::Log*, std::shared_ptr<fakes::CaptureWriter>> captured = fakes::CaptureLogger();
  logger::Log* log = captured.first;
  std::shared_ptr<fakes::CaptureWriter> lines = captured.second;
  vmware::metrics service{*log};
  model::ManagedHostList hosts;
  TempStore store;
};

class FacadeTest : public FacadeFixture {
 protected:
  static void SetUpTestSuite() {
    VsphereSimOptions e;
    e.model = "esx";
    e.extra_args = {"--host-ips=self"};  // the host's VMkernel address is the simulator's own
    esx_ = StartSim(e);
    if (!esx_) return;
    // Two hosts: DC0_H0 carries the ESXi simulator's address, DC0_H1 the vCenter's own, so the
    // version check of either managed host is answered.
    VsphereSimOptions v;
    v.model = "vcenter";
    v.hosts = 2;
    v.clusters = 0;
    v.extra_args = {"--host-ips=" + esx_->HostPort() + ",self"};
    vc_ = StartSim(v);
    VsphereSimOptions s;  // one host whose address (127.0.0.1) matches no managed host
    s.model = "vcenter";
    s.hosts = 1;
    s.clusters = 0;
    single_ = StartSim(s);
  }
  static void TearDownTestSuite() {
    esx_.reset();
    vc_.reset();
    single_.reset();
  }
  void SetUp() override {
    ASSERT_NE(esx_, nullptr);
    ASSERT_NE(vc_, nullptr);
    ASSERT_NE(single_, nullptr);
  }

  static model::Host Direct() { return Record(esx_->HostPort(), "", "direct"); }
  static model::Host ViaVCenterA() { return Record(esx_->HostPort(), vc_->HostPort(), "vc-a"); }
  static model::Host ViaVCenterB() { return Record(vc_->HostPort(), vc_->HostPort(), "vc-b"); }
  static model::Host ViaVCenterNoMatch() { return Record(single_->HostPort(), vc_->HostPort(), "vc-none"); }
  static model::Host SingleHostVCenter() { return Record(single_->HostPort(), single_->HostPort(), "single"); }
  static model::Host Unreachable() { return Record("127.0.0.1:1", "", "dead"); }

  static int Count(const VsphereSim& sim, const std::string& what) {
    auto n = what == "sessions" ? sim.SessionCount() : sim.EventCollectorCount();
    EXPECT_TRUE(n.ok()) << n.error().Text();
    return n.ok() ? *n : -1;
  }

  // How many requests of one SOAP method the simulator served ("<name> <count>" lines).
  static int Served(const VsphereSim& sim, const std::string& method) {
    auto r = sim.Request("GET", "/vmwp/requests");
    EXPECT_TRUE(r.ok() && r->status == 200);
    std::istringstream in(r.ok() ? r->body : std::string());
    for (std::string line; std::getline(in, line);) {
      auto sp = line.rfind(' ');
      if (sp == method.size() && line.compare(0, sp, method) == 0) return std::atoi(line.c_str() + sp + 1);
    }
    return 0;
  }

  static std::unique_ptr<VsphereSim> esx_, vc_, single_;
};
std::unique_ptr<VsphereSim> FacadeTest::esx_, FacadeTest::vc_, FacadeTest::single_;

TEST_F(FacadeTest, CollectorRunsOnTheHostSystemThatCarriesTheManagedAddress) {
  hosts.Replace({Direct(), ViaVCenterA(), ViaVCenterB(), ViaVCenterNoMatch(), SingleHostVCenter()});
  auto facade = Facade(vmware::MakeCollector<probeCollector>());
  auto got = facade->Asset("tx-asset");
  ASSERT_EQ(got.Items.size(), 4u) << lines->All();
  EXPECT_EQ(got.Report, (model::RunReport{0, 1}));

  struct Want {
    const char* name;
    size_t host;  // position in the host list
    std::string data;
  } want[] = {
      {"direct ESXi host, its only host system", 0, ""},
      {"vCenter host matched by the ESXi address", 1,
       R"({"isVCenter":true,"hostSystem":"DC0_H0","emptyObject":false,"counters":0})"},
      {"vCenter host matched by the second address", 2,
       R"({"isVCenter":true,"hostSystem":"DC0_H1","emptyObject":false,"counters":0})"},
      {"a single host system is taken unmatched", 4,
       R"({"isVCenter":true,"hostSystem":"DC0_H0","emptyObject":false,"counters":0})"},
  };
  const std::vector<model::Host> list = *hosts.Get();
  for (size_t i = 0; i < got.Items.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    const model::Host& h = list[want[i].host];
    EXPECT_EQ(got.Items[i].Header, (std::map<protocol::HeaderKey, std::string>{{"Zelbarine-Esxi-Host-Id", h.UUID},
                                                                                 {"Zelbarine-Ipaddress", h.Address},
                                                                                 {"Zelbarine-Regid", h.RegID}}));
    const auto* probe = got.Items[i].Data.As<vmware::parentData<Probe>>();
    ASSERT_NE(probe, nullptr);
    if (i == 0) {
      EXPECT_FALSE(probe->IsVCenter);
      EXPECT_FALSE(probe->Data.EmptyObject);
      EXPECT_FALSE(probe->Data.HostSystem.empty());
      continue;
    }
    EXPECT_EQ(JSON(got.Items[i].Data), want[i].data);
  }
  // The host no host system stands for is named once, with what its server offered.
  EXPECT_EQ(lines->Count("WARN"), 1) << lines->All();
  EXPECT_EQ(lines->Count("host " + single_->HostPort() + " matches no host system of " + vc_->HostPort() +
                         " by address or name, so it gets no record; the server offers DC0_H0 [" + esx_->HostPort() +
                         "], DC0_H1 [" + vc_->HostPort() + "]"),
            1)
      << lines->All();
  EXPECT_EQ(lines->Count("ERROR"), 0) << lines->All();
}

TEST_F(FacadeTest, CollectorOperationsSkipAFailingHostAndNameEmptyLists) {
  using Op = std::function<model::Collected(Metrics&)>;
  model::PerformanceCounterConfig cfg;
  cfg.PerformancePaths.resize(2);
  struct Case {
    const char* name;
    Op op;
    const char* failure;
    const char* noHosts;
  } cases[] = {
      {"Asset", [](Metrics& m) { return m.Asset("tx"); }, "Unable to fetch Asset Data for host with IP ",
       "no hosts found for monitoring assets broadcaster"},
      {"Systemstate", [](Metrics& m) { return m.Systemstate("tx"); }, "Unable to fetch Systemstate Data for host with IP ",
       "no hosts found for monitoring systemstate broadcaster"},
      {"HostInventory", [](Metrics& m) { return m.HostInventory("tx"); },
       "Unable to fetch host inventory Data for host with IP ", "no hosts found for monitoring hostsInventory broadcaster"},
      {"Relations", [](Metrics& m) { return m.Relations("tx"); }, "Unable to fetch host-guest mapping for host with IP ",
       "no hosts found for monitoring relations broadcaster"},
      {"HostsPerformance", [](Metrics& m) { return m.HostsPerformance("tx"); },
       "Unable to fetch host performance metric mapping for host with IP ",
       "no hosts found for monitoring hostsPerformance broadcaster"},
      {"HostsGenericPerformance", [&](Metrics& m) { return m.HostsGenericPerformance("tx", cfg); },
       "Unable to fetch host performance metric mapping for host with IP ",
       "no hosts found for monitoring hostsPerformance broadcaster"},
  };
  auto facade = Facade(vmware::MakeCollector<probeCollector>());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hosts.Replace({Direct(), Unreachable(), ViaVCenterB()});
    const std::string failure = std::string("DataNotRetrivedErr ") + c.failure + "127.0.0.1:1,error : ";
    const std::string noHosts = std::string("HostNotFoundError ") + c.noHosts;
    const int errors = lines->Count("ERROR"), failures = lines->Count(failure), empties = lines->Count(noHosts);
    auto got = c.op(*facade);
    ASSERT_EQ(got.Items.size(), 2u);
    EXPECT_EQ(got.Report, (model::RunReport{1, 0}));
    EXPECT_EQ(got.Items[0].Header.at("Zelbarine-Esxi-Host-Id"), "uuid-direct");
    EXPECT_EQ(got.Items[1].Header.at("Zelbarine-Esxi-Host-Id"), "uuid-vc-b");
    EXPECT_EQ(lines->Count("ERROR"), errors + 1);
    EXPECT_EQ(lines->Count(failure), failures + 1) << lines->All();
    const int counters = got.Items[1].Data.As<vmware::parentData<Probe>>()->Data.Counters;
    EXPECT_EQ(counters, std::string(c.name) == "HostsGenericPerformance" ? 2 : 0);

    hosts.Replace({});
    EXPECT_TRUE(c.op(*facade).Items.empty());
    EXPECT_EQ(lines->Count(noHosts), empties + 1) << lines->All();
  }
  // A collector that throws fails its own host only.
  hosts.Replace({ViaVCenterA(), ViaVCenterB()});
  auto throwing = Facade(vmware::MakeCollector<throwingCollector>());
  auto got = throwing->Asset("tx");
  ASSERT_EQ(got.Items.size(), 1u);
  EXPECT_EQ(got.Items[0].Data.As<Probe>()->HostSystem, "DC0_H0");
  EXPECT_EQ(lines->Count("Unable to fetch Asset Data for host with IP " + vc_->HostPort() +
                         ",error : collector failed: broken record"),
            1);
  // A facade without a collector reports every host as failed instead of running nothing.
  hosts.Replace({Direct()});
  EXPECT_TRUE(Facade()->Asset("tx").Items.empty());
  EXPECT_EQ(lines->Count("Unable to fetch Asset Data for host with IP " + esx_->HostPort() + ",error : no collector"), 1);
}

using MonitoringOp = std::function<Result<model::Metrics>(Metrics&)>;
struct MonitoringCase {
  const char* name;
  MonitoringOp op;
  const char* group;
  const char* listKey;  // the key of the list the operation fills
  const char* noHosts;
  const char* failure;
};
const MonitoringCase kMonitoring[] = {
    {"Performance", [](Metrics& m) { return m.Performance("tx"); }, "VMWarePerformance", "performanceMetrics",
     "no hosts found for monitoring performance broadcaster", "Unable to fetch Performance Data for host with IP "},
    {"HostServices", [](Metrics& m) { return m.HostServices("tx"); }, "VMWareServices", "services",
     "no hosts found for monitoring service broadcaster", "Unable to fetch Services Data for host with IP "},
    {"Events", [](Metrics& m) { return m.Events("tx"); }, "VMWareEvent", "events",
     "no hosts found for monitoring events broadcaster", "Unable to fetch Events Data for host with IP "},
    {"Datastores", [](Metrics& m) { return m.Datastores("tx"); }, "VMWareDatastore", "dataStores",
     "no hosts found for monitoring datastores broadcaster", "Unable to fetch Datastores Data for host with IP "},
    {"Sensors", [](Metrics& m) { return m.Sensors("tx"); }, "VMWareSensor", "sensors",
     "no hosts found for monitoring sensors broadcaster", "Unable to fetch Sensors Data for host with IP "},
};

TEST_F(FacadeTest, MonitoringRecordsCarryTheHostsIdentityAndOnlyTheirGroupsList) {
  const std::set<std::string> lists = {"performanceMetrics", "services", "events", "dataStores", "sensors"};
  auto facade = Facade();
  for (const MonitoringCase& c : kMonitoring) {
    SCOPED_TRACE(c.name);
    hosts.Replace({Unreachable(), Direct()});
    auto got = c.op(*facade);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    ASSERT_EQ(got->Data.size(), 1u) << lines->All();
    EXPECT_EQ(lines->Count(std::string("DataNotRetrivedErr ") + c.failure + "127.0.0.1:1,error : "), 1) << lines->All();

    auto doc = nlohmann::json::parse(JSON(*got->Data[0]));
    EXPECT_EQ(doc["isVCenter"], false);
    EXPECT_EQ(doc["monitoringGroupType"], c.group);
    EXPECT_EQ(doc["hostName"], esx_->HostPort()) << "the management address of the host system";
    EXPECT_EQ(doc["ipAddress"], esx_->HostPort());
    EXPECT_EQ(doc["uuid"], "uuid-direct");
    EXPECT_EQ(doc["regID"], "reg-direct");
    for (const std::string& key : lists) {
      EXPECT_EQ(doc.contains(key), key == c.listKey) << key;
    }
    for (const char* never : {"createTimeUTC", "probeServerName", "lastBootTimeUTC", "os", "bios", "maintenanceMode",
                              "processors", "guestInstances", "pciDevices", "system", "softwareLicenses"}) {
      EXPECT_FALSE(doc.contains(never)) << never;
    }

    hosts.Replace({});
    auto none = c.op(*facade);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().Text(), c.noHosts);
  }
}

TEST_F(FacadeTest, MonitoringContentsFromTheDirectHost) {
  // What the simulator's host reports, read on a session of our own.
  auto conn = service.NewClient(Context::Background(), Direct());
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  auto hs = service.HostSystems(Context::Background(), **conn, Direct(), {"summary"});
  ASSERT_TRUE(hs.ok() && hs->size() == 1u);
  const vsphere::ObjectContent& h = (*hs)[0];
  conn->reset();

  hosts.Replace({Direct()});
  auto facade = Facade();
  auto perf = facade->Performance("tx");
  ASSERT_TRUE(perf.ok() && perf->Data.size() == 1u);
  const sm::PerformanceMetrics& p = *perf->Data[0]->PerformanceMetrics;
  EXPECT_EQ(p.CPUTotalCapacity, h.Int("summary.hardware.cpuMhz") * h.Int("summary.hardware.numCpuCores"));
  EXPECT_EQ(p.CPUCoresNum, h.Int("summary.hardware.numCpuCores"));
  EXPECT_EQ(p.MemoryTotalCapacityMB, h.Int("summary.hardware.memorySize") / 1048576);
  EXPECT_GT(p.MemoryTotalCapacityMB, 0);
  EXPECT_THAT((std::set<std::string>{"high", "clear", "soft", "hard", "low", "unknown"}), ::testing::Contains(p.MemoryState))
      << "the state counter was sampled";

  auto services = facade->HostServices("tx");
  ASSERT_TRUE(services.ok() && services->Data.size() == 1u);
  ASSERT_FALSE(services->Data[0]->Services.empty());
  for (const sm::Service& s : services->Data[0]->Services) {
    EXPECT_FALSE(s.Name.empty());
    EXPECT_FALSE(s.Description.empty());
    EXPECT_TRUE(s.State == "running" || s.State == "stopped") << s.State;
  }

  auto datastores = facade->Datastores("tx");
  ASSERT_TRUE(datastores.ok() && datastores->Data.size() == 1u) << lines->All();
  ASSERT_FALSE(datastores->Data[0]->DataStores.empty());
  EXPECT_FALSE(datastores->Data[0]->DataStores[0].Name.empty());
  EXPECT_GT(datastores->Data[0]->DataStores[0].CapacityMB, 0);

  auto sensors = facade->Sensors("tx-sensors");
  ASSERT_TRUE(sensors.ok() && sensors->Data.size() == 1u);
  ASSERT_FALSE(sensors->Data[0]->Sensors.empty());
  EXPECT_EQ(sensors->Data[0]->Sensors[0], (sm::Sensor{"VMware Rollup Health State", "green", "system", "0", ""}));
  EXPECT_EQ(lines->Count("tx-sensors") , 1);
  EXPECT_EQ(lines->Count("Fetched the sensor data = []vmware.Sensor{vmware.Sensor{Name:\"VMware Rollup Health State\""), 1);
}

TEST_F(FacadeTest, MonitoringSelectionThroughAVCenter) {
  // Every operation reports the host system that stands for the managed host: matched, or the
  // server's only one; none (and a warning per run) when nothing stands for it.
  struct Case {
    const char* name;
    model::Host host;
    size_t perf, services, events, datastores, sensors;
    std::string hostName;
  } cases[] = {
      {"matching host of two", ViaVCenterB(), 1, 1, 1, 1, 1, vc_->HostPort()},
      {"none of two matches", ViaVCenterNoMatch(), 0, 0, 0, 0, 0, ""},
      {"lone host, matched by its address without the port", SingleHostVCenter(), 1, 1, 1, 1, 1, "127.0.0.1"},
  };
  auto facade = Facade();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hosts.Replace({c.host});
    const size_t want[] = {c.perf, c.services, c.events, c.datastores, c.sensors};
    for (size_t i = 0; i < std::size(kMonitoring); ++i) {
      SCOPED_TRACE(kMonitoring[i].name);
      const int warnings = lines->Count("WARN");
      auto got = kMonitoring[i].op(*facade);
      ASSERT_TRUE(got.ok());
      ASSERT_EQ(got->Data.size(), want[i]) << lines->All();
      EXPECT_EQ(got->Report, (model::RunReport{0, 1 - static_cast<int>(want[i])}));
      EXPECT_EQ(lines->Count("WARN"), warnings + 1 - static_cast<int>(want[i])) << "a warning per run and host";
      for (const auto& r : got->Data) {
        EXPECT_TRUE(r->IsVCenter);
        EXPECT_EQ(r->HostName, c.hostName);
        EXPECT_EQ(r->IPAddress, c.host.Address);
      }
    }
  }
  EXPECT_EQ(lines->Count("DataNotRetrivedErr"), 0) << lines->All();
}

TEST_F(FacadeTest, EventsWindowMovesOnOnlyWithAnAcceptedRecord) {
  // Windows of the direct host while one of its machines is powered off and on again: the
  // machine's events are the host's, the logins of every collection are not, and an event
  // reaches an accepted record exactly once, also when the record between was not accepted.
  hosts.Replace({Direct()});
  auto facade = Facade();  // with the real clock
  auto conn = service.NewClient(Context::Background(), Direct());
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  auto hs = service.HostSystems(Context::Background(), **conn, Direct(), {"vm"});
  ASSERT_TRUE(hs.ok() && hs->size() == 1u && !(*hs)[0].Refs("vm").empty());
  const vsphere::ManagedObjectReference vm = (*hs)[0].Refs("vm").back();
  auto poweredOffAndOn = [&](bool off) {
    Error err = off ? (*conn)->PowerOffVM(Context::Background(), vm) : (*conn)->PowerOnVM(Context::Background(), vm);
    ASSERT_FALSE(err) << err.Text();
  };
  auto count = [](const std::vector<sm::Event>& events, const std::string& text) {
    int n = 0;
    for (const sm::Event& e : events) n += e.Message.find(text) != std::string::npos;
    return n;
  };

  std::vector<std::vector<sm::Event>> accepted;
  auto run = [&](bool accept) {
    auto got = facade->Events("tx");
    EXPECT_TRUE(got.ok() && got->Data.size() == 1u) << lines->All();
    if (!got.ok() || got->Data.size() != 1u) return std::vector<sm::Event>();
    if (accept) {
      facade->EventsAccepted("tx", *got->Data[0]);
      accepted.push_back(got->Data[0]->Events);
    }
    return got->Data[0]->Events;
  };
  run(true);
  poweredOffAndOn(true);
  const std::vector<sm::Event> refused = run(false);
  EXPECT_EQ(count(refused, "powered off"), 1) << "the machine's event is the host's";
  poweredOffAndOn(false);
  run(true);
  run(true);
  (void)(*conn)->Logout(Context::Background());

  std::vector<sm::Event> all;
  for (const auto& w : accepted) all.insert(all.end(), w.begin(), w.end());
  EXPECT_EQ(count(all, "powered off"), 1) << "read again after the refused record, sent once";
  EXPECT_EQ(count(accepted[1], "powered off"), 1);
  EXPECT_EQ(count(accepted[1], "powered on"), 1);
  EXPECT_TRUE(accepted[2].empty()) << "nothing happened since";
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].Message.find("logged"), std::string::npos) << all[i].Message;
    for (size_t k = i + 1; k < all.size(); ++k) EXPECT_FALSE(all[i] == all[k]) << "twice: " << all[i].Message;
  }
}

TEST_F(FacadeTest, SessionsAndEventCollectorsReturnToTheirBaseline) {
  const int sessions[] = {Count(*esx_, "sessions"), Count(*vc_, "sessions"), Count(*single_, "sessions")};
  const int collectors[] = {Count(*esx_, "collectors"), Count(*vc_, "collectors")};
  hosts.Replace({Direct(), ViaVCenterA(), ViaVCenterB(), ViaVCenterNoMatch(), SingleHostVCenter(), Unreachable()});
  auto monitoring = Facade();
  auto collecting = Facade(vmware::MakeCollector<probeCollector>());
  for (int round = 0; round < 5; ++round) {
    for (const MonitoringCase& c : kMonitoring) ASSERT_TRUE(c.op(*monitoring).ok());
    EXPECT_EQ(collecting->Relations("tx").Items.size(), 4u) << "the host without a host system has no record";
  }
  EXPECT_EQ(Count(*esx_, "sessions"), sessions[0]);
  EXPECT_EQ(Count(*vc_, "sessions"), sessions[1]);
  EXPECT_EQ(Count(*single_, "sessions"), sessions[2]);
  EXPECT_EQ(Count(*esx_, "collectors"), collectors[0]);
  EXPECT_EQ(Count(*vc_, "collectors"), collectors[1]);
}

TEST_F(FacadeTest, ConcurrentCallsOnOneFacadeKeepTheirHosts) {
  // Broadcasters and request handlers call one facade from several tasks: each call collects
  // every host on its own collector, so no call sees another's host system.
  hosts.Replace({ViaVCenterA(), ViaVCenterB()});
  auto collecting = Facade(vmware::MakeCollector<probeCollector>());
  auto monitoring = Facade();
  std::atomic<int> mixed{0}, missing{0};
  std::vector<std::thread> tasks;
  for (int t = 0; t < 3; ++t) {
    tasks.emplace_back([&] {
      for (int round = 0; round < 4; ++round) {
        auto got = collecting->Asset("tx").Items;
        if (got.size() != 2u) {
          ++missing;
          continue;
        }
        if (got[0].Data.As<vmware::parentData<Probe>>()->Data.HostSystem != "DC0_H0") ++mixed;
        if (got[1].Data.As<vmware::parentData<Probe>>()->Data.HostSystem != "DC0_H1") ++mixed;
        auto perf = monitoring->Performance("tx");
        if (!perf.ok() || perf->Data.size() != 2u) ++missing;
      }
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(mixed, 0);
  EXPECT_EQ(missing, 0) << lines->All();
}

TEST(FacadeConnections, CollectionsReuseOneConnectionPerServer) {
  // The host is reached through a relay that counts the connections (each one a TLS
  // handshake): version checks, logins, reads and logouts of many collections share one.
  auto relay = vmwp::testing::TcpRelay::Start();
  ASSERT_NE(relay, nullptr);
  VsphereSimOptions o;
  o.extra_args = {"--host-ips=" + relay->HostPort()};
  auto sim = StartSim(o);
  ASSERT_NE(sim, nullptr);
  relay->SetTarget(sim->Port());

  auto [log, lines] = fakes::CaptureLogger();
  vmware::metrics service(*log);
  model::ManagedHostList hosts;
  hosts.Replace({Record(relay->HostPort(), "", "relayed")});
  TempStore store;
  MetricsDeps deps;
  deps.checksumSrv = checksum::GetHandler(*store.file, nullptr, *log);
  deps.hosts = &hosts;
  auto facade = NewHostsMetrics(*log, service, {}, std::move(deps));
  for (int i = 0; i < 3; ++i) {
    for (const MonitoringCase& c : kMonitoring) {
      auto got = c.op(*facade);
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(got->Data.size(), 1u) << c.name << "\n" << lines->All();
    }
  }
  EXPECT_EQ(relay->Accepted(), 1);
}

// The real vSphere service, counting the host-system reads per server and failing the first
// `failFirst` of them. The servers of a run are read side by side; the figures are read between
// runs.
class countingService final : public vmware::Metrics {
 public:
  explicit countingService(logger::Log& log) : real_(log) {}
  Result<std::string> APIVersion(const model::Host& h) override { return real_.APIVersion(h); }
  Result<std::vector<vsphere::ObjectContent>> HostSystems(const Context& ctx, vsphere::Client& conn,
                                                          const model::Host& h,
                                                          const std::vector<std::string>& paths) override {
    {
      std::lock_guard lk(mu_);
      ++reads[h.VCenterIP.empty() ? h.Address : h.VCenterIP];
      if (failFirst > 0) {
        --failFirst;
        return Error::New("read refused");
      }
    }
    return real_.HostSystems(ctx, conn, h, paths);
  }
  Result<std::unique_ptr<vsphere::Client>> NewClient(const Context& ctx, const model::Host& h) override {
    return real_.NewClient(ctx, h);
  }
  Result<std::unique_ptr<vsphere::Client>> NewClientWithContent(
      const Context& ctx, const model::Host& h, std::shared_ptr<const vsphere::ServiceContent> content) override {
    return real_.NewClientWithContent(ctx, h, std::move(content));
  }
  Result<std::map<std::string, std::string>> ValidateCredential(const resourceModel::agent::Credential& c) override {
    return real_.ValidateCredential(c);
  }

  std::map<std::string, int> reads;
  int failFirst = 0;

 private:
  std::mutex mu_;
  vmware::metrics real_;
};

TEST_F(FacadeTest, OneRunReadsEachServersHostSystemsOnce) {
  // Three managed hosts behind one vCenter and a direct one: each run of an operation reads the
  // vCenter's host systems once and matches all three against that read (each still logs in on
  // its own); the next run reads again. Likewise each server's service content is read once per
  // run: every host still checks its version at its own address.
  countingService counting(*log);
  MetricsDeps deps;
  deps.checksumSrv = checksum::GetHandler(*store.file, nullptr, *log);
  deps.hosts = &hosts;
  auto facade = NewHostsMetrics(*log, counting, vmware::MakeCollector<probeCollector>(), std::move(deps));
  hosts.Replace({ViaVCenterA(), Direct(), ViaVCenterB(), ViaVCenterNoMatch()});
  const int sessions = Count(*vc_, "sessions");

  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    counting.reads.clear();
    const int vcContent = Served(*vc_, "RetrieveServiceContent"), esxContent = Served(*esx_, "RetrieveServiceContent");
    const int vcLogins = Served(*vc_, "Login");
    auto perf = facade->Performance("tx");
    ASSERT_TRUE(perf.ok());
    EXPECT_EQ(perf->Data.size(), 3u) << lines->All();  // A, the direct host, B; no match for the last
    EXPECT_EQ(counting.reads, (std::map<std::string, int>{{vc_->HostPort(), 1}, {esx_->HostPort(), 1}}));
    // vCenter: B's version check and one read for the three logins; ESXi simulator: the
    // version checks of A and the direct host and the direct host's login.
    EXPECT_EQ(Served(*vc_, "RetrieveServiceContent") - vcContent, 2);
    EXPECT_EQ(Served(*esx_, "RetrieveServiceContent") - esxContent, 3);
    EXPECT_EQ(Served(*vc_, "Login") - vcLogins, 3);

    counting.reads.clear();
    auto asset = facade->Asset("tx").Items;
    ASSERT_EQ(asset.size(), 3u) << lines->All();  // A, the direct host, B; no match for the last
    EXPECT_EQ(JSON(asset[2].Data), R"({"isVCenter":true,"hostSystem":"DC0_H1","emptyObject":false,"counters":0})");
    EXPECT_EQ(counting.reads, (std::map<std::string, int>{{vc_->HostPort(), 1}, {esx_->HostPort(), 1}}));
  }
  EXPECT_EQ(Count(*vc_, "sessions"), sessions);
  EXPECT_EQ(lines->Count("DataNotRetrivedErr"), 0) << lines->All();

  // A failed read is not kept: the host is reported as failed and the next host of the same
  // server reads again.
  counting.reads.clear();
  counting.failFirst = 1;
  hosts.Replace({ViaVCenterA(), ViaVCenterB()});
  auto services = facade->HostServices("tx-fail");
  ASSERT_TRUE(services.ok());
  ASSERT_EQ(services->Data.size(), 1u) << lines->All();
  EXPECT_EQ(services->Data[0]->IPAddress, vc_->HostPort());
  EXPECT_EQ(counting.reads, (std::map<std::string, int>{{vc_->HostPort(), 2}}));
  EXPECT_EQ(lines->Count("Unable to fetch Services Data for host with IP " + esx_->HostPort() + ",error : read refused"), 1)
      << lines->All();
}

// --- against the simulator as it comes: hosts entered by their names ------------------------

// The real vSphere service, with names that stand for the simulator: a host record's Address is
// a name, which real sites resolve through DNS to the ESXi host; here the version check of such
// a name goes to the simulator (which answers for every host it simulates). Everything else is
// the real service's.
class namedHostsService final : public vmware::Metrics {
 public:
  namedHostsService(logger::Log& log, std::map<std::string, std::string> names) : real_(log), names_(std::move(names)) {}
  Result<std::string> APIVersion(const model::Host& h) override {
    model::Host resolved = h;
    if (auto it = names_.find(h.Address); it != names_.end()) resolved.Address = it->second;
    return real_.APIVersion(resolved);
  }
  Result<std::vector<vsphere::ObjectContent>> HostSystems(const Context& ctx, vsphere::Client& conn,
                                                          const model::Host& h,
                                                          const std::vector<std::string>& paths) override {
    return real_.HostSystems(ctx, conn, h, paths);
  }
  Result<std::vector<vsphere::ObjectContent>> HostSystemsReading(const Context& ctx, vsphere::Client& conn,
                                                                 const model::Host& h,
                                                                 const std::vector<std::string>& paths,
                                                                 const std::vector<std::string>& read) override {
    return real_.HostSystemsReading(ctx, conn, h, paths, read);
  }
  Result<std::unique_ptr<vsphere::Client>> NewClient(const Context& ctx, const model::Host& h) override {
    return real_.NewClient(ctx, h);
  }
  Result<std::map<std::string, std::string>> ValidateCredential(const resourceModel::agent::Credential& c) override {
    return real_.ValidateCredential(c);
  }

 private:
  vmware::metrics real_;
  std::map<std::string, std::string> names_;
};

TEST(UntunedSimulator, AVCenterWithThreeHostsEnteredByName) {
  // Every host reports the VMkernel address 127.0.0.1, as the simulator has it: only the names
  // tell them apart. The second host's machine is powered off.
  VsphereSimOptions o;
  o.model = "vcenter";
  o.hosts = 3;
  o.clusters = 0;
  o.vms = 1;
  auto vc = StartSim(o);
  ASSERT_NE(vc, nullptr);
  auto captured = fakes::CaptureLogger();  // named: lambdas below use them
  logger::Log* log = captured.first;
  std::shared_ptr<fakes::CaptureWriter> lines = captured.second;
  const std::vector<std::pair<std::string, std::string>> entered = {
      {"DC0_H0", "DC0_H0"}, {"dc0_h1.example.test", "DC0_H1"}, {"DC0_H2:443", "DC0_H2"}};
  std::map<std::string, std::string> names;
  model::ManagedHostList hosts;
  std::vector<model::Host> list;
  for (const auto& [address, name] : entered) {
    names[address] = vc->HostPort();
    list.push_back(Record(address, vc->HostPort(), name));
  }
  hosts.Replace(list);
  namedHostsService service(*log, names);
  TempStore store;
  auto facade = [&](vmware::CollectorFactory nvm) {
    MetricsDeps deps;
    deps.checksumSrv = checksum::GetHandler(*store.file, nullptr, *log);
    deps.hosts = &hosts;
    return NewHostsMetrics(*log, service, std::move(nvm), std::move(deps));
  };
  auto monitoring = facade({});
  const int sessions = *vc->SessionCount();

  // Each record's host system, for the collectors and every monitoring operation.
  auto asset = facade(vmware::MakeCollector<probeCollector>())->Asset("tx");
  ASSERT_EQ(asset.Items.size(), 3u) << lines->All();
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(asset.Items[i].Data.As<vmware::parentData<Probe>>()->Data.HostSystem, entered[i].second);
  }
  for (const MonitoringCase& c : kMonitoring) {
    SCOPED_TRACE(c.name);
    auto got = c.op(*monitoring);
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(got->Data.size(), 3u) << lines->All();
    EXPECT_EQ(got->Report, model::RunReport{});
  }

  // The power-off of DC0_H1's machine, in DC0_H1's events only; no logins or logouts anywhere.
  auto conn = service.NewClient(Context::Background(), list[1]);
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  auto systems = service.HostSystems(Context::Background(), **conn, list[1], {"name", "vm"});
  ASSERT_TRUE(systems.ok());
  const vmware::HostMatch h1 = vmware::MatchHostSystem(*systems, list[1].Address);
  ASSERT_TRUE(h1 && h1.How == vmware::MatchKind::kName);
  ASSERT_FALSE(h1.System->Refs("vm").empty());
  ASSERT_FALSE((*conn)->PowerOffVM(Context::Background(), h1.System->Refs("vm")[0]));
  EXPECT_FALSE((*conn)->Logout(Context::Background()));

  auto events = monitoring->Events("tx-events");
  ASSERT_TRUE(events.ok());
  ASSERT_EQ(events->Data.size(), 3u) << lines->All();
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(entered[i].second);
    const auto& r = *events->Data[i];
    EXPECT_EQ(r.IPAddress, entered[i].first);
    int poweredOff = 0;
    for (const sm::Event& e : r.Events) {
      EXPECT_EQ(e.Message.find("logged"), std::string::npos) << e.Message;
      for (const auto& [address, other] : entered) {
        if (other != entered[i].second) {
          EXPECT_EQ(e.Message.find(other), std::string::npos) << e.Message;
        }
      }
      poweredOff += e.Message.find("is powered off") != std::string::npos;
    }
    EXPECT_EQ(poweredOff, i == 1 ? 1 : 0);
    EXPECT_FALSE(r.Events.empty()) << "the host's own machine was created and powered on at start";
  }
  EXPECT_EQ(lines->Count("WARN"), 0) << lines->All();
  EXPECT_EQ(lines->Count("DataNotRetrivedErr"), 0) << lines->All();
  EXPECT_EQ(*vc->SessionCount(), sessions);
  EXPECT_EQ(*vc->EventCollectorCount(), 0);
}

TEST(UntunedSimulator, ADirectHostEnteredByNameGetsEveryRecord) {
  // The directly reached host's VMkernel address (127.0.0.1) is not what the host list says:
  // localhost with the port (its name, short), and the machine's own host name with the port
  // (the only host system of the server).
  auto sim = StartSim({});
  ASSERT_NE(sim, nullptr);
  std::vector<model::Host> list = {Record("localhost:" + std::to_string(sim->Port()), "", "localhost")};
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') {
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_INET;
    // Only a name that reaches the simulator's address counts (it listens on 127.0.0.1).
    if (getaddrinfo(name, nullptr, &hints, &res) == 0) {
      const bool loopback = res != nullptr && reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
      freeaddrinfo(res);
      if (loopback) list.push_back(Record(std::string(name) + ":" + std::to_string(sim->Port()), "", "hostname"));
    }
  }
  if (list.size() < 2) std::cerr << "the machine's host name does not reach 127.0.0.1: localhost only\n";
  auto [log, lines] = fakes::CaptureLogger();
  model::ManagedHostList hosts;
  hosts.Replace(list);
  vmware::metrics service(*log);
  TempStore store;
  MetricsDeps deps;
  deps.checksumSrv = checksum::GetHandler(*store.file, nullptr, *log);
  deps.hosts = &hosts;
  auto facade = NewHostsMetrics(*log, service, {}, std::move(deps));
  for (const MonitoringCase& c : kMonitoring) {
    SCOPED_TRACE(c.name);
    auto got = c.op(*facade);
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(got->Data.size(), list.size()) << lines->All();
    for (size_t i = 0; i < list.size(); ++i) {
      nlohmann::json doc = nlohmann::json::parse(JSON(*got->Data[i]));
      EXPECT_EQ(doc["ipAddress"], list[i].Address);
      EXPECT_EQ(doc["hostName"], "127.0.0.1");
      EXPECT_TRUE(doc.contains(c.listKey)) << doc;
    }
  }
  EXPECT_EQ(lines->Count("WARN"), 0) << lines->All();
  EXPECT_EQ(lines->Count("DataNotRetrivedErr"), 0) << lines->All();
}

// --- a session that ends, a read that fails ---------------------------------------------------

// The faults of a real site, made by the simulator launcher at its SOAP endpoint: a read of the
// host's machines that fails once, every session ended just before a call (as a restart of the
// server or an administrator would), a server that answers in German.
class FaultsTest : public FacadeFixture {
 protected:
  void SetUp() override {
    VsphereSimOptions o;
    o.extra_args = {"--host-ips=self"};
    sim = StartSim(o);
    ASSERT_NE(sim, nullptr);
    hosts.Replace({Record(sim->HostPort(), "", "direct")});
  }
  void TearDown() override {
    if (sim) {
      EXPECT_FALSE(sim->ClearFaults());
    }
  }
  void Fault(const std::string& method, const std::string& action, int skip, int count, const std::string& type = "",
             const std::string& text = "") {
    VsphereSim::Fault f;
    f.method = method;
    f.action = action;
    f.skip = skip;
    f.count = count;
    f.fault = type;
    f.text = text;
    ASSERT_FALSE(sim->AddFault(f));
  }
  static size_t Guests(const model::NonVirtualizationData& m) {
    const auto doc = nlohmann::json::parse(JSON(m.Data));
    return doc.contains("relatedTo") ? doc["relatedTo"].size() : doc.value("guests", nlohmann::json::array()).size();
  }

  std::unique_ptr<VsphereSim> sim;
};

TEST_F(FaultsTest, AFailedMachineReadSendsNoRecordThatCycle) {
  // The machine read is the collection's second retrieval (after the host systems); the
  // inventory's third reads the datastores of all machines at once.
  struct Case {
    const char* name;
    vmware::CollectorFactory collector;
    model::Collected (Metrics::*op)(const std::string&);
    int skip;
    const char* failure;
    const char* cause;
  } cases[] = {
      {"relations", [] { return vmware::NewRelationsService(); }, &Metrics::Relations, 1,
       "Unable to fetch host-guest mapping for host with IP ", "guests: "},
      {"inventory", [] { return vmware::inventory::NewHostInventoryService(); }, &Metrics::HostInventory, 1,
       "Unable to fetch host inventory Data for host with IP ", "guests: machines: "},
      {"inventory, the machines' datastores", [] { return vmware::inventory::NewHostInventoryService(); },
       &Metrics::HostInventory, 2, "Unable to fetch host inventory Data for host with IP ",
       "guests: datastores of the machines: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto facade = Facade(c.collector);
    ASSERT_NO_FATAL_FAILURE(Fault("RetrievePropertiesEx", "fail", c.skip, 1, "NoPermission", "Zugriff verweigert."));
    model::Collected failed = ((*facade).*c.op)("tx-fail");
    EXPECT_TRUE(failed.Items.empty()) << "no record with no guests: the guests are unknown";
    EXPECT_EQ(failed.Report, (model::RunReport{1, 0}));
    EXPECT_EQ(lines->Count(std::string("DataNotRetrivedErr ") + c.failure + sim->HostPort() + ",error : " + c.cause +
                           "ServerFaultCode: Zugriff verweigert."),
              1)
        << lines->All();
    model::Collected next = ((*facade).*c.op)("tx-next");
    ASSERT_EQ(next.Items.size(), 1u) << lines->All();
    EXPECT_EQ(Guests(next.Items[0]), 2u) << "the next cycle has the record, with the host's machines";
    ASSERT_FALSE(sim->ClearFaults());
  }
}

TEST_F(FaultsTest, ASessionEndedInTheMiddleIsLoggedInAgainOnce) {
  // Every session ends between the host-system read and the machine read (before its list view
  // is made). The collection logs in again and completes; nothing is left on the server.
  auto facade = Facade([] { return vmware::NewRelationsService(); });
  ASSERT_NO_FATAL_FAILURE(Fault("CreateListView", "terminate", 0, 1));
  model::Collected got = facade->Relations("tx-lost");
  ASSERT_EQ(got.Items.size(), 1u) << lines->All();
  EXPECT_EQ(Guests(got.Items[0]), 2u);
  EXPECT_EQ(got.Report, model::RunReport{});
  EXPECT_EQ(lines->Count("the session of host " + sim->HostPort() + " ended during its collection (guests: "), 1)
      << lines->All();
  EXPECT_EQ(lines->Count("Unable to fetch"), 0) << lines->All();
  EXPECT_EQ(*sim->SessionCount(), 0) << "the first session ended, the second one logged out";

  // A server that says so in German: the fault's type decides.
  ASSERT_NO_FATAL_FAILURE(Fault("CreateListView", "fail", 0, 1, "NotAuthenticated", "Die Sitzung ist nicht authentifiziert."));
  got = facade->Relations("tx-german");
  ASSERT_EQ(got.Items.size(), 1u) << lines->All();
  EXPECT_EQ(lines->Count("ended during its collection (guests: ServerFaultCode: Die Sitzung ist nicht authentifiziert.)"),
            1)
      << lines->All();

  // Lost again on the second try: the host fails this cycle (one new login, not more).
  ASSERT_NO_FATAL_FAILURE(Fault("CreateListView", "terminate", 0, 2));
  model::Collected twice = facade->Relations("tx-twice");
  EXPECT_TRUE(twice.Items.empty());
  EXPECT_EQ(twice.Report, (model::RunReport{1, 0}));
  EXPECT_EQ(lines->Count("DataNotRetrivedErr Unable to fetch host-guest mapping for host with IP " + sim->HostPort()), 1)
      << lines->All();
  EXPECT_EQ(*sim->SessionCount(), 0);
}

TEST_F(FaultsTest, AMonitoringCollectionWhoseSessionEndsCompletes) {
  // Events: every session ends after the host-system read, before the event collector is made.
  auto facade = Facade({});
  ASSERT_NO_FATAL_FAILURE(Fault("CreateCollectorForEvents", "terminate", 0, 1));
  auto got = facade->Events("tx-events");
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->Data.size(), 1u) << lines->All();
  EXPECT_TRUE(got->Data[0]->EventsWindowEnd.has_value());
  EXPECT_EQ(lines->Count("ended during its collection"), 1) << lines->All();
  EXPECT_EQ(lines->Count("DataNotRetrivedErr"), 0) << lines->All();
  EXPECT_EQ(*sim->SessionCount(), 0);
  EXPECT_EQ(*sim->EventCollectorCount(), 0);
}

// --- validateVersion --------------------------------------------------------------------------

// A vSphere service that only answers the version question.
class versionOnly final : public vmware::Metrics {
 public:
  explicit versionOnly(Result<std::string> v) : v_(std::move(v)) {}
  Result<std::string> APIVersion(const model::Host&) override { return v_; }
  Result<std::vector<vsphere::ObjectContent>> HostSystems(const Context&, vsphere::Client&, const model::Host&,
                                                          const std::vector<std::string>&) override {
    return Error::New("unused");
  }
  Result<std::unique_ptr<vsphere::Client>> NewClient(const Context&, const model::Host&) override {
    return Error::New("unused");
  }
  Result<std::map<std::string, std::string>> ValidateCredential(const resourceModel::agent::Credential&) override {
    return Error::New("unused");
  }

 private:
  Result<std::string> v_;
};

TEST(ValidateVersion, FirstTwoCharactersBetweenFiveAndNine) {
  struct Case {
    Result<std::string> text;
    double version;  // 0: an error
    const char* error;
  } cases[] = {
      {std::string("6.7.3"), 6, ""},
      {std::string("7.0.3"), 7, ""},
      {std::string("5.1"), 5, ""},
      {std::string("9.0"), 9, ""},
      {std::string("5"), 5, ""},
      {std::string("10.0"), 0, "error_wrong_esxi_version"},
      {std::string("4.0"), 0, "error_wrong_esxi_version"},
      {std::string(""), 0, "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {std::string("v7.0"), 0, "strconv.ParseFloat: parsing \"v7\": invalid syntax"},
      {Error::New("connection refused"), 0, "connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? *c.text : c.text.error().Text());
    versionOnly vm(c.text);
    auto got = validateVersion(vm, model::Host{});
    if (*c.error) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), c.error);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(*got, c.version);
    }
  }
}

// --- events against recorded answers ----------------------------------------------------------

// A vSphere service whose sessions talk to recorded answers; host systems are read the way the
// real service reads them.
class recordedService final : public vmware::Metrics {
 public:
  recordedService(logger::Log& log, std::shared_ptr<vmwp::testing::FakeTransport> fake) : real_(log), fake_(fake) {}
  Result<std::string> APIVersion(const model::Host&) override { return std::string("6.7.3"); }
  Result<std::vector<vsphere::ObjectContent>> HostSystems(const Context& ctx, vsphere::Client& conn,
                                                          const model::Host& h,
                                                          const std::vector<std::string>& paths) override {
    return real_.HostSystems(ctx, conn, h, paths);
  }
  Result<std::unique_ptr<vsphere::Client>> NewClient(const Context& ctx, const model::Host&) override {
    vsphere::Options o;
    o.Transport = fake_;
    return vsphere::Client::Connect(ctx, "https://u:p@vc.example/sdk", o);
  }
  Result<std::map<std::string, std::string>> ValidateCredential(const resourceModel::agent::Credential&) override {
    return Error::New("unused");
  }

 private:
  vmware::metrics real_;
  std::shared_ptr<vmwp::testing::FakeTransport> fake_;
};

TEST(EventsRecorded, WindowsMoveOnOnlyAfterTheCoreAcceptedThemAndReachBackADayAtMost) {
  using vmwp::testing::SoapAnswer;
  using vmwp::testing::XmlResponse;
  const Time t0 = *ParseRFC3339("2024-01-31T10:00:00Z");
  auto fake = std::make_shared<vmwp::testing::FakeTransport>();
  fake->ServeLogin();
  fake->OnBody("CreateContainerView", SoapAnswer("CreateContainerView", "<returnval type=\"ContainerView\">cv-1</returnval>"));
  fake->OnBody("DestroyView", SoapAnswer("DestroyView", ""));
  fake->OnBody("RetrievePropertiesEx",
               SoapAnswer("RetrievePropertiesEx",
                          "<returnval><objects><obj type=\"HostSystem\">host-9</obj><propSet><name>config</name><val>"
                          "<network><vnic><portgroup>Management Network</portgroup><spec><ip><ipAddress>10.0.0.5"
                          "</ipAddress></ip></spec></vnic></network></val></propSet></objects></returnval>"));
  fake->OnBody("CreateCollectorForEvents",
               SoapAnswer("CreateCollectorForEvents", "<returnval type=\"EventHistoryCollector\">c-1</returnval>"));
  fake->OnBody("RewindCollector", SoapAnswer("RewindCollector", ""));
  fake->OnBody("DestroyCollector", SoapAnswer("DestroyCollector", ""));
  // 250 events: 249 a minute before t0, the last one exactly at t0 (the edge of the first two
  // windows). The answers ignore the filter, as a server without time filtering would.
  std::atomic<int> page{0};
  std::atomic<bool> fail{false};
  fake->On("ReadNextEvents", [&](const vsphere::HttpRequest&) -> Result<vsphere::HttpResponse> {
    if (fail) return XmlResponse(vmwp::testing::SoapFault("The session is busy"), 500);
    int p = page++ % 4;
    int n = p < 2 ? 100 : p == 2 ? 50 : 0;
    std::string inner;
    for (int i = 0; i < n; ++i) {
      int k = p * 100 + i;
      std::string when = k == 249 ? "2024-01-31T10:00:00Z" : "2024-01-31T09:59:00Z";
      inner += "<returnval xsi:type=\"UserLoginSessionEvent\"><key>" + std::to_string(k) + "</key><createdTime>" + when +
               "</createdTime><fullFormattedMessage>event " + std::to_string(k) + "</fullFormattedMessage></returnval>";
    }
    return XmlResponse(SoapAnswer("ReadNextEvents", inner));
  });

  auto captured = fakes::CaptureLogger();  // named: lambdas below use them
  logger::Log* log = captured.first;
  std::shared_ptr<fakes::CaptureWriter> lines = captured.second;
  recordedService service(*log, fake);
  model::ManagedHostList hosts;
  hosts.Replace({Record("10.0.0.5", "10.0.0.1", "recorded")});
  TempStore store;
  MetricsDeps deps;
  deps.checksumSrv = checksum::GetHandler(*store.file, nullptr, *log);
  auto owned = std::make_unique<clock::FakeClock>(t0);
  clock::FakeClock* clk = owned.get();
  deps.clockObj = std::move(owned);
  deps.hosts = &hosts;
  auto facade = NewHostsMetrics(*log, service, {}, std::move(deps));
  auto filters = [&] {
    std::vector<std::string> out;
    for (const auto& r : fake->Requests()) {
      if (vmwp::testing::SoapMethod(r.Body) != "CreateCollectorForEvents") continue;
      auto b = r.Body.find("<filter>");
      out.push_back(r.Body.substr(b, r.Body.find("</filter>") + 9 - b));
    }
    return out;
  };
  auto window = [](const char* begin, const char* end) {
    return std::string("<filter><entity><entity type=\"HostSystem\">host-9</entity><recursion>all</recursion>"
                       "</entity><time><beginTime>") +
           begin + "</beginTime><endTime>" + end + "</endTime></time></filter>";
  };
  auto accept = [&](const Result<model::Metrics>& got) {
    ASSERT_TRUE(got.ok() && got->Data.size() == 1u) << lines->All();
    facade->EventsAccepted("tx", *got->Data[0]);
  };

  // First window: the 20 minutes before t0, all 250 events in pages of 100, 100, 50; the
  // entity filter names the host system.
  auto first = facade->Events("tx");
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->Data.size(), 1u) << lines->All();
  EXPECT_TRUE(first->Data[0]->IsVCenter);
  EXPECT_EQ(first->Data[0]->Events.size(), 250u);
  EXPECT_EQ(first->Data[0]->Events.back().Message, "event 249");
  EXPECT_EQ(first->Data[0]->EventsWindowEnd, t0);
  EXPECT_EQ(fake->Count("ReadNextEvents"), 4);
  accept(first);

  // Ten minutes later the window is exactly the ten minutes since t0, its start left out: the
  // event on the edge went out with the first window and is not sent again.
  clk->Advance(std::chrono::minutes(10));
  auto second = facade->Events("tx");
  ASSERT_TRUE(second.ok() && second->Data.size() == 1u);
  EXPECT_TRUE(second->Data[0]->Events.empty());
  accept(second);

  // A failed read leaves the window's start where it was; so does a record the core did not
  // accept: the next run reads the whole gap.
  clk->Advance(std::chrono::minutes(5));
  fail = true;
  auto third = facade->Events("tx");
  ASSERT_TRUE(third.ok());
  EXPECT_TRUE(third->Data.empty());
  EXPECT_EQ(lines->Count("DataNotRetrivedErr Unable to fetch Events Data for host with IP 10.0.0.5,error : "), 1);
  fail = false;
  clk->Advance(std::chrono::minutes(5));
  ASSERT_TRUE(facade->Events("tx").ok());  // not accepted
  clk->Advance(std::chrono::minutes(5));
  auto fifth = facade->Events("tx");
  accept(fifth);

  // After a day and more without an accepted window the next one reaches back 24 hours only.
  clk->Advance(std::chrono::hours(25));
  auto sixth = facade->Events("tx");
  accept(sixth);
  EXPECT_EQ(lines->Count("WARN   events of host 10.0.0.5 from 2024-01-31T10:25:00Z to 2024-01-31T11:25:00Z were skipped: "
                         "a window reaches back 24 hours at most"),
            1)
      << lines->All();
  EXPECT_EQ(sixth->Data[0]->Events.size(), 0u);

  // A window accepted late never moves the start back.
  facade->EventsAccepted("tx", *first->Data[0]);
  clk->Advance(std::chrono::minutes(1));
  ASSERT_TRUE(facade->Events("tx").ok());

  EXPECT_THAT(filters(), ElementsAre(window("2024-01-31T09:40:00Z", "2024-01-31T10:00:00Z"),
                                     window("2024-01-31T10:00:00Z", "2024-01-31T10:10:00Z"),
                                     window("2024-01-31T10:10:00Z", "2024-01-31T10:15:00Z"),
                                     window("2024-01-31T10:10:00Z", "2024-01-31T10:20:00Z"),
                                     window("2024-01-31T10:10:00Z", "2024-01-31T10:25:00Z"),
                                     window("2024-01-31T11:25:00Z", "2024-02-01T11:25:00Z"),
                                     window("2024-02-01T11:25:00Z", "2024-02-01T11:26:00Z")));
  EXPECT_EQ(fake->Count("DestroyCollector"), 7) << "every collector is destroyed, the failed one too";
  EXPECT_EQ(fake->Count("Logout"), 7) << "every session is logged out";
}

}  // namespace
}  // namespace vmwp::hosts
