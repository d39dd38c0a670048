// The host-inventory collector against the simulator: a cluster host and a standalone host
// through vCenter, a directly reached ESXi host, and an empty host-system object; every
// machine listed with its instance uuid, snapshot trees and distributed switches as the
// simulator has them, and no view or session left behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/logger/logger.h"
#include "common/runtime/context.h"
#include "support/fakes/capture_log.h"
#include "support/vsphere_sim.h"
#include "vmware/inventory/host_inventory.h"
#include "vmware/metrics.h"

namespace vmwp::vmware::inventory {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using vmwp::testing::VsphereSim;
using vmwp::testing::VsphereSimOptions;

// The properties fetched for each host system. The helpers below read the name, the hardware uuid
// and the machine references from these, so dropping one breaks the tests as well as the
// collector's input.
const std::vector<std::string> kHostPaths{"summary", "config", "hardware", "datastore", "vm", "network"};

// Both simulators are shared by all tests of the suite, while logger, chosen host and result
// belong to one test. Collect has to run before Machines or any check on `hostSystem_`, `text_` or
// `incomplete_`, since it fills them.
class InventorySim : public ::testing::Test {
 protected:
  // A failed ASSERT only leaves this function and the pointers stay null; SetUp then fails each
  // test before it can use them.
  static void SetUpTestSuite() {
    VsphereSimOptions vc;
    vc.model = "vcenter";
    vc.vms = 3;
    vc.extra_args = {"--inventory-extras"};
    auto v = VsphereSim::Start(vc);
    ASSERT_TRUE(v.ok()) << v.error().Text();
    vc_ = std::move(*v);
    VsphereSimOptions esx;
    esx.vms = 2;
    esx.extra_args = {"--inventory-extras"};
    auto e = VsphereSim::Start(esx);
    ASSERT_TRUE(e.ok()) << e.error().Text();
    esx_ = std::move(*e);
  }
  // Ends the simulators with the suite instead of leaving them to the destruction of static
  // objects at exit.
  static void TearDownTestSuite() {
    vc_.reset();
    esx_.reset();
  }
  void SetUp() override {
    ASSERT_NE(vc_, nullptr);
    ASSERT_NE(esx_, nullptr);
    // The same logger is handed to the metrics and the collector in Collect, which is how the
    // tests can look for ERROR messages afterwards.
    auto [l, capture] = fakes::CaptureLogger();
    log_ = l;
    capture_ = capture;
  }

  // The address includes the simulator's port, so it also goes through the port handling of the
  // client.
  static model::Host Managed(const VsphereSim& sim) {
    model::Host h;
    h.Address = sim.HostPort();
    h.Username = "user";
    h.Password = "pass";
    return h;
  }
  // Any `what` other than "sessions" counts views. A failed count gives -1, which no real count
  // equals.
  static int Count(const VsphereSim& sim, const std::string& what) {
    auto n = what == "sessions" ? sim.SessionCount() : sim.ViewCount();
    EXPECT_TRUE(n.ok()) << n.error().Text();  // a failed count must not pass a bound
    return n.ok() ? *n : -1;
  }

