// Conversions from vSphere objects to the host/guest tree records, and the readers of addresses
// and boot times out of host-system objects.
//
// Missing optional parts of an object ("config", summary.runtime, summary.hardware, "guest",
// IP settings of a NIC) leave the derived fields empty; nothing here fails.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/runtime/timeutil.h"
#include "resourceModel/vmware/vmware.h"
#include "vsphere/value.h"

namespace vmwp::vmware {

namespace rm = resourceModel::vmware;

// Product name to host type: "VMware ESXi" gives "ESXi", "VMware vCenter Server" gives "vCenter"
// (exact comparison); any other name passes through unchanged.
rm::HostType mapProductName(std::string_view product_name);

// The MAC-to-addresses table of a host's network information (config.network): for each
// VMkernel NIC with a MAC and an IPv4 address, that address and then its IPv6 addresses. NICs
// without MAC or without IPv4 address contribute nothing; a MAC seen twice accumulates.
rm::NetworkMap buildNetworkMap(const vsphere::Value& network);

// One HostSystem record per host-system object (read with "config", "summary" and "vm"), in
// order. `vcenter` also fills VirtualMachineSelfNames from the host's "vm" list.
std::vector<rm::HostSystem> convertHosts(const std::vector<vsphere::ObjectContent>& hosts, bool vcenter);

// A VirtualMachine record from a machine read with "summary", "config" and "guest".
rm::VirtualMachine convertVirtualMachine(const vsphere::ObjectContent& vm);

// The management address text of a host-system object: the addresses of the VMkernel NICs on
// the "Management Network" port group (any letter case), joined with "/"; without such a NIC,
// the first NIC's address alone; empty without config.network.
std::string GetNameByIPs(const vsphere::ObjectContent& host);

// The host's last boot time (runtime.bootTime) read in the host's time zone
// (config.dateTimeInfo.timeZone.description, a zone-database name), returned in UTC. "UTC"
// keeps the time as it is; a zone that cannot be loaded keeps it too (logged at info level).
Time GetLastBootUpTime(const vsphere::ObjectContent& host, std::string_view tx);

}  // namespace vmwp::vmware
