/*
 * Collects one host's configured counters in two calls: SetAttribute stores the inputs and builds
 * a fresh metrics service, then GetData samples through it and wraps the result. GetData
 * dereferences what SetAttribute stored, so the order is fixed.
 */
#include "vmware/genericperformance/genericperformance.h"

namespace vmwp::vmware::genericperformance {

void fullGenaricPerformance::SetAttribute(const Context& ctx, vsphere::Client& cli, const model::Host& host,
                                          const vsphere::ObjectContent& mo,
                                          const model::PerformanceCounterConfig& cfg) {
  ctx_ = ctx;
  // Client and object are kept as pointers; both must outlive the GetData that follows.
  cli_ = &cli;
  mo_ = &mo;
  ip_ = host.Address;
  met_ = std::make_unique<performance::cpu::MetricsService>(log_ != nullptr ? *log_ : log::Handle());
  perfConfig_ = cfg;
}

model::AnyRecord fullGenaricPerformance::GetData(const std::string& tx) {
  logger::Log& log = log_ != nullptr ? *log_ : log::Handle();
  auto got = met_->GenericEntitiesMetrics(tx, ctx_, *cli_, *mo_, perfConfig_);
  resourceModel::performance::generic::Performance r;
  if (got) {
    r = std::move(*got);
  } else {
    log.Info(tx, "Error in getting generic performance metrics %v for host %s", got.error(), ip_);
  }
  // Stamped after sampling, on failure as well.
  r.CreateTimeUTC = Time::Now();
  return Envelope(*cli_, std::move(r));
}

}  // namespace vmwp::vmware::genericperformance
