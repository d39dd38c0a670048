/*
 * Builds a record of a host's last boot time, stamped with its creation time and creator.
 * SetAttribute keeps pointers to the client and host object, so both must stay alive until GetData
 * has returned.
 */
#include "vmware/systemstate/systemstate.h"

#include "vmware/convert.h"

namespace vmwp::vmware {

ssm::SystemStateCollection BuildSystemState(const vsphere::ObjectContent& mo, Time now, const std::string& tx) {
  ssm::SystemStateCollection s;
  s.CreateTimeUTC = now.UTC();
  s.CreatedBy = ssm::kCreatedBy;
  // An object lacking either property, such as the empty kNone, skips the conversion and leaves
  // LastBootUpTimeUTC at its default.
  if (mo.Has("runtime.bootTime") && mo.Has("config.dateTimeInfo")) {
    s.StartupStatus.LastBootUpTimeUTC = GetLastBootUpTime(mo, tx).UTC();
  }
  return s;
}

void systemstate::SetAttribute(const Context& ctx, vsphere::Client& cli, const model::Host& host,
                               const vsphere::ObjectContent& mo, const model::PerformanceCounterConfig&) {
  ctx_ = ctx;
  cli_ = &cli;
  mo_ = &mo;
  ip_ = host.Address;
}

model::AnyRecord systemstate::GetData(const std::string& tx) {
  static const vsphere::ObjectContent kNone;
  ssm::SystemStateCollection record = BuildSystemState(mo_ != nullptr ? *mo_ : kNone, Time::Now(), tx);
  // Envelope takes the client by reference, so without one the record is wrapped here.
  if (cli_ == nullptr) return model::AnyRecord::Of(parentData<ssm::SystemStateCollection>{false, std::move(record)});
  return Envelope(*cli_, std::move(record));
}

std::unique_ptr<NonVirtualizationMetrics> NewSystemstateService() { return std::make_unique<systemstate>(); }

}  // namespace vmwp::vmware
