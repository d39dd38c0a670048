/*
 * Builds the physical memory record of a host from properties already read, without any server
 * call.
 */
#include "vmware/performance/memory/memory.h"

namespace vmwp::vmware::performance::memory {

namespace rp = resourceModel::performance;

std::vector<rp::PerformanceMemory> GetMemory(const vsphere::ObjectContent& host, const Time& now) {
  if (!host.Has("hardware")) return {};
  // Being 64-bit keeps the product below from overflowing: 2048 megabytes are already 2147483648
  // bytes, one more than a 32-bit integer holds.
  constexpr int64_t kBytesPerMB = 1048576;
  rp::PerformanceMemory m;
  m.CreateTimeUTC = now;
  m.CreatedBy = rp::kCreatedBy;
  m.Name = "memory";
  m.Type = "performanceMemory";
  m.PhysicalTotalBytes = host.Int("hardware.memorySize");
  // The server's overallMemoryUsage is a 32-bit count of megabytes.
  m.PhysicalInUseBytes =
      static_cast<int64_t>(static_cast<int32_t>(host.Int("summary.quickStats.overallMemoryUsage"))) * kBytesPerMB;
  m.PhysicalAvailableBytes = m.PhysicalTotalBytes - m.PhysicalInUseBytes;
  return {m};
}

}  // namespace vmwp::vmware::performance::memory
