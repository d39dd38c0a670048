/*
 * Builds the virtual switch list of a host from its network configuration and its distributed port
 * groups. Standard switches are converted without any call; distributed ones need the port groups
 * read from the server, which ClassifyPortGroups sorts into ordinary and uplink groups before
 * DistributedSwitches attaches them. Both kinds resolve their physical adapters through the same
 * key table.
 */
#include "vmware/inventory/vswitch/vswitch.h"

#include <map>
#include <string>
#include <utility>

#include "vmware/inventory/objects/listed.h"

namespace vmwp::vmware::vswitch {

namespace {

constexpr const char* kDVPortgroup = "DistributedVirtualPortgroup";

struct pnicInfo {
  std::string Device;
  std::string Mac;
};

// Switches name adapters by key only, so this table supplies the device name and MAC address for
// nics.
std::map<std::string, pnicInfo> nicTable(const vsphere::Value& network) {
  std::map<std::string, pnicInfo> out;
  for (const vsphere::Value& p : network.All("pnic")) out[p.String("key")] = pnicInfo{p.String("device"), p.String("mac")};
  return out;
}

std::vector<inv::PhysicalNIC> nics(const vsphere::Value& sw, const std::map<std::string, pnicInfo>& table) {
  std::vector<inv::PhysicalNIC> out;
  for (const std::string& key : sw.Strings("pnic")) {
    inv::PhysicalNIC n;
    n.Key = key;
    // An adapter missing from the table is still listed, with its key but no name or MAC, so the
    // number of entries matches the switch's own list.
    if (auto it = table.find(key); it != table.end()) {
      n.Name = it->second.Device;
      n.MAC = it->second.Mac;
    }
    out.push_back(std::move(n));
  }
  return out;
}

}  // namespace

std::vector<inv::VirtualSwitch> StandardSwitches(const vsphere::Value& network) {
  std::vector<inv::VirtualSwitch> out;
  if (!network) return out;
  // A standard switch lists its port groups by key, while guests are matched by name, so names are
  // indexed first. A key without an entry keeps an empty name.
  std::map<std::string, std::string> pgNames;
  for (const vsphere::Value& pg : network.All("portgroup")) pgNames[pg.String("key")] = pg.String("spec.name");
  const auto table = nicTable(network);
  for (const vsphere::Value& sw : network.All("vswitch")) {
    inv::VirtualSwitch s;
    s.Type = inv::kStandardVirtualSwitch;
    s.Name = sw.String("name");
    for (const std::string& key : sw.Strings("portgroup")) {
      auto it = pgNames.find(key);
      s.PortGroups.push_back(inv::PortGroup{key, it != pgNames.end() ? it->second : std::string()});
    }
    s.PhysicalNICs = nics(sw, table);
    out.push_back(std::move(s));
  }
  return out;
}

DistributedPortGroups ClassifyPortGroups(const std::vector<vsphere::ObjectContent>& portgroups) {
  DistributedPortGroups out;
  for (const vsphere::ObjectContent& pg : portgroups) {
    bool uplink = false;
    // One tag key containing "UPLINK" is enough to make a group an uplink group; the group's name
    // plays no part. Its uplinks stay empty here because they come from the host's proxy switch,
    // and DistributedSwitches fills them in.
    for (const std::string& key : pg.Strings("tag.key")) {
      if (key.find("UPLINK") != std::string::npos) uplink = true;
    }
    if (uplink) {
      out.UplinkPortGroups.push_back(inv::UplinkPortGroup{pg.String("config.name"), {}});
    } else {
      out.PortGroups.push_back(inv::PortGroup{pg.String("config.key"), pg.String("config.name")});
    }
  }
  return out;
}

std::vector<inv::VirtualSwitch> DistributedSwitches(const vsphere::Value& network, const DistributedPortGroups& pgs) {
  std::vector<inv::VirtualSwitch> out;
  if (!network) return out;
  const auto table = nicTable(network);
  for (const vsphere::Value& proxy : network.All("proxySwitch")) {
    inv::VirtualSwitch s;
    s.Type = inv::kDistributedVirtualSwitch;
    s.Name = proxy.String("dvsName");
    s.PhysicalNICs = nics(proxy, table);
    s.PortGroups = pgs.PortGroups;
    std::vector<inv::Uplink> uplinks;
    for (const vsphere::Value& kv : proxy.All("uplinkPort")) uplinks.push_back(inv::Uplink{kv.String("key"), kv.String("value")});
    s.UplinkPortGroups = pgs.UplinkPortGroups;
    // The uplink ports belong to the proxy switch, so each uplink group in this switch's copy gets
    // the same list; `pgs` itself stays unchanged for the next switch.
    for (inv::UplinkPortGroup& u : s.UplinkPortGroups) u.Uplinks = uplinks;
    out.push_back(std::move(s));
  }
  return out;
}

Switches VirtualSwitchService::CollectVirtualSwitchInfo(const Context& ctx, vsphere::Client& cli,
                                                        const vsphere::ObjectContent& host) {
  Switches out;
  const vsphere::Value network = host.Get("config.network");
  // Filled before the read below, so a failure there returns the error together with the standard
  // switches.
  out.List = StandardSwitches(network);

  // Only distributed port groups carry what the switches show; other networks need no read.
  std::vector<vsphere::ManagedObjectReference> dvpgs;
  for (const vsphere::ManagedObjectReference& r : host.Refs("network")) {
    if (r.Type == kDVPortgroup) dvpgs.push_back(r);
  }
  // With no distributed port groups RetrieveListed returns an empty map without calling the
  // server, and any proxy switches are then listed without groups.
  auto got = RetrieveListed(ctx, cli, dvpgs, {"summary", "host", "name", "config", "key", "tag"});
  if (!got) {
    out.Err = got.error();
    return out;
  }
  std::vector<vsphere::ObjectContent> ordered;
  // The map is sorted by reference; this restores the order of the host's network list and passes
  // over groups removed during the read.
  for (const vsphere::ManagedObjectReference& r : dvpgs) {
    if (auto it = got->find(r); it != got->end()) ordered.push_back(it->second);
  }
  for (inv::VirtualSwitch& s : DistributedSwitches(network, ClassifyPortGroups(ordered))) out.List.push_back(std::move(s));
  return out;
}

VirtualSwitchService GetVirtualSwitchService() { return VirtualSwitchService(); }

}  // namespace vmwp::vmware::vswitch
