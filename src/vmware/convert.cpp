/*
 * Builds host, guest and address values from properties read from vSphere. convertHosts makes one
 * record per host system and relies on mapProductName and buildNetworkMap for the parts under
 * "config"; convertVirtualMachine does the same work for a single machine. GetNameByIPs and
 * GetLastBootUpTime each derive one value from a host-system object. The functions share no state
 * and make no server calls, so a result depends on which properties the caller had read.
 */
#include "vmware/convert.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "common/logger/logger.h"
#include "common/runtime/ascii.h"
#include "common/runtime/format.h"
#include "vmware/zones.h"

namespace vmwp::vmware {

rm::HostType mapProductName(std::string_view product_name) {
  if (product_name == "VMware ESXi") return rm::kHostTypeESXi;
  if (product_name == "VMware vCenter Server") return rm::kHostTypeVCenter;
  return rm::HostType(product_name);
}

rm::NetworkMap buildNetworkMap(const vsphere::Value& network) {
  rm::NetworkMap table;
  if (!network.Present()) return table;
  for (const vsphere::Value& nic : network.All("vnic")) {
    std::string mac = nic.String("spec.mac");
    std::string ipv4 = nic.String("spec.ip.ipAddress");
    // Tested before table[mac] below, which would otherwise create an empty entry for a skipped
    // NIC.
    if (mac.empty() || ipv4.empty()) continue;
    // Finds the existing list when the MAC was seen before, so two NICs with the same MAC give the
    // first one's IPv4 and IPv6 addresses followed by the second one's.
    std::vector<std::string>& list = table[mac];
    list.push_back(std::move(ipv4));
    for (const vsphere::Value& v6 : nic.All("spec.ip.ipV6Config.ipV6Address")) {
      list.push_back(v6.String("ipAddress"));
    }
  }
  return table;
}

std::vector<rm::HostSystem> convertHosts(const std::vector<vsphere::ObjectContent>& hosts, bool vcenter) {
  std::vector<rm::HostSystem> out;
  out.reserve(hosts.size());
  for (const vsphere::ObjectContent& h : hosts) {
    rm::HostSystem host;
    // Created up front, so Details is set even for a host without "config"; the lines below
    // dereference it unchecked.
    host.Details.emplace();
    host.Details->Hostname = h.String("summary.config.name");
    host.State = h.String("summary.runtime.powerState");
    host.UUID = h.String("summary.hardware.uuid");
    // Name, state and UUID come from "summary" and are filled either way. Without "config" the
    // product and network keep their defaults.
    if (h.Has("config")) {
      host.Product.Type = mapProductName(h.String("config.product.name"));
      host.Product.Version = h.String("config.product.version");
      host.Details->Network = buildNetworkMap(h.Get("config.network"));
    }
    if (vcenter) {
      // These are the same reference values that convertVirtualMachine stores as SelfName, which
      // lets a host be matched with its machines.
      for (const vsphere::ManagedObjectReference& ref : h.Refs("vm")) host.VirtualMachineSelfNames.push_back(ref.Value);
    }
    out.push_back(std::move(host));
  }
  return out;
}

rm::VirtualMachine convertVirtualMachine(const vsphere::ObjectContent& vm) {
  rm::VirtualMachine out;
  out.Name = vm.String("summary.config.name");
  out.Type = vm.String("summary.config.guestFullName");
  out.State = vm.String("summary.runtime.powerState");
  out.SelfName = vm.Obj().Value;
  if (vm.Has("config")) {
    out.UUID = vm.String("config.uuid");
    out.LocationID = vm.String("config.locationId");
    out.InstanceUUID = vm.String("config.instanceUuid");
  }
  // Details stays unset unless the machine is powered on, "guest" was read and the tools are not
  // reported as stopped. A missing tools status passes this test, since only the exact text
  // "guestToolsNotRunning" excludes it.
  if (out.State == rm::kPoweredOn && vm.Has("guest") &&
      vm.String("guest.toolsRunningStatus") != "guestToolsNotRunning") {
    rm::GuestInfo g;
    g.OS = vm.String("guest.guestFullName");
    g.Hostname = vm.String("guest.hostName");
    g.IPAddress = vm.String("guest.ipAddress");
    for (const vsphere::Value& nic : vm.All("guest.net")) {
      rm::NIC n;
      n.Name = nic.String("network");
      n.MAC = nic.String("macAddress");
      n.Connected = nic.Bool("connected");
      n.IP = nic.Strings("ipAddress");
      g.Network.push_back(std::move(n));
    }
    out.Details = std::move(g);
  }
  return out;
}

std::string GetNameByIPs(const vsphere::ObjectContent& host) {
  if (!host.Has("config")) return "";
  vsphere::Value network = host.Get("config.network");
  if (!network.Present()) return "";
  std::vector<vsphere::Value> nics = network.All("vnic");
  std::vector<std::string> picked;
  for (const vsphere::Value& nic : nics) {
    if (EqualFold(nic.String("portgroup"), "management network")) picked.push_back(nic.String("spec.ip.ipAddress"));
  }
  // The fallback applies only when no port group matched. The check on `nics` guards front(),
  // which is undefined on an empty vector.
  if (picked.empty() && !nics.empty()) picked.push_back(nics.front().String("spec.ip.ipAddress"));
  std::string joined;
  for (size_t i = 0; i < picked.size(); ++i) {
    // The separator goes before each address but the first: A and B give "A/B", and A alone stays
    // "A".
    if (i) joined += "/";
    joined += picked[i];
  }
  return joined;
}

// Moves the boot time by the zone's offset: a reading of 08:00 on a host in a zone one hour ahead
// of UTC is taken as 08:00 there and returned as 07:00 UTC.
Time GetLastBootUpTime(const vsphere::ObjectContent& host, std::string_view tx) {
  Time boot = host.Timestamp("runtime.bootTime");
  std::string zone_name = host.String("config.dateTimeInfo.timeZone.description");
  if (zone_name == "UTC") return boot;

  // The zone database is the system's (see zones.h). An empty name is UTC.
  // The boot time's wall-clock reading (in the zone it carries), read again as a wall-clock time
  // in the host's zone.
  auto utc = WallClockInZone(zone_name.empty() ? std::string("UTC") : zone_name, boot.ToCivil(), boot.nsec);
  // This case has to be tested first, because the next branch takes every remaining error. An
  // unknown zone keeps the unshifted time, while another failure returns the zero time, which
  // callers must be able to tell from a real boot time.
  if (!utc && Is(utc.error(), ErrUnknownZone)) {
    log::Handle().Info(tx, "Failed to Load Location. Error: %v", Errorf("unknown time zone %s", zone_name));
    return boot;
  }
  if (!utc) {
    log::Handle().Info(tx, "Failed to parse in location. Error: %v", utc.error());
    return Time::Zero();
  }
  return *utc;
}

}  // namespace vmwp::vmware
