// The hosts metrics facade against the vSphere simulator (a directly reached ESXi host, a
// vCenter with two hosts, a vCenter with one) and, where the simulator cannot produce the
// data, against recorded answers: host-system choice and selection, identity headers and
// envelopes, per-host failures, the monitoring records, the events window, and what the
// collections leave behind on the servers (sessions, event history collectors, connections).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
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

class FacadeTest : public ::testing::Test {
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

  std::unique_ptr<Metrics> Facade(vmware::CollectorFactory nvm = {}) {
    MetricsDeps deps;
    deps.checksumSrv = checksum::GetHandler(*store.file, nullptr, *log);
    deps.hosts = &hosts;
    return NewHostsMetrics(*log, service, std::move(nvm), std::move(deps));
  }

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
  std::pair<logger::Log*, std::shared_ptr<fakes::CaptureWriter>> captured = fakes::CaptureLogger();
  logger::Log* log = captured.first;
  std::shared_ptr<fakes::CaptureWriter> lines = captured.second;
  vmware::metrics service{*log};
  model::ManagedHostList hosts;
  TempStore store;
};
std::unique_ptr<VsphereSim> FacadeTest::esx_, FacadeTest::vc_, FacadeTest::single_;

TEST_F(FacadeTest, CollectorRunsOnTheHostSystemThatCarriesTheManagedAddress) {
  hosts.Replace({Direct(), ViaVCenterA(), ViaVCenterB(), ViaVCenterNoMatch(), SingleHostVCenter()});
  auto facade = Facade(vmware::MakeCollector<probeCollector>());
  auto got = facade->Asset("tx-asset");
  ASSERT_EQ(got.size(), 5u) << lines->All();

  struct Want {
    const char* name;
    std::string data;
  } want[] = {
      {"direct ESXi host, its only host system", ""},
      {"vCenter host matched by the ESXi address", R"({"isVCenter":true,"hostSystem":"DC0_H0","emptyObject":false,"counters":0})"},
      {"vCenter host matched by the second address", R"({"isVCenter":true,"hostSystem":"DC0_H1","emptyObject":false,"counters":0})"},
      {"no host system matches: an empty object", R"({"isVCenter":true,"hostSystem":"","emptyObject":true,"counters":0})"},
      {"a single host system is taken unmatched", R"({"isVCenter":true,"hostSystem":"DC0_H0","emptyObject":false,"counters":0})"},
  };
  const std::vector<model::Host> list = *hosts.Get();
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(got[i].Header, (std::map<protocol::HeaderKey, std::string>{{"Zelbarine-Esxi-Host-Id", list[i].UUID},
                                                                           {"Zelbarine-Ipaddress", list[i].Address},
                                                                           {"Zelbarine-Regid", list[i].RegID}}));
    const auto* probe = got[i].Data.As<vmware::parentData<Probe>>();
    ASSERT_NE(probe, nullptr);
    if (i == 0) {
      EXPECT_FALSE(probe->IsVCenter);
      EXPECT_FALSE(probe->Data.EmptyObject);
      EXPECT_FALSE(probe->Data.HostSystem.empty());
      continue;
    }
    EXPECT_EQ(JSON(got[i].Data), want[i].data);
  }
  EXPECT_EQ(lines->Count("ERROR"), 0) << lines->All();
}

