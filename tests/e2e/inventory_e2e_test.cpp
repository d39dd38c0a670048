// The host inventory end to end: the plugin binary with the agent-core simulator on its pipes
// and vSphere simulators behind it (a directly reached ESXi host and a one-host vCenter whose
// host sits in a cluster). What the core receives is read from the simulator's record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "e2e/plugin_e2e.h"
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
using test::HostEntry;
using test::Sessions;

// What a simulator's host system holds: its hardware uuid and its machines' instance uuids.
struct ServerHost {
  std::string uuid;
  std::set<std::string> instances;
};

class InventoryE2E : public test::PluginE2E {
 protected:
  InventoryE2E() : PluginE2E("ie2e") {}

  static std::unique_ptr<testing::VsphereSim> Sim(testing::VsphereSimOptions o) {
    auto s = testing::VsphereSim::Start(o);
    EXPECT_TRUE(s) << s.error().Text();
    return s ? std::move(*s) : nullptr;
  }

  // The host systems of a simulator, in server order, with their machines.
  static std::vector<ServerHost> Hosts(const testing::VsphereSim& sim, const std::string& user, const std::string& pass) {
    std::vector<ServerHost> out;
    test::WithHostSystems(sim, user, pass, {"summary", "vm"},
                          [&](vsphere::Client& conn, const std::vector<vsphere::ObjectContent>& systems) {
                            for (const auto& s : systems) {
                              ServerHost sh{s.String("summary.hardware.uuid"), {}};
                              auto vms = conn.Retrieve(Context(), s.Refs("vm"), {"config.instanceUuid"});
                              EXPECT_TRUE(vms);
                              if (vms)
                                for (auto& vm : *vms) sh.instances.insert(vm.String("config.instanceUuid"));
                              out.push_back(std::move(sh));
                            }
                          });
    return out;
  }

  // The core, then the plugin with inventory broker and route and `extra` merged over them.
  void Start(const nlohmann::json& extra) {
    ASSERT_NO_FATAL_FAILURE(StartCore());
    nlohmann::json cfg = {
        {"logLevel", "debug"},
        {"watchdog", {{"pingInterval", "30s"}, {"maxAttemptInterval", "2s"}}},
        {"reconnectMaxInterval", "2s"},
        {"enableRealTimeEvent", false},
        {"brokerPath", {{"hostsInventory", "/inventory"}}},
        {"pluginPath", {{"hostsInventory", "/vmware/hostsInventory"}}},
    };
    if (extra.is_object()) cfg.merge_patch(extra);
    WriteFile("vmware_agent_plugin_cfg.json", cfg.dump(2));
    ASSERT_NO_FATAL_FAILURE(StartPlugin());
  }

  // Inventory messages the core received for host `uuid`.
  std::vector<Msg> Inventory(const std::string& uuid) const {
    std::vector<Msg> out;
    for (auto& m : Record())
      if (m.path == "/vmware/data" && m.body.is_object() && m.body.contains("hostType") &&
          m.H("Zelbarine-Esxi-Host-Id") == uuid)
        out.push_back(std::move(m));
    return out;
  }
};

// A directly reached ESXi host and a vCenter with one cluster of one host, both with snapshot
// trees and (the vCenter) a distributed switch.
class TwoServers : public InventoryE2E {
 protected:
  void SetUp() override {
    InventoryE2E::SetUp();
    testing::VsphereSimOptions esx;
    esx.username = "root";
    esx.password = kEsxPassword;
    esx.vms = 3;
    esx.extra_args = {"--host-ips=self", "--inventory-extras"};
    esx_ = Sim(esx);
    testing::VsphereSimOptions vc;
    vc.model = "vcenter";
    vc.hosts = 0;
    vc.clusters = 1;
    vc.cluster_hosts = 1;
    vc.vms = 2;
    vc.username = "administrator";
    vc.password = kVcPassword;
    vc.extra_args = {"--host-ips=self", "--inventory-extras"};
    vc_ = Sim(vc);
    ASSERT_TRUE(esx_ && vc_);
    auto e = Hosts(*esx_, "root", kEsxPassword);
    auto v = Hosts(*vc_, "administrator", kVcPassword);
    ASSERT_EQ(e.size(), 1u);
    ASSERT_EQ(v.size(), 1u);
    esxHost_ = e[0];
    vcHost_ = v[0];
    WriteHosts(nlohmann::json::array(
        {HostEntry(esxHost_.uuid, esx_->HostPort(), "root", kEsxPassword, "", "reg-esx"),
         HostEntry(vcHost_.uuid, vc_->HostPort(), "administrator", kVcPassword, vc_->HostPort(), "reg-vc")}));
  }
  struct Managed {
    const ServerHost* host;
    const testing::VsphereSim* sim;
    std::string regid;
    bool vcenter;
  };
  std::vector<Managed> All() const { return {{&esxHost_, esx_.get(), "reg-esx", false}, {&vcHost_, vc_.get(), "reg-vc", true}}; }

