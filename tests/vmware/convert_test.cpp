// Conversions from vSphere objects to host/guest records, address readers and boot times, on
// small property-collector fixtures.
#include "vmware/convert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "common/json/json.h"
#include "common/logger/logger.h"
#include "support/fakes/capture_log.h"
#include "util/network.h"
#include "vmware/fixtures.h"

namespace vmwp::vmware {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::HostFixture;
using testing::Object;
using testing::Objects;
using testing::Vnic;

// A marshal that fails is recorded here and gives an empty text. An equality check that follows
// then fails too, but a check that a key is absent would pass on the empty text, so this EXPECT is
// what catches the error there.
std::string JSON(const auto& v) {
  auto r = json::Marshal(v);
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? *r : "";
}

// Converts the same object twice, with only the `vcenter` flag changed, so a difference between
// the two records can come from nothing else.
TEST(HostConversionTest, BuildsTheHostRecordAndItsJSON) {
  HostFixture f;
  f.network = Vnic("Management Network", "00:50:56:aa:bb:01", "10.0.0.5", {"fe80::1"});
  f.vms = {"vm-1", "vm-2"};
  auto hosts = convertHosts({Object(f.XML())}, /*vcenter=*/false);
  // Fatal, because the next lines index the first record.
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(JSON(hosts[0]),
            R"({"type":"ESXi","version":"7.0.3","details":{"hostname":"esx01","network":{"00:50:56:aa:bb:01":)"
            R"(["10.0.0.5","fe80::1"]}},"state":"poweredOn","uuid":"4c4c4544-0001"})");
  EXPECT_TRUE(hosts[0].VirtualMachineSelfNames.empty()) << "only the vCenter variant lists machine references";

  auto vc = convertHosts({Object(f.XML())}, /*vcenter=*/true);
  ASSERT_EQ(vc.size(), 1u);
  EXPECT_THAT(vc[0].VirtualMachineSelfNames, ElementsAre("vm-1", "vm-2"));
  // The vCenter record holds two references at this point, so equal texts show that they are left
  // out even when there are some to write.
  EXPECT_EQ(JSON(vc[0]), JSON(hosts[0])) << "machine references are never serialised";
}

TEST(HostConversionTest, ProductNamesAndMissingParts) {
  struct Case {
    const char* what;
    HostFixture fixture;
    std::string want_json;
  };
  // Each fixture changes one thing from the defaults. The default product "VMware ESXi" is written
  // as "ESXi" in the test above, while "VMware esxi" keeps its whole name, so the product is
  // recognised by exact letter case.
  HostFixture lower;
  lower.product = "VMware esxi";
  HostFixture vcenter;
  vcenter.product = "VMware vCenter Server";
  vcenter.version = "8.0.1";
  HostFixture other;
  other.product = "Acme Hypervisor";
  HostFixture no_config;
  // Without "config" the record loses product and version together; host name, state and uuid come
  // from "summary" and stay.
  no_config.with_config = false;
  // None of these fixtures sets a network, so `details` holds the host name alone: an empty table
  // is left out rather than written as an empty object.
  const Case cases[] = {
      {"letter case differs: unchanged", lower,
       R"({"type":"VMware esxi","version":"7.0.3","details":{"hostname":"esx01"},"state":"poweredOn","uuid":"4c4c4544-0001"})"},
      {"vCenter product", vcenter,
       R"({"type":"vCenter","version":"8.0.1","details":{"hostname":"esx01"},"state":"poweredOn","uuid":"4c4c4544-0001"})"},
      {"other product: unchanged", other,
       R"({"type":"Acme Hypervisor","version":"7.0.3","details":{"hostname":"esx01"},"state":"poweredOn","uuid":"4c4c4544-0001"})"},
      {"no config: no type, version or network", no_config,
       R"({"details":{"hostname":"esx01"},"state":"poweredOn","uuid":"4c4c4544-0001"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto hosts = convertHosts({Object(c.fixture.XML())}, false);
    ASSERT_EQ(hosts.size(), 1u);
    // The whole text is compared, so an additional key or a changed key order fails as well as a
    // wrong value.
    EXPECT_EQ(JSON(hosts[0]), c.want_json);
  }

  // A summary without runtime and hardware leaves state and uuid empty.
  auto bare = Object(testing::ObjectXML("HostSystem", "host-9",
                                        {{"summary", "HostListSummary", "<config><name>esx09</name></config>"}}));
  auto hosts = convertHosts({bare}, false);
  ASSERT_EQ(hosts.size(), 1u);
  // State and uuid are written as empty strings when their source is missing, whereas type and
  // version disappear from the record.
  EXPECT_EQ(JSON(hosts[0]), R"({"details":{"hostname":"esx09"},"state":"","uuid":""})");
}

// The table maps a MAC address to its IP addresses. A NIC enters it only with both a MAC and an
// IPv4 address; IPv6 addresses are appended after the IPv4 one and don't suffice alone.
TEST(NetworkTableTest, KeepsIPv4FirstAndSkipsIncompleteNICs) {
  struct Case {
    const char* what;
    std::string network;
    rm::NetworkMap want;
  };
  const Case cases[] = {
      {"IPv4 then IPv6", Vnic("Management Network", "aa:01", "10.0.0.5", {"fe80::1"}),
       {{"aa:01", {"10.0.0.5", "fe80::1"}}}},
      {"only IPv6: nothing", Vnic("Management Network", "aa:01", "", {"fe80::1", "fe80::2"}), {}},
      {"no MAC: nothing", Vnic("Management Network", "", "10.0.0.5"), {}},
      {"no IP settings: nothing", Vnic("Management Network", "aa:01", "", {}, /*no_ip=*/true), {}},
      {"same MAC twice accumulates, MACs in key order",
       Vnic("vMotion", "bb:02", "10.0.1.5") + Vnic("Management Network", "aa:01", "10.0.0.5") +
           Vnic("Storage", "bb:02", "10.0.2.5", {"fe80::5"}),
       {{"aa:01", {"10.0.0.5"}}, {"bb:02", {"10.0.1.5", "10.0.2.5", "fe80::5"}}}},
      {"console NICs are not VMkernel NICs",
       Vnic("Service Console", "cc:03", "10.0.9.9", {}, false, "consoleVnic"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HostFixture f;
    f.network = c.network;
    EXPECT_EQ(buildNetworkMap(Object(f.XML()).Get("config.network")), c.want);
  }
  // A default-constructed value stands for a property that was not returned; the rows above all
  // have a network element, so this case needs its own check.
  EXPECT_TRUE(buildNetworkMap(vsphere::Value()).empty()) << "absent network gives no table";
}

// The result is a flat list in NIC order with IPv4 addresses only. Console NICs are a fallback for
// the whole host, not an addition to the list.
TEST(HostIPsTest, VMkernelAddressesWithConsoleFallback) {
  struct Case {
    const char* what;
    std::string network;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"VMkernel NICs in order, empty addresses skipped",
       Vnic("A", "aa:01", "10.0.0.5") + Vnic("B", "aa:02", "", {"fe80::1"}) + Vnic("C", "aa:03", "10.0.0.7"),
       {"10.0.0.5", "10.0.0.7"}},
      {"console NICs only when no VMkernel address",
       Vnic("A", "aa:01", "", {}, true) + Vnic("SC", "cc:01", "192.168.0.9", {}, false, "consoleVnic"),
       {"192.168.0.9"}},
      {"console NICs ignored when a VMkernel address exists",
       Vnic("A", "aa:01", "10.0.0.5") + Vnic("SC", "cc:01", "192.168.0.9", {}, false, "consoleVnic"),
       {"10.0.0.5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HostFixture f;
    f.network = c.network;
    EXPECT_EQ(util::GetHostIPs(Object(f.XML()).Get("config.network")), c.want);
  }
  EXPECT_TRUE(util::GetHostIPs(vsphere::Value()).empty());
}

// The name is built from the NICs whose port group is the management network, joined with "/".
// Only when there is none does the first NIC of the host give its address.
TEST(ManagementAddressTest, JoinsManagementNICsOrTakesTheFirst) {
  struct Case {
    const char* what;
    std::string network;  // empty: no config.network
    // Tells a host whose "config" lacks a network from one without "config" at all; both must give
    // an empty name.
    bool with_config;
    std::string want;
  };
  const Case cases[] = {
      {"two management NICs",
       Vnic("Management Network", "aa:01", "10.0.0.5") + Vnic("vMotion", "aa:02", "10.0.1.5") +
           Vnic("management network", "aa:03", "10.0.0.6"),
       true, "10.0.0.5/10.0.0.6"},
      {"no management NIC: the first NIC", Vnic("vMotion", "aa:02", "10.0.1.5") + Vnic("Storage", "aa:03", "10.0.2.5"),
       true, "10.0.1.5"},
      {"letter case of the port group is ignored", Vnic("MANAGEMENT NETWORK", "aa:01", "10.0.0.8"), true, "10.0.0.8"},
      {"a management NIC without IP settings contributes an empty text",
       Vnic("Management Network", "aa:01", "10.0.0.5") + Vnic("Management Network", "aa:02", "", {}, true), true,
       "10.0.0.5/"},
      {"no NICs", "<dnsConfig><hostName>x</hostName></dnsConfig>", true, ""},
      {"no network", "", true, ""},
      {"no config", "", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HostFixture f;
    f.network = c.network;
    // When false, the fixture drops "config" together with the network inside it.
    f.with_config = c.with_config;
    EXPECT_EQ(GetNameByIPs(Object(f.XML())), c.want);
  }
}

// --- virtual machines ------------------------------------------------------------------------

std::string VmXML(const std::string& power, const std::string& tools, bool with_config = true, bool with_guest = true) {
  // Name, power state and type come from the summary, which is present in every variant. Its full
  // guest name differs on purpose from the one in "guest": "Ubuntu Linux (64-bit)" must end up as
  // `type` and "Ubuntu 22.04" as `details.os`, so a mix-up shows in the JSON.
  std::vector<testing::Prop> props = {
      {"summary", "VirtualMachineSummary",
       "<runtime><powerState>" + power + "</powerState></runtime><config><name>web01</name>"
       "<guestFullName>Ubuntu Linux (64-bit)</guestFullName></config>"}};
  // The two uuids and the location come from here alone; without this property they are written as
  // empty strings.
  if (with_config) {
    props.push_back({"config", "VirtualMachineConfigInfo",
                     "<uuid>4211-aaaa</uuid><instanceUuid>5011-bbbb</instanceUuid><locationId>loc-7</locationId>"});
  }
  // The "Backup" NIC has no address, so its JSON entry must lack the `ip` key. An empty `tools`
  // still writes the status element, with no text in it.
  if (with_guest) {
    props.push_back({"guest", "GuestInfo",
                     "<toolsRunningStatus>" + tools + "</toolsRunningStatus><guestFullName>Ubuntu 22.04</guestFullName>"
                     "<hostName>web01.local</hostName><ipAddress>10.1.0.5</ipAddress>"
                     "<net><network>VM Network</network><ipAddress>10.1.0.5</ipAddress><ipAddress>fe80::5</ipAddress>"
                     "<macAddress>00:50:56:01:02:03</macAddress><connected>true</connected></net>"
                     "<net><network>Backup</network><macAddress>00:50:56:01:02:04</macAddress>"
                     "<connected>false</connected></net>"});
  }
  return testing::ObjectXML("VirtualMachine", "vm-42", props);
}

TEST(VirtualMachineConversionTest, GuestDetailsOnlyForRunningTools) {
  rm::VirtualMachine on = convertVirtualMachine(Object(VmXML("poweredOn", "guestToolsRunning")));
  // The reference is kept in the record, but the JSON below doesn't contain it.
  EXPECT_EQ(on.SelfName, "vm-42");
  EXPECT_EQ(JSON(on),
            R"j({"uuid":"4211-aaaa","name":"web01","type":"Ubuntu Linux (64-bit)","locationId":"loc-7",)j"
            R"("instanceUuid":"5011-bbbb","state":"poweredOn","details":{"os":"Ubuntu 22.04","hostname":"web01.local",)"
            R"("ip":"10.1.0.5","network":[{"name":"VM Network","mac":"00:50:56:01:02:03","connected":true,)"
            R"("ip":["10.1.0.5","fe80::5"]},{"name":"Backup","mac":"00:50:56:01:02:04","connected":false}]}})");

  struct Case {
    const char* what;
    std::string xml;
  };
  // Each row breaks one condition of the case above. Running tools aren't enough when the machine
  // is powered off or suspended, and power isn't enough when the tools don't run or the guest part
  // is missing.
  const Case no_details[] = {
      {"tools not running", VmXML("poweredOn", "guestToolsNotRunning")},
      {"powered off", VmXML("poweredOff", "guestToolsRunning")},
      {"suspended", VmXML("suspended", "guestToolsRunning")},
      {"no guest", VmXML("poweredOn", "", true, false)},
  };
  for (const Case& c : no_details) {
    SCOPED_TRACE(c.what);
    rm::VirtualMachine vm = convertVirtualMachine(Object(c.xml));
    EXPECT_FALSE(vm.Details.has_value());
    // Checked besides the optional itself: the key has to be left out, not written as null.
    EXPECT_THAT(JSON(vm), ::testing::Not(HasSubstr("details")));
  }

  // Name, type and state survive the loss of both "config" and "guest", since they are read from
  // the summary.
  rm::VirtualMachine no_config = convertVirtualMachine(Object(VmXML("poweredOff", "", false, false)));
  EXPECT_EQ(JSON(no_config),
            R"j({"uuid":"","name":"web01","type":"Ubuntu Linux (64-bit)","locationId":"","instanceUuid":"",)j"
            R"("state":"poweredOff"})");
}

// --- boot time -------------------------------------------------------------------------------

using fakes::CaptureWriter;

// The wall clock of the reported boot time is taken as local time in the host's zone, and any
// offset written with it is ignored.
TEST(LastBootUpTimeTest, ReadsTheBootTimeInTheHostZone) {
  logger::Config cfg;
  cfg.Name = "convert-test-boot-time";
  cfg.Level = logger::LogLevel::Debug;
  auto log = logger::Create(cfg);
  ASSERT_TRUE(log.ok()) << log.error().Text();
  auto writer = std::make_shared<CaptureWriter>();
  (*log)->SetWriter(writer);
  // The handle is shared beyond this test, so the earlier one is kept and put back after the
  // cases.
  logger::Log& previous = log::Handle();
  // GetLastBootUpTime is given no logger; its messages reach the capturing writer through this
  // handle.
  log::SetHandle(**log);

  struct Case {
    const char* what;
    std::string zone;
    std::string boot;
    std::string want;  // RFC 3339
  };
  // 10:00 read in Berlin is 09:00 UTC in winter (UTC+1) and 08:00 in summer (UTC+2); 02:30 in New
  // York (UTC-5) is 07:30 UTC. For 12:00+02:00 the offset is dropped and 12:00 in Berlin gives
  // 11:00 UTC, where a true conversion of the instant would give 10:00.
  const Case cases[] = {
      {"UTC keeps the time", "UTC", "2024-01-15T10:00:00Z", "2024-01-15T10:00:00Z"},
      {"Berlin in winter: one hour earlier", "Europe/Berlin", "2024-01-15T10:00:00Z", "2024-01-15T09:00:00Z"},
      {"Berlin in summer: two hours earlier", "Europe/Berlin", "2024-07-15T10:00:00.25Z", "2024-07-15T08:00:00.25Z"},
      {"New York: five hours later", "America/New_York", "2024-01-15T02:30:00Z", "2024-01-15T07:30:00Z"},
      {"wall clock of an offset time", "Europe/Berlin", "2024-01-15T12:00:00+02:00", "2024-01-15T11:00:00Z"},
      {"unknown zone keeps the time", "Mars/Olympus_Mons", "2024-01-15T10:00:00Z", "2024-01-15T10:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HostFixture f;
    f.timezone = c.zone;
    f.boot = c.boot;
    Time got = GetLastBootUpTime(Object(f.XML()), "tx-boot");
    auto want = ParseRFC3339(c.want);
    ASSERT_TRUE(want.ok());
    // Both sides are formatted in UTC with nanoseconds, so the zone a time carries doesn't matter
    // but the quarter second of the summer case does.
    EXPECT_EQ(got.UTC().RFC3339Nano(), want->UTC().RFC3339Nano());
  }
  log::SetHandle(previous);
  // The transaction id passed to each call has to appear in the log, and the row with the unknown
  // zone produces the error text: that failure is logged, not returned.
  EXPECT_THAT(writer->Text(), HasSubstr("tx-boot"));
  EXPECT_THAT(writer->Text(), HasSubstr("Failed to Load Location. Error: unknown time zone Mars/Olympus_Mons"));
}

}  // namespace
}  // namespace vmwp::vmware
