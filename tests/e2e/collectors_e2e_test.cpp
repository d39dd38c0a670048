// The asset, system-state and relations collections end to end: the plugin binary with the
// agent-core simulator on its pipes and two vSphere simulators behind it, a directly reached
// ESXi host and a vCenter with one host. The simulators give the guests endpoint identifiers
// with blanks around them, the hosts a time zone of their own and licences in use. What the
// core receives is read from its simulator's record of every message.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/runtime/timeutil.h"
#include "e2e/plugin_e2e.h"
#include "support/proc/process.h"
#include "support/vsphere_sim.h"
#include "vsphere/client.h"

namespace vmwp {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Steady = std::chrono::steady_clock;

const std::string kEsxPassword = "esx:pa/ss@1";
const std::string kVcPassword = "vc-secret-42";
const std::string kLicenceKey = "HN00K-7Q1D4-ABCDE-12345-FGHIJ";
const std::string kLicenceName = "VMware vSphere 7 Enterprise Plus";
// Asia/Kolkata: five and a half hours east of UTC, no daylight saving.
const std::string kZone = "Asia/Kolkata";
constexpr int64_t kZoneOffsetSec = 19800;

using Msg = test::CoreMessage;
using Answer = test::PluginAnswer;
using test::HostEntry;
using test::Sessions;

// What the test knows of one managed host, read from its simulator.
struct Managed {
  std::string uuid, address, regid;
  bool vcenter = false;
  std::string name;                       // summary.config.name
  Time boot;                              // runtime.bootTime
  std::map<std::string, std::string> vms;  // config.name -> config.instanceUuid, of the host's guests
};

class CollectorsE2E : public test::PluginE2E {
 protected:
  CollectorsE2E() : PluginE2E("ce2e") {}

  void SetUp() override {
    PluginE2E::SetUp();

    const std::vector<std::string> extras = {"--host-ips=self", "--guest-endpoint-ids",
                                             "--host-time-zone=" + kZone + ":" + std::to_string(kZoneOffsetSec),
                                             "--collector-licenses"};
    ASSERT_NO_FATAL_FAILURE(test::StartEsxAndVCenter(esx_, vc_, kEsxPassword, kVcPassword, extras, 3));

    hosts_.push_back(ReadManaged(*esx_, "root", kEsxPassword, "reg-esx", false));
    hosts_.push_back(ReadManaged(*vc_, "administrator", kVcPassword, "reg-vc", true));
    nlohmann::json list = nlohmann::json::array();
    for (const Managed& h : hosts_) {
      ASSERT_FALSE(h.uuid.empty());
      list.push_back(HostEntry(h.uuid, h.address, h.vcenter ? "administrator" : "root",
                               h.vcenter ? kVcPassword : kEsxPassword, h.vcenter ? h.address : "", h.regid));
    }
    WriteHosts(list);
    ASSERT_NO_FATAL_FAILURE(StartCore());
  }

  // The managed host of a simulator and its guests, as the simulator reports them.
  static Managed ReadManaged(const testing::VsphereSim& sim, const std::string& user, const std::string& pass,
                             const std::string& regid, bool vcenter) {
    Managed m;
    m.address = sim.HostPort();
    m.regid = regid;
    m.vcenter = vcenter;
    auto c = vsphere::Client::Connect(Context::Background(), "https://" + testing::EscapeUserInfo(user) + ":" +
                                                                 testing::EscapeUserInfo(pass) + "@" + m.address + "/sdk");
    EXPECT_TRUE(c) << c.error().Text();
    if (!c) return m;
    vsphere::Client& cli = **c;
    auto view = cli.CreateContainerView(Context::Background(), cli.Content().RootFolder, {"HostSystem"}, true);
    EXPECT_TRUE(view);
    if (!view) return m;
    auto hosts = cli.RetrieveView(Context::Background(), *view, "HostSystem", {"summary", "runtime", "vm"});
    (void)cli.DestroyView(Context::Background(), *view);
    EXPECT_TRUE(hosts && hosts->size() == 1);
    if (!hosts || hosts->size() != 1) return m;
    const vsphere::ObjectContent& h = hosts->front();
    m.uuid = h.String("summary.hardware.uuid");
    m.name = h.String("summary.config.name");
    m.boot = h.Timestamp("runtime.bootTime");
    auto vms = cli.Retrieve(Context::Background(), h.Refs("vm"), {"config.name", "config.instanceUuid"});
    EXPECT_TRUE(vms);
    if (vms)
      for (const auto& vm : *vms) m.vms[vm.String("config.name")] = vm.String("config.instanceUuid");
    EXPECT_FALSE(cli.Logout(Context::Background()));
    return m;
  }

