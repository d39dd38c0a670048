// Broadcasting and the core's requests end to end: the plugin binary with the agent-core
// simulator on its pipes and vSphere simulators behind it (a directly reached ESXi host and a
// vCenter). What the core receives is read from the simulator's record of every message.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "e2e/plugin_e2e.h"
#include "support/base64.h"
#include "support/proc/process.h"
#include "support/vsphere_sim.h"

namespace vmwp {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Steady = std::chrono::steady_clock;

const std::string kEsxPassword = "esx:pa/ss@1";
const std::string kVcPassword = "vc-secret-42";

using Msg = test::CoreMessage;
using Answer = test::PluginAnswer;
using test::Base64;
using test::EventCollectors;
using test::HardwareUUIDs;
using test::HostEntry;
using test::Sessions;

class BroadcastE2E : public test::PluginE2E {
 protected:
  BroadcastE2E() : PluginE2E("be2e") {}

  // The configuration: quiet heartbeats, broker paths of their own for every kind of data, the
  // request paths this suite uses, and `extra` merged over it.
  void WriteConfig(const nlohmann::json& extra) {
    nlohmann::json cfg = {
        {"logLevel", "debug"},
        {"watchdog", {{"pingInterval", "30s"}, {"maxAttemptInterval", "2s"}}},
        {"reconnectMaxInterval", "2s"},
        {"enableRealTimeEvent", false},
        {"pluginPath",
         {{"reloadConfig", "/vmware/reloadConfig"}, {"validateConnection", "/vmware/validateConnection"}}},
        {"brokerPath",
         {{"performance", "/performance"},
          {"service", "/service"},
          {"event", "/event"},
          {"datastore", "/datastore"},
          {"sensor", "/sensor"}}},
    };
    if (extra.is_object()) cfg.merge_patch(extra);
    WriteFile("vmware_agent_plugin_cfg.json", cfg.dump(2));
  }

  // Data messages whose body is a monitoring record of `group` for host `uuid`.
  std::vector<Msg> Monitoring(const std::string& group, const std::string& uuid) const {
    std::vector<Msg> out;
    for (auto& m : Record())
      if (m.path == "/vmware/data" && m.body.is_object() && m.body.value("monitoringGroupType", "") == group &&
          m.H("Zelbarine-Esxi-Host-Id") == uuid)
        out.push_back(m);
    return out;
  }
  // Host-information messages (a one-element server list) for host `uuid`.
  std::vector<Msg> HostInfo(const std::string& uuid) const {
    std::vector<Msg> out;
    for (auto& m : Record())
      if (m.path == "/vmware/data" && m.body.is_array() && m.body.size() == 1 && m.body[0].contains("hosts") &&
          m.H("Zelbarine-Esxi-Host-Id") == uuid)
        out.push_back(m);
    return out;
  }
  std::vector<Msg> VCenterInfo() const {
    std::vector<Msg> out;
    for (auto& m : Record())
      if (m.path == "/vmware/data" && m.Has("Zelbarine-Vcenter-Id")) out.push_back(m);
    return out;
  }
};

// Two simulators behind the plugin: a directly reached ESXi host and a vCenter with one host,
// each managed once. Each host's VMkernel address is its simulator's own address, as a real
// host's management address is the one it is managed by.
class TwoServers : public BroadcastE2E {
 protected:
  void SetUp() override {
    BroadcastE2E::SetUp();
    ASSERT_NO_FATAL_FAILURE(test::StartEsxAndVCenter(esx_, vc_, kEsxPassword, kVcPassword, {"--host-ips=self"}, 1));
    esxUUID_ = HardwareUUIDs(*esx_, "root", kEsxPassword).at(0);
    vcUUID_ = HardwareUUIDs(*vc_, "administrator", kVcPassword).at(0);
    WriteHosts(nlohmann::json::array(
        {HostEntry(esxUUID_, esx_->HostPort(), "root", kEsxPassword, "", "reg-esx"),
         HostEntry(vcUUID_, vc_->HostPort(), "administrator", kVcPassword, vc_->HostPort(), "reg-vc")}));
  }
  // The checksum file's slots: address -> group -> slot.
  nlohmann::json Checksums() const {
    auto j = nlohmann::json::parse(Read("platform_vmware_checksum_cfg.json"), nullptr, false);
    return j.is_object() ? j.value("EsxiHostIP", nlohmann::json::object()) : nlohmann::json::object();
  }

