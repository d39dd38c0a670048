#include "broadcast/collectors.h"

#include "vmware/inventory/host_inventory.h"

namespace vmwp::broadcast {

CollectorSet Collectors() {
  CollectorSet c;
  c.hostInventory = vmware::MakeCollector<vmware::inventory::hostInventory>();
  return c;
}

}  // namespace vmwp::broadcast
