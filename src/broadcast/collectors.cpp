#include "broadcast/collectors.h"

#include "vmware/asset/asset.h"
#include "vmware/inventory/host_inventory.h"
#include "vmware/relations/relations.h"
#include "vmware/systemstate/systemstate.h"

namespace vmwp::broadcast {

CollectorSet Collectors() {
  CollectorSet c;
  c.hostInventory = vmware::MakeCollector<vmware::inventory::hostInventory>();
  c.asset = vmware::MakeCollector<vmware::fullAsset>();
  c.systemstate = vmware::MakeCollector<vmware::systemstate>();
  c.relations = vmware::MakeCollector<vmware::relations>();
  return c;
}

}  // namespace vmwp::broadcast