  void WriteConfig(const nlohmann::json& extra) {
    nlohmann::json cfg = {
        {"logLevel", "debug"},
        {"watchdog", {{"pingInterval", "30s"}, {"maxAttemptInterval", "2s"}}},
        {"reconnectMaxInterval", "2s"},
        {"enableRealTimeEvent", false},
        {"pluginPath", {{"reloadConfig", "/vmware/reloadConfig"}}},
        {"brokerPath", {{"asset", "/asset"}, {"systemstate", "/systemstate"}, {"relations", "/relations"}}},
    };
    if (extra.is_object()) cfg.merge_patch(extra);
    WriteFile("vmware_agent_plugin_cfg.json", cfg.dump(2));
  }

  // Data messages with broker path `broker` for host `uuid`.
  std::vector<Msg> Data(const std::string& broker, const std::string& uuid) const {
    std::vector<Msg> out;
    for (auto& m : Record())
      if (m.path == "/vmware/data" && m.H("Zelbarine-Plugin-Broker-Path") == broker &&
          m.H("Zelbarine-Esxi-Host-Id") == uuid)
        out.push_back(std::move(m));
    return out;
  }

  std::unique_ptr<testing::VsphereSim> esx_, vc_;
  std::vector<Managed> hosts_;
};

// The identity headers of the managed host, the broker path, and "isVCenter" as the first
// member of the body.
void ExpectEnvelope(const Msg& m, const Managed& h, const std::string& broker) {
  EXPECT_EQ(m.H("Zelbarine-Esxi-Host-Id"), h.uuid);
  EXPECT_EQ(m.H("Zelbarine-Ipaddress"), h.address);
  EXPECT_EQ(m.H("Zelbarine-Regid"), h.regid);
  EXPECT_EQ(m.H("Zelbarine-Plugin-Broker-Path"), broker);
  EXPECT_EQ(m.raw.rfind(std::string(R"({"isVCenter":)") + (h.vcenter ? "true" : "false") + ",", 0), 0u) << m.raw;
}

void ExpectKeys(const nlohmann::json& j, const std::set<std::string>& want) {
  std::set<std::string> got;
  for (auto& [k, v] : j.items()) got.insert(k);
  EXPECT_EQ(got, want) << j;
}

void ExpectAsset(const Msg& m, const Managed& h) {
  SCOPED_TRACE("asset");
  ExpectEnvelope(m, h, "/asset");
  const nlohmann::json& b = m.body;
  ExpectKeys(b, {"isVCenter", "createTimeUTC", "agentInstalledUTC", "createdBy", "name", "type", "friendlyName",
                 "resourceType", "rolesFeatures", "subResourceType", "bios", "physicalMemory", "networks", "os",
                 "processors", "system", "services", "softwareLicenses", "pciDevices", "gatewayStatus",
                 "virtualType"});
  EXPECT_EQ(b["name"], "asset");
  EXPECT_EQ(b["type"], "assetCollection");
  EXPECT_EQ(b["createdBy"], "/agent/plugin/vmware");
  EXPECT_EQ(b["virtualType"], "Host");
  EXPECT_EQ(b["agentInstalledUTC"], "0001-01-01T00:00:00Z");
  EXPECT_TRUE(b["rolesFeatures"].is_null());
  auto created = ParseRFC3339(b.value("createTimeUTC", ""));
  ASSERT_TRUE(created.ok()) << b["createTimeUTC"];
  EXPECT_EQ(created->offset_sec, 0);
  EXPECT_THAT(b.value("createTimeUTC", ""), ::testing::EndsWith("Z"));
  EXPECT_LT(std::abs(created->unix_sec - Time::Now().unix_sec), 120);

  EXPECT_EQ(b["os"]["product"], "VMware ESXi");
  EXPECT_EQ(b["os"]["type"], "vmware esxi");
  EXPECT_FALSE(b["os"].value("buildNumber", "").empty());
  EXPECT_EQ(b["system"]["timeZone"], "+0530");
  EXPECT_EQ(b["system"]["timeZoneDescription"], kZone);
  EXPECT_EQ(b["system"]["systemName"], h.name);
  ASSERT_EQ(b["processors"].size(), 1u);
  EXPECT_GT(b["processors"][0].value("numberOfCores", 0), 0);
  EXPECT_EQ(b["processors"][0]["serialNumber"], h.uuid);
  ASSERT_EQ(b["physicalMemory"].size(), 1u);
  EXPECT_GT(b["physicalMemory"][0].value("sizeBytes", uint64_t{0}), 0u);
  EXPECT_FALSE(b["bios"].value("version", "").empty());
  // The licence in use: through the vCenter the one assigned to the host's address (the last
  // of two), directly the last of the host's own.
  ASSERT_EQ(b["softwareLicenses"].size(), 1u) << b["softwareLicenses"];
  EXPECT_EQ(b["softwareLicenses"][0]["productName"], kLicenceKey);
  EXPECT_EQ(b["softwareLicenses"][0]["productKey"], kLicenceName);
  // The management interface carries the host's address.
  ASSERT_FALSE(b["networks"].empty());
  const auto& vmk0 = b["networks"][0];
  EXPECT_EQ(vmk0["product"], "vmk0");
  EXPECT_EQ(vmk0["ipv4"], h.address);
  EXPECT_EQ(vmk0["ipEnabled"], true);
  EXPECT_EQ(vmk0["ipv4List"], nlohmann::json::array({h.address}));
  EXPECT_FALSE(b["services"].empty());
  for (const auto& s : b["services"]) {
    EXPECT_TRUE(s["serviceStatus"] == "running" || s["serviceStatus"] == "stopped") << s;
    EXPECT_FALSE(s.value("serviceName", "").empty());
  }
  ASSERT_FALSE(b["pciDevices"].empty());
  for (const auto& d : b["pciDevices"]) {
    ASSERT_TRUE(d["deviceId"].is_string()) << d;
    EXPECT_THAT(d["deviceId"].get<std::string>(), ::testing::MatchesRegex("-?[0-9]+"));
  }
}

void ExpectSystemState(const Msg& m, const Managed& h) {
  SCOPED_TRACE("systemstate");
  ExpectEnvelope(m, h, "/systemstate");
  ExpectKeys(m.body, {"isVCenter", "createTimeUTC", "createdBy", "startupStatus"});
  EXPECT_EQ(m.body["createdBy"], "/agent/plugin/vmware");
  // The boot time's wall-clock reading taken as India time, given in UTC.
  auto boot = ParseRFC3339(m.body["startupStatus"].value("lastBootUpTimeUTC", ""));
  ASSERT_TRUE(boot.ok()) << m.body;
  EXPECT_EQ(boot->offset_sec, 0);
  Time want = h.boot;
  want.unix_sec += want.offset_sec - kZoneOffsetSec;
  EXPECT_EQ(boot->unix_sec, want.unix_sec) << m.body << " boot " << h.boot.RFC3339Nano();
  EXPECT_EQ(boot->nsec, want.nsec);
}

void ExpectRelations(const Msg& m, const Managed& h) {
  SCOPED_TRACE("relations");
  ExpectEnvelope(m, h, "/relations");
  const nlohmann::json& b = m.body;
  ExpectKeys(b, {"isVCenter", "name", "uniqueId", "relationshipType", "relatedTo"});
  EXPECT_EQ(b["name"], h.name);
  EXPECT_EQ(b["uniqueId"], h.uuid);
  EXPECT_EQ(b["relationshipType"], "Host");
  std::map<std::string, std::string> guests;
  for (const auto& g : b["relatedTo"]) {
    ExpectKeys(g, {"name", "endpointId", "uniqueId", "relationshipType"});
    EXPECT_EQ(g["relationshipType"], "Guest");
    // Trimmed, and the first of the two options the simulator gives each guest.
    EXPECT_EQ(g["endpointId"], "ep-" + g.value("name", "")) << g;
    guests[g.value("name", "")] = g.value("uniqueId", "");
  }
  EXPECT_EQ(guests, h.vms) << "every guest of the host, with its instance UUID";
  EXPECT_FALSE(h.vms.empty());
}

// The three loops every 4 seconds: every managed host, directly and through the vCenter, gets
// its records with their broker paths, and the servers keep no session of a collection.
TEST_F(CollectorsE2E, RecordsEveryFourSecondsDirectAndThroughVCenter) {
  WriteConfig({{"broadcastInterval", {{"asset", "4s"}, {"systemstate", "4s"}, {"relations", "4s"}}}});
  ASSERT_NO_FATAL_FAILURE(StartPlugin());
  const auto started = Steady::now();
  int maxVc = 0, maxEsx = 0;
  auto enough = [&] {
    for (const Managed& h : hosts_)
      for (const char* b : {"/asset", "/systemstate", "/relations"})
        if (Data(b, h.uuid).size() < 3) return false;
    return true;
  };
  while (!enough() && Steady::now() - started < 60s) {
    maxVc = std::max(maxVc, Sessions(*vc_));
    maxEsx = std::max(maxEsx, Sessions(*esx_));
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(enough()) << Read("plugin.log");
  // The long-lived client of each server plus at most the three collections in flight.
  EXPECT_LE(maxVc, 1 + 3);
  EXPECT_LE(maxEsx, 1 + 3);

  for (const Managed& h : hosts_) {
    SCOPED_TRACE(h.address);
    std::set<std::string> txs;
    for (const Msg& m : Data("/asset", h.uuid)) {
      ExpectAsset(m, h);
      txs.insert(m.H("X-Request-Id"));
    }
    EXPECT_GE(txs.size(), 3u) << "a transaction of its own per run";
    for (const Msg& m : Data("/systemstate", h.uuid)) ExpectSystemState(m, h);
    for (const Msg& m : Data("/relations", h.uuid)) ExpectRelations(m, h);
    for (const char* b : {"/asset", "/systemstate", "/relations"})
      for (const Msg& m : Data(b, h.uuid)) EXPECT_THAT(m.H("X-Request-Id"), ::testing::MatchesRegex("[0-9a-f-]{36}"));
  }

  // Without loops, only the long-lived client of each server is logged in.
  WriteConfig({});
  Answer reload = Ask("/vmware/reloadConfig");
  EXPECT_EQ(reload.status, 200);
  EXPECT_TRUE(test::WaitFor([&] { return Sessions(*vc_) == 1 && Sessions(*esx_) == 1; }, 20s))
      << "vc " << Sessions(*vc_) << " esx " << Sessions(*esx_);
  const std::string log = Read("plugin.log");
  EXPECT_THAT(log, Not(HasSubstr(kVcPassword)));
  EXPECT_THAT(log, Not(HasSubstr(kEsxPassword)));
  EXPECT_THAT(log, Not(HasSubstr("DataNotRetrivedErr")));
}

// On demand: each route answers 204 at once with the broker path and the request's
// transaction, and the records for both hosts follow a second later under that transaction.
TEST_F(CollectorsE2E, OnDemandRoutesAnswer204AndTheRecordsFollow) {
  WriteConfig({{"pluginPath",
                {{"asset", "/vmware/asset"}, {"systemstate", "/vmware/systemstate"}, {"relations", "/vmware/relations"}}}});
  ASSERT_NO_FATAL_FAILURE(StartPlugin());

  struct Case {
    std::string path, broker;
    void (*check)(const Msg&, const Managed&);
  };
  const Case cases[] = {{"/vmware/asset", "/asset", ExpectAsset},
                        {"/vmware/systemstate", "/systemstate", ExpectSystemState},
                        {"/vmware/relations", "/relations", ExpectRelations}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string tx = "00000000-0000-4000-8000-00000000000" + std::to_string(n++);
    auto forTx = [&](const Managed& h) {
      std::vector<Msg> out;
      for (auto& m : Data(c.broker, h.uuid))
        if (m.H("X-Request-Id") == tx) out.push_back(m);
      return out;
    };
    Answer a = Ask(c.path, std::nullopt, tx);
    EXPECT_EQ(a.status, 204);
    EXPECT_EQ(a.headers["Zelbarine-Plugin-Broker-Path"], c.broker);
    EXPECT_EQ(a.headers["X-Request-Id"], tx);
    EXPECT_TRUE(forTx(hosts_[0]).empty() && forTx(hosts_[1]).empty()) << "the records follow the answer";
    ASSERT_TRUE(test::WaitFor([&] { return forTx(hosts_[0]).size() == 1 && forTx(hosts_[1]).size() == 1; }, 10s))
        << Read("plugin.log");
    EXPECT_GE(Steady::now() - a.at, 900ms);
    for (const Managed& h : hosts_) c.check(forTx(h)[0], h);
  }
  EXPECT_TRUE(test::WaitFor([&] { return Sessions(*vc_) == 1 && Sessions(*esx_) == 1; }, 20s))
      << "vc " << Sessions(*vc_) << " esx " << Sessions(*esx_);
}

}  // namespace
}  // namespace vmwp
