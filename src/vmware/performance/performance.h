// The host-performance collector: one performance-collection record per ESXi host with the
// host's processor utilisation (overall and per logical CPU), physical memory and datastore
// space.
//
//   c.hostsPerformance = vmware::MakeCollector<vmware::performance::fullPerformance>();
//
// The host system must carry "summary", "config", "hardware" and "datastore". A failed
// counter query leaves "processors": [] and a failed datastore read "storages": null, each
// with an info line; the record is always returned.
//
// Thread-safety: one collector serves one collection at a time (SetAttribute, then GetData).
#pragma once

#include <memory>
#include <string>

#include "common/logger/logger.h"
#include "vmware/collector/collector.h"
#include "vmware/performance/cpu/cpu.h"
#include "vmware/performance/storage/storage.h"

namespace vmwp::vmware::performance {

class fullPerformance final : public NonVirtualizationMetrics {
 public:
  // `log` receives the collection's lines; default: the process-wide logger at SetAttribute.
  explicit fullPerformance(logger::Log* log = nullptr) : log_(log) {}

  model::AnyRecord GetData(const std::string& tx) override;
  void SetAttribute(const Context& ctx, vsphere::Client& cli, const model::Host& host,
                    const vsphere::ObjectContent& mo, const model::PerformanceCounterConfig& cfg) override;

 private:
  logger::Log* log_;
  Context ctx_;
  vsphere::Client* cli_ = nullptr;
  const vsphere::ObjectContent* mo_ = nullptr;
  std::string ip_;
  std::unique_ptr<cpu::MetricsService> met_;
  std::unique_ptr<storage::DatastoreService> ds_;
};

}  // namespace vmwp::vmware::performance