  // One inventory message of a managed host, as the core must see it.
  static void ExpectRecord(const Msg& m, const Managed& h, const std::string& broker) {
    EXPECT_EQ(m.H("Zelbarine-Esxi-Host-Id"), h.host->uuid);
    EXPECT_EQ(m.H("Zelbarine-Ipaddress"), h.sim->HostPort());
    EXPECT_EQ(m.H("Zelbarine-Regid"), h.regid);
    EXPECT_EQ(m.H("Zelbarine-Plugin-Broker-Path"), broker);
    EXPECT_EQ(m.raw.rfind(std::string("{\"isVCenter\":") + (h.vcenter ? "true" : "false") + ",\"createTimeUTC\":\"", 0), 0u)
        << m.raw.substr(0, 80);
    const auto& b = m.body;
    EXPECT_THAT(b["createTimeUTC"].get<std::string>(), ::testing::MatchesRegex("20[0-9-]+T[0-9:.]+Z"));
    EXPECT_EQ(b["hostType"], "ESXi");
    for (const char* never : {"partnerId", "siteId", "clientId", "endpointId"}) EXPECT_FALSE(b.contains(never)) << never;
    const auto& host = b["host"];
    EXPECT_EQ(host["uuid"], h.host->uuid);
    EXPECT_FALSE(host.value("name", "").empty());
    EXPECT_FALSE(host["storage"].value("datastores", nlohmann::json::array()).empty()) << host;
    EXPECT_EQ(host.contains("cluster"), h.vcenter) << "a cluster only through vCenter";
    if (h.vcenter) {
      EXPECT_EQ(host["cluster"]["name"], "DC0_C0");
      EXPECT_EQ(host["cluster"]["dataCenterName"], "DC0");
      ASSERT_EQ(host["cluster"]["nodes"].size(), 1u);
      EXPECT_EQ(host["cluster"]["nodes"][0]["name"], host["name"]);
    }
    std::set<std::string> types;
    for (const auto& sw : host["virtualSwitches"]) types.insert(sw["type"]);
    EXPECT_EQ(types.count("DistributedVirtualSwitch"), h.vcenter ? 1u : 0u);
    EXPECT_EQ(types.count("StandardVirtualSwitch"), 1u);
    // Every guest with its instance uuid; one with the snapshot tree.
    std::set<std::string> instances;
    int snapshots = 0;
    for (const auto& g : b["guests"]) {
      instances.insert(g.value("instanceId", ""));
      EXPECT_TRUE(g.contains("dependentToolsRunning"));
      if (g.contains("snapshots")) {
        ++snapshots;
        EXPECT_EQ(g["snapshotsCount"], 4);
      }
    }
    EXPECT_EQ(instances, h.host->instances);
    EXPECT_EQ(snapshots, 1);
  }

  std::unique_ptr<testing::VsphereSim> esx_, vc_;
  ServerHost esxHost_, vcHost_;
};

