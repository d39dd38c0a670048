// The guests of a host as the host inventory describes them: identity, power state and
// status, tools, operating system, memory, virtual CPUs, networks, datastores, disks and the
// snapshot tree.
//
//   std::unique_ptr<inventory::GuestService> gs = inventory::GetGuestService();
//   std::vector<inv::Guest> all = gs->GetGuests(ctx, tx, cli, hostSystem);  // "config", "network", "vm"
//   inv::Guest one = gs->GetGuest(ctx, tx, cli, vmRef, hostSystem);
//
// Nothing fails: problems are logged with the transaction id under "DataNotRetrivedErr" and
// leave the affected part empty. A host's guests cost a fixed number of round trips whatever
// their number: one retrieval of every machine (GuestPaths), one of every datastore they use,
// and the host's switch read (each through a list view destroyed before returning).
//
// Thread-safety: stateless; one instance may serve any number of callers at once.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/logger/logger.h"
#include "common/runtime/context.h"
#include "resourceModel/virtualization/inventory/inventory.h"
#include "vmware/inventory/datastores/datastores.h"
#include "vmware/inventory/vswitch/vswitch.h"
#include "vsphere/client.h"

namespace vmwp::vmware::inventory {

namespace inv = resourceModel::virtualization::inventory;

class GuestService {
 public:
  virtual ~GuestService() = default;
  // The guest of one machine; an empty Guest when the machine cannot be read.
  virtual inv::Guest GetGuest(const Context& ctx, const std::string& tx, vsphere::Client& cli,
                              const vsphere::ManagedObjectReference& ref, const vsphere::ObjectContent& host) = 0;
  // One guest per machine of the host's "vm" list, in that order; none when the machines
  // cannot be read.
  virtual std::vector<inv::Guest> GetGuests(const Context& ctx, const std::string& tx, vsphere::Client& cli,
                                            const vsphere::ObjectContent& host) = 0;
};

class guest final : public GuestService {
 public:
  explicit guest(logger::Log& log = log::Handle());

  inv::Guest GetGuest(const Context& ctx, const std::string& tx, vsphere::Client& cli,
                      const vsphere::ManagedObjectReference& ref, const vsphere::ObjectContent& host) override;
  std::vector<inv::Guest> GetGuests(const Context& ctx, const std::string& tx, vsphere::Client& cli,
                                    const vsphere::ObjectContent& host) override;
  // GetGuests with the host's switches already read (the host inventory reads them once).
  // `failed` (when given) receives the error of a failed read of the machines or of their
  // datastores, after which the list is not the host's whole list of guests.
  std::vector<inv::Guest> GuestsWithSwitches(const Context& ctx, const std::string& tx, vsphere::Client& cli,
                                             const vsphere::ObjectContent& host,
                                             const std::vector<inv::VirtualSwitch>& switches,
                                             Error* failed = nullptr);

 private:
  std::vector<inv::VirtualSwitch> switches(const Context& ctx, const std::string& tx, vsphere::Client& cli,
                                           const vsphere::ObjectContent& host);
  void addDatastores(const std::string& tx, inv::Guest& g, const vsphere::ObjectContent& vm,
                     const Result<datastores::DatastoresByRef>& known);

  logger::Log& log_;
  datastores::DatastoreService datastore_;
  vswitch::VirtualSwitchService virtualSwitch_;
};

std::unique_ptr<GuestService> GetGuestService(logger::Log& log = log::Handle());

// --- conversions (no calls; absent properties leave their fields empty) ------------------------

// The properties of a machine a guest is built from: only the parts of "summary", "config",
// "guest" and "layoutEx" that the record shows (a machine's whole configuration is many times
// larger), plus "datastore" and "snapshot".
const std::vector<std::string>& GuestPaths();

// Per-snapshot file sizes from a machine's layoutEx (read whole or as layoutEx.file and
// layoutEx.snapshot), by the snapshot's reference value.
struct snapshotSize {
  int64_t vmsnFileSize = 0;
  int64_t otherSnapshotFileSize = 0;
};
std::map<std::string, snapshotSize> SnapshotSizes(const vsphere::ObjectContent& vm);
// The snapshot tree of a machine's "snapshot" property, sizes from `sizes`.
std::vector<inv::Snapshot> SnapshotTree(const vsphere::Value& snapshot, const std::map<std::string, snapshotSize>& sizes);
// The tree as a flat list: each snapshot after all of its descendants, siblings in order, no
// children kept.
std::vector<inv::Snapshot> FlattenSnapshots(const std::vector<inv::Snapshot>& tree);
// Everything of a guest that its machine object (read with GuestPaths, or with the whole
// properties) gives, except the datastores; networks name the switch that carries their port
// group.
inv::Guest PopulateGuest(const vsphere::ObjectContent& vm, const std::vector<inv::VirtualSwitch>& switches);

}  // namespace vmwp::vmware::inventory
