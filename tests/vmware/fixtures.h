// Small property-collector fixtures: host-system and virtual-machine objects written as the XML a
// server returns, read back with the client layer's own reader.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vsphere/value.h"

namespace vmwp::vmware::testing {

// One <objects> element with the given <propSet> elements (name, xsi:type, inner XML).
struct Prop {
  std::string name;
  std::string type;
  std::string inner;
};

inline std::string ObjectXML(const std::string& type, const std::string& ref, const std::vector<Prop>& props) {
  std::string x = "<objects><obj type=\"" + type + "\">" + ref + "</obj>";
  for (const Prop& p : props) {
    x += "<propSet><name>" + p.name + "</name><val xsi:type=\"" + p.type + "\">" + p.inner + "</val></propSet>";
  }
  return x + "</objects>";
}

inline std::vector<vsphere::ObjectContent> Objects(const std::vector<std::string>& objects_xml) {
  std::string doc = "<RetrievePropertiesExResponse xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
                    "<returnval>";
  for (const auto& o : objects_xml) doc += o;
  doc += "</returnval></RetrievePropertiesExResponse>";
  auto r = vsphere::ParseObjectContents(doc);
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? *r : std::vector<vsphere::ObjectContent>{};
}

inline vsphere::ObjectContent Object(const std::string& object_xml) {
  auto v = Objects({object_xml});
  EXPECT_EQ(v.size(), 1u);
  return v.empty() ? vsphere::ObjectContent() : v.front();
}

// A VMkernel NIC entry of config.network ("vnic"); empty ipv4 leaves the address out, `no_ip`
// leaves the IP settings out entirely.
inline std::string Vnic(const std::string& portgroup, const std::string& mac, const std::string& ipv4,
                        const std::vector<std::string>& ipv6 = {}, bool no_ip = false, const std::string& tag = "vnic") {
  std::string x = "<" + tag + "><device>vmk</device><portgroup>" + portgroup + "</portgroup><spec>";
  if (!no_ip) {
    x += "<ip><dhcp>false</dhcp>";
    if (!ipv4.empty()) x += "<ipAddress>" + ipv4 + "</ipAddress>";
    if (!ipv6.empty()) {
      x += "<ipV6Config>";
      for (const auto& a : ipv6) x += "<ipV6Address><ipAddress>" + a + "</ipAddress><prefixLength>64</prefixLength></ipV6Address>";
      x += "</ipV6Config>";
    }
    x += "</ip>";
  }
  if (!mac.empty()) x += "<mac>" + mac + "</mac>";
  return x + "<portgroup>" + portgroup + "</portgroup></spec></" + tag + ">";
}

// A host-system object read with "config", "summary" and "vm". Empty product name leaves
// "config" out.
struct HostFixture {
  std::string ref = "host-1";
  std::string name = "esx01";
  std::string product = "VMware ESXi";
  std::string version = "7.0.3";
  std::string power = "poweredOn";
  std::string uuid = "4c4c4544-0001";
  std::string network;  // inner XML of config.network; empty: no network
  std::vector<std::string> vms;
  std::string timezone;  // config.dateTimeInfo.timeZone.description; empty: none
  std::string boot;      // runtime.bootTime; empty: none
  bool with_config = true;

  std::string XML() const {
    std::vector<Prop> props;
    if (with_config) {
      std::string c = "<product><name>" + product + "</name><version>" + version + "</version></product>";
      if (!network.empty()) c += "<network>" + network + "</network>";
      if (!timezone.empty()) c += "<dateTimeInfo><timeZone><key>" + timezone + "</key><description>" + timezone +
                                  "</description></timeZone></dateTimeInfo>";
      props.push_back({"config", "HostConfigInfo", c});
    }
    props.push_back({"summary", "HostListSummary",
                     "<hardware><uuid>" + uuid + "</uuid></hardware><runtime><powerState>" + power +
                         "</powerState></runtime><config><name>" + name + "</name></config>"});
    if (!boot.empty()) props.push_back({"runtime", "HostRuntimeInfo", "<bootTime>" + boot + "</bootTime>"});
    std::string refs;
    for (const auto& v : vms) refs += "<ManagedObjectReference type=\"VirtualMachine\">" + v + "</ManagedObjectReference>";
    props.push_back({"vm", "ArrayOfManagedObjectReference", refs});
    return ObjectXML("HostSystem", ref, props);
  }
};

}  // namespace vmwp::vmware::testing
