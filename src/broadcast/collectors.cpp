/*
 * Fills one CollectorSet with the collector factories of this build, one per kind, and with the
 * function that loads the counter configuration for the generic kind.
 */
#include "broadcast/collectors.h"

#include "vmware/asset/asset.h"
#include "vmware/genericperformance/genericperformance.h"
#include "vmware/genericperformance/perf_cfg.h"
#include "vmware/inventory/host_inventory.h"
#include "vmware/performance/performance.h"
#include "vmware/relations/relations.h"
#include "vmware/systemstate/systemstate.h"

namespace vmwp::broadcast {

CollectorSet Collectors() {
  CollectorSet c;
  c.hostInventory = vmware::MakeCollector<vmware::inventory::hostInventory>();
  c.asset = vmware::MakeCollector<vmware::fullAsset>();
  c.systemstate = vmware::MakeCollector<vmware::systemstate>();
  c.relations = vmware::MakeCollector<vmware::relations>();
  c.hostsPerformance = vmware::MakeCollector<vmware::performance::fullPerformance>();
  c.genericPerformance = vmware::MakeCollector<vmware::genericperformance::fullGenaricPerformance>();
  // The lambda defers the work: the configuration is requested when a caller invokes the function,
  // so building the set neither loads it nor fails because of it.
  c.performanceCounterConfig = [] {
    return vmware::genericperformance::GetPerformanceConfigService().GetPerformanceCounterConfig();
  };
  return c;
}

}  // namespace vmwp::broadcast
