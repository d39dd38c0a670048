// The virtual switches of a host: its standard switches (from the host's network
// configuration) and the distributed switches it is a member of (the host's proxy switches),
// with port groups, physical NICs and, for distributed switches, the uplink port groups with
// this host's uplinks.
//
//   vswitch::VirtualSwitchService vs;
//   auto switches = vs.CollectVirtualSwitchInfo(ctx, cli, hostSystem);  // "config", "network"
//
// Distributed port groups are read from the host's "network" references with one retrieval
// through a list view (destroyed before returning, on every path). When that read fails, the
// result is the error; the standard switches, which need no call, are still available through
// StandardSwitches.
//
// Thread-safety: stateless; one instance may serve any number of callers at once.
#pragma once

#include <vector>

#include "common/runtime/context.h"
#include "common/runtime/result.h"
#include "resourceModel/virtualization/inventory/inventory.h"
#include "vsphere/client.h"

namespace vmwp::vmware::vswitch {

namespace inv = resourceModel::virtualization::inventory;

// The distributed port groups of a host, in the order of its network references.
struct DistributedPortGroups {
  std::vector<inv::PortGroup> PortGroups;
  std::vector<inv::UplinkPortGroup> UplinkPortGroups;  // tagged as uplink port groups; no uplinks yet
};

// What a switch read gives: the switches found (standard ones first) and the error of the
// distributed part, when it failed (then only the standard switches are listed).
struct Switches {
  std::vector<inv::VirtualSwitch> List;
  Error Err;
};

class VirtualSwitchService {
 public:
  Switches CollectVirtualSwitchInfo(const Context& ctx, vsphere::Client& cli, const vsphere::ObjectContent& host);
};

// The standard switches of a host's config.network (absent: none).
std::vector<inv::VirtualSwitch> StandardSwitches(const vsphere::Value& network);
// Port groups from distributed port groups read with "config" and "tag": a port group with a
// tag whose key contains "UPLINK" is an uplink port group (its name only), any other a port
// group (key and name).
DistributedPortGroups ClassifyPortGroups(const std::vector<vsphere::ObjectContent>& portgroups);
// One distributed switch per proxy switch of config.network, each with every port group and its
// own copy of the uplink port groups carrying this switch's uplinks.
std::vector<inv::VirtualSwitch> DistributedSwitches(const vsphere::Value& network, const DistributedPortGroups& pgs);

VirtualSwitchService GetVirtualSwitchService();

}  // namespace vmwp::vmware::vswitch