  struct Managed {
    std::string uuid, address, regid;
    bool vcenter;
  };
  std::vector<Managed> Hosts() const {
    return {{esxUUID_, esx_->HostPort(), "reg-esx", false}, {vcUUID_, vc_->HostPort(), "reg-vc", true}};
  }

  std::unique_ptr<testing::VsphereSim> esx_, vc_;
  std::string esxUUID_, vcUUID_;
};

// The headers every monitoring message carries.
void ExpectIdentity(const Msg& m, const std::string& uuid, const std::string& address, const std::string& regid,
                    const std::string& broker) {
  EXPECT_EQ(m.H("Zelbarine-Esxi-Host-Id"), uuid);
  EXPECT_EQ(m.H("Zelbarine-Ipaddress"), address);
  EXPECT_EQ(m.H("Zelbarine-Regid"), regid);
  EXPECT_EQ(m.H("Zelbarine-Plugin-Broker-Path"), broker);
  EXPECT_THAT(m.H("X-Request-Id"), ::testing::MatchesRegex("[0-9a-f-]{36}"));
  EXPECT_EQ(m.body["uuid"], uuid);
  EXPECT_EQ(m.body["ipAddress"], address);
  EXPECT_EQ(m.body["regID"], regid);
  EXPECT_THAT(m.body.value("hostName", ""), Not(::testing::IsEmpty()));
}

// Keys a monitoring record of `group` may carry; every other key of the format is left out
// when empty, and these records fill nothing else.
void ExpectOnlyKeys(const nlohmann::json& body, std::set<std::string> extra) {
  std::set<std::string> allowed = {"isVCenter", "monitoringGroupType", "hostName", "ipAddress", "uuid", "regID"};
  allowed.insert(extra.begin(), extra.end());
  for (auto& [k, v] : body.items()) EXPECT_TRUE(allowed.count(k)) << "unexpected key " << k << " in " << body;
  EXPECT_TRUE(body.contains("isVCenter")) << "always written";
}

TEST_F(TwoServers, InformationBroadcastsAndAReloadThatRestartsTheLoops) {
  ASSERT_NO_FATAL_FAILURE(StartCore());
  WriteConfig({{"broadcastInterval", {{"hostsInfo", "2s"}, {"vcenterInfo", "2s"}}},
               {"snapshotIntervalInSecond", {{"hostsInfo", 3600}}}});
  ASSERT_NO_FATAL_FAILURE(StartPlugin());

  ASSERT_TRUE(test::WaitFor([&] { return VCenterInfo().size() >= 3; }, 60s)) << Read("plugin.log");
  // Host information went out once per host and is held back since (unchanged trees).
  for (const auto& [uuid, address, regid] :
       {std::tuple{esxUUID_, esx_->HostPort(), "reg-esx"}, std::tuple{vcUUID_, vc_->HostPort(), "reg-vc"}}) {
    SCOPED_TRACE(uuid);
    auto info = HostInfo(uuid);
    ASSERT_EQ(info.size(), 1u) << Read("plugin.log");
    EXPECT_EQ(info[0].H("Zelbarine-Ipaddress"), address);
    EXPECT_EQ(info[0].H("Zelbarine-Regid"), regid);
    EXPECT_THAT(info[0].H("X-Request-Id"), ::testing::MatchesRegex("[0-9a-f-]{36}"));
    const auto& server = info[0].body[0];
    EXPECT_EQ(server["uuid"], uuid);
    EXPECT_EQ(server["address"], address);
    EXPECT_EQ(server["guid"], "guid-" + uuid.substr(0, 8));
    EXPECT_EQ(server["type"], "ESXi") << "the host's product, not the endpoint's";
    EXPECT_EQ(server["isVCenter"], uuid == vcUUID_);
    ASSERT_EQ(server["hosts"].size(), 1u);
    EXPECT_EQ(server["hosts"][0]["uuid"], uuid);
  }
  // vCenter information only for the host reached through the vCenter, keyed by that host.
  for (const Msg& m : VCenterInfo()) {
    EXPECT_EQ(m.H("Zelbarine-Vcenter-Id"), vcUUID_);
    EXPECT_FALSE(m.Has("Zelbarine-Esxi-Host-Id"));
    EXPECT_FALSE(m.Has("Zelbarine-Ipaddress"));
    EXPECT_FALSE(m.Has("Zelbarine-Regid"));
    EXPECT_EQ(m.body["apiType"], "VirtualCenter");
    EXPECT_THAT(m.body.value("UUID", ""), Not(::testing::IsEmpty()));
    EXPECT_THAT(m.body.value("fullName", ""), HasSubstr("vCenter"));
  }
  // Each host's slot holds the checksum of what went out.
  nlohmann::json sums = Checksums();
  for (const std::string& address : {esx_->HostPort(), vc_->HostPort()}) {
    SCOPED_TRACE(address);
    EXPECT_THAT(sums[address]["VMWareHostInfo"].value("Value", ""), ::testing::MatchesRegex("[0-9a-f]{32}"));
  }

  // Reload: vCenter information ends, host information runs every second and is no longer
  // held back.
  WriteConfig({{"broadcastInterval", {{"hostsInfo", "1s"}}},
               {"snapshotIntervalInSecond", {{"hostsInfo", 0}}},
               {"logLevel", "info"}});
  const auto asked = Steady::now();
  Answer r = Ask("/vmware/reloadConfig");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "CONFIG RELOAD SUCCESS");
  EXPECT_GE(r.at - asked, 2s);
  const size_t vcenterAfter = VCenterInfo().size();
  ASSERT_TRUE(test::WaitFor([&] { return HostInfo(esxUUID_).size() >= 4 && HostInfo(vcUUID_).size() >= 4; }, 30s))
      << Read("plugin.log");
  EXPECT_EQ(VCenterInfo().size(), vcenterAfter) << "the vCenter loop ended with the reload";
  const std::string log = Read("plugin.log");
  EXPECT_THAT(log, HasSubstr("vcenterInfo Broadcaster: reload signal received"));
  EXPECT_THAT(log, HasSubstr("started broadcast loop for hostsInfoBroadcaster with 1s timeout"));
  EXPECT_THAT(log, HasSubstr("vcenterInfoBroadcaster: undefined broadcast interval, broadcaster is disabled!"));
  // The logger took the new level: no debug line after the update.
  const size_t updated = log.find("Log Level Update Success");
  ASSERT_NE(updated, std::string::npos);
  EXPECT_NE(log.rfind("hosts-info-broadcaster: retrieving host information...", updated), std::string::npos);
  EXPECT_EQ(log.find("hosts-info-broadcaster: retrieving host information...", updated), std::string::npos);

