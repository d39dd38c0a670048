/*
 * Turns the properties of virtual machines into guest records and runs the reads those records
 * need. SnapshotSizes feeds SnapshotTree, FlattenSnapshots works on the tree, and PopulateGuest
 * joins both with the host's switch list, which therefore has to be read beforehand. Around these
 * conversions the guest methods read switches, then machines, then datastores; addDatastores
 * attaches the last because PopulateGuest leaves them out. A failed read is logged here, and
 * GuestsWithSwitches can also hand its error to the caller.
 */
#include "vmware/inventory/guest.h"

#include "vmware/inventory/objects/listed.h"

#include <algorithm>
#include <set>
#include <utility>

#include "util/network.h"

namespace vmwp::vmware::inventory {

namespace {
constexpr uint64_t kMiB = 1048576;
constexpr const char* kCode = "DataNotRetrivedErr";

// Whether the machine object carries `root` itself or any property below it.
bool hasAny(const vsphere::ObjectContent& vm, std::string_view root) {
  // A root counts as present when it was read whole or through dotted paths. The check for '.'
  // right after the prefix keeps sibling names apart: for "guest", the property "guest.net"
  // matches but "guestHeartbeatStatus" does not. Properties without a value are skipped, so a
  // returned name alone is not enough.
  for (const vsphere::ObjectContent::Property& p : vm.Props()) {
    if (!p.Val.Present()) continue;
    if (p.Name == root || (p.Name.size() > root.size() && p.Name.substr(0, root.size()) == root && p.Name[root.size()] == '.'))
      return true;
  }
  return false;
}
}  // namespace

// PopulateGuest and addDatastores look properties up by these same paths, so a property newly used
// there has to be added here or it is not requested. The static list is built on the first call,
// which C++ makes safe for concurrent callers, and the returned reference stays valid afterwards.
const std::vector<std::string>& GuestPaths() {
  static const std::vector<std::string> paths{
      "summary.config.vmPathName", "summary.runtime.powerState", "summary.overallStatus",
      "config.instanceUuid",       "config.name",                "config.guestFullName",
      "config.hardware.numCPU",    "config.hardware.memoryMB",   "config.hardware.device",
      "guest.toolsStatus",         "guest.toolsRunningStatus",   "guest.guestFullName",
      "guest.ipAddress",           "guest.net",                  "guest.disk",
      "datastore",                 "snapshot",                   "layoutEx.file",
      "layoutEx.snapshot"};
  return paths;
}

// --- conversions --------------------------------------------------------------------------------

std::map<std::string, snapshotSize> SnapshotSizes(const vsphere::ObjectContent& vm) {
  std::map<std::string, snapshotSize> out;
  // Snapshots refer to files by key, so the sizes are indexed first and looked up through sizeOf;
  // a key without a file entry counts as 0 bytes.
  std::map<int64_t, int64_t> fileSize;
  for (const vsphere::Value& f : vm.All("layoutEx.file")) fileSize[f.Int("key")] = f.Int("uniqueSize");
  auto sizeOf = [&](int64_t key) -> int64_t {
    auto it = fileSize.find(key);
    return it == fileSize.end() ? 0 : it->second;
  };
  for (const vsphere::Value& s : vm.All("layoutEx.snapshot")) {
    const std::vector<vsphere::Value> disks = s.All("disk");
    // A snapshot without disks, or with an empty chain below, gets no entry at all, and
    // oneSnapshot then leaves its SizeInBytes untouched.
    if (disks.empty()) continue;
    const std::vector<vsphere::Value> chain = disks.back().All("chain");
    if (chain.empty()) continue;
    snapshotSize size;
    size.vmsnFileSize = sizeOf(s.Int("dataKey"));
    // If the data file has 100 bytes and this link names files of 30 and 20 bytes, the entry holds
    // 100 and 50, and oneSnapshot reports 150.
    for (const vsphere::Value& k : chain.back().All("fileKey")) size.otherSnapshotFileSize += sizeOf(k.Int());
    out[s.Ref("key").Value] = size;
  }
  return out;
}

namespace {

// Converts one node and, by recursion, everything below it, so the depth of the call stack follows
// the depth of the snapshot tree. Sizes are found by the node's snapshot reference value, the key
// under which SnapshotSizes stored them.
inv::Snapshot oneSnapshot(const vsphere::Value& node, const std::map<std::string, snapshotSize>& sizes) {
  inv::Snapshot s;
  s.Name = node.String("name");
  s.Description = node.String("description");
  s.ID = std::to_string(static_cast<int32_t>(node.Int("id")));
  s.CreateTime = node.Timestamp("createTime");
  s.State = node.String("state");
  s.Quiesced = node.Bool("quiesced");
  s.ReplaySupported = node.Bool("replaySupported");
  if (auto it = sizes.find(node.Ref("snapshot").Value); it != sizes.end()) {
    s.SizeInBytes = it->second.vmsnFileSize + it->second.otherSnapshotFileSize;
  }
  for (const vsphere::Value& child : node.All("childSnapshotList")) s.ChildSnapshots.push_back(oneSnapshot(child, sizes));
  return s;
}

// Appends in post-order: for roots A and C, where A has the child B, the result is B, A, C. It
// adds to `out` without clearing it, which is what lets the recursion share one list.
void flatten(const std::vector<inv::Snapshot>& level, std::vector<inv::Snapshot>& out) {
  for (const inv::Snapshot& s : level) {
    flatten(s.ChildSnapshots, out);
    inv::Snapshot copy = s;
    // Without this each flat entry would still carry its subtree, which the list already holds as
    // entries of its own.
    copy.ChildSnapshots.clear();
    out.push_back(std::move(copy));
  }
}

}  // namespace

std::vector<inv::Snapshot> SnapshotTree(const vsphere::Value& snapshot, const std::map<std::string, snapshotSize>& sizes) {
  std::vector<inv::Snapshot> out;
  // A machine without snapshots has no such property, and an absent value gives an empty tree.
  if (!snapshot) return out;
  for (const vsphere::Value& root : snapshot.All("rootSnapshotList")) out.push_back(oneSnapshot(root, sizes));
  return out;
}

std::vector<inv::Snapshot> FlattenSnapshots(const std::vector<inv::Snapshot>& tree) {
  std::vector<inv::Snapshot> out;
  flatten(tree, out);
  return out;
}

inv::Guest PopulateGuest(const vsphere::ObjectContent& vm, const std::vector<inv::VirtualSwitch>& switches) {
  inv::Guest g;
  g.MorefId = vm.Obj().Value;
  // Identity, CPU count and path are filled only when some config property arrived. The path
  // itself comes from the summary but depends on the same check, while power state and overall
  // status below do not.
  const bool hasConfig = hasAny(vm, "config");
  if (hasConfig) {
    g.InstanceID = vm.String("config.instanceUuid");
    g.GuestName = vm.String("config.name");
    g.NoOfvCPU = static_cast<int32_t>(vm.Int("config.hardware.numCPU"));
    g.VMPath = vm.String("summary.config.vmPathName");
  }
  g.VMState = vm.String("summary.runtime.powerState");
  g.VMStatus = vm.String("summary.overallStatus");
  if (hasAny(vm, "guest")) {
    g.DependentToolsRunning = vm.String("guest.toolsRunningStatus");
    g.DependentToolsInstalled = vm.String("guest.toolsStatus");
    // With guest properties present, the system name is taken from them unless the tools are
    // reported as not running, in which case it stays empty. The configured name is used only when
    // no guest property is present.
    if (g.DependentToolsRunning != "guestToolsNotRunning") g.Os.Name = vm.String("guest.guestFullName");
  } else {
    g.Os.Name = vm.String("config.guestFullName");
  }
  const int64_t memoryMB = vm.Int("config.hardware.memoryMB");
  // A missing or negative size becomes 0 rather than wrapping around in the unsigned cast; 4096 MB
  // becomes 4294967296 bytes.
  g.Mem.AllocatedBytes = memoryMB > 0 ? static_cast<uint64_t>(memoryMB) * kMiB : 0;

  const auto sizes = SnapshotSizes(vm);
  g.Snapshots = SnapshotTree(vm.Get("snapshot"), sizes);
  g.SnapshotsList = FlattenSnapshots(g.Snapshots);
  // The count comes from the flat list, so nested snapshots are included and not just the roots.
  g.SnapshotsCount = static_cast<int32_t>(g.SnapshotsList.size());

  const std::vector<vsphere::Value> disks = vm.All("guest.disk");
  // All disks are folded into a single record, and there is none when the guest reports no disks,
  // even if the hardware list has some.
  if (!disks.empty()) {
    inv::Disk d;
    int64_t consumed = 0;
    // Used space is summed over the guest's disks: capacities 100 and 50 with 40 and 20 free give
    // 90. Only the total is clamped at 0, not the single differences.
    for (const vsphere::Value& gd : disks) consumed += gd.Int("capacity") - gd.Int("freeSpace");
    d.ConsumptionInBytes = consumed > 0 ? static_cast<uint64_t>(consumed) : 0;
    int64_t capacity = 0;
    // Capacity comes from the virtual hardware, not from what the guest reports. A device with no
    // positive byte value falls back to kilobytes, so 2048 KB adds 2097152 bytes.
    for (const vsphere::Value& dev : vm.All("config.hardware.device")) {
      if (dev.Type() != "VirtualDisk") continue;
      // Servers before API 5.5 report the capacity in kilobytes only.
      capacity += dev.Has("capacityInBytes") && dev.Int("capacityInBytes") > 0 ? dev.Int("capacityInBytes")
                                                                             : dev.Int("capacityInKB") * 1024;
    }
    d.CapacityInBytes = capacity > 0 ? static_cast<uint64_t>(capacity) : 0;
    g.Disks.push_back(d);
  }

  for (const vsphere::Value& nic : vm.All("guest.net")) {
    const vsphere::Value ipConfig = nic.Field("ipConfig");
    // An adapter without an IP configuration is left out of the networks entirely, even if it is
    // connected.
    if (!ipConfig) continue;
    inv::Network n;
    n.IPEnabled = nic.Bool("connected");
    n.MacAddress = nic.String("macAddress");
    n.PortGroup = nic.String("network");
    // The first switch with a port group of the same name wins, and CollectVirtualSwitchInfo lists
    // standard switches before distributed ones. With no match VSwitchName stays empty.
    for (const inv::VirtualSwitch& sw : switches) {
      bool carries = false;
      for (const inv::PortGroup& pg : sw.PortGroups) carries = carries || pg.Name == n.PortGroup;
      if (carries) {
        n.VSwitchName = sw.Name;
        break;
      }
    }
    // A colon occurs in IPv6 notation but not in dotted IPv4, so it decides the list each address
    // goes to.
    for (const std::string& ip : ipConfig.Strings("ipAddress.ipAddress")) {
      (ip.find(':') != std::string::npos ? n.IPv6 : n.IPv4).push_back(util::CanonicalIP(ip));
    }
    g.Networks.push_back(std::move(n));
  }
  return g;
}

// --- the service --------------------------------------------------------------------------------

guest::guest(logger::Log& log) : log_(log) {}

std::vector<inv::VirtualSwitch> guest::switches(const Context& ctx, const std::string& tx, vsphere::Client& cli,
                                                const vsphere::ObjectContent& host) {
  vswitch::Switches sw = virtualSwitch_.CollectVirtualSwitchInfo(ctx, cli, host);
  // An error does not empty the list: standard switches are collected before the read that can
  // fail, so they are still returned.
  if (sw.Err) log_.Error(tx, kCode, "Not able to retreive VirtualSwitch Information %+v", sw.Err);
  return std::move(sw.List);
}

void guest::addDatastores(const std::string& tx, inv::Guest& g, const vsphere::ObjectContent& vm,
                          const Result<datastores::DatastoresByRef>& known) {
  const std::vector<vsphere::ManagedObjectReference> refs = vm.Refs("datastore");
  // Returning before `known` is looked at keeps a machine without datastores from logging a
  // failure that does not concern it.
  if (refs.empty()) return;
  // A failed shared read and a failed pick end up in the same Result, so one branch logs both and
  // leaves g.Datastores as it was.
  Result<std::vector<inv::Datastore>> picked = known ? datastores::Pick(*known, refs) : Result<std::vector<inv::Datastore>>(known.error());
  if (!picked) {
    log_.Error(tx, kCode, "Not able to retreive datastore info for guest with IP IP %s error : %+v",
               vm.String("guest.ipAddress"), picked.error());
    return;
  }
  g.Datastores = std::move(*picked);
}

inv::Guest guest::GetGuest(const Context& ctx, const std::string& tx, vsphere::Client& cli,
                           const vsphere::ManagedObjectReference& ref, const vsphere::ObjectContent& host) {
  const std::vector<inv::VirtualSwitch> sw = switches(ctx, tx, cli, host);
  auto vm = cli.RetrieveOne(ctx, ref, GuestPaths());
  if (!vm) {
    log_.Error(tx, kCode, "Not able to retreive Guest Information %+v", vm.error());
    return {};
  }
  inv::Guest g = PopulateGuest(*vm, sw);
  addDatastores(tx, g, *vm, datastore_.CollectDatastoreMap(ctx, cli, vm->Refs("datastore")));
  return g;
}

std::vector<inv::Guest> guest::GetGuests(const Context& ctx, const std::string& tx, vsphere::Client& cli,
                                         const vsphere::ObjectContent& host) {
  // No error pointer is passed, so a failed read shows up only in the log and in what the returned
  // list lacks.
  return GuestsWithSwitches(ctx, tx, cli, host, switches(ctx, tx, cli, host));
}

std::vector<inv::Guest> guest::GuestsWithSwitches(const Context& ctx, const std::string& tx, vsphere::Client& cli,
                                                  const vsphere::ObjectContent& host,
                                                  const std::vector<inv::VirtualSwitch>& switches, Error* failed) {
  const std::vector<vsphere::ManagedObjectReference> refs = host.Refs("vm");
  auto byRef = RetrieveListed(ctx, cli, refs, GuestPaths());
  if (!byRef) {
    log_.Error(tx, kCode, "Not able to retreive Guest Information %+v", byRef.error());
    if (failed != nullptr) *failed = Wrap(byRef.error(), "machines");
    return {};
  }
  std::vector<vsphere::ObjectContent> listed;
  listed.reserve(refs.size());
  for (const vsphere::ManagedObjectReference& r : refs) {
    // The result map is sorted by reference, so walking `refs` restores the host's order. Machines
    // that vanished during the read have no entry and are skipped.
    if (auto it = byRef->find(r); it != byRef->end()) listed.push_back(std::move(it->second));
  }
  const std::vector<vsphere::ObjectContent>* vms = &listed;
  // Every datastore any of the machines uses, read once for all of them.
  std::set<vsphere::ManagedObjectReference> seen;
  std::vector<vsphere::ManagedObjectReference> all;
  for (const vsphere::ObjectContent& vm : *vms) {
    for (vsphere::ManagedObjectReference& r : vm.Refs("datastore")) {
      // `seen` drops repeats while `all` keeps the order of first use: machines on {a, b} and {b,
      // c} lead to one read of a, b, c.
      if (seen.insert(r).second) all.push_back(std::move(r));
    }
  }
  const Result<datastores::DatastoresByRef> known = datastore_.CollectDatastoreMap(ctx, cli, all);
  // The guests are still built after this failure, without datastores; addDatastores logs it once
  // for each machine that refers to any.
  if (!known && failed != nullptr) *failed = Wrap(known.error(), "datastores of the machines");

  std::vector<inv::Guest> out;
  out.reserve(vms->size());
  for (const vsphere::ObjectContent& vm : *vms) {
    inv::Guest g = PopulateGuest(vm, switches);
    addDatastores(tx, g, vm, known);
    out.push_back(std::move(g));
  }
  return out;
}

std::unique_ptr<GuestService> GetGuestService(logger::Log& log) { return std::make_unique<guest>(log); }

}  // namespace vmwp::vmware::inventory