  // Runs the collector on the host system named `name` ("" = an empty object; "PREFIX*" = the
  // first whose name starts with PREFIX and that has machines) of `sim` and returns the
  // record's JSON. The session stays open until the views are counted.
  nlohmann::json Collect(const VsphereSim& sim, const std::string& name, const std::string& tx = "tx-1") {
    vmware::metrics m(*log_);
    auto conn = m.NewClient(Context::Background(), Managed(sim));
    EXPECT_TRUE(conn.ok()) << conn.error().Text();
    // Gives a JSON null, because the connection is dereferenced from here on.
    if (!conn.ok()) return nullptr;
    auto systems = m.HostSystems(Context::Background(), **conn, Managed(sim), kHostPaths);
    EXPECT_TRUE(systems.ok());
    vsphere::ObjectContent chosen;
    // For "DC0_C0_H*" the star is cut off and the name must start with "DC0_C0_H". A prefix match
    // also needs machines on the host, as the guest and snapshot checks would have nothing to look
    // at otherwise.
    const bool prefix = !name.empty() && name.back() == '*';
    for (const auto& s : *systems) {
      const std::string n = s.String("summary.config.name");
      const bool match = prefix ? n.rfind(name.substr(0, name.size() - 1), 0) == 0 && !s.Refs("vm").empty() : n == name;
      // A zero reference means that nothing was chosen yet, so the first match is kept and later
      // ones are ignored.
      if (match && chosen.Obj().IsZero()) chosen = s;
    }
    // An empty `name` is allowed to choose nothing: `chosen` then stays the empty object that the
    // collector is given.
    EXPECT_TRUE(name.empty() || !chosen.Obj().IsZero()) << name;
    hostSystem_ = chosen;

    hostInventory collector(*log_);
    // SetAttribute comes first because it hands over the connection and the host system; the
    // record and then the reason for any gap are read afterwards.
    collector.SetAttribute(Context::Background(), **conn, Managed(sim), chosen, {});
    model::AnyRecord data = collector.GetData(tx);
    incomplete_ = collector.Incomplete();
    // Views end with their session, so counting after the logout would find none even if the
    // collector had left some behind.
    EXPECT_EQ(Count(sim, "views"), 0) << "every view destroyed while the session still lives";
    auto text = data.Marshal();
    EXPECT_TRUE(text.ok());
    // The raw text is kept because the parsed object sorts its keys and can no longer show the
    // order in which they were written.
    text_ = *text;
    return nlohmann::json::parse(*text);
  }

  // The machines of the chosen host system with their instance uuids, as the server has them.
  std::map<std::string, std::string> Machines(const VsphereSim& sim) {
    // Opens a session of its own and asks the server directly, so the expected machines don't
    // depend on the collector. The tests that compare session counts do so before calling this.
    std::map<std::string, std::string> out;
    vmware::metrics m(*log_);
    auto conn = m.NewClient(Context::Background(), Managed(sim));
    EXPECT_TRUE(conn.ok());
    auto vms = (*conn)->Retrieve(Context::Background(), hostSystem_.Refs("vm"), {"config.instanceUuid"});
    EXPECT_TRUE(vms.ok());
    // Keyed by reference, the same id that guests carry as `morefId`.
    for (const auto& vm : *vms) out[vm.Obj().Value] = vm.String("config.instanceUuid");
    return out;
  }

  static void ExpectGuests(const nlohmann::json& j, const std::map<std::string, std::string>& machines) {
    std::map<std::string, std::string> listed;
    for (const auto& g : j["guests"]) {
      // A missing instance uuid becomes an empty text and then shows up as a difference between
      // the two maps.
      listed[g["morefId"]] = g.value("instanceId", "");
      EXPECT_TRUE(g.contains("dependentToolsInstalled") && g.contains("dependentToolsRunning")) << g;
      EXPECT_EQ(g["os"]["releaseID"], "");
      EXPECT_GT(g["memory"].value("allocatedBytes", 0ull), 0u);
      EXPECT_GT(g.value("noOfvCPU", 0), 0);
      EXPECT_FALSE(g.value("datastores", nlohmann::json::array()).empty()) << g;
      EXPECT_EQ(g["datastores"][0]["type"], "OTHER") << "the simulator's local datastore";
    }
    // Without this check, two empty maps would compare equal and an empty guest list would pass.
    EXPECT_FALSE(machines.empty());
    // Compares both ways: a machine left out, one too many or a wrong uuid each fail.
    EXPECT_EQ(listed, machines);
  }

