// The collectors of the six collector kinds (asset, system state, host inventory, relations,
// host performance, generic performance counters) as this build has them. Both owners of
// facades, the broadcaster table and the route table, take their collectors from here, each
// making collectors of its own.
//
// A kind without a collector has no broadcaster and no request route: nothing is collected or
// sent for it. Plugging a collector in is one line in Collectors():
//
//   c.asset = vmware::MakeCollector<vmware::fullAsset>();
#pragma once

#include <functional>

#include "common/runtime/result.h"
#include "model/perf_counter_config.h"
#include "vmware/collector/collector.h"

namespace vmwp::broadcast {

struct CollectorSet {
  vmware::CollectorFactory asset;
  vmware::CollectorFactory systemstate;
  vmware::CollectorFactory hostInventory;
  vmware::CollectorFactory relations;
  vmware::CollectorFactory hostsPerformance;
  vmware::CollectorFactory genericPerformance;
  // Loads the performance-counter configuration the generic collector samples; the generic
  // kind runs only with both.
  std::function<Result<model::PerformanceCounterConfig>()> performanceCounterConfig;
};

// The collectors of this build.
CollectorSet Collectors();

}  // namespace vmwp::broadcast
