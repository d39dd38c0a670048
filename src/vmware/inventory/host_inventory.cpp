/*
 * Assembles the inventory record of one host from the object and client stored by SetAttribute,
 * which has to run before GetData for anything to be read. Collect reads switches first, passes
 * them to the guest reader, then adds datastores and, through vCenter, the cluster. A failed part
 * does not stop the later ones; the first failure is kept in incomplete_ and the others are only
 * logged.
 */
#include "vmware/inventory/host_inventory.h"

#include <utility>

namespace vmwp::vmware::inventory {

namespace {
constexpr const char* kCode = "DataNotRetrivedErr";
}  // namespace

hostInventory::hostInventory(logger::Log& log) : log_(log), guest_(std::make_unique<guest>(log)) {}

void hostInventory::SetAttribute(const Context& ctx, vsphere::Client& cli, const model::Host& host,
                                 const vsphere::ObjectContent& mo, const model::PerformanceCounterConfig&) {
  ctx_ = ctx;
  // Only the pointer is kept, so the client has to outlive the later GetData call; the host object
  // is copied into a member.
  cli_ = &cli;
  mo_ = mo;
  ip_ = host.Address;
  datastore_ = datastores::GetDatastoreService();
  virtualSwitch_ = vswitch::GetVirtualSwitchService();
  guest_ = std::make_unique<guest>(log_);
  clusterSer_ = cluster::GetClusterService();
}

inv::Inventory hostInventory::Collect(const std::string& tx) {
  // Cleared on each run so that a failure from an earlier collection does not mark this one
  // incomplete.
  incomplete_ = Error();
  auto failed = [&](const Error& err, const char* part) {
    if (!incomplete_) incomplete_ = Wrap(err, part);
  };
  inv::Inventory r;
  r.HostType = inv::kHostTypeESXi;
  r.Host_.Name = mo_.String("summary.config.name");
  r.Host_.UUID = mo_.String("hardware.systemInfo.uuid");
  // Without a client the record keeps just its type, name, uuid and creation time.
  if (cli_ != nullptr) {
    vsphere::Client& cli = *cli_;
    // The switches are read once: the host lists them and the guests name theirs.
    vswitch::Switches sw = virtualSwitch_.CollectVirtualSwitchInfo(ctx_, cli, mo_);
    if (sw.Err) log_.Error(tx, kCode, "Not able to retreive VirtualSwitch Information %+v", sw.Err);
    Error guests;
    r.Guests = guest_->GuestsWithSwitches(ctx_, tx, cli, mo_, sw.List, &guests);
    if (guests) failed(guests, "guests");

    auto ds = datastore_.CollectDatastoreInfo(ctx_, cli, mo_.Refs("datastore"));
    if (ds) {
      r.Host_.Storage_.Datastores = std::move(*ds);
    } else {
      log_.Error(tx, kCode, "Error in getting Datastore info %v for host %s", ds.error(), ip_);
      failed(ds.error(), "datastores");
    }

    if (sw.Err) {
      log_.Error(tx, kCode, "Error in getting Vitual Switch info %v for host %s", sw.Err, ip_);
      failed(sw.Err, "virtual switches");
    }
    // The list is moved out only now because the guests above needed it to name their switches.
    // After an error it still holds the standard switches.
    r.Host_.VirtualSwitches = std::move(sw.List);

    if (cli.IsVC()) {
      cluster::ClusterResult c = clusterSer_.CollectClusterInfo(ctx_, cli, mo_);
      if (c.Err) {
        log_.Error(tx, kCode, "Error in getting cluster info %v for host %s", c.Err, ip_);
        failed(c.Err, "cluster");
      }
      if (!c.Standalone) r.Host_.Cluster_ = std::move(c.Record);
    }
  }
  r.CreateTimeUTC = Time::Now().UTC();
  return r;
}

model::AnyRecord hostInventory::GetData(const std::string& tx) {
  inv::Inventory r = Collect(tx);
  // With no client to build the envelope from, the record is wrapped by hand with the flag set to
  // false.
  if (cli_ == nullptr) return model::AnyRecord::Of(parentData<inv::Inventory>{false, std::move(r)});
  return Envelope(*cli_, std::move(r));
}

std::unique_ptr<NonVirtualizationMetrics> NewHostInventoryService() { return std::make_unique<hostInventory>(); }

}  // namespace vmwp::vmware::inventory
