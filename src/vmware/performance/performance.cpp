/*
 * Collects processor, memory and datastore figures of one host into a single record. SetAttribute
 * prepares the services and the inputs, and GetData then runs the three reads one after another,
 * so it must not be called first.
 */
#include "vmware/performance/performance.h"

#include "vmware/performance/memory/memory.h"

namespace vmwp::vmware::performance {

namespace rp = resourceModel::performance;

void fullPerformance::SetAttribute(const Context& ctx, vsphere::Client& cli, const model::Host& host,
                                   const vsphere::ObjectContent& mo, const model::PerformanceCounterConfig&) {
  ctx_ = ctx;
  // The client and the host object are kept as pointers, not copies; the caller has to keep both
  // alive until GetData returns. The address is copied.
  cli_ = &cli;
  mo_ = &mo;
  ip_ = host.Address;
  met_ = std::make_unique<cpu::MetricsService>(log_ != nullptr ? *log_ : log::Handle());
  ds_ = std::make_unique<storage::DatastoreService>();
}

model::AnyRecord fullPerformance::GetData(const std::string& tx) {
  logger::Log& log = log_ != nullptr ? *log_ : log::Handle();
  rp::PerformanceCollection r;
  r.CreateTimeUTC = Time::Now();
  r.CreatedBy = rp::kCreatedBy;
  r.Name = "performanceCollection";
  r.Type = "performanceCollection";

  auto processors = met_->EntitiesMetrics(ctx_, *cli_, *mo_);
  if (processors) {
    r.Processors = std::move(*processors);
  } else {
    // A failure is logged and the collection goes on, so one failed part does not cost the others.
    log.Info(tx, "Error in getting performance metrics %v for host %s", processors.error(), ip_);
  }
  r.Memory = memory::GetMemory(*mo_, Time::Now());
  auto storages = ds_->CollectDatastoreInfo(ctx_, *cli_, mo_->Refs("datastore"));
  if (storages) {
    r.Storages = std::move(*storages);
  } else {
    log.Info(tx, "Error in getting Datastore storage metrics %v for host %s", storages.error(), ip_);
  }
  return Envelope(*cli_, std::move(r));
}

}  // namespace vmwp::vmware::performance
