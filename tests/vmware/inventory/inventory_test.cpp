// Inventory conversions from recorded property-collector answers: datastores with their VMFS
// extents, standard and distributed switches, the cluster record, and the guest record
// (tools, OS, memory, disks, networks, the snapshot tree with its file sizes), down to their
// JSON.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/json/json.h"
#include "vmware/collector/collector.h"
#include "vmware/fixtures.h"
#include "vmware/inventory/cluster/cluster.h"
#include "vmware/inventory/datastores/datastores.h"
#include "vmware/inventory/guest.h"
#include "vmware/inventory/vswitch/vswitch.h"

namespace vmwp::vmware::inventory {
namespace {

using testing::Object;
using testing::ObjectXML;
using testing::Objects;
using testing::Prop;
namespace inv = resourceModel::virtualization::inventory;

// Marshals a record and parses the text again, so comparisons work on JSON values and ignore key
// order and spacing. Tests that care about the order of the keys compare the marshalled text
// directly instead. A marshalling failure is recorded by the EXPECT, and the parse then gets
// "null", so the test goes on to a failed comparison and does not dereference a result that holds
// no value.
template <typename T>
nlohmann::json J(const T& v) {
  auto text = json::Marshal(v);
  EXPECT_TRUE(text.ok());
  return nlohmann::json::parse(text.ok() ? *text : "null");
}

// --- datastores ---------------------------------------------------------------------------------

TEST(InventoryDatastores, VmfsExtentsBecomeLunsAndOtherKindsHaveNone) {
  // A shared summary with three "%s" places: name, type, multipleHostAccess, in that order. The
  // freeSpace of 5 appears in neither expected JSON below, so the converted record does not report
  // it.
  const std::string summary =
      "<name>%s</name><capacity>107374182400</capacity><freeSpace>5</freeSpace><uncommitted>1024</uncommitted>"
      "<type>%s</type><multipleHostAccess>%s</multipleHostAccess>";
  // Works on a copy of the template. Each find returns the first "%s" still left, so the three
  // replacements must run in the order of the places. A name that itself contained "%s" would
  // catch the next replacement.
  auto sum = [&](const std::string& name, const std::string& type, const std::string& multi) {
    std::string s = summary;
    s.replace(s.find("%s"), 2, name);
    s.replace(s.find("%s"), 2, type);
    s.replace(s.find("%s"), 2, multi);
    return s;
  };
  // The extents sit under "info", not under "summary", so the conversion has to combine two
  // properties. The partitions 1 and 3 differ from the positions of the extents, so a running
  // index would not pass for a partition number.
  auto vmfs = Object(ObjectXML(
      "Datastore", "datastore-1",
      {{"summary", "DatastoreSummary", sum("ds-vmfs", "VMFS", "true")},
       {"info", "VmfsDatastoreInfo",
        "<name>ds-vmfs</name><vmfs><name>ds-vmfs</name><uuid>5f1e-77aa</uuid>"
        "<extent><diskName>naa.1</diskName><partition>1</partition></extent>"
        "<extent><diskName>naa.2</diskName><partition>3</partition></extent></vmfs>"}}));
  // The information of this kind has a "nas" part and no "vmfs" part, so there is nothing to take
  // a guid or extents from.
  auto nfs = Object(ObjectXML("Datastore", "datastore-2",
                              {{"summary", "DatastoreSummary", sum("ds-nfs", "NFS", "false")},
                               {"info", "NasDatastoreInfo", "<name>ds-nfs</name><nas><remoteHost>filer</remoteHost></nas>"}}));

  // The guid is the uuid of the "vmfs" part, and each extent gives one entry in "luns", in the
  // order the server listed them. The partition of an extent becomes noOfPartition.
  auto j = J(datastores::ConvertDatastore(vmfs));
  EXPECT_EQ(j, nlohmann::json::parse(R"({"guid":"5f1e-77aa","name":"ds-vmfs","capacityInBytes":107374182400,
      "uncommittedBytes":1024,"type":"VMFS","multipleHostAccess":true,
      "luns":[{"diskName":"naa.1","noOfPartition":1},{"diskName":"naa.2","noOfPartition":3}]})"));
  // The whole object is compared, so this also requires that "guid" and "luns" are left out and
  // not written empty. The false multipleHostAccess is left out as well, whereas the true one
  // above is written.
  j = J(datastores::ConvertDatastore(nfs));
  EXPECT_EQ(j, nlohmann::json::parse(
                   R"({"name":"ds-nfs","capacityInBytes":107374182400,"uncommittedBytes":1024,"type":"NFS"})"));

  // Picking per guest: in the guest's order; one unknown datastore fails only that pick.
  datastores::DatastoresByRef known{{vmfs.Obj(), datastores::ConvertDatastore(vmfs)},
                                    {nfs.Obj(), datastores::ConvertDatastore(nfs)}};
  // Asks in the opposite order to the one in which the records were put into the table, so a
  // result in table order would fail.
  auto picked = datastores::Pick(known, {nfs.Obj(), vmfs.Obj()});
  ASSERT_TRUE(picked.ok());
  ASSERT_EQ(picked->size(), 2u);
  EXPECT_EQ((*picked)[0].Name, "ds-nfs");
  EXPECT_EQ((*picked)[1].Name, "ds-vmfs");
  // The first reference is known and the second is not. Pick returns an error for the whole list
  // instead of a shortened one, and the error text has to contain the id that could not be found.
  auto missing = datastores::Pick(known, {vmfs.Obj(), {"Datastore", "datastore-9"}});
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().Text(), ::testing::HasSubstr("datastore-9"));
}

// --- switches ---------------------------------------------------------------------------------

const char* kNetwork =
    "<vswitch><name>vSwitch0</name><portgroup>key-pg-vm</portgroup><portgroup>key-pg-lost</portgroup>"
    "<pnic>key-vmnic0</pnic><pnic>key-vmnic9</pnic></vswitch>"
    "<vswitch><name>vSwitch1</name></vswitch>"
    "<proxySwitch><dvsName>dvs-a</dvsName><pnic>key-vmnic1</pnic>"
    "<uplinkPort><key>100</key><value>uplink1</value></uplinkPort>"
    "<uplinkPort><key>101</key><value>uplink2</value></uplinkPort></proxySwitch>"
    "<proxySwitch><dvsName>dvs-b</dvsName><uplinkPort><key>200</key><value>lag1</value></uplinkPort></proxySwitch>"
    "<portgroup><key>key-pg-vm</key><spec><name>VM Network</name></spec></portgroup>"
    "<pnic><key>key-vmnic0</key><device>vmnic0</device><mac>00:0c:29:00:00:01</mac></pnic>"
    "<pnic><key>key-vmnic1</key><device>vmnic1</device><mac>00:0c:29:00:00:02</mac></pnic>";

// The host lists keys on its switches and the details in separate "portgroup" and "pnic" elements,
// so the conversion has to join them by key. key-pg-lost and key-vmnic9 have no details on
// purpose: they must stay in the result with the key alone, not disappear. The two proxySwitch
// elements in the same data must not show up here.
TEST(InventorySwitches, StandardSwitchesMapTheirPortGroupAndNicKeys) {
  auto host = Object(ObjectXML("HostSystem", "host-1", {{"config.network", "HostNetworkInfo", kNetwork}}));
  auto sw = vswitch::StandardSwitches(host.Get("config.network"));
  auto j = J(sw);
  // vSwitch1 has neither port groups nor adapters, and both lists are then absent from its JSON,
  // not written as empty arrays. The order of the switches and of the entries inside them is that
  // of the host's data.
  EXPECT_EQ(j, nlohmann::json::parse(R"([
      {"type":"StandardVirtualSwitch","name":"vSwitch0",
       "physicalNICs":[{"key":"key-vmnic0","name":"vmnic0","mac":"00:0c:29:00:00:01"},{"key":"key-vmnic9"}],
       "portGroups":[{"key":"key-pg-vm","name":"VM Network"},{"key":"key-pg-lost"}]},
      {"type":"StandardVirtualSwitch","name":"vSwitch1"}])"));
  // A default Value stands for a property that was not read. The conversion has to accept it and
  // return an empty list.
  EXPECT_TRUE(vswitch::StandardSwitches(vsphere::Value()).empty()) << "no network information, no switches";
}

// The result is built from two sources: the host's proxySwitch elements give the switches, their
// adapters and uplink ports, and the port group objects give the names. Port groups have to be
// classified first, because DistributedSwitches takes the classified form as its second argument.
TEST(InventorySwitches, DistributedSwitchesEachCarryTheirOwnUplinks) {
  auto host = Object(ObjectXML("HostSystem", "host-1", {{"config.network", "HostNetworkInfo", kNetwork}}));
  // Three port groups cover the three tag situations: the uplink tag, an empty tag list, and a tag
  // with another key. Just the first counts as an uplink port group. Having a tag is not enough,
  // as "Test" shows by landing among the ordinary port groups.
  auto pgs = Objects({ObjectXML("DistributedVirtualPortgroup", "dvportgroup-1",
                                {{"config", "DVPortgroupConfigInfo", "<key>dvportgroup-1</key><name>dvs-a-uplinks</name>"},
                                 {"tag", "ArrayOfTag", "<Tag><key>SYSTEM/DVS.UPLINKPG</key></Tag>"}}),
                      ObjectXML("DistributedVirtualPortgroup", "dvportgroup-2",
                                {{"config", "DVPortgroupConfigInfo", "<key>dvportgroup-2</key><name>Prod</name>"},
                                 {"tag", "ArrayOfTag", ""}}),
                      ObjectXML("DistributedVirtualPortgroup", "dvportgroup-3",
                                {{"config", "DVPortgroupConfigInfo", "<key>dvportgroup-3</key><name>Test</name>"},
                                 {"tag", "ArrayOfTag", "<Tag><key>SYSTEM/OTHER</key></Tag>"}})});
  // Classification does not look at the host, so one classified set can serve several switches, as
  // it does here for dvs-a and dvs-b.
  auto classified = vswitch::ClassifyPortGroups(pgs);
  auto sw = vswitch::DistributedSwitches(host.Get("config.network"), classified);
  auto j = J(sw);
  // Both switches carry the same port groups, and both repeat the uplink group's name,
  // dvs-a-uplinks. What differs is the "uplinks" list inside it, which comes from the switch's own
  // uplinkPort elements: 100 and 101 for dvs-a, 200 for dvs-b. dvs-b names no adapter, so its
  // physicalNICs are left out.
  EXPECT_EQ(j, nlohmann::json::parse(R"([
      {"type":"DistributedVirtualSwitch","name":"dvs-a",
       "physicalNICs":[{"key":"key-vmnic1","name":"vmnic1","mac":"00:0c:29:00:00:02"}],
       "portGroups":[{"key":"dvportgroup-2","name":"Prod"},{"key":"dvportgroup-3","name":"Test"}],
       "uplinkPortGroups":[{"name":"dvs-a-uplinks","uplinks":[{"key":"100","value":"uplink1"},{"key":"101","value":"uplink2"}]}]},
      {"type":"DistributedVirtualSwitch","name":"dvs-b",
       "portGroups":[{"key":"dvportgroup-2","name":"Prod"},{"key":"dvportgroup-3","name":"Test"}],
       "uplinkPortGroups":[{"name":"dvs-a-uplinks","uplinks":[{"key":"200","value":"lag1"}]}]}])"));
}

// --- cluster ----------------------------------------------------------------------------------

TEST(InventoryCluster, SettingsEvcModeAndAbsentFlags) {
  // One row is a set of cluster properties and the complete JSON expected from them. Because the
  // whole object is compared, a key that appears without being listed in "want" fails the row too.
  struct Case {
    const char* name;
    std::vector<Prop> props;
    const char* want;
  };
  // The first row has blanks around the EVC key, which must be trimmed. In the second the key is
  // blanks alone, which counts as no key and gives "Disabled". That row also separates absent from
  // false: haEnabled and dpmEnabled were not reported and become null, while drsEnabled was
  // reported as false and stays false. A failover level of 0 is left out, but a vMotion count of 0
  // is written.
  const std::vector<Case> cases = {
      {"full",
       {{"name", "xsd:string", "Prod"},
        {"summary", "ClusterComputeResourceSummary",
         "<numVmotions>12</numVmotions><currentEVCModeKey> intel-sandybridge </currentEVCModeKey>"},
        {"configuration", "ClusterConfigInfo",
         "<dasConfig><enabled>true</enabled><failoverLevel>1</failoverLevel><hostMonitoring>enabled</hostMonitoring>"
         "<vmMonitoring>vmMonitoringDisabled</vmMonitoring></dasConfig>"},
        {"configurationEx", "ClusterConfigInfoEx",
         "<drsConfig><enabled>true</enabled><defaultVmBehavior>fullyAutomated</defaultVmBehavior>"
         "<vmotionRate>3</vmotionRate></drsConfig><dpmConfigInfo><enabled>false</enabled></dpmConfigInfo>"}},
       R"({"name":"Prod","haEnabled":true,"failOverLevel":1,"hostMonitoring":"enabled",
           "vmMonitoring":"vmMonitoringDisabled","dpmEnabled":false,"drsEnabled":true,"drsBehaviour":"fullyAutomated",
           "vMotionRate":3,"totalVmotions":12,"evcMode":"intel-sandybridge"})"},
      {"no EVC key, no HA flag, no DPM",
       {{"name", "xsd:string", "Lab"},
        {"summary", "ClusterComputeResourceSummary", "<numVmotions>0</numVmotions><currentEVCModeKey>  </currentEVCModeKey>"},
        {"configuration", "ClusterConfigInfo", "<dasConfig><failoverLevel>0</failoverLevel></dasConfig>"},
        {"configurationEx", "ClusterConfigInfoEx", "<drsConfig><enabled>false</enabled></drsConfig>"}},
       R"({"name":"Lab","haEnabled":null,"dpmEnabled":null,"drsEnabled":false,"totalVmotions":0,"evcMode":"Disabled"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // FillFromCluster writes into a record owned by the caller, so every row needs a fresh one;
    // otherwise values of the previous row could remain where this row has no property.
    inv::Cluster r;
    cluster::FillFromCluster(r, Object(ObjectXML("ClusterComputeResource", "domain-c7", c.props)));
    EXPECT_EQ(J(r), nlohmann::json::parse(c.want));
  }
  // The record a failed read leaves: flags null, vMotions 0, nothing else.
  EXPECT_EQ(J(inv::Cluster{}), nlohmann::json::parse(R"({"haEnabled":null,"dpmEnabled":null,"drsEnabled":null,"totalVmotions":0})"));
}

// --- guests -----------------------------------------------------------------------------------

std::string Snap(const std::string& ref, const std::string& name, int id, const std::string& children = "") {
  // Builds the inside of one snapshot node; the caller adds the surrounding rootSnapshotList or
  // childSnapshotList tag, which is how nesting is made. The id also serves as the last digit of
  // the seconds, so it must be a single digit: id 3 gives 10:00:03.5, whereas 12 would give an
  // invalid 10:00:012.5. Id 2 is the one quiesced snapshot, and id 1 is the one that reports
  // replaySupported; the others omit that element.
  return "<snapshot type=\"VirtualMachineSnapshot\">" + ref + "</snapshot><vm type=\"VirtualMachine\">vm-1</vm><name>" +
         name + "</name><description>about " + name + "</description><id>" + std::to_string(id) +
         "</id><createTime>2026-03-01T10:00:0" + std::to_string(id) +
         ".5+01:00</createTime><state>poweredOff</state><quiesced>" + (id == 2 ? "true" : "false") +
         "</quiesced>" + (id == 1 ? "<replaySupported>true</replaySupported>" : "") + children;
}

// A machine with every part the guest record is built from. The tools' running status is the one
// thing a caller can vary, which lets two tests use the same data and differ in that alone. The
// snapshots form two roots: A, with A1 below it and A2 below that, and B without children.
vsphere::ObjectContent FullVM(const std::string& toolsRunning) {
  const std::string snapshots =
      "<rootSnapshotList>" +
      Snap("snapshot-A", "A", 1,
           "<childSnapshotList>" + Snap("snapshot-A1", "A1", 2, "<childSnapshotList>" + Snap("snapshot-A2", "A2", 3) +
                                                                     "</childSnapshotList>") +
               "</childSnapshotList>") +
      "</rootSnapshotList><rootSnapshotList>" + Snap("snapshot-B", "B", 4) + "</rootSnapshotList>";
  // The figures are chosen so that a wrong source shows. The disk devices add up to 200 + 50 + 0 =
  // 250, and the network adapter carries a capacityInKB of 7 that must not be added. The operating
  // system has one name under "config" and another under "guest". File 9, with 5000 bytes, is
  // referenced from places in the layout that must not count toward a snapshot's size.
  return Object(ObjectXML(
      "VirtualMachine", "vm-1",
      {{"summary", "VirtualMachineSummary",
        "<config><vmPathName>[ds1] web01/web01.vmx</vmPathName></config><runtime><powerState>poweredOn</powerState>"
        "</runtime><overallStatus>green</overallStatus>"},
       {"config", "VirtualMachineConfigInfo",
        "<name>web01</name><instanceUuid>5012-aaaa</instanceUuid><guestFullName>Other Linux</guestFullName>"
        "<hardware><numCPU>2</numCPU><memoryMB>4096</memoryMB>"
        "<device xsi:type=\"VirtualDisk\"><key>2000</key><capacityInBytes>200</capacityInBytes></device>"
        "<device xsi:type=\"VirtualDisk\"><key>2001</key><capacityInBytes>50</capacityInBytes></device>"
        "<device xsi:type=\"VirtualDisk\"><key>2002</key><capacityInKB>0</capacityInKB></device>"
        "<device xsi:type=\"VirtualE1000\"><key>4000</key><capacityInKB>7</capacityInKB></device></hardware>"},
       {"guest", "GuestInfo",
        "<toolsStatus>toolsOk</toolsStatus><toolsRunningStatus>" + toolsRunning +
            "</toolsRunningStatus><guestFullName>Ubuntu Linux (64-bit)</guestFullName><ipAddress>10.0.0.5</ipAddress>"
            "<net><network>VM Network</network><macAddress>00:50:56:aa:00:01</macAddress><connected>true</connected>"
            "<ipConfig><ipAddress><ipAddress>10.0.0.5</ipAddress><prefixLength>24</prefixLength></ipAddress>"
            "<ipAddress><ipAddress>FE80:0:0:0:0:0:0:1</ipAddress><prefixLength>64</prefixLength></ipAddress>"
            "<ipAddress><ipAddress>not-an-ip</ipAddress></ipAddress></ipConfig></net>"
            "<net><network>Isolated</network><macAddress>00:50:56:aa:00:02</macAddress><connected>false</connected></net>"
            "<net><network>Elsewhere</network><macAddress>00:50:56:aa:00:03</macAddress><connected>false</connected>"
            "<ipConfig></ipConfig></net>"
            "<disk><diskPath>/</diskPath><capacity>100</capacity><freeSpace>30</freeSpace></disk>"
            "<disk><diskPath>/data</diskPath><capacity>40</capacity><freeSpace>10</freeSpace></disk>"},
       {"snapshot", "VirtualMachineSnapshotInfo", snapshots},
       {"layoutEx", "VirtualMachineFileLayoutEx",
        "<file><key>1</key><uniqueSize>100</uniqueSize></file><file><key>2</key><uniqueSize>10</uniqueSize></file>"
        "<file><key>3</key><uniqueSize>20</uniqueSize></file><file><key>9</key><uniqueSize>5000</uniqueSize></file>"
        "<snapshot><key type=\"VirtualMachineSnapshot\">snapshot-A</key><dataKey>1</dataKey>"
        "<disk><key>2001</key><chain><fileKey>9</fileKey></chain></disk>"
        "<disk><key>2000</key><chain><fileKey>9</fileKey></chain><chain><fileKey>2</fileKey><fileKey>3</fileKey>"
        "<fileKey>77</fileKey></chain></disk></snapshot>"
        "<snapshot><key type=\"VirtualMachineSnapshot\">snapshot-B</key><dataKey>1</dataKey></snapshot>"}}));
}

// Two of the three switches have a port group called "VM Network", a standard one and a
// distributed one, so a lookup by port group name is ambiguous and the order of this list decides.
// vSwitch0 comes first without a match, which shows that the lookup does not simply take the first
// switch.
std::vector<inv::VirtualSwitch> Switches() {
  inv::VirtualSwitch a{inv::kStandardVirtualSwitch, "vSwitch0", {}, {{"k1", "Management"}}, {}, false};
  inv::VirtualSwitch b{inv::kStandardVirtualSwitch, "vSwitch1", {}, {{"k2", "VM Network"}}, {}, false};
  inv::VirtualSwitch c{inv::kDistributedVirtualSwitch, "dvs", {}, {{"k3", "VM Network"}}, {}, false};
  return {a, b, c};
}

TEST(InventoryGuest, AWholeMachine) {
  // The switches are an argument because the machine's own properties give just the name of a
  // network; the switch name has to be looked up in this list.
  inv::Guest g = PopulateGuest(FullVM("guestToolsRunning"), Switches());
  nlohmann::json j = J(g);
  EXPECT_EQ(j["instanceId"], "5012-aaaa");
  EXPECT_EQ(j["guestName"], "web01");
  EXPECT_EQ(j["morefId"], "vm-1");
  EXPECT_EQ(j["vmState"], "poweredOn");
  EXPECT_EQ(j["vmStatus"], "green");
  EXPECT_EQ(j["vmpath"], "[ds1] web01/web01.vmx");
  EXPECT_EQ(j["noOfvCPU"], 2);
  EXPECT_EQ(j["dependentToolsInstalled"], "toolsOk");
  EXPECT_EQ(j["dependentToolsRunning"], "guestToolsRunning");
  // The name reported from inside the guest takes precedence over the configured "Other Linux"
  // while the tools are running. releaseID is written even though it is empty.
  EXPECT_EQ(j["os"], nlohmann::json::parse(R"j({"name":"Ubuntu Linux (64-bit)","releaseID":""})j"));
  // 4096 MB times 1048576 gives 4294967296 bytes, one more than an unsigned 32-bit number can
  // hold, so the multiplication has to be done in 64 bits.
  EXPECT_EQ(j["memory"], nlohmann::json::parse(R"({"allocatedBytes":4294967296})"));
  // All virtual disks are summed into one entry. The capacity comes from the configured devices,
  // 200 + 50 + 0. The consumption comes from the guest's file systems as capacity minus free
  // space: (100 - 30) + (40 - 10) = 100.
  EXPECT_EQ(j["disks"], nlohmann::json::parse(R"([{"capacityInBytes":250,"consumptionInBytes":100}])"));
  {
    // A server that reports kilobytes only.
    auto old = Object(ObjectXML("VirtualMachine", "vm-2",
                                {{"config", "VirtualMachineConfigInfo",
                                  "<hardware><device xsi:type=\"VirtualDisk\"><capacityInKB>3</capacityInKB></device>"
                                  "</hardware>"},
                                 {"guest", "GuestInfo", "<disk><capacity>9</capacity><freeSpace>9</freeSpace></disk>"}}));
    // With no capacityInBytes the kilobyte figure is used: 3 * 1024 = 3072. The guest's file
    // system has 9 of 9 bytes free, so the consumption is 0 and its key is left out.
    EXPECT_EQ(J(PopulateGuest(old, {}))["disks"], nlohmann::json::parse(R"([{"capacityInBytes":3072}])"));
  }
  // Only adapters with an IP configuration; the first switch carrying the port group.
  EXPECT_EQ(j["networks"], nlohmann::json::parse(R"([
      {"macAddress":"00:50:56:aa:00:01","ipv4":["10.0.0.5",""],"ipv6":["fe80::1"],"ipEnabled":true,
       "portgroup":"VM Network","vswitchName":"vSwitch1"},
      {"macAddress":"00:50:56:aa:00:03","ipEnabled":false,"portgroup":"Elsewhere"}])"));
  // These keys must be missing altogether, not present as null or empty. contains() matters here:
  // operator[] on this non-const object would insert a missing key as null and so change what is
  // being checked.
  for (const char* never : {"partnerId", "clientId", "siteId", "endpointId", "machineName", "friendlyName",
                            "vmUptimeSeconds", "vmGeneration", "datastores", "replications", "integrationServices"}) {
    EXPECT_FALSE(j.contains(never)) << never;
  }

  // The tree keeps its shape; the flat list puts descendants first and drops the children.
  ASSERT_EQ(j["snapshots"].size(), 2u);
  // The reference is const, and operator[] on a const JSON object must not be used with a key that
  // is missing. Keys that may be absent are therefore tested with contains() below.
  const auto& a = j["snapshots"][0];
  EXPECT_EQ(a["name"], "A");
  EXPECT_EQ(a["id"], "1");
  EXPECT_EQ(a["description"], "about A");
  EXPECT_EQ(a["createTime"], "2026-03-01T10:00:01.5+01:00") << "as the server reported it";
  EXPECT_EQ(a["state"], "poweredOff");
  EXPECT_EQ(a["quiesced"], false);
  EXPECT_EQ(a["replaySupported"], true);
  // The layout lists disk 2001 before disk 2000, so "last" means last in the list, not the highest
  // key. File 9 is in the chain of disk 2001 and in the first chain of disk 2000; counting either
  // one would add 5000. File 77 has no entry in the file list and adds nothing instead of failing
  // the conversion.
  EXPECT_EQ(a["sizeInBytes"], 130) << "data file 100 + last chain unit of the last disk 10 + 20 (+ unknown 0)";
  EXPECT_EQ(a["childSnapshots"][0]["name"], "A1");
  EXPECT_EQ(a["childSnapshots"][0]["quiesced"], true);
  EXPECT_EQ(a["childSnapshots"][0]["replaySupported"], false) << "always written";
  EXPECT_FALSE(a["childSnapshots"][0].contains("sizeInBytes")) << "not in the layout";
  EXPECT_EQ(a["childSnapshots"][0]["childSnapshots"][0]["name"], "A2");
  // The entry for snapshot-B does have a data file of 100 bytes, but without a disk even that is
  // not reported.
  EXPECT_FALSE(j["snapshots"][1].contains("sizeInBytes")) << "a layout entry without disks has no size";
  std::vector<std::string> flat;
  // Collects the names in list order and checks for each entry that its children were removed,
  // since in this list they appear as entries of their own.
  for (const auto& s : j["snapshotsList"]) {
    flat.push_back(s["name"]);
    EXPECT_FALSE(s.contains("childSnapshots"));
  }
  // Children are placed before their parent and the roots keep their order: A leads down to A1 and
  // A2, so A2 comes first, then A1, then A, and B follows as the second root.
  EXPECT_EQ(flat, (std::vector<std::string>{"A2", "A1", "A", "B"}));
  // Counts nested snapshots too: the tree has two roots but four snapshots.
  EXPECT_EQ(j["snapshotsCount"], 4);
  // Index 2 is A. The size found through the layout has to reach the flat copy as well as the node
  // in the tree.
  EXPECT_EQ(j["snapshotsList"][2]["sizeInBytes"], 130);
}

TEST(InventoryGuest, ToolsAndOperatingSystemByWhatTheMachineReports) {
  // A null "want" marks the row that is checked by a few single values in place of a full
  // comparison, since its machine is the large one from FullVM.
  struct Case {
    const char* name;
    vsphere::ObjectContent vm;
    const char* want;  // the guest's JSON apart from "morefId"
  };
  // The rows separate two reasons for having no name from the guest. If guest information exists
  // but the tools are not running, the OS name is left out, although both "config" and "guest"
  // contain one. If there is no guest information at all, the configured name is used. In the
  // second row 1 MB becomes 1048576 bytes. The last row has no properties, which fixes the keys
  // that are written regardless.
  const std::vector<Case> cases = {
      {"tools not running: no OS name", FullVM("guestToolsNotRunning"), nullptr},
      {"no guest information: the configured OS",
       Object(ObjectXML("VirtualMachine", "vm-1",
                        {{"config", "VirtualMachineConfigInfo",
                          "<name>db</name><instanceUuid>u-2</instanceUuid><guestFullName>Windows</guestFullName>"
                          "<hardware><numCPU>1</numCPU><memoryMB>1</memoryMB></hardware>"}})),
       R"({"instanceId":"u-2","guestName":"db","dependentToolsInstalled":"","dependentToolsRunning":"",
           "os":{"name":"Windows","releaseID":""},"memory":{"allocatedBytes":1048576},"noOfvCPU":1})"},
      {"nothing read: the empty parts that are always written", Object(ObjectXML("VirtualMachine", "vm-1", {})),
       R"({"dependentToolsInstalled":"","dependentToolsRunning":"","os":{"releaseID":""},"memory":{}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json j = J(PopulateGuest(c.vm, {}));
    // The id comes from the object's reference and not from a property, so it is there even when
    // nothing was read. It is checked once here and then erased, so that the rows need not repeat
    // it.
    EXPECT_EQ(j["morefId"], "vm-1");
    j.erase("morefId");
    if (c.want == nullptr) {
      EXPECT_EQ(j["dependentToolsRunning"], "guestToolsNotRunning");
      EXPECT_EQ(j["os"], nlohmann::json::parse(R"({"releaseID":""})"));
      // operator[] adds the key as null if it is missing, so this passes for an absent vswitchName
      // as well as for a null one. The port group has a name, but with an empty switch list there
      // is nothing to match it with.
      EXPECT_EQ(j["networks"][0]["vswitchName"], nullptr) << "no switches given";
      continue;
    }
    EXPECT_EQ(j, nlohmann::json::parse(c.want));
  }
}

// Compares the marshalled text itself, since the position of isVCenter is part of what is checked
// and parsing into a JSON object would lose it. The fields of the inventory follow at the same
// level as the flag, not inside an object of their own.
TEST(InventoryEnvelope, IsVCenterComesFirstAndTheModelRecordIsEmbedded) {
  inv::Inventory r;
  // The arguments are seconds and nanoseconds: 1767225600 is midnight UTC on 2026-01-01, and
  // 250000000 ns is a quarter of a second. The text below shows it as ".25", without trailing
  // zeros.
  r.CreateTimeUTC = Time::FromUnix(1767225600, 250000000);
  r.HostType = inv::kHostTypeESXi;
  r.Host_.Name = "esx-1";
  auto text = json::Marshal(parentData<inv::Inventory>{true, r});
  ASSERT_TRUE(text.ok());
  // The host has just a name, yet "storage" is written as an empty object, while other parts that
  // were not filled are left out.
  EXPECT_EQ(*text, R"({"isVCenter":true,"createTimeUTC":"2026-01-01T00:00:00.25Z","hostType":"ESXi",)"
                   R"("host":{"name":"esx-1","storage":{}}})");
}

}  // namespace
}  // namespace vmwp::vmware::inventory
