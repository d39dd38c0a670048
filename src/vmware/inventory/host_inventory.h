// The host-inventory collector: one ESXi host with its name, hardware uuid, datastores,
// virtual switches and (read through vCenter) cluster, and every guest registered on it.
//
// Run by the hosts metrics facade once per managed host (SetAttribute, then GetData). Each part
// that cannot be read is logged with the transaction id under "DataNotRetrivedErr"; a record
// missing a part (machines, their datastores, the host's datastores or switches, the cluster
// of a host in one) is incomplete (Incomplete) and the facade does not send it. A host that is
// in no cluster has no cluster part. The record is wrapped in the collector envelope
// ("isVCenter" first).
//
// Thread-safety: one collector serves one collection on one thread.
#pragma once

#include <memory>
#include <string>

#include "common/logger/logger.h"
#include "common/runtime/context.h"
#include "resourceModel/virtualization/inventory/inventory.h"
#include "vmware/collector/collector.h"
#include "vmware/inventory/cluster/cluster.h"
#include "vmware/inventory/datastores/datastores.h"
#include "vmware/inventory/guest.h"
#include "vmware/inventory/vswitch/vswitch.h"

namespace vmwp::vmware::inventory {

class hostInventory final : public NonVirtualizationMetrics {
 public:
  explicit hostInventory(logger::Log& log = log::Handle());

  model::AnyRecord GetData(const std::string& tx) override;
  Error Incomplete() const override { return incomplete_; }
  void SetAttribute(const Context& ctx, vsphere::Client& cli, const model::Host& host, const vsphere::ObjectContent& mo,
                    const model::PerformanceCounterConfig& cfg) override;

  // The model record GetData wraps (empty without a connection); sets Incomplete.
  inv::Inventory Collect(const std::string& tx);

 private:
  logger::Log& log_;
  Context ctx_;
  vsphere::Client* cli_ = nullptr;
  vsphere::ObjectContent mo_;
  std::string ip_;
  datastores::DatastoreService datastore_;
  vswitch::VirtualSwitchService virtualSwitch_;
  std::unique_ptr<guest> guest_;
  cluster::ClustersDataService clusterSer_;
  Error incomplete_;  // the first read of the last collection that failed
};

std::unique_ptr<NonVirtualizationMetrics> NewHostInventoryService();

}  // namespace vmwp::vmware::inventory
