// The system-state collector: when one ESXi host last booted, in UTC.
//
// The boot time comes from the host-system object the facade read with "runtime" and
// "config": runtime.bootTime read as a wall-clock time in the host's own time zone
// (config.dateTimeInfo.timeZone) and given in UTC. Without either property the boot time is
// left out. The collector makes no query of its own and cannot fail.
//
// Thread-safety: a collector serves one per-host collection on one task.
#pragma once

#include <string>

#include "common/runtime/timeutil.h"
#include "resourceModel/virtualization/systemState/systemstate.h"
#include "vmware/collector/collector.h"
#include "vsphere/value.h"

namespace vmwp::vmware {

namespace ssm = resourceModel::virtualization::systemState;

class systemstate final : public NonVirtualizationMetrics {
 public:
  model::AnyRecord GetData(const std::string& tx) override;
  void SetAttribute(const Context& ctx, vsphere::Client& cli, const model::Host& host, const vsphere::ObjectContent& mo,
                    const model::PerformanceCounterConfig& cfg) override;

 private:
  Context ctx_;
  vsphere::Client* cli_ = nullptr;             // borrowed for one collection
  const vsphere::ObjectContent* mo_ = nullptr;  // borrowed for one collection
  std::string ip_;
};

// A new system-state collector.
std::unique_ptr<NonVirtualizationMetrics> NewSystemstateService();

// The record of one host-system object, without the envelope; `now` is its creation time.
ssm::SystemStateCollection BuildSystemState(const vsphere::ObjectContent& mo, Time now, const std::string& tx);

}  // namespace vmwp::vmware
