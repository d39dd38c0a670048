// The generic performance collector: for one ESXi host, the values of the vSphere counters
// named in the performance-counter configuration, one per counter instance, grouped by object.
//
//   c.genericPerformance = vmware::MakeCollector<vmware::genericperformance::fullGenaricPerformance>();
//
// A counter is named by the configuration's object and counter joined with a dot (the object
// "cpu" and the counter "usage.average" sample cpu.usage.average). Sampling uses the name with
// surrounding white space removed, while the reported values are matched against the name as
// written: an entry whose object or counter carries white space at the outer ends is sampled
// but reports nothing. Sampling errors are logged at info level; the record is still returned,
// without objects.
//
// Thread-safety: one collector serves one collection at a time (SetAttribute, then GetData).
#pragma once

#include <memory>
#include <string>

#include "common/logger/logger.h"
#include "model/perf_counter_config.h"
#include "vmware/collector/collector.h"
#include "vmware/performance/cpu/cpu.h"

namespace vmwp::vmware::genericperformance {

class fullGenaricPerformance final : public NonVirtualizationMetrics {
 public:
  // `log` receives the collection's lines; default: the process-wide logger at SetAttribute.
  explicit fullGenaricPerformance(logger::Log* log = nullptr) : log_(log) {}

  model::AnyRecord GetData(const std::string& tx) override;
  void SetAttribute(const Context& ctx, vsphere::Client& cli, const model::Host& host,
                    const vsphere::ObjectContent& mo, const model::PerformanceCounterConfig& cfg) override;

 private:
  logger::Log* log_;
  Context ctx_;
  vsphere::Client* cli_ = nullptr;
  const vsphere::ObjectContent* mo_ = nullptr;
  std::string ip_;
  std::unique_ptr<performance::cpu::MetricsService> met_;
  model::PerformanceCounterConfig perfConfig_;
};

}  // namespace vmwp::vmware::genericperformance
