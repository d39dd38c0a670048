/*
 * Checks how ESXi hosts are registered with and deregistered from an agent, using a fake VMware
 * client, a fake agent and a captured log instead of live systems. Host XML is parsed into
 * property objects, turned into a registration record, and serialised to the JSON that the fake
 * agent records. The registration tests that go through the factory look hosts up in a table by
 * UUID and read host details through the client stored in the entry. Deregistration works from the
 * table's host information alone. Outcomes are read from the recorded agent calls, the returned
 * error and the log text.
 */
#include "registration/registration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fakes/capture_log.h"
#include "support/fakes/fakes.h"

namespace vmwp::registration {
namespace {

using ::testing::HasSubstr;

// One host system as a property-collector answer returns it.
std::string HostXML(const std::string& uuid, const std::string& sys_uuid, const std::string& pnics) {
  // The arguments are spliced in unescaped, so they must already be valid XML content. That is
  // what lets pnics carry whole elements, or be empty for a host with no network cards. The two
  // uuid arguments land in different property sets, summary and hardware, so a test can give them
  // different values and see which one wins.
  return R"(<r xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"><objects><obj type="HostSystem">host-1</obj>
<propSet><name>summary</name><val xsi:type="HostListSummary"><managementServerIp>10.1.1.1</managementServerIp>
<hardware xsi:type="HostHardwareSummary"><uuid>)" + uuid + R"(</uuid><cpuModel>Xeon Gold</cpuModel></hardware>
<config xsi:type="HostConfigSummary"><name>esx01</name><product xsi:type="AboutInfo"><fullName>VMware ESXi 7.0.3</fullName>
<productLineId>embeddedEsx</productLineId><version>7.0.3</version></product></config></val></propSet>
<propSet><name>hardware</name><val xsi:type="HostHardwareInfo"><systemInfo xsi:type="HostSystemInfo"><vendor>Dell</vendor>
<uuid>)" + sys_uuid + R"(</uuid><serialNumber>SN-1</serialNumber></systemInfo></val></propSet>
<propSet><name>config</name><val xsi:type="HostConfigInfo"><network xsi:type="HostNetworkInfo">)" + pnics +
         R"(</network></val></propSet></objects></r>)";
}

// The lambda holds its own copy of the XML, so the client can outlive the caller's string, and
// every hostInfo call parses it afresh. Pass vc as true to have the fake stand for a vCenter
// connection rather than a single host.
std::shared_ptr<fakes::FakeVmwareClient> ClientWith(const std::string& xml, bool vc = false) {
  auto c = std::make_shared<fakes::FakeVmwareClient>("10.0.0.1", vc);
  c->hostInfo = [xml]() { return vsphere::ParseObjectContents(xml); };
  return c;
}

// The summary uuid "uuid-1" and the hardware uuid "sys-1" differ on purpose: with equal values the
// VMHostUUID check could not tell which source was used. Likewise the first card has only a device
// name, so getting "aa:bb:cc" proves that cards without a MAC are passed over.
TEST(Registration, RecordFromHostSystem) {
  auto objs = vsphere::ParseObjectContents(HostXML("uuid-1", "sys-1", R"(<pnic xsi:type="PhysicalNic"><device>vmnic0</device></pnic><pnic xsi:type="PhysicalNic"><mac>aa:bb:cc</mac></pnic>)"));
  ASSERT_TRUE(objs) << objs.error().Text();
  ASSERT_EQ(objs->size(), 1u);
  ProvisioningData r;
  populateHostRegistrationObj((*objs)[0], r);
  EXPECT_EQ(r.PublicIPAddress, "10.1.1.1");
  EXPECT_EQ(r.SysInfo.HostName, "esx01");
  EXPECT_EQ(r.SysInfo.OSName, "VMware ESXi 7.0.3");
  EXPECT_EQ(r.SysInfo.OSType, "embeddedEsx");
  EXPECT_EQ(r.SysInfo.OSVersion, "7.0.3");
  EXPECT_EQ(r.VMHostUUID, "sys-1") << "the hardware's own uuid replaces the summary's";
  EXPECT_EQ(r.SysInfo.ProcessorType, "Xeon Gold");
  EXPECT_EQ(r.SysInfo.SystemManufacturerRef, "Dell");
  EXPECT_EQ(r.SysInfo.VirtualMachineUUID, "sys-1");
  EXPECT_EQ(r.SysInfo.BiosSerial, "SN-1");
  EXPECT_EQ(r.SysInfo.MACAddress, "aa:bb:cc") << "the first non-empty MAC";
  EXPECT_EQ(r.SysInfo.EndpointType, "Vmware-Esxi");
  EXPECT_FALSE(r.SysInfo.TimestampUTC.IsZero());

  auto text = json::Marshal(r);
  ASSERT_TRUE(text);
  auto j = nlohmann::json::parse(*text);
  EXPECT_EQ(j["sysInfo"]["endpointType"], "Vmware-Esxi");
  EXPECT_EQ(j["vmHostUUID"], "sys-1");
  // This timestamp is separate from SysInfo.TimestampUTC, which was found set above. A time left
  // at zero is still written, as year 1, rather than omitted.
  EXPECT_EQ(j["sysInfoAPI"]["timestamp_utc"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(j["dcTimestampUTC"], "0001-01-01T00:00:00Z");
  // An empty subResourceType stays in the JSON as a key, unlike legacyRegID and tags below, which
  // disappear when empty.
  EXPECT_EQ(j["subResourceType"], "");
  EXPECT_FALSE(j.contains("legacyRegID")) << "left out when empty";
  EXPECT_FALSE(j.contains("tags"));

  ProvisioningData none;
  auto bare = vsphere::ParseObjectContents(HostXML("u", "s", R"(<pnic xsi:type="PhysicalNic"><device>vmnic0</device></pnic>)"));
  populateHostRegistrationObj((*bare)[0], none);
  EXPECT_EQ(none.SysInfo.MACAddress, "") << "NICs without a MAC give an empty address";
}

// The registration id travels by one of two routes. Without one, the header and legacyRegID both
// carry "0"; with "R-9", legacyRegID carries "R-9" and the header is absent.
TEST(Registration, RegisterHostHeadersAndLegacyRegID) {
  auto [log, capture] = fakes::CaptureLogger();
  auto factory = NewRegisterationFactory(*log);
  fakes::FakeAgentClient agent;
  struct Case {
    std::string regid;
    std::string want_legacy;
    bool want_regid_header;
  };
  for (const Case& c : {Case{"", "0", true}, Case{"R-9", "R-9", false}}) {
    SCOPED_TRACE(c.regid);
    HostDataMap hosts;
    // The table is keyed by the host UUID, which the hardware reports as its system uuid.
    hosts["sys-1"] = HostData{model::HostInformation{"sys-1", "g", "10.0.0.1", "", c.regid, "k"},
                              ClientWith(HostXML("sys-1", "sys-1", "<pnic><mac>aa</mac></pnic>"))};
    // RegisterHost returns an Error that tests true on failure, so false here means the host was
    // registered.
    ASSERT_FALSE(factory->RegisterHost("tx", hosts, agent, "/vmware/registration", "sys-1"));
    // The agent is shared by both cases and keeps its earlier calls, so the last one belongs to
    // the current case.
    auto call = agent.Calls().back();
    EXPECT_EQ(call.op, "SendJSONWithExtraHeader");
    EXPECT_EQ(call.path, "/vmware/registration");
    EXPECT_EQ(call.extra.at("Zelbarine-Esxi-Host-Id"), "sys-1");
    EXPECT_EQ(call.extra.at("Zelbarine-Ipaddress"), "10.0.0.1");
    EXPECT_EQ(call.extra.count("Zelbarine-Regid") == 1, c.want_regid_header);
    if (c.want_regid_header) {
      EXPECT_EQ(call.extra.at("Zelbarine-Regid"), "0");
    }
    auto j = nlohmann::json::parse(call.payload);
    EXPECT_EQ(j["legacyRegID"], c.want_legacy);
    EXPECT_EQ(j["sysInfo"]["endpointType"], "Vmware-Esxi");
    EXPECT_EQ(j["vmHostUUID"], "sys-1");
  }
  EXPECT_THAT(capture->All(), HasSubstr("Success : Registration for host with UUID  sys-1"));
}

// The client answers with one host, "other", so the lookup of "wanted" finds no match even though
// the query itself succeeds. The expected text is RegisterHost's own prefix followed by the
// underlying cause.
TEST(Registration, VCenterManagedHostNotFoundSendsNothing) {
  auto [log, capture] = fakes::CaptureLogger();
  auto factory = NewRegisterationFactory(*log);
  fakes::FakeAgentClient agent;
  HostDataMap hosts;
  hosts["wanted"] = HostData{model::HostInformation{"wanted", "", "10.0.0.5", "10.0.0.100", "", "k"},
                             ClientWith(HostXML("other", "other", ""), /*vc=*/true)};
  Error e = factory->RegisterHost("tx", hosts, agent, "/vmware/registration", "wanted");
  EXPECT_EQ(e.Text(), "In RegisterHost function failed to get host information: Not able to fetch Registration "
                      "Information for ESXI Host");
  EXPECT_TRUE(agent.Calls().empty());
}

// The entry has a null client, so there is nothing to query for host details. The skip shows up
// only as a log line naming the UUID, address and key name, with no message to the agent.
TEST(Registration, RegisterAllSkipsHostsWithoutClient) {
  auto [log, capture] = fakes::CaptureLogger();
  auto factory = NewRegisterationFactory(*log);
  fakes::FakeAgentClient agent;
  HostDataMap hosts;
  hosts["x"] = HostData{model::HostInformation{"x", "", "10.0.0.9", "", "", "esx-09"}, nullptr};
  factory->RegisterALLHost("tx", hosts, agent, "/vmware/registration");
  EXPECT_TRUE(agent.Calls().empty());
  EXPECT_THAT(capture->All(), HasSubstr("HostNotFoundError Host entry with UUID x IP : 10.0.0.9 Key Name : esx-09 not "
                                        "registered, No Client Connection Found"));
}

// The heartbeat path is given to the constructor, not to each call as in registration. Null
// clients suffice here because the messages are built without querying the hosts.
TEST(Deregistration, OneMessagePerHostWithDeletionHeaders) {
  auto [log, capture] = fakes::CaptureLogger();
  deregisterImpl d(*log, "/vmware/heartbeat");
  fakes::FakeAgentClient agent;
  // Host b is answered with 500 and a with 200, so a single run covers both the failure and the
  // success log lines. The lookup with at() throws if the host id header is missing.
  agent.answer = [](const fakes::AgentCall& c, std::string&) { return c.extra.at("Zelbarine-Esxi-Host-Id") == "b" ? 500 : 200; };
  HostDataMap hosts;
  hosts["a"] = HostData{model::HostInformation{"a", "", "10.0.0.1", "", "", ""}, nullptr};
  hosts["b"] = HostData{model::HostInformation{"b", "", "10.0.0.2", "", "", ""}, nullptr};
  d.DeRegisterHosts("tx-1", hosts, agent);
  auto calls = agent.Calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& c : calls) {
    EXPECT_EQ(c.op, "SendHeartBeatToAgentCore");
    EXPECT_EQ(c.path, "/vmware/heartbeat");
    // The body is an empty JSON string, two quote characters long, not a zero-length payload.
    EXPECT_EQ(c.payload, "\"\"");
    EXPECT_EQ(c.extra.at("Zelbarine-Communication-Method"), "DELETE");
    EXPECT_EQ(c.extra.at("Zelbarine-Agent-Delete-Source"), "UninstalledEndpoint");
    EXPECT_EQ(c.extra.at("Zelbarine-Plugin-Force-Send"), "true");
    EXPECT_EQ(c.extra.at("X-Request-Id"), "tx-1");
    // date, time with fractional seconds, numeric offset and zone abbreviation
    EXPECT_THAT(c.extra.at("Zelbarine-Agent-Delete-Timestamp"),
                ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]+)? [+-][0-9]{4} [A-Za-z+0-9-]+"));
  }
  // These two checks also fix the sending order: a first, then b.
  EXPECT_EQ(calls[0].extra.at("Zelbarine-Ipaddress"), "10.0.0.1");
  EXPECT_EQ(calls[1].extra.at("Zelbarine-Ipaddress"), "10.0.0.2");
  EXPECT_THAT(capture->All(), HasSubstr("Started deregistration for host with UUID  : a"));
  EXPECT_THAT(capture->All(), HasSubstr("Response Not OK Response Not ok : 500 DeRegistration for host with UUID b"));
  EXPECT_THAT(capture->All(), HasSubstr("Success : DeRegistration for host with UUID a"));
}

}  // namespace
}  // namespace vmwp::registration