  // A configuration that cannot be read is answered 500 and the loops run on.
  std::ofstream(P("vmware_agent_plugin_cfg.json")) << "{ not json";
  Answer bad = Ask("/vmware/reloadConfig");
  EXPECT_EQ(bad.status, 500);
  const size_t before = HostInfo(esxUUID_).size();
  EXPECT_TRUE(test::WaitFor([&] { return HostInfo(esxUUID_).size() >= before + 2; }, 30s));

  // The host list answers with the trees of both hosts.
  Answer hosts = Ask("/vmware/hosts");
  EXPECT_EQ(hosts.status, 200);
  auto list = nlohmann::json::parse(hosts.body, nullptr, false);
  ASSERT_TRUE(list.is_array()) << hosts.body;
  EXPECT_EQ(list.size(), 2u);
}

// All monitoring loops every 3 seconds for a minute: what reaches the core per host, what change
// detection holds back and lets through again, and that the simulators are left as they were.
TEST_F(TwoServers, MonitoringBroadcastsEveryThreeSeconds) {
  ASSERT_NO_FATAL_FAILURE(StartCore());
  nlohmann::json every3s = nlohmann::json::object();
  for (const char* n : {"hostsInfo", "vcenterInfo", "performance", "services", "events", "sensors", "datastores"})
    every3s[n] = "3s";
  WriteConfig({{"broadcastInterval", every3s},
               {"snapshotIntervalInSecond", {{"hostsInfo", 3600}, {"services", 3600}, {"datastore", 3600}}}});
  ASSERT_NO_FATAL_FAILURE(StartPlugin());
  const auto started = Steady::now();

  // Sessions while collections come and go: the long-lived client of each server plus the
  // collections in flight, never more.
  int maxVc = 0, maxEsx = 0;
  while (Steady::now() - started < 60s) {
    maxVc = std::max(maxVc, Sessions(*vc_));
    maxEsx = std::max(maxEsx, Sessions(*esx_));
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_LE(maxVc, 1 + 7);
  EXPECT_LE(maxEsx, 1 + 7);

  const std::string log = Read("plugin.log");
  for (const Managed& h : Hosts()) {
    SCOPED_TRACE(h.address);
    // Performance every cycle with all 18 counters.
    auto perf = Monitoring("VMWarePerformance", h.uuid);
    EXPECT_GE(perf.size(), 12u) << log;
    for (const Msg& m : perf) {
      ExpectIdentity(m, h.uuid, h.address, h.regid, "/performance");
      ExpectOnlyKeys(m.body, {"performanceMetrics"});
      EXPECT_EQ(m.body["isVCenter"], h.vcenter);
      const auto& pm = m.body["performanceMetrics"];
      EXPECT_EQ(pm.size(), 18u) << pm;
      for (const char* k : {"netBytesRx", "netBytesTx", "cpuCoresNum", "cpuUtilization", "cpuTotalCapacity",
                            "cpuReadySummation", "memoryUtilizationMB", "memoryActiveAverageMB",
                            "memoryCompressedAverageMB", "memoryConsumedAverageMB", "memoryOverheadAverageMB",
                            "memorySharedAverageMB", "memorySwapInAverageMB", "memorySwapOutAverageMB",
                            "memorySwapUsedAverageMB", "memoryVmmemctlAverageMB", "memoryTotalCapacityMB"})
        EXPECT_TRUE(pm.contains(k) && pm[k].is_number_integer()) << k;
      EXPECT_TRUE(pm.contains("memoryState") && pm["memoryState"].is_string());
      EXPECT_GT(pm.value("memoryTotalCapacityMB", 0), 0);
    }
    // Sensors and events every cycle.
    auto sensors = Monitoring("VMWareSensor", h.uuid);
    EXPECT_GE(sensors.size(), 12u);
    for (const Msg& m : sensors) {
      ExpectIdentity(m, h.uuid, h.address, h.regid, "/sensor");
      ExpectOnlyKeys(m.body, {"sensors"});
    }
    auto events = Monitoring("VMWareEvent", h.uuid);
    EXPECT_GE(events.size(), 12u);
    size_t withEvents = 0;
    for (const Msg& m : events) {
      ExpectIdentity(m, h.uuid, h.address, h.regid, "/event");
      ExpectOnlyKeys(m.body, {"events"});
      for (const auto& e : m.body.value("events", nlohmann::json::array())) {
        ++withEvents;
        EXPECT_TRUE(e.contains("createdTimeUTC"));
        EXPECT_FALSE(e.contains("category"));
        EXPECT_EQ(e.value("message", "").find("logged"), std::string::npos)
            << "the logins of the collections are no events of the host: " << e;
      }
    }
    EXPECT_GT(withEvents, 0u) << "the host's machines were created and powered on at start";
    // Services and datastores once: unchanged since, and within their snapshot interval.
    auto services = Monitoring("VMWareServices", h.uuid);
    ASSERT_EQ(services.size(), 1u);
    ExpectIdentity(services[0], h.uuid, h.address, h.regid, "/service");
    ExpectOnlyKeys(services[0].body, {"services"});
    EXPECT_FALSE(services[0].body["services"].empty());
    auto datastores = Monitoring("VMWareDatastore", h.uuid);
    ASSERT_EQ(datastores.size(), 1u);
    ExpectIdentity(datastores[0], h.uuid, h.address, h.regid, "/datastore");
    ExpectOnlyKeys(datastores[0].body, {"dataStores"});
    EXPECT_GT(datastores[0].body["dataStores"][0].value("capacityMB", 0), 0);
    // Host information once.
    EXPECT_EQ(HostInfo(h.uuid).size(), 1u);
  }
  // vCenter information every cycle, for the vCenter-managed host only, with only its key.
  auto vcInfo = VCenterInfo();
  EXPECT_GE(vcInfo.size(), 12u);
  for (const Msg& m : vcInfo) {
    EXPECT_EQ(m.H("Zelbarine-Vcenter-Id"), vcUUID_);
    EXPECT_FALSE(m.Has("Zelbarine-Esxi-Host-Id") || m.Has("Zelbarine-Ipaddress") || m.Has("Zelbarine-Regid"));
  }
  // The checksum file: a slot per address and group, with the checksum of what was accepted.
  nlohmann::json sums = Checksums();
  EXPECT_EQ(sums.size(), 2u) << sums;
  for (const Managed& h : Hosts()) {
    SCOPED_TRACE(h.address);
    for (const char* g : {"VMWareServices", "VMWareDatastore", "VMWareHostInfo"})
      EXPECT_THAT(sums[h.address][g].value("Value", ""), ::testing::MatchesRegex("[0-9a-f]{32}")) << g;
    EXPECT_EQ(sums[h.address]["VMWareEvent"].value("Value", "x"), "");
    EXPECT_THAT(sums[h.address]["VMWareEvent"].value("LastSnapshotSentAt", ""), HasSubstr("Z"));
  }

  // With snapshot intervals of 4 seconds the unchanged content goes out again.
  WriteConfig({{"broadcastInterval", {{"services", "2s"}, {"datastores", "2s"}, {"hostsInfo", "2s"}}},
               {"snapshotIntervalInSecond", {{"hostsInfo", 4}, {"services", 4}, {"datastore", 4}}}});
  ASSERT_EQ(Ask("/vmware/reloadConfig").body, "CONFIG RELOAD SUCCESS");
  EXPECT_TRUE(test::WaitFor(
      [&] {
        for (const Managed& h : Hosts())
          if (Monitoring("VMWareServices", h.uuid).size() < 3 || Monitoring("VMWareDatastore", h.uuid).size() < 3 ||
              HostInfo(h.uuid).size() < 3)
            return false;
        return true;
      },
      30s))
      << Read("plugin.log");

  // Without loops, every collection's session is gone and no event history collector is left.
  WriteConfig({});
  ASSERT_EQ(Ask("/vmware/reloadConfig").body, "CONFIG RELOAD SUCCESS");
  EXPECT_TRUE(test::WaitFor([&] { return Sessions(*vc_) == 1 && Sessions(*esx_) == 1; }, 20s))
      << "vc " << Sessions(*vc_) << " esx " << Sessions(*esx_);
  EXPECT_EQ(EventCollectors(*vc_), 0);
  EXPECT_EQ(EventCollectors(*esx_), 0);
  EXPECT_THAT(Read("plugin.log"), Not(HasSubstr(kVcPassword)));
  EXPECT_THAT(Read("plugin.log"), Not(HasSubstr(kEsxPassword)));
}

// An orderly stop in the middle of everything: loops every second, a data request whose data is
// still to be sent. The plugin ends promptly with code 0, every task joined, and the servers
// hold no session and no event history collector of it.
TEST_F(TwoServers, StopInTheMiddleOfBroadcastsLeavesNothingBehind) {
  ASSERT_NO_FATAL_FAILURE(StartCore());
  nlohmann::json every1s = nlohmann::json::object();
  for (const char* n : {"hostsInfo", "vcenterInfo", "performance", "services", "events", "sensors", "datastores"})
    every1s[n] = "1s";
  WriteConfig({{"broadcastInterval", every1s}});
  ASSERT_NO_FATAL_FAILURE(StartPlugin());
  ASSERT_TRUE(test::WaitFor([&] { return Monitoring("VMWareEvent", vcUUID_).size() >= 3; }, 30s)) << Read("plugin.log");

  ASSERT_EQ(Ask("/vmware/metrics/events", std::nullopt, "11111111-2222-4333-8444-555555555555").status, 204);
  const auto stopAt = Steady::now();
  plugin_->Signal(SIGTERM);
  EXPECT_EQ(plugin_->Wait(10s), 0);
  EXPECT_LT(Steady::now() - stopAt, 5s);
  for (const Msg& m : Record())
    EXPECT_NE(m.H("X-Request-Id"), "11111111-2222-4333-8444-555555555555") << "the stop came before the second";

  EXPECT_EQ(Sessions(*vc_), 0);
  EXPECT_EQ(Sessions(*esx_), 0);
  EXPECT_EQ(EventCollectors(*vc_), 0);
  EXPECT_EQ(EventCollectors(*esx_), 0);
  const std::string log = Read("plugin.log");
  EXPECT_THAT(log, HasSubstr("performanceBroadcaster: cancel signal received"));
  EXPECT_THAT(log, Not(HasSubstr("did not stop within")));
  EXPECT_THAT(Read("plugin.err"), Not(HasSubstr("Sanitizer")));
}

// Data on demand: 204 at once, the data a second later under the request's transaction id.
TEST_F(TwoServers, DataRequestsAnswer204AndSendTheDataAfterwards) {
  ASSERT_NO_FATAL_FAILURE(StartCore());
  WriteConfig({});
  ASSERT_NO_FATAL_FAILURE(StartPlugin());

  struct Case {
    std::string path, group, broker;
  };
  const std::vector<Case> cases = {
      {"/vmware/metrics/services", "VMWareServices", "/service"},
      {"/vmware/metrics/performance", "VMWarePerformance", "/performance"},
      {"/vmware/metrics/events", "VMWareEvent", "/event"},
      {"/vmware/metrics/datastores", "VMWareDatastore", "/datastore"},
      {"/vmware/metrics/sensors", "VMWareSensor", "/sensor"},
      {"/vmware/metrics/services", "VMWareServices", "/service"},  // unchanged, sent again
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string tx = "00000000-0000-4000-8000-00000000000" + std::to_string(n++);
    auto forTx = [&] {
      std::vector<Msg> out;
      for (const Managed& h : Hosts())
        for (auto& m : Monitoring(c.group, h.uuid))
          if (m.H("X-Request-Id") == tx) out.push_back(m);
      return out;
    };
    Answer a = Ask(c.path, std::nullopt, tx);
    EXPECT_EQ(a.status, 204);
    EXPECT_EQ(a.headers["Zelbarine-Plugin-Broker-Path"], c.broker);
    EXPECT_EQ(a.headers["X-Request-Id"], tx);
    EXPECT_TRUE(forTx().empty()) << "the data follows the answer";
    ASSERT_TRUE(test::WaitFor([&] { return forTx().size() == 2; }, 2s)) << Read("plugin.log");
    EXPECT_GE(Steady::now() - a.at, 900ms);
    for (const Msg& m : forTx()) EXPECT_EQ(m.H("Zelbarine-Plugin-Broker-Path"), c.broker);
  }
  // Collector kinds this build has no collector for have no route.
  EXPECT_EQ(Ask("/vmware/asset").status, 404);
}

// The core refuses the events of two cycles (503), then accepts them: every event of the
// meantime reaches it once, in an accepted message. The host is entered as localhost with the
// port, which the simulator's host (localhost.localdomain, VMkernel address 127.0.0.1) matches
// by name only.
TEST_F(BroadcastE2E, EventsRefusedForTwoCyclesArriveOnceAfterwards) {
  testing::VsphereSimOptions o;
  o.username = "root";
  o.password = kEsxPassword;
  auto sim = testing::VsphereSim::Start(o);
  ASSERT_TRUE(sim) << sim.error().Text();
  const std::string uuid = HardwareUUIDs(**sim, "root", kEsxPassword).at(0);
  const std::string address = "localhost:" + std::to_string((*sim)->Port());
  WriteHosts(nlohmann::json::array({HostEntry(uuid, address, "root", kEsxPassword, "", "reg-esx")}));
  ASSERT_NO_FATAL_FAILURE(StartCore({"--status-for", "/vmware/data:503:2"}));
  WriteConfig({{"broadcastInterval", {{"events", "1s"}}}});

  // One machine is powered off before the first cycle and on again while the core refuses.
  std::string machine;
  auto power = [&](bool off) {
    test::WithHostSystems(**sim, "root", kEsxPassword, {"vm"},
                          [&](vsphere::Client& c, const std::vector<vsphere::ObjectContent>& hs) {
                            ASSERT_EQ(hs.size(), 1u);
                            const auto vm = hs[0].Refs("vm").at(0);
                            auto name = c.RetrieveOne(Context(), vm, {"name"});
                            ASSERT_TRUE(name) << name.error().Text();
                            machine = name->String("name");
                            Error err = off ? c.PowerOffVM(Context(), vm) : c.PowerOnVM(Context(), vm);
                            ASSERT_FALSE(err) << err.Text();
                          });
  };
  ASSERT_NO_FATAL_FAILURE(power(true));
  ASSERT_NO_FATAL_FAILURE(StartPlugin());
  auto events = [&](int status) {
    std::vector<Msg> out;
    for (const Msg& m : Monitoring("VMWareEvent", uuid))
      if (m.status == status) out.push_back(m);
    return out;
  };
  ASSERT_TRUE(test::WaitFor([&] { return !events(503).empty(); }, 30s)) << Read("plugin.log");
  const std::string poweredOnAfter = Time::Now().RFC3339Nano();
  ASSERT_NO_FATAL_FAILURE(power(false));
  ASSERT_TRUE(test::WaitFor([&] { return events(503).size() == 2 && events(200).size() >= 3; }, 30s))
      << Read("plugin.log");

  // Each event of the accepted messages once; the two power changes among them.
  std::map<std::string, int> seen;
  for (const Msg& m : events(200)) {
    EXPECT_EQ(m.H("Zelbarine-Ipaddress"), address);
    for (const auto& e : m.body.value("events", nlohmann::json::array()))
      ++seen[e.value("createdTimeUTC", "") + " " + e.value("message", "")];
  }
  int off = 0, on = 0;
  for (const auto& [event, n] : seen) {
    EXPECT_EQ(n, 1) << event;
    EXPECT_EQ(event.find("logged"), std::string::npos) << "the sessions' logins are not the host's events: " << event;
    off += event.find(machine + " on ") != std::string::npos && event.find("is powered off") != std::string::npos;
    auto when = ParseRFC3339(event.substr(0, event.find(' ')));
    on += event.find(machine + " on ") != std::string::npos && event.find("is powered on") != std::string::npos &&
          when && !(*when < *ParseRFC3339(poweredOnAfter));
  }
  EXPECT_EQ(off, 1) << "refused twice, accepted once";
  EXPECT_EQ(on, 1) << "the power-on of the meantime";
  bool refusedOff = false;
  for (const Msg& m : events(503))
    for (const auto& e : m.body.value("events", nlohmann::json::array()))
      refusedOff = refusedOff || e.value("message", "").find("is powered off") != std::string::npos;
  EXPECT_TRUE(refusedOff) << "the power-off went out first in a refused message";
  const std::string log = Read("plugin.log");
  EXPECT_THAT(log, HasSubstr("hosts-events-broadcaster: nothing sent (0 of 1 records accepted, 1 not accepted by the core)"));
  EXPECT_THAT(log, HasSubstr("hosts-events-broadcaster: message sent successfully (1 of 1 records accepted)"));
  EXPECT_THAT(log, Not(HasSubstr("matches no host system")));
}

// A vCenter with two hosts: the managed host is found among them by its address, not by order.
TEST_F(BroadcastE2E, HostsBehindAVCenterAreMatchedByAddress) {
  testing::VsphereSimOptions vc;
  vc.model = "vcenter";
  vc.hosts = 2;
  vc.clusters = 0;
  vc.username = "administrator";
  vc.password = kVcPassword;
  vc.extra_args = {"--host-ips=127.0.0.3,self"};
  auto sim = testing::VsphereSim::Start(vc);
  ASSERT_TRUE(sim) << sim.error().Text();
  auto uuids = HardwareUUIDs(**sim, "administrator", kVcPassword);
  ASSERT_EQ(uuids.size(), 2u);
  const std::string address = (*sim)->HostPort();
  WriteHosts(nlohmann::json::array(
      {HostEntry(uuids[1], address, "administrator", kVcPassword, address, "reg-second")}));
  ASSERT_NO_FATAL_FAILURE(StartCore());
  WriteConfig({});
  ASSERT_NO_FATAL_FAILURE(StartPlugin());

  for (const char* path : {"/vmware/metrics/performance", "/vmware/metrics/services"}) {
    ASSERT_EQ(Ask(path).status, 204);
  }
  ASSERT_TRUE(test::WaitFor([&] {
    return Monitoring("VMWarePerformance", uuids[1]).size() == 1 && Monitoring("VMWareServices", uuids[1]).size() == 1;
  }, 5s)) << Read("plugin.log");
  EXPECT_EQ(Monitoring("VMWarePerformance", uuids[1])[0].body["hostName"], address)
      << "the second host system, the one with the managed address";
  Answer hosts = Ask("/vmware/hosts");
  auto list = nlohmann::json::parse(hosts.body, nullptr, false);
  ASSERT_TRUE(list.is_array() && list.size() == 1) << hosts.body;
  ASSERT_EQ(list[0]["hosts"].size(), 1u);
  EXPECT_EQ(list[0]["hosts"][0]["uuid"], uuids[1]);
}

// Credential validation logs in at the address alone (port 443): a simulator listens there, on
// a loopback address of its own with a certificate made for that address.
TEST_F(BroadcastE2E, CredentialValidationAnswersAsTheCoreExpects) {
  testing::VsphereSimOptions o;
  o.model = "vcenter";
  o.hosts = 2;
  o.clusters = 0;
  o.username = "administrator";
  o.password = kVcPassword;
  std::unique_ptr<testing::VsphereSim> sim;
  std::string ip;
  ASSERT_NO_FATAL_FAILURE(test::StartAtPort443(77, P("val-tls"), o, sim, ip));

  // The plugin needs one managed host to start; it is another simulator.
  testing::VsphereSimOptions eo;
  eo.username = "root";
  eo.password = kEsxPassword;
  auto esx = testing::VsphereSim::Start(eo);
  ASSERT_TRUE(esx) << esx.error().Text();
  const std::string esxUUID = HardwareUUIDs(**esx, "root", kEsxPassword).at(0);
  WriteHosts(nlohmann::json::array({HostEntry(esxUUID, (*esx)->HostPort(), "root", kEsxPassword, "", "reg-esx")}));
  ASSERT_NO_FATAL_FAILURE(StartCore());
  WriteConfig({});
  ASSERT_NO_FATAL_FAILURE(StartPlugin());

  auto cred = [&](const std::string& address, const std::string& pass) {
    return Base64(nlohmann::json{{"port", 443}, {"protocol", "https"}, {"address", address},
                                 {"username", "administrator"}, {"password", pass}}
                      .dump());
  };
  Answer good = Ask("/vmware/validateConnection", cred(ip, kVcPassword), "tx-good");
  EXPECT_EQ(good.status, 200) << good.body << Read("plugin.log");
  auto body = nlohmann::json::parse(good.body, nullptr, false);
  ASSERT_TRUE(body.is_object()) << good.body;
  EXPECT_EQ(body["statuscode"], 200);
  EXPECT_EQ(body["hosts"].size(), 2u) << "each host system's name with its management address";
  EXPECT_FALSE(body.contains("err"));
  EXPECT_EQ(good.headers["X-Request-Id"], "tx-good");

  Answer wrong = Ask("/vmware/validateConnection", cred(ip, "not-the-password"));
  EXPECT_EQ(wrong.status, 404);
  EXPECT_EQ(wrong.body, R"({"statuscode":404,"err":{}})");

  Answer plain = Ask("/vmware/validateConnection", R"({"address":")" + ip + R"(","password":"x"})");
  EXPECT_EQ(plain.status, 500);
  EXPECT_EQ(plain.headers["Zelbarine-Plugin-Error-Code"],
            "ValidateCredential failed:Message Decoding Error illegal base64 data at input byte 0");

  Answer invalid = Ask("/vmware/validateConnection", cred("esx01.example", ""));
  EXPECT_EQ(invalid.status, 500);
  EXPECT_EQ(invalid.body, "Ip is not valid | Username or Password is not valid ");

  auto sessions = sim->SessionCount();
  ASSERT_TRUE(sessions);
  EXPECT_EQ(*sessions, 0) << "every validation logs out";
  EXPECT_THAT(Read("plugin.log"), Not(HasSubstr(kVcPassword)));
  EXPECT_THAT(Read("plugin.log"), HasSubstr("Validation of IP : " + ip + " Success Object : {200 <nil> map["));
}

}  // namespace
}  // namespace vmwp