TEST_F(FacadeTest, CollectorOperationsSkipAFailingHostAndNameEmptyLists) {
  using Op = std::function<std::vector<model::NonVirtualizationData>(Metrics&)>;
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
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].Header.at("Zelbarine-Esxi-Host-Id"), "uuid-direct");
    EXPECT_EQ(got[1].Header.at("Zelbarine-Esxi-Host-Id"), "uuid-vc-b");
    EXPECT_EQ(lines->Count("ERROR"), errors + 1);
    EXPECT_EQ(lines->Count(failure), failures + 1) << lines->All();
    const int counters = got[1].Data.As<vmware::parentData<Probe>>()->Data.Counters;
    EXPECT_EQ(counters, std::string(c.name) == "HostsGenericPerformance" ? 2 : 0);

    hosts.Replace({});
    EXPECT_TRUE(c.op(*facade).empty());
    EXPECT_EQ(lines->Count(noHosts), empties + 1) << lines->All();
  }
  // A collector that throws fails its own host only.
  hosts.Replace({ViaVCenterA(), ViaVCenterB()});
  auto throwing = Facade(vmware::MakeCollector<throwingCollector>());
  auto got = throwing->Asset("tx");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Data.As<Probe>()->HostSystem, "DC0_H0");
  EXPECT_EQ(lines->Count("Unable to fetch Asset Data for host with IP " + vc_->HostPort() +
                         ",error : collector failed: broken record"),
            1);
  // A facade without a collector reports every host as failed instead of running nothing.
  hosts.Replace({Direct()});
  EXPECT_TRUE(Facade()->Asset("tx").empty());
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
  // Records per operation: performance and datastores take a lone host system unmatched; the
  // others report only host systems that carry the managed address.
  struct Case {
    const char* name;
    model::Host host;
    size_t perf, services, events, datastores, sensors;
    std::string hostName;
  } cases[] = {
      {"matching host of two", ViaVCenterB(), 1, 1, 1, 1, 1, vc_->HostPort()},
      {"none of two matches", ViaVCenterNoMatch(), 0, 0, 0, 0, 0, ""},
      {"lone host that does not match", SingleHostVCenter(), 1, 0, 0, 1, 0, "127.0.0.1"},
  };
  auto facade = Facade();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hosts.Replace({c.host});
    const size_t want[] = {c.perf, c.services, c.events, c.datastores, c.sensors};
    for (size_t i = 0; i < std::size(kMonitoring); ++i) {
      SCOPED_TRACE(kMonitoring[i].name);
      auto got = kMonitoring[i].op(*facade);
      ASSERT_TRUE(got.ok());
      ASSERT_EQ(got->Data.size(), want[i]) << lines->All();
      for (const auto& r : got->Data) {
        EXPECT_TRUE(r->IsVCenter);
        EXPECT_EQ(r->HostName, c.hostName);
        EXPECT_EQ(r->IPAddress, c.host.Address);
      }
    }
  }
  EXPECT_EQ(lines->Count("DataNotRetrivedErr"), 0) << lines->All();
}