  // The snapshot tree the launcher gives the first machine of each host.
  static void ExpectSnapshots(const nlohmann::json& j) {
    // Guests without snapshots are skipped in the loop, so the count at the end is what proves
    // that the checks ran, and for exactly one machine.
    int with = 0;
    for (const auto& g : j["guests"]) {
      if (!g.contains("snapshots")) continue;
      ++with;
      ASSERT_EQ(g["snapshots"].size(), 1u) << g["snapshots"];
      const auto& base = g["snapshots"][0];
      EXPECT_EQ(base["name"], "base");
      EXPECT_EQ(base["description"], "before the update");
      ASSERT_EQ(base["childSnapshots"].size(), 2u);
      EXPECT_EQ(base["childSnapshots"][0]["name"], "update");
      EXPECT_EQ(base["childSnapshots"][0]["quiesced"], true);
      EXPECT_EQ(base["childSnapshots"][0]["childSnapshots"][0]["name"], "patch");
      EXPECT_EQ(base["childSnapshots"][1]["name"], "other");
      std::vector<std::string> flat;
      for (const auto& s : g["snapshotsList"]) flat.push_back(s["name"]);
      // The flat list has children before their parent: "patch" lies under "update", so it comes
      // first, then "update", its sibling "other", and the root "base" last. The count of 4 covers
      // all levels of the tree.
      EXPECT_EQ(flat, (std::vector<std::string>{"patch", "update", "other", "base"}));
      EXPECT_EQ(g["snapshotsCount"], 4);
      // Accepts fractions of a second and either Z or a numeric offset, since only the form of the
      // time is fixed.
      EXPECT_THAT(base["createTime"].get<std::string>(), ::testing::MatchesRegex("20[0-9-]+T[0-9:.]+(Z|[-+][0-9:]+)"));
      // The same machine runs its tools and reports its addresses and one guest disk.
      EXPECT_EQ(g["dependentToolsRunning"], "guestToolsRunning");
      EXPECT_EQ(g["os"]["name"], "Other 3.x or later Linux (64-bit)");
      ASSERT_FALSE(g.value("networks", nlohmann::json::array()).empty()) << g;
      // Each network of this machine has the same pair of addresses, split into IPv4 and IPv6
      // lists.
      for (const auto& n : g["networks"]) {
        EXPECT_EQ(n["ipv4"], nlohmann::json::parse(R"(["10.0.0.10"])"));
        EXPECT_EQ(n["ipv6"], nlohmann::json::parse(R"(["fe80::10"])"));
        EXPECT_EQ(n["ipEnabled"], true);
        EXPECT_FALSE(n.value("portgroup", "").empty());
        EXPECT_FALSE(n.value("vswitchName", "").empty()) << "the switch carrying " << n["portgroup"];
      }
      ASSERT_EQ(g["disks"].size(), 1u);
      EXPECT_EQ(g["disks"][0]["consumptionInBytes"], 600);
      EXPECT_GT(g["disks"][0].value("capacityInBytes", 0ull), 0u) << "the machine's virtual disks";
    }
    EXPECT_EQ(with, 1);
  }

