// The broadcaster table: which broadcaster runs under which name, and what each is built from.
// Every scheduler start builds a fresh table (fresh facades, checksum handlers and clocks) from
// the configuration current at that moment.
//
//   "hostsInfo"      host information from the hosts service, with its own change detection
//   "vcenterInfo"    vCenter information for the hosts reached through a vCenter server
//   "performance", "services", "events", "sensors", "datastores"
//                    the monitoring data of one facade without a collector, shared by the five
//   "asset", "systemstate", "hostsInventory", "relations", "hostsPerformance",
//   "genericperformancecounterinfo"
//                    one facade with its own collector each; present only when this build has
//                    the collector (see collectors.h)
//
// Every broadcaster sends to the configuration's agent data path with its broker path.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "broadcast/collectors.h"
#include "broadcast/scheduler.h"
#include "common/logger/logger.h"
#include "config/checksum_file.h"
#include "hosts/metrics.h"
#include "vcenter/vcenter.h"
#include "vmware/metrics.h"

namespace vmwp::broadcast {

// What the table is built from besides the start's own dependencies.
struct TableSources {
  logger::Log* log = nullptr;              // required
  config::CfgDal* checksumFile = nullptr;  // required; outlives the scheduler
  // The vSphere service of the facades; default: vmware::NewMetrics.
  std::shared_ptr<vmware::Metrics> vm;
  // The collectors; default: Collectors().
  std::optional<CollectorSet> collectors;
  // The vCenter information service; default: vcenter::NewVCenterService.
  std::function<std::unique_ptr<vcenter::VCenterManager>()> vcenterService;
  // The managed hosts the facades collect; default: the process-wide list.
  const model::ManagedHostList* hosts = nullptr;
};

// The table builder the scheduler is given.
TableBuilder NewTableBuilder(TableSources src);

// A facade over `vm` (kept alive by the facade) with the collector `nvm` (empty: the
// monitoring facade), a checksum handler on `file` with the snapshot intervals of `cfg`, and a
// clock of its own. Its vSphere calls end when `stop` ends.
std::shared_ptr<hosts::Metrics> NewFacade(logger::Log& log, std::shared_ptr<vmware::Metrics> vm,
                                          vmware::CollectorFactory nvm, config::CfgDal* file,
                                          std::shared_ptr<const config::Config> cfg,
                                          const model::ManagedHostList* hosts = nullptr,
                                          const Context& stop = Context());

}  // namespace vmwp::broadcast