TEST_F(TwoServers, EveryHostIsInventoriedEveryFourSecondsAndNoSessionIsLeft) {
  const int esxBase = Sessions(*esx_), vcBase = Sessions(*vc_);
  ASSERT_NO_FATAL_FAILURE(Start({{"broadcastInterval", {{"hostsInventory", "4s"}}}}));
  // The long-lived client of each server plus at most one collection in flight.
  int maxEsx = 0, maxVc = 0;
  ASSERT_TRUE(test::WaitFor(
      [&] {
        maxEsx = std::max(maxEsx, Sessions(*esx_));
        maxVc = std::max(maxVc, Sessions(*vc_));
        return Inventory(esxHost_.uuid).size() >= 3 && Inventory(vcHost_.uuid).size() >= 3;
      },
      40s))
      << Read("plugin.log");
  EXPECT_LE(maxEsx, esxBase + 2);
  EXPECT_LE(maxVc, vcBase + 2);
  for (const Managed& h : All()) {
    SCOPED_TRACE(h.regid);
    auto msgs = Inventory(h.host->uuid);
    std::set<std::string> txs;
    for (const Msg& m : msgs) {
      ExpectRecord(m, h, "/inventory");
      txs.insert(m.H("X-Request-Id"));
      EXPECT_THAT(m.H("X-Request-Id"), ::testing::MatchesRegex("[0-9a-f-]{36}"));
    }
    EXPECT_EQ(txs.size(), msgs.size()) << "one message per run, each run its own transaction";
  }
  const std::string log = Read("plugin.log");
  EXPECT_THAT(log, HasSubstr("host-inventory-broadcaster: retrieving host inventory information..."));
  EXPECT_THAT(log, Not(HasSubstr("DataNotRetrivedErr")));
  EXPECT_THAT(log, Not(HasSubstr(kEsxPassword)));
  EXPECT_THAT(log, Not(HasSubstr(kVcPassword)));

  Ask("/vmware/shutdown");
  EXPECT_EQ(plugin_->Wait(30s), 0);
  EXPECT_EQ(Sessions(*esx_), esxBase);
  EXPECT_EQ(Sessions(*vc_), vcBase);
  for (auto* sim : {esx_.get(), vc_.get()}) {
    auto views = sim->Request("GET", "/vmwp/views");
    ASSERT_TRUE(views);
    EXPECT_EQ(views->body, "0\n");
  }
}

TEST_F(TwoServers, OnDemandInventoryAnswers204ThenSendsTheData) {
  ASSERT_NO_FATAL_FAILURE(Start({}));
  const std::string tx = "0a0a0a0a-0000-4000-8000-000000000001";
  auto forTx = [&](const Managed& h) {
    std::vector<Msg> out;
    for (auto& m : Inventory(h.host->uuid))
      if (m.H("X-Request-Id") == tx) out.push_back(m);
    return out;
  };
  Answer a = Ask("/vmware/hostsInventory", std::nullopt, tx);
  EXPECT_EQ(a.status, 204);
  EXPECT_EQ(a.headers["Zelbarine-Plugin-Broker-Path"], "/inventory");
  EXPECT_EQ(a.headers["X-Request-Id"], tx);
  for (const Managed& h : All()) EXPECT_TRUE(forTx(h).empty()) << "the data follows the answer";
  ASSERT_TRUE(test::WaitFor([&] { return forTx(All()[0]).size() == 1 && forTx(All()[1]).size() == 1; }, 10s))
      << Read("plugin.log");
  EXPECT_GE(Steady::now() - a.at, 900ms);
  for (const Managed& h : All()) {
    SCOPED_TRACE(h.regid);
    ExpectRecord(forTx(h)[0], h, "/inventory");
  }
}

// A vCenter whose hosts have other addresses and names than the managed one: no host system
// stands for it, so it gets no record (a record of nothing would read as a host without
// machines), and the log names the host and what the server offered.
TEST_F(InventoryE2E, AHostThatNoHostSystemStandsForGetsNoRecordAndAWarning) {
  testing::VsphereSimOptions vc;
  vc.model = "vcenter";
  vc.hosts = 2;
  vc.clusters = 0;
  vc.username = "administrator";
  vc.password = kVcPassword;
  vc.extra_args = {"--host-ips=127.0.0.3,127.0.0.4"};
  auto sim = Sim(vc);
  ASSERT_TRUE(sim);
  WriteHosts(nlohmann::json::array(
      {HostEntry("uuid-unmatched", sim->HostPort(), "administrator", kVcPassword, sim->HostPort(), "reg-x")}));
  ASSERT_NO_FATAL_FAILURE(Start({{"broadcastInterval", {{"hostsInventory", "1s"}}}}));
  const std::string warning = "host " + sim->HostPort() + " matches no host system of " + sim->HostPort() +
                              " by address or name, so it gets no record; the server offers DC0_H0 [127.0.0.3], "
                              "DC0_H1 [127.0.0.4]";
  // Two runs of the loop, each ending with its summary: it sent nothing and says why.
  const std::string summary = "host-inventory-broadcaster: Processing Completed (no records; hosts without a "
                              "record: 1 (failed 0, no matching host system 1))";
  auto count = [&](const std::string& text) {
    const std::string log = Read("plugin.log");
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(test::WaitFor([&] { return count(summary) >= 2; }, 20s)) << Read("plugin.log");
  EXPECT_GE(count(warning), 2) << "named once per run";
  EXPECT_TRUE(Inventory("uuid-unmatched").empty());
  EXPECT_THAT(Read("plugin.log"), Not(HasSubstr("Error in getting cluster info")));
}

}  // namespace
}  // namespace vmwp
