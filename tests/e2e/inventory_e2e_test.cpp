// The host inventory end to end: the plugin binary with the agent-core simulator on its pipes
// and vSphere simulators behind it (a directly reached ESXi host and a one-host vCenter whose
// host sits in a cluster). What the core receives is read from the simulator's record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/pipes/pipe.h"
#include "common/protocol/http.h"
#include "support/proc/process.h"
#include "support/vsphere_sim.h"
#include "vmware/metrics.h"

namespace vmwp {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Steady = std::chrono::steady_clock;

const std::string kEsxPassword = "esx:pa/ss@1";
const std::string kVcPassword = "vc-secret-42";

struct Msg {
  std::string path;
  std::map<std::string, std::string> headers;
  std::string raw;       // the task body as sent
  nlohmann::json body;   // and as JSON
  std::string H(const std::string& k) const {
    auto it = headers.find(k);
    return it == headers.end() ? "<absent>" : it->second;
  }
};

// What a simulator's host system holds: its hardware uuid and its machines' instance uuids.
struct ServerHost {
  std::string uuid;
  std::set<std::string> instances;
};

class InventoryE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path("/tmp") / ("vmwp-ie2e-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    if (plugin_ && plugin_->Running()) {
      Ask("/vmware/shutdown");
      EXPECT_EQ(plugin_->Wait(30s), 0);
    }
    plugin_.reset();
    core_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::string P(const std::string& n) const { return (dir_ / n).string(); }
  std::string Read(const std::string& n) const {
    std::ifstream in(P(n));
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  static std::unique_ptr<testing::VsphereSim> Sim(testing::VsphereSimOptions o) {
    auto s = testing::VsphereSim::Start(o);
    EXPECT_TRUE(s) << s.error().Text();
    return s ? std::move(*s) : nullptr;
  }

  // The host systems of a simulator, in server order, with their machines.
  static std::vector<ServerHost> Hosts(const testing::VsphereSim& sim, const std::string& user, const std::string& pass) {
    logger::Config lc;
    lc.Name = "ie2e-probe-" + sim.HostPort();
    lc.Dest = logger::Destination::Discard;
    auto log = logger::Create(lc);
    vmware::metrics m(log ? **log : logger::Get());
    model::Host h;
    h.Address = sim.HostPort();
    h.Username = user;
    h.Password = pass;
    auto conn = m.NewClient(Context(), h);
    EXPECT_TRUE(conn) << conn.error().Text();
    if (!conn) return {};
    auto systems = m.HostSystems(Context(), **conn, h, {"summary", "vm"});
    EXPECT_TRUE(systems);
    std::vector<ServerHost> out;
    for (auto& s : *systems) {
      ServerHost sh{s.String("summary.hardware.uuid"), {}};
      auto vms = (*conn)->Retrieve(Context(), s.Refs("vm"), {"config.instanceUuid"});
      EXPECT_TRUE(vms);
      if (vms)
        for (auto& vm : *vms) sh.instances.insert(vm.String("config.instanceUuid"));
      out.push_back(std::move(sh));
    }
    return out;
  }

  static nlohmann::json HostEntry(const std::string& uuid, const std::string& address, const std::string& user,
                                  const std::string& pass, const std::string& vcenter, const std::string& regid) {
    return {{"regID", regid},   {"address", address}, {"username", user},  {"password", pass},
            {"uuid", uuid},     {"guid", "guid-" + regid}, {"targetIPs", nlohmann::json::array()},
            {"vcenterIP", vcenter}, {"KeyName", "entry-" + regid}};
  }
  void WriteHosts(const nlohmann::json& list) {
    std::ofstream(P("hosts.json.tmp")) << list.dump();
    std::filesystem::rename(P("hosts.json.tmp"), P("hosts.json"));
  }
  std::vector<std::string> Env() const {
    return {"VMWP_PIPE_DIR=" + dir_.string(), "SSL_CERT_FILE=" + std::string(std::getenv("SSL_CERT_FILE"))};
  }
  void Start(const nlohmann::json& extra) {
    core_ = std::make_unique<test::Process>(
        std::vector<std::string>{VMWP_CORE_SIM_BINARY, "--hosts", P("hosts.json"), "--record", P("record.jsonl"),
                                 "--pipe", P("core.sock")},
        dir_.string(), Env(), P("core.out"), P("core.err"));
    ASSERT_TRUE(test::WaitFor([&] { return std::filesystem::exists(P("core.sock")); }, 10s));
    nlohmann::json cfg = {
        {"logLevel", "debug"},
        {"watchdog", {{"pingInterval", "30s"}, {"maxAttemptInterval", "2s"}}},
        {"reconnectMaxInterval", "2s"},
        {"enableRealTimeEvent", false},
        {"brokerPath", {{"hostsInventory", "/inventory"}}},
        {"pluginPath", {{"hostsInventory", "/vmware/hostsInventory"}}},
    };
    if (extra.is_object()) cfg.merge_patch(extra);
    std::ofstream(P("vmware_agent_plugin_cfg.json")) << cfg.dump(2);
    plugin_ = std::make_unique<test::Process>(
        std::vector<std::string>{VMWP_PLUGIN_BINARY, P("vmware_agent_plugin_cfg.json"), P("plugin.log"),
                                 P("plugin.sock"), P("core.sock")},
        dir_.string(), Env(), P("plugin.out"), P("plugin.err"));
    ASSERT_TRUE(test::WaitFor([&] { return std::filesystem::exists(P("plugin.sock")); }, 30s)) << Read("plugin.log");
  }

  // Inventory messages the core received for host `uuid`.
  std::vector<Msg> Inventory(const std::string& uuid) const {
    std::vector<Msg> out;
    std::ifstream in(P("record.jsonl"));
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_discarded() || j.value("path", "") != "/vmware/data") continue;
      Msg m;
      m.path = j["path"];
      for (auto& [k, v] : j["headers"].items())
        if (v.is_array() && !v.empty()) m.headers[k] = v[0].get<std::string>();
      m.raw = m.H("Zelbarine-Plugin-Task-Body");
      m.body = nlohmann::json::parse(m.raw, nullptr, false);
      if (m.body.is_object() && m.body.contains("hostType") && m.H("Zelbarine-Esxi-Host-Id") == uuid)
        out.push_back(std::move(m));
    }
    return out;
  }

  struct Answer {
    int status = 0;
    std::map<std::string, std::string> headers;
    Steady::time_point at;
  };
  Answer Ask(const std::string& path, const std::string& tx = "tx-ask") {
    Answer a;
    protocol::Request req;
    req.Path = path;
    req.Headers.SetKeyValue("X-Request-Id", tx);
    auto conn = pipes::GetPipeClient().DialPipe(P("plugin.sock"), 30s);
    EXPECT_TRUE(conn) << conn.error().Text();
    if (!conn) return a;
    (*conn)->SetDeadline(pipes::Clock::now() + 2min);
    protocol::clientHTTP codec(**conn, **conn);
    EXPECT_FALSE(codec.SendRequest(req));
    auto resp = codec.ReceiveResponse();
    a.at = Steady::now();
    (void)(*conn)->Close();
    EXPECT_TRUE(resp) << resp.error().Text();
    if (!resp) return a;
    a.status = resp->Status;
    for (const auto& [k, vs] : resp->Headers)
      if (!vs.empty()) a.headers[k] = vs[0];
    return a;
  }

  std::filesystem::path dir_;
  std::unique_ptr<test::Process> core_, plugin_;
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
  static int Sessions(const testing::VsphereSim& sim) {
    auto n = sim.SessionCount();
    return n ? *n : -1;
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
  Answer a = Ask("/vmware/hostsInventory", tx);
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

// A vCenter whose hosts have other addresses than the managed one: the host system cannot be
// chosen and the record is still sent, with nothing read from a host.
TEST_F(InventoryE2E, AHostSystemThatCannotBeChosenStillGivesARecord) {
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
  ASSERT_NO_FATAL_FAILURE(Start({}));
  const std::string tx = "0b0b0b0b-0000-4000-8000-000000000002";
  EXPECT_EQ(Ask("/vmware/hostsInventory", tx).status, 204);
  ASSERT_TRUE(test::WaitFor([&] { return !Inventory("uuid-unmatched").empty(); }, 10s)) << Read("plugin.log");
  const Msg m = Inventory("uuid-unmatched")[0];
  EXPECT_EQ(m.H("Zelbarine-Ipaddress"), sim->HostPort());
  EXPECT_EQ(m.H("Zelbarine-Regid"), "reg-x");
  nlohmann::json body = m.body;
  body.erase("createTimeUTC");
  EXPECT_EQ(body, nlohmann::json::parse(R"({"isVCenter":true,"hostType":"ESXi","host":{"storage":{},
      "cluster":{"haEnabled":null,"dpmEnabled":null,"drsEnabled":null,"totalVmotions":0}}})"));
  EXPECT_THAT(Read("plugin.log"), HasSubstr("Error in getting cluster info"));
}

}  // namespace
}  // namespace vmwp
