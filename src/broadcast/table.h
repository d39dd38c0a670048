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
//
// A loop's run waits for the servers of its hosts at most RunWait(its interval): a server that
// is slow or stalled holds back only its own hosts, whose records come with a later run.
#pragma once

#include <functional>
#include <map>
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
  // Runs wait for every server (within the calls' own limits and `stop`) instead of RunWait of
  // their loop's interval: for a single run that has no later run to deliver late records.
  bool waitForEveryServer = false;
};

// How long a loop's run waits for the servers of its hosts: half its interval, at least 1 s
// and at most 30 s. Half the interval keeps the loop's cycle under one and a half intervals
// while a server stalls, so every other host's records still come every cycle; the floor
// leaves a healthy server time to answer under short test intervals, and the cap keeps a long
// loop from holding every host's records for minutes behind one server, while a slow but
// working server (a large vCenter's inventory) still has half the 60 s limit of a collection
// call to answer within the run.
Duration RunWait(Duration interval);

// The table builder the scheduler is given.
TableBuilder NewTableBuilder(TableSources src);

// A facade over `vm` (kept alive by the facade) with the collector `nvm` (empty: the
// monitoring facade), a checksum handler on `file` with the snapshot intervals of `cfg`, and a
// clock of its own. Its vSphere calls end when `stop` ends. `runWait`: how long a run of each
// operation waits for its servers (hosts::MetricsDeps::runWait); none: for every server.
std::shared_ptr<hosts::Metrics> NewFacade(logger::Log& log, std::shared_ptr<vmware::Metrics> vm,
                                          vmware::CollectorFactory nvm, config::CfgDal* file,
                                          std::shared_ptr<const config::Config> cfg,
                                          const model::ManagedHostList* hosts = nullptr,
                                          const Context& stop = Context(),
                                          std::map<std::string, Duration, std::less<>> runWait = {});

}  // namespace vmwp::broadcast
