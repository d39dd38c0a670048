// The asset record built from recorded host-system objects: the whole JSON of a full host and
// of an empty one (keys, order, what is always written and what is left out), and the
// conversions that the simulator cannot show (odd time zones, serial-number fallbacks, PCI
// identifiers above 7FFF, interfaces without IPv4, licence pickers).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json/json.h"
#include "vmware/asset/asset.h"
#include "vmware/fixtures.h"

namespace vmwp::vmware {
namespace {

using testing::Object;
using testing::ObjectXML;
using testing::Prop;

// Marshalling failure is recorded without ending the test, and the empty string returned then
// makes the caller's comparison fail as well. The error text is streamed after the check, and
// gtest evaluates that stream only when the check fails, so error() is not touched on success.
std::string JSON(const auto& v) {
  auto s = json::Marshal(v);
  EXPECT_TRUE(s.ok()) << s.error().Text();
  return s.ok() ? *s : std::string();
}

Time At(int64_t unix) { return Time::FromUnix(unix); }

// A host as an ESXi 7 server reports it, cut down to what the asset record reads.
vsphere::ObjectContent FullHost() {
  // The three interfaces separate the conditions behind "ipEnabled": vmk0 has the management port
  // group and an IPv4 address, vmk1 has an address but another port group, and vmk2 has the port
  // group but no address. Only vmk0 is expected to be enabled. The two services differ in their
  // running flag, which is expected to become "stopped" and "running"; their policy does not
  // appear in the record.
  const std::string config =
      "<product><name>VMware ESXi</name><vendor>VMware, Inc.</vendor><version>7.0.3</version>"
      "<build>21930508</build></product>"
      "<network>"
      "<vnic><device>vmk0</device><key>key-vim.host.VirtualNic-vmk0</key><portgroup>Management Network</portgroup>"
      "<spec><ip><dhcp>true</dhcp><ipAddress>10.0.0.5</ipAddress><subnetMask>255.255.255.0</subnetMask>"
      "<ipV6Config><ipV6Address><ipAddress>fe80::1</ipAddress><prefixLength>64</prefixLength></ipV6Address>"
      "<ipV6Address><ipAddress>2001:db8::5</ipAddress><prefixLength>64</prefixLength></ipV6Address></ipV6Config>"
      "</ip><mac>00:50:56:aa:bb:01</mac>"
      "<ipRouteSpec><ipRouteConfig><defaultGateway>10.0.0.1</defaultGateway></ipRouteConfig></ipRouteSpec>"
      "</spec></vnic>"
      "<vnic><device>vmk1</device><key>key-vim.host.VirtualNic-vmk1</key><portgroup>vMotion</portgroup>"
      "<spec><ip><dhcp>false</dhcp><ipAddress>10.0.1.5</ipAddress><subnetMask>255.255.0.0</subnetMask></ip>"
      "<mac>00:50:56:aa:bb:02</mac></spec></vnic>"
      "<vnic><device>vmk2</device><key>key-vim.host.VirtualNic-vmk2</key><portgroup>Management Network</portgroup>"
      "<spec><ip><dhcp>false</dhcp></ip><mac>00:50:56:aa:bb:03</mac></spec></vnic>"
      "</network>"
      "<dateTimeInfo><timeZone><key>Asia/Kolkata</key><name>Asia/Kolkata</name>"
      "<description>India Standard Time</description><gmtOffset>19800</gmtOffset></timeZone></dateTimeInfo>"
      "<service><service><key>ntpd</key><label>NTP Daemon</label><required>false</required>"
      "<uninstallable>false</uninstallable><running>false</running><policy>off</policy></service>"
      "<service><key>TSM-SSH</key><label>SSH</label><running>true</running><policy>on</policy></service></service>";
  // The counts differ from each other on purpose of the comparison: 2 packages, 40 cores, 80
  // threads, 4 network cards and 3 HBAs, so a value read from the wrong element shows up in the
  // JSON. The memory size is 256 GiB, 256 * 1073741824 = 274877906944, which does not fit in 32
  // bits.
  const std::string summary =
      "<hardware><vendor>Dell Inc.</vendor><model>PowerEdge R640</model><uuid>4c4c4544-0042-3510</uuid>"
      "<memorySize>274877906944</memorySize><cpuModel>Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz</cpuModel>"
      "<cpuMhz>2095</cpuMhz><numCpuPkgs>2</numCpuPkgs><numCpuCores>40</numCpuCores>"
      "<numCpuThreads>80</numCpuThreads><numNics>4</numNics><numHBAs>3</numHBAs></hardware>"
      "<config><name>esx01.example.local</name><port>443</port></config>";
  // The serial number is present but empty and the first service tag holds only a placeholder, so
  // "ABC123" must come from the second tag. It is expected in both the BIOS and the system part.
  // The second PCI device leaves out elements the first one has, and its negative identifier must
  // reach the record with its sign.
  const std::string hardware =
      "<systemInfo><vendor>Dell Inc.</vendor><model>PowerEdge R640</model><uuid>4c4c4544-0042-3510</uuid>"
      "<otherIdentifyingInfo><identifierValue>To be filled by O.E.M.</identifierValue>"
      "<identifierType><label>Service tag</label><summary>Service tag</summary><key>ServiceTag</key></identifierType>"
      "</otherIdentifyingInfo>"
      "<otherIdentifyingInfo><identifierValue>ABC123</identifierValue>"
      "<identifierType><label>Service tag</label><summary>Service tag</summary><key>ServiceTag</key></identifierType>"
      "</otherIdentifyingInfo>"
      "<serialNumber></serialNumber></systemInfo>"
      "<pciDevice><id>0000:00:00.0</id><classId>1536</classId><bus>0</bus><slot>0</slot><function>0</function>"
      "<vendorId>-32634</vendorId><subVendorId>4136</subVendorId><vendorName>Intel Corporation</vendorName>"
      "<deviceId>8192</deviceId><subDeviceId>0</subDeviceId><parentBridge></parentBridge>"
      "<deviceName>Sky Lake-E DMI3 Registers</deviceName></pciDevice>"
      "<pciDevice><id>0000:3b:00.0</id><vendorName>Broadcom</vendorName><deviceId>-3856</deviceId>"
      "<deviceName>NetXtreme</deviceName></pciDevice>"
      "<biosInfo><biosVersion>2.19.1</biosVersion><releaseDate>2023-06-06T00:00:00Z</releaseDate>"
      "<vendor>Dell Inc.</vendor></biosInfo>";
  // Each entry gives a property name, its vSphere type name and its inner XML. The collectors look
  // properties up by these names, and leaving one out is how the later tests take a whole part
  // away from the record.
  return Object(ObjectXML("HostSystem", "host-10",
                          {{"config", "HostConfigInfo", config},
                           {"summary", "HostListSummary", summary},
                           {"hardware", "HostHardwareInfo", hardware}}));
}

// The record is compared as one string, so a renamed key, a changed order, a key that should have
// been left out or a number written as a string each fails this test.
TEST(AssetRecord, FullHostAsTheCoreReceivesIt) {
  am::SoftwareLicenses lic{"HN00K-7Q1D4", "VMware vSphere 7 Enterprise Plus"};
  // The creation time is passed in rather than read from a clock, which keeps the expected text
  // constant: 1700000000 seconds is 2023-11-14T22:13:20Z.
  am::AssetCollection a = BuildAssetCollection(FullHost(), lic, At(1700000000));
  // Times nobody fills in are written as year 1 instead of being left out, and the same goes for
  // zero numbers such as "speed". The vmk2 entry has no "product", "macAddress" or "logicalName"
  // although the fixture supplies them: without an IPv4 address those members stay unset and are
  // omitted. "ipv6" repeats the first entry of "ipv6List", and both are missing for vmk1, which
  // has no IPv6 configuration.
  const std::string want =
      R"({"createTimeUTC":"2023-11-14T22:13:20Z","agentInstalledUTC":"0001-01-01T00:00:00Z",)"
      R"("createdBy":"/agent/plugin/vmware","name":"asset","type":"assetCollection","friendlyName":"",)"
      R"("resourceType":"Server","rolesFeatures":null,"subResourceType":"Physical",)"
      R"("bios":{"manufacturer":"Dell Inc.","version":"2.19.1","serialNumber":"ABC123"},)"
      R"("physicalMemory":[{"sizeBytes":274877906944}],)"
      R"("networks":[)"
      R"({"product":"vmk0","dhcpEnabled":true,"dhcpLeaseObtained":"0001-01-01T00:00:00Z",)"
      R"("dhcpLeaseExpires":"0001-01-01T00:00:00Z","ipEnabled":true,"ipv4":"10.0.0.5","ipv4List":["10.0.0.5"],)"
      R"("ipv6":"fe80::1","ipv6List":["fe80::1","2001:db8::5"],"subnetMask":"255.255.255.0",)"
      R"("defaultIPGateway":"10.0.0.1","macAddress":"00:50:56:aa:bb:01","logicalName":"key-vim.host.VirtualNic-vmk0",)"
      R"("interfaceIndex":0,"speed":0,"dhcpLeaseDuration":0},)"
      R"({"product":"vmk1","dhcpEnabled":false,"dhcpLeaseObtained":"0001-01-01T00:00:00Z",)"
      R"("dhcpLeaseExpires":"0001-01-01T00:00:00Z","ipEnabled":false,"ipv4":"10.0.1.5","ipv4List":["10.0.1.5"],)"
      R"("subnetMask":"255.255.0.0","macAddress":"00:50:56:aa:bb:02","logicalName":"key-vim.host.VirtualNic-vmk1",)"
      R"("interfaceIndex":0,"speed":0,"dhcpLeaseDuration":0},)"
      R"({"dhcpEnabled":false,"dhcpLeaseObtained":"0001-01-01T00:00:00Z","dhcpLeaseExpires":"0001-01-01T00:00:00Z",)"
      R"("ipEnabled":false,"interfaceIndex":0,"speed":0,"dhcpLeaseDuration":0}],)"
      R"("os":{"product":"VMware ESXi","manufacturer":"VMware, Inc.","version":"7.0.3",)"
      R"("installDate":"0001-01-01T00:00:00Z","type":"vmware esxi","servicePack":"","osInstalledDrive":"",)"
      R"("buildNumber":"21930508","installationType":""},)"
      R"("processors":[{"product":"Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz","numberOfProcessors":2,)"
      R"("numberOfCores":40,"clockSpeedMhz":2095,"family":0,"manufacturer":"Dell Inc.",)"
      R"("serialNumber":"4c4c4544-0042-3510","level":0,"numberOfLogicalProcessors":80,"version":""}],)"
      R"("system":{"product":"Dell Inc.","model":"PowerEdge R640","timeZone":"+0530",)"
      R"("timeZoneDescription":"India Standard Time","serialNumber":"ABC123","systemName":"esx01.example.local",)"
      R"("domainRole":0,"chassisTypes":null,"hypervisorName":""},)"
      R"("services":[{"serviceName":"ntpd","displayName":"NTP Daemon","serviceStatus":"stopped",)"
      R"("stopEnableAction":false,"delayedAutoStart":false,"win32ExitCode":0,"serviceSpecificExitCode":0,)"
      R"("winServiceType":0},)"
      R"({"serviceName":"TSM-SSH","displayName":"SSH","serviceStatus":"running","stopEnableAction":false,)"
      R"("delayedAutoStart":false,"win32ExitCode":0,"serviceSpecificExitCode":0,"winServiceType":0}],)"
      R"("softwareLicenses":[{"productName":"HN00K-7Q1D4","productKey":"VMware vSphere 7 Enterprise Plus"}],)"
      R"("pciDevices":[{"deviceId":"8192","deviceName":"Sky Lake-E DMI3 Registers","vendorName":"Intel Corporation",)"
      R"("id":"0000:00:00.0"},{"deviceId":"-3856","deviceName":"NetXtreme","vendorName":"Broadcom","id":"0000:3b:00.0"}],)"
      R"("gatewayStatus":"","virtualType":"Host"})";
  EXPECT_EQ(JSON(a), want);

  // In its envelope "isVCenter" comes first, at the same level as the record's own keys.
  const std::string wrapped = JSON(parentData<am::AssetCollection>{true, a});
  // Taking want from its second character drops its opening brace, so the envelope's own brace and
  // first key lead straight into the record's keys. This also shows that the record is not nested
  // under a key of its own.
  EXPECT_EQ(wrapped, R"({"isVCenter":true,)" + want.substr(1));
}

// A host-system object with nothing in it (no host system could be chosen), and a licence
// query that failed: the constant members, an empty BIOS, one zero processor and one zero
// memory entry, nothing else.
TEST(AssetRecord, EmptyHostSystemStillGivesTheConstantRecord) {
  // A default object has none of the properties the collectors look up, so this goes through the
  // absent case of every part at once. The nullopt stands for a failed licence query and is kept
  // apart from an empty licence, which is checked further down.
  am::AssetCollection a = BuildAssetCollection(vsphere::ObjectContent(), std::nullopt, At(0));
  // The keys "networks", "os", "system", "services", "softwareLicenses" and "pciDevices" are left
  // out altogether, while "bios" is written as an empty object. Memory and processors are still
  // lists of one entry with zero values, not empty lists.
  EXPECT_EQ(JSON(a),
            R"({"createTimeUTC":"1970-01-01T00:00:00Z","agentInstalledUTC":"0001-01-01T00:00:00Z",)"
            R"("createdBy":"/agent/plugin/vmware","name":"asset","type":"assetCollection","friendlyName":"",)"
            R"("resourceType":"Server","rolesFeatures":null,"subResourceType":"Physical","bios":{},)"
            R"("physicalMemory":[{"sizeBytes":0}],)"
            R"("processors":[{"numberOfProcessors":0,"numberOfCores":0,"clockSpeedMhz":0,"family":0,"level":0,)"
            R"("numberOfLogicalProcessors":0,"version":""}],"gatewayStatus":"","virtualType":"Host"})");

  // A licence query that found no licence for the host is one empty entry.
  am::AssetCollection withEmpty = BuildAssetCollection(vsphere::ObjectContent(), am::SoftwareLicenses{}, At(0));
  // An optional that holds an empty licence yields the key with one empty object, whereas nullopt
  // above yields no key. Collapsing the two cases would lose the difference between "none found"
  // and "could not ask".
  EXPECT_THAT(JSON(withEmpty), ::testing::HasSubstr(R"("softwareLicenses":[{}])"));
}

// The offsets go through CollectSystemData as host XML, so the reading of the signed number is
// tested together with its formatting as a sign, two hour digits and two minute digits.
TEST(AssetConversions, TimeZoneOffsets) {
  struct Case {
    int64_t gmtOffsetSeconds;
    std::string want;
  };
  // Seconds are cut to whole minutes before the sign is chosen. For -3661 that gives 61 minutes,
  // so 1 hour and 1 minute, "-0101". For -3599 it gives 59 minutes, "-0059": the hour part is
  // zero, so the sign cannot be taken from the hours. For -59 nothing is left, and the result is
  // "+0000", not "-0000".
  const Case cases[] = {
      {19800, "+0530"},   // India
      {-18000, "-0500"},  // US Eastern
      {0, "+0000"},
      {2700, "+0045"},    // minutes only
      {20700, "+0545"},   // Nepal
      {-34200, "-0930"},  // Marquesas
      {50400, "+1400"},   // Line Islands
      {-43200, "-1200"},
      {59, "+0000"},      // under a minute rounds toward zero
      {-59, "+0000"},
      {-3599, "-0059"},
      {-3661, "-0101"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gmtOffsetSeconds);
    const std::string config = "<dateTimeInfo><timeZone><key>Z</key><description>zone</description><gmtOffset>" +
                               std::to_string(c.gmtOffsetSeconds) + "</gmtOffset></timeZone></dateTimeInfo>";
    auto sys = CollectSystemData(Object(ObjectXML("HostSystem", "host-1", {{"config", "HostConfigInfo", config}})));
    // The optional is dereferenced in the next lines, so an absent system part has to end the test
    // here.
    ASSERT_TRUE(sys.has_value());
    EXPECT_EQ(sys->TimeZone, c.want);
    EXPECT_EQ(sys->TimeZoneDescription, "zone");
  }
  // Without time information the zone is left out; without "config" there is no system part.
  auto noZone = CollectSystemData(Object(ObjectXML("HostSystem", "host-1", {{"config", "HostConfigInfo", ""}})));
  ASSERT_TRUE(noZone.has_value());
  EXPECT_EQ(noZone->TimeZone, "");
  EXPECT_FALSE(CollectSystemData(Object(ObjectXML("HostSystem", "host-1", {}))).has_value());
  EXPECT_FALSE(CollectOsData(Object(ObjectXML("HostSystem", "host-1", {}))).has_value());
}

// Both collectors that report a serial number are run on the same input, so a change to the
// fallback in one of them alone fails here.
TEST(AssetConversions, SerialNumberFallsBackToTheFirstRealServiceTag) {
  // Builds one identifying entry; the arguments are the type key first and the identifier second.
  // An empty value gives an element that is present but empty, not a missing one.
  auto tag = [](const std::string& key, const std::string& value) {
    return "<otherIdentifyingInfo><identifierValue>" + value + "</identifierValue><identifierType><label>l</label>"
           "<summary>s</summary><key>" + key + "</key></identifierType></otherIdentifyingInfo>";
  };
  struct Case {
    const char* what;
    std::string systemInfo;
    std::string want;
  };
  // The rows fix the order of choice: the host's own serial number, then the first entry whose key
  // is exactly "ServiceTag" and whose value is neither empty nor the placeholder. The key is
  // case-sensitive, so in the fourth row "AT-1" and "lower" are both passed over and "ST-2" is
  // taken. When nothing qualifies the result is an empty string, never the placeholder.
  const Case cases[] = {
      {"own serial number first", "<serialNumber>SN-1</serialNumber>" + tag("ServiceTag", "ABC123"), "SN-1"},
      {"placeholder skipped", tag("ServiceTag", "To be filled by O.E.M.") + tag("ServiceTag", "ABC123"), "ABC123"},
      {"empty value skipped", tag("ServiceTag", "") + tag("ServiceTag", "XYZ9"), "XYZ9"},
      {"other kinds ignored", tag("AssetTag", "AT-1") + tag("servicetag", "lower") + tag("ServiceTag", "ST-2"), "ST-2"},
      {"first qualifying wins", tag("ServiceTag", "ONE") + tag("ServiceTag", "TWO"), "ONE"},
      {"only a placeholder", tag("ServiceTag", "To be filled by O.E.M."), ""},
      {"nothing", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each host needs more than the system information. Without "config" there would be no system
    // part, and without "biosInfo" the BIOS part would stay empty, so both are supplied to let the
    // serial number through.
    auto host = Object(ObjectXML("HostSystem", "host-1",
                                 {{"config", "HostConfigInfo", ""},
                                  {"hardware", "HostHardwareInfo",
                                   "<systemInfo>" + c.systemInfo + "</systemInfo><biosInfo><biosVersion>1</biosVersion>"
                                   "</biosInfo>"}}));
    EXPECT_EQ(CollectBIOSInfo(host).SerialNumber, c.want);
    // The result is dereferenced without a check, which relies on the "config" property given to
    // each host above.
    EXPECT_EQ(CollectSystemData(host)->SerialNumber, c.want);
  }
  // Without BIOS information the BIOS part stays empty, serial number included.
  auto noBios = Object(ObjectXML("HostSystem", "host-1",
                                 {{"hardware", "HostHardwareInfo", "<systemInfo><serialNumber>S</serialNumber></systemInfo>"}}));
  // The host does have a serial number of its own, "S", so comparing with a default BIOS shows
  // that it is withheld and not merely missing.
  EXPECT_EQ(CollectBIOSInfo(noBios), am::AssetBios{});
}

// The identifier is reported as decimal text of a signed 16-bit number, whichever form the server
// used on the wire.
TEST(AssetConversions, PciDeviceIdentifiersAreSigned16Bit) {
  struct Case {
    std::string wire;
    std::string want;
  };
  // Servers send the signed form; an unsigned form reads the same.
  const Case cases[] = {{"29072", "29072"}, {"-3856", "-3856"}, {"61680", "-3856"}, {"32767", "32767"},
                        {"-32768", "-32768"}, {"32768", "-32768"}, {"0", "0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire);
    auto host = Object(ObjectXML("HostSystem", "host-1",
                                 {{"hardware", "HostHardwareInfo",
                                   "<pciDevice><id>0000:00:01.0</id><deviceId>" + c.wire + "</deviceId></pciDevice>"}}));
    auto devices = CollectPciDeviceInfo(host);
    // The size must be settled before the first element is read, since indexing an empty vector is
    // undefined.
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].DeviceID, c.want);
  }
}

TEST(AssetConversions, ConsoleInterfacesStandInWhenThereAreNoVMkernelInterfaces) {
  // The same console interface is used in two hosts below, alone and next to a VMkernel interface,
  // so the presence of the latter is what decides whether it is reported.
  const std::string console =
      "<consoleVnic><device>vswif0</device><key>c0</key><portgroup>Service Console</portgroup>"
      "<spec><ip><dhcp>false</dhcp><ipAddress>192.168.1.10</ipAddress></ip><mac>00:50:56:00:00:01</mac></spec>"
      "</consoleVnic>";
  auto onlyConsole = Object(ObjectXML("HostSystem", "host-1", {{"config", "HostConfigInfo", "<network>" + console + "</network>"}}));
  auto nets = CollectNetworkData(onlyConsole);
  ASSERT_EQ(nets.size(), 1u);
  EXPECT_EQ(nets[0].Product, "vswif0");
  EXPECT_EQ(nets[0].IPv4, "192.168.1.10");
  // The interface has an IPv4 address, but its port group is "Service Console" and not "Management
  // Network", so it is not marked as enabled.
  EXPECT_FALSE(nets[0].IPEnabled);
  EXPECT_TRUE(nets[0].IPv6List.empty());

  // With VMkernel interfaces the console ones are not reported.
  auto both = Object(ObjectXML("HostSystem", "host-1",
                               {{"config", "HostConfigInfo",
                                 "<network><vnic><device>vmk0</device><portgroup>Management Network</portgroup>"
                                 "<spec><ip><ipAddress>10.0.0.5</ipAddress></ip></spec></vnic>" + console +
                                 "</network>"}}));
  // One entry is expected although the host lists two interfaces: the console list is a substitute
  // and is not appended to the VMkernel list.
  nets = CollectNetworkData(both);
  ASSERT_EQ(nets.size(), 1u);
  EXPECT_EQ(nets[0].Product, "vmk0");
  EXPECT_TRUE(nets[0].IPEnabled);

  // Port group names are compared exactly.
  auto lower = Object(ObjectXML("HostSystem", "host-1",
                                {{"config", "HostConfigInfo",
                                  "<network><vnic><device>vmk0</device><portgroup>management network</portgroup>"
                                  "<spec><ip><ipAddress>10.0.0.5</ipAddress></ip></spec></vnic></network>"}}));
  // The interface is still reported, and only its flag changes. Using at() turns an unexpectedly
  // empty list into an exception, which gtest reports as a failure, instead of an invalid read.
  EXPECT_FALSE(CollectNetworkData(lower).at(0).IPEnabled);
  // Without "config" the network collector returns an empty list, where the system and OS
  // collectors return no value.
  EXPECT_TRUE(CollectNetworkData(Object(ObjectXML("HostSystem", "host-1", {}))).empty());
}

TEST(AssetLicence, PickersTakeTheLastFittingEntry) {
  // The fragment is parsed on its own, so it must declare the xsi prefix itself before it can use
  // xsi:type.
  auto licence = [](const std::string& key, const std::string& name) {
    auto v = vsphere::ParseValue("<returnval xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                                 "xsi:type=\"LicenseManagerLicenseInfo\"><licenseKey>" + key +
                                 "</licenseKey><editionKey>e</editionKey><name>" + name + "</name><total>0</total>"
                                 "</returnval>");
    // A lambda that returns a value cannot use the ASSERT macros, which return void. A parse
    // failure is therefore recorded here and an empty value handed on.
    EXPECT_TRUE(v.ok());
    return v.ok() ? *v : vsphere::Value();
  };
  // The entity argument goes into the display name, while the entity id is "host-1" in every
  // entry. A picker that matched on the id could not tell these entries apart.
  auto assignment = [](const std::string& entity, const std::string& key, const std::string& name) {
    auto v = vsphere::ParseValue("<returnval><entityId>host-1</entityId><assignedLicense><licenseKey>" + key +
                                 "</licenseKey><editionKey>e</editionKey><name>" + name +
                                 "</name></assignedLicense><entityDisplayName>" + entity +
                                 "</entityDisplayName></returnval>");
    EXPECT_TRUE(v.ok());
    return v.ok() ? *v : vsphere::Value();
  };

  // An empty list is a valid answer and gives an empty licence, not an error.
  EXPECT_EQ(LastLicense({}), am::SoftwareLicenses{});
  // Position alone decides: the second entry wins because it is last. The parentheses around the
  // expected value keep the comma inside its braces from splitting the macro's arguments.
  EXPECT_EQ(LastLicense({licence("00000-00000", "Evaluation Mode"), licence("HN00K-1", "Enterprise Plus")}),
            (am::SoftwareLicenses{"HN00K-1", "Enterprise Plus"}));

  const std::vector<vsphere::Value> assigned = {
      assignment("vcenter.local", "VC-1", "vCenter Standard"),
      assignment("10.0.0.6", "OLD-1", "Standard"),
      assignment("10.0.0.60", "OTHER", "Other host"),
      assignment("10.0.0.6", "NEW-1", "Enterprise Plus"),
  };
  EXPECT_EQ(AssignedLicense(assigned, "10.0.0.6"), (am::SoftwareLicenses{"NEW-1", "Enterprise Plus"}));
  // A host known to the vCenter by a name other than its managed address finds nothing.
  EXPECT_EQ(AssignedLicense(assigned, "esx06.example.local"), am::SoftwareLicenses{});
  // "10.0.0" is the beginning of three display names but equals none of them, so the whole name
  // has to match.
  EXPECT_EQ(AssignedLicense(assigned, "10.0.0"), am::SoftwareLicenses{});
}

}  // namespace
}  // namespace vmwp::vmware