TEST_F(FacadeTest, EventsWindowContinuesWithoutLosingOrRepeatingEvents) {
  hosts.Replace({Direct()});
  auto facade = Facade();  // with the real clock
  auto slot = [&] {
    auto h = checksum::GetHandler(*store.file, nullptr, *log);
    auto s = h->GetChecksumData("tx", "VMWareEvent", esx_->HostPort());
    EXPECT_TRUE(s.ok());
    return s.ok() ? s->LastSnapshotSentAt : Time();
  };

  // Four windows. The simulator ignores the time range and answers every collector with its
  // newest event (this collection's own login, posted before the window's end is read) and its
  // oldest ones (the start-up events), so only the window keeps a run from repeating events.
  const Time start = Time::Now();
  std::vector<Time> ends;
  std::vector<std::vector<sm::Event>> windows;
  for (int i = 0; i < 4; ++i) {
    auto got = facade->Events("tx");
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(got->Data.size(), 1u) << lines->All();
    ends.push_back(slot());
    windows.push_back(got->Data[0]->Events);
  }
  for (size_t i = 0; i < windows.size(); ++i) {
    SCOPED_TRACE("window " + std::to_string(i));
    Time begin = i == 0 ? ends[0] : ends[i - 1];
    if (i == 0) begin.unix_sec -= 20 * 60;
    EXPECT_TRUE(start < ends[i]);
    int logins = 0;
    for (const sm::Event& e : windows[i]) {
      EXPECT_FALSE(e.CreatedTimeUTC < begin) << e.CreatedTimeUTC.RFC3339Nano();
      EXPECT_FALSE(ends[i] < e.CreatedTimeUTC) << e.CreatedTimeUTC.RFC3339Nano();
      if (!(e.CreatedTimeUTC < start) && e.Message.find("logged in") != std::string::npos) ++logins;
      for (size_t j = i + 1; j < windows.size(); ++j) {
        for (const sm::Event& later : windows[j]) {
          if (later == e) {
            EXPECT_EQ(e.CreatedTimeUTC, ends[i]) << "only an event on the edge is read twice";
          }
        }
      }
    }
    EXPECT_EQ(logins, 1) << "this collection's own login, in no other window";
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
    EXPECT_EQ(collecting->Relations("tx").size(), 5u);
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
        auto got = collecting->Asset("tx");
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
// `failFirst` of them.
class countingService final : public vmware::Metrics {
 public:
  explicit countingService(logger::Log& log) : real_(log) {}
  Result<std::string> APIVersion(const model::Host& h) override { return real_.APIVersion(h); }
  Result<std::vector<vsphere::ObjectContent>> HostSystems(const Context& ctx, vsphere::Client& conn,
                                                          const model::Host& h,
                                                          const std::vector<std::string>& paths) override {
    ++reads[h.VCenterIP.empty() ? h.Address : h.VCenterIP];
    if (failFirst > 0) {
      --failFirst;
      return Error::New("read refused");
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
    auto asset = facade->Asset("tx");
    ASSERT_EQ(asset.size(), 4u) << lines->All();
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

TEST(EventsRecorded, PagedWindowsFromTheStoredEndAndNoAdvanceAfterAFailure) {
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

  auto [log, lines] = fakes::CaptureLogger();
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
    return std::string("<filter><time><beginTime>") + begin + "</beginTime><endTime>" + end + "</endTime></time></filter>";
  };

  // First window: the 20 minutes before t0, all 250 events in pages of 100, 100, 50.
  auto first = facade->Events("tx");
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->Data.size(), 1u) << lines->All();
  EXPECT_TRUE(first->Data[0]->IsVCenter);
  EXPECT_EQ(first->Data[0]->Events.size(), 250u);
  EXPECT_EQ(first->Data[0]->Events.back().Message, "event 249");
  EXPECT_EQ(fake->Count("ReadNextEvents"), 4);

  // Ten minutes later the window is exactly the ten minutes since t0: of the same answer only
  // the event on the edge is in it.
  clk->Advance(std::chrono::minutes(10));
  auto second = facade->Events("tx");
  ASSERT_TRUE(second.ok() && second->Data.size() == 1u);
  ASSERT_EQ(second->Data[0]->Events.size(), 1u);
  EXPECT_EQ(second->Data[0]->Events[0].Message, "event 249");

  // A failed read leaves the window's start where it was; the next run reads the whole gap.
  clk->Advance(std::chrono::minutes(5));
  fail = true;
  auto third = facade->Events("tx");
  ASSERT_TRUE(third.ok());
  EXPECT_TRUE(third->Data.empty());
  EXPECT_EQ(lines->Count("DataNotRetrivedErr Unable to fetch Events Data for host with IP 10.0.0.5,error : "), 1);
  fail = false;
  clk->Advance(std::chrono::minutes(5));
  ASSERT_TRUE(facade->Events("tx").ok());

  EXPECT_THAT(filters(), ElementsAre(window("2024-01-31T09:40:00Z", "2024-01-31T10:00:00Z"),
                                     window("2024-01-31T10:00:00Z", "2024-01-31T10:10:00Z"),
                                     window("2024-01-31T10:10:00Z", "2024-01-31T10:15:00Z"),
                                     window("2024-01-31T10:10:00Z", "2024-01-31T10:20:00Z")));
  EXPECT_EQ(fake->Count("DestroyCollector"), 4) << "every collector is destroyed, the failed one too";
  EXPECT_EQ(fake->Count("Logout"), 4) << "every session is logged out";
}

}  // namespace
}  // namespace vmwp::hosts
