// JSON forms of the host/guest tree records as the agent core receives them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/json/json.h"
#include "resourceModel/agent/credential.h"
#include "resourceModel/vmware/vmware.h"

namespace vmwp::resourceModel::vmware {
namespace {

// Works for each record type through json::Marshal. A failure is recorded without ending the test:
// the caller goes on with an empty string, so its own comparison fails as well.
std::string JSON(const auto& v) {
  auto r = json::Marshal(v);
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? *r : "";
}

TEST(HostTreeJSONTest, ServerWithHostsAndMachines) {
  Server s;
  s.Product = {"vCenter", "8.0.1"};
  s.UUID = "u-1";
  s.GUID = "g-1";
  s.Address = "10.0.0.1";
  s.IsVCenter = true;
  HostSystem h;
  h.Product = {"ESXi", "8.0.1"};
  h.Details = HostInfo{"esx<01>&", {}};
  h.State = "poweredOn";
  h.UUID = "h-1";
  // Self names tie machines to hosts in memory only. Neither this list nor the machine's own
  // SelfName appears in the expected text.
  h.VirtualMachineSelfNames = {"vm-1"};
  VirtualMachine vm;
  vm.Name = "db";
  vm.State = "poweredOff";
  vm.SelfName = "vm-1";
  h.VirtualMachines = {vm};
  s.Hosts = {h};
  EXPECT_EQ(JSON(s),
            R"({"type":"vCenter","version":"8.0.1","uuid":"u-1","guid":"g-1","address":"10.0.0.1","hosts":[)"
            R"({"type":"ESXi","version":"8.0.1","details":{"hostname":"esx\u003c01\u003e\u0026"},"state":"poweredOn",)"
            R"("uuid":"h-1","virtualMachines":[{"uuid":"","name":"db","type":"","locationId":"","instanceUuid":"",)"
            R"("state":"poweredOff"}]}],"isVCenter":true})");

  // An empty product and an empty host list drop their keys, while the identifiers, the address
  // and the flag are written even when blank or false.
  Server empty;
  EXPECT_EQ(JSON(empty), R"({"uuid":"","guid":"","address":"","isVCenter":false})");

  // The embedded endpoint part appears at the record's own level once it is set.
  h.Endpoint = EndpointInfo{"p", "", "", "e", true, false};
  // With these two emptied, their keys vanish. Blank endpoint strings are left out too, but the
  // false monitored flag stays.
  h.VirtualMachines.clear();
  h.Details.reset();
  EXPECT_EQ(JSON(h),
            R"({"partnerId":"p","endpointId":"e","hasAgent":true,"monitored":false,"type":"ESXi","version":"8.0.1",)"
            R"("state":"poweredOn","uuid":"h-1"})");
}

TEST(HostTreeJSONTest, ReadsBackWhatItWrites) {
  HostSystem h;
  h.Product = {"ESXi", "7.0.3"};
  h.Details = HostInfo{"esx01", {{"aa:01", {"10.0.0.5", "fe80::1"}}}};
  h.State = "poweredOn";
  VirtualMachine vm;
  vm.Name = "web";
  vm.Details = GuestInfo{"Linux", "web", "10.1.0.5", {NIC{"VM Network", "aa:02", true, {"10.1.0.5"}}}};
  h.VirtualMachines = {vm};
  HostSystem back;
  // The returned error tests true on failure, so ASSERT_FALSE means the text was read.
  ASSERT_FALSE(json::Unmarshal(JSON(h), back));
  EXPECT_EQ(back, h);
}

TEST(HostStatusJSONTest, WritesEveryKey) {
  // The event time is left unset on purpose: it is still written, as the first instant of year 1.
  HostStatus st;
  st.Type = "ESXi";
  st.State = "poweredOff";
  st.Address = "10.0.0.5";
  st.Error = "unexpected response code 503";
  EXPECT_EQ(JSON(st),
            R"({"type":"ESXi","eventType":"","uuid":"","hostname":"","hoststate":"poweredOff",)"
            R"("eventTimestampUtc":"0001-01-01T00:00:00Z","address":"10.0.0.5","error":"unexpected response code 503"})");
}

TEST(VCenterInfoJSONTest, LeavesOutEmptyKeys) {
  VCenterInfo v;
  v.Name = "VMware vCenter Server";
  v.APIType = "VirtualCenter";
  v.UUID = "abc";
  EXPECT_EQ(JSON(v), R"({"name":"VMware vCenter Server","apiType":"VirtualCenter","UUID":"abc"})");
  EXPECT_EQ(JSON(VCenterInfo{}), "{}");
}

TEST(CredentialJSONTest, MatchesKeysWithoutLetterCase) {
  agent::Credential c;
  // The unknown key x must be skipped without an error.
  ASSERT_FALSE(json::Unmarshal(R"({"PORT":443,"Address":"10.0.0.5","USERNAME":"root","password":"s3cr/t","x":1})", c));
  EXPECT_EQ(c.Port, 443);
  EXPECT_EQ(c.Address, "10.0.0.5");
  EXPECT_EQ(c.Username, "root");
  EXPECT_EQ(c.Password, "s3cr/t");
}

}  // namespace
}  // namespace vmwp::resourceModel::vmware