  logger::Log* log_ = nullptr;  // owned by the logger registry
  std::shared_ptr<fakes::CaptureWriter> capture_;
  vsphere::ObjectContent hostSystem_;
  std::string text_;
  Error incomplete_;
  static std::unique_ptr<VsphereSim> vc_, esx_;
};
// The definitions of the static members; they stay null until the suite's setup succeeds.
std::unique_ptr<VsphereSim> InventorySim::vc_;
std::unique_ptr<VsphereSim> InventorySim::esx_;

TEST_F(InventorySim, AClusterHostThroughVCenter) {
  // Taken before the collection and compared afterwards, so sessions that exist for other reasons
  // don't disturb the check.
  const int sessions = Count(*vc_, "sessions");
  nlohmann::json j = Collect(*vc_, "DC0_C0_H*");
  EXPECT_EQ(Count(*vc_, "sessions"), sessions) << "the collection's session was logged out";
  // Checked on the raw text, because the order of the first keys counts here.
  EXPECT_EQ(text_.rfind("{\"isVCenter\":true,\"createTimeUTC\":", 0), 0u) << text_;
  EXPECT_THAT(j["createTimeUTC"].get<std::string>(), ::testing::EndsWith("Z"));
  EXPECT_EQ(j["hostType"], "ESXi");
  const auto& host = j["host"];
  // Compared with the chosen object instead of a fixed name, as the prefix leaves open which
  // cluster host is taken.
  EXPECT_EQ(host["name"], hostSystem_.String("summary.config.name"));
  EXPECT_EQ(host["uuid"], hostSystem_.String("hardware.systemInfo.uuid"));
  ExpectGuests(j, Machines(*vc_));
  ExpectSnapshots(j);

  // Storage: the host's datastores.
  ASSERT_FALSE(host["storage"]["datastores"].empty()) << host;
  for (const auto& ds : host["storage"]["datastores"]) {
    EXPECT_FALSE(ds.value("name", "").empty());
    EXPECT_GT(ds.value("capacityInBytes", 0ull), 0u);
    // Committed bytes have no place in the host's own datastore list.
    EXPECT_FALSE(ds.contains("committedBytes"));
  }

  // Switches: the standard one, then the distributed switch the host is a member of.
  const auto& sw = host["virtualSwitches"];
  // Fatal, because both switches are indexed below; their order is part of the expectation.
  ASSERT_EQ(sw.size(), 2u) << sw;
  EXPECT_EQ(sw[0]["type"], "StandardVirtualSwitch");
  EXPECT_EQ(sw[0]["name"], "vSwitch0");
  EXPECT_EQ(sw[0]["physicalNICs"][0]["name"], "vmnic0");
  EXPECT_EQ(sw[1]["type"], "DistributedVirtualSwitch");
  EXPECT_EQ(sw[1]["name"], "DVS0");
  ASSERT_EQ(sw[1]["physicalNICs"].size(), 1u);
  // The distributed switch's NIC is given by key and also resolved to its name and MAC. It is
  // vmnic1, while vmnic0 belongs to the standard switch, so a mix-up of the two would show.
  EXPECT_EQ(sw[1]["physicalNICs"][0]["key"], "key-vim.host.PhysicalNic-vmnic1");
  EXPECT_EQ(sw[1]["physicalNICs"][0]["name"], "vmnic1");
  EXPECT_THAT(sw[1]["physicalNICs"][0].value("mac", ""), ::testing::MatchesRegex("([0-9a-f]{2}:){5}[0-9a-f]{2}"));
  ASSERT_EQ(sw[1]["uplinkPortGroups"].size(), 1u);
  EXPECT_THAT(sw[1]["uplinkPortGroups"][0]["name"].get<std::string>(), HasSubstr("-DVUplinks"));
  EXPECT_EQ(sw[1]["uplinkPortGroups"][0]["uplinks"], nlohmann::json::parse(R"([{"key":"100","value":"uplink1"}])"));
  ASSERT_FALSE(sw[1]["portGroups"].empty());
  for (const auto& pg : sw[1]["portGroups"]) {
    EXPECT_THAT(pg["key"].get<std::string>(), HasSubstr("dvportgroup-"));
    // Uplink port groups have their own list above and must not be repeated among the ordinary
    // ones.
    EXPECT_THAT(pg["name"].get<std::string>(), Not(HasSubstr("-DVUplinks")));
  }
  // Guests on the distributed port group name the distributed switch.
  bool onDvs = false;
  for (const auto& g : j["guests"])
    for (const auto& n : g.value("networks", nlohmann::json::array())) onDvs = onDvs || n.value("vswitchName", "") == "DVS0";
  EXPECT_TRUE(onDvs) << j["guests"];

  // Cluster.
  const auto& c = host["cluster"];
  EXPECT_EQ(c["name"], "DC0_C0");
  EXPECT_EQ(c["dataCenterName"], "DC0");
  EXPECT_EQ(c["evcMode"], "Disabled");
  // Only the presence of these flags is checked, not their values.
  EXPECT_TRUE(c.contains("haEnabled") && c.contains("drsEnabled") && c.contains("dpmEnabled"));
  EXPECT_TRUE(c["totalVmotions"].is_number_integer());
  // The nodes are all hosts of the cluster, not just the one collected.
  ASSERT_EQ(c["nodes"].size(), 3u);
  for (const auto& n : c["nodes"]) {
    EXPECT_THAT(n["name"].get<std::string>(), HasSubstr("DC0_C0_H"));
    EXPECT_EQ(n["state"], "connected");
  }
  EXPECT_FALSE(capture_->Has("ERROR")) << text_;
}

TEST_F(InventorySim, AStandaloneHostThroughVCenterHasNoClusterPart) {
  // An exact name this time, so the host is taken whether or not it has machines.
  nlohmann::json j = Collect(*vc_, "DC0_H0", "tx-standalone");
  EXPECT_EQ(j["isVCenter"], true);
  EXPECT_FALSE(j["host"].contains("cluster")) << "in no cluster: no record of nulls";
  // An empty error converts to false: a host outside a cluster counts as complete, unlike the
  // missing host system in the last test.
  EXPECT_FALSE(incomplete_) << incomplete_.Text();
  EXPECT_FALSE(capture_->Has("ERROR")) << capture_->Text();
  ExpectGuests(j, Machines(*vc_));
  ExpectSnapshots(j);
}

TEST_F(InventorySim, ADirectHostHasNoClusterKey) {
  const int sessions = Count(*esx_, "sessions");
  // This simulator keeps the default model, and its host is found under the exact name from the
  // summary.
  nlohmann::json j = Collect(*esx_, "localhost.localdomain");
  EXPECT_EQ(Count(*esx_, "sessions"), sessions);
  EXPECT_EQ(text_.rfind("{\"isVCenter\":false,", 0), 0u) << text_;
  EXPECT_FALSE(j["host"].contains("cluster"));
  // The standard switch alone remains, where the cluster host had two.
  EXPECT_EQ(j["host"]["virtualSwitches"].size(), 1u) << "no distributed switch on a lone host";
  ExpectGuests(j, Machines(*esx_));
  ExpectSnapshots(j);
  EXPECT_FALSE(capture_->Has("ERROR")) << text_;
}

TEST_F(InventorySim, AnEmptyHostSystemObjectHasNoClusterToRead) {
  // Through a vCenter the cluster of a host system is read by its reference: without one the
  // record is incomplete; a directly reached host has no cluster part to read.
  for (VsphereSim* sim : {vc_.get(), esx_.get()}) {
    const bool vc = sim == vc_.get();
    SCOPED_TRACE(vc ? "vcenter" : "esx");
    // The empty name chooses no host, so the collector works on an object without reference or
    // properties.
    nlohmann::json j = Collect(*sim, "");
    // What remains without any properties: the kind of server, the host type and an empty storage
    // object. Guests and switches are absent rather than empty lists.
    nlohmann::json want = {{"isVCenter", vc}, {"hostType", "ESXi"}, {"host", {{"storage", nlohmann::json::object()}}}};
    // The creation time differs from run to run and would spoil the comparison.
    j.erase("createTimeUTC");
    if (vc) {
      EXPECT_EQ(incomplete_.Text(), "cluster: no host system to read the cluster of");
      // What the vCenter case writes for the cluster is left out of the comparison; erasing a key
      // that isn't there does nothing.
      j["host"].erase("cluster");
    } else {
      EXPECT_FALSE(incomplete_) << incomplete_.Text();
    }
    // For the direct host nothing was erased but the time, so a `cluster` key there would make
    // this fail.
    EXPECT_EQ(j, want);
  }
}

}  // namespace
}  // namespace vmwp::vmware::inventory
