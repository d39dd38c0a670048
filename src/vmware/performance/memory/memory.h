// Physical memory of an ESXi host, from the host system's "hardware" and "summary".
#pragma once

#include <vector>

#include "common/runtime/timeutil.h"
#include "resourceModel/virtualization/performance/performance.h"
#include "vsphere/value.h"

namespace vmwp::vmware::performance::memory {

// One record: total = hardware.memorySize (bytes), in use = summary.quickStats.
// overallMemoryUsage (megabytes) in bytes, available = total - in use. Without "hardware" the
// list is empty; without "summary" nothing is in use. `now` stamps the record.
std::vector<resourceModel::performance::PerformanceMemory> GetMemory(const vsphere::ObjectContent& host,
                                                                     const Time& now);

}  // namespace vmwp::vmware::performance::memory
