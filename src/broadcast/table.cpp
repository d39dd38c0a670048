/*
 * Turns the configuration of one scheduler start into its name-to-broadcaster table.
 * NewTableBuilder fills in missing sources once and returns a function to be called per start;
 * that function adds the two broadcasters that need the hosts service, then the monitoring ones,
 * then those that need a collector. NewFacade makes the vSphere-backed part they read from, and
 * RunWait limits how long their runs wait. The vSphere service and the collectors are shared by
 * all tables of one builder.
 */
#include "broadcast/table.h"

#include <algorithm>

#include "broadcast/data_broadcasters.h"
#include "broadcast/info_broadcasters.h"

namespace vmwp::broadcast {

std::shared_ptr<hosts::Metrics> NewFacade(logger::Log& log, std::shared_ptr<vmware::Metrics> vm,
                                          vmware::CollectorFactory nvm, config::CfgDal* file,
                                          std::shared_ptr<const config::Config> cfg,
                                          const model::ManagedHostList* hosts, const Context& stop,
                                          std::map<std::string, Duration, std::less<>> runWait) {
  hosts::MetricsDeps deps;
  deps.stop = stop;
  deps.runWait = std::move(runWait);
  // Without a checksum store the facade gets no checksum handler. `cfg` is moved away here, so it
  // must not be used further down.
  if (file != nullptr) deps.checksumSrv = checksum::GetHandler(*file, std::move(cfg), log);
  deps.clockObj = clock::NewClock();
  deps.hosts = hosts;
  std::unique_ptr<hosts::Metrics> f = hosts::NewHostsMetrics(log, *vm, std::move(nvm), std::move(deps));
  // The facade borrows the vSphere service; the deleter keeps it alive as long as the facade.
  return std::shared_ptr<hosts::Metrics>(f.release(), [vm](hosts::Metrics* p) { delete p; });
}

// A 20 s interval gives 10 s; 10 minutes would give 5 minutes and is cut to 30 s; 1 s would give
// 500 ms and is raised to 1 s.
Duration RunWait(Duration interval) {
  return std::clamp<Duration>(interval / 2, std::chrono::seconds(1), std::chrono::seconds(30));
}

TableBuilder NewTableBuilder(TableSources src) {
  if (!src.vcenterService) src.vcenterService = [] { return vcenter::NewVCenterService(); };
  if (!src.vm) src.vm = vmware::NewMetrics(*src.log);
  if (!src.collectors) src.collectors = Collectors();
  // The sources are captured by copy, but `log`, `checksumFile` and `hosts` are bare pointers, so
  // what they point to must outlive the builder.
  return [src](const TableDeps& td) {
    logger::Log& log = *src.log;
    const config::Config& cfg = *td.cfg;
    const config::BrokerPath& bp = cfg.BrokerPath;
    const std::string& data = cfg.AgentPath.Data;
    const std::string& registration = cfg.AgentPath.Registration;
    BroadcasterTable t;
    if (td.hm != nullptr) {
      t["hostsInfo"] = std::make_shared<hostsInfoBroadcaster>(
          *td.hm, data, registration, checksum::GetHandler(*src.checksumFile, td.cfg, log), clock::NewClock(), log);
      t["vcenterInfo"] =
          std::make_shared<vcenterInfoBroadcaster>(*td.hm, data, registration, src.vcenterService(), log);
    }
    // Everything below sends through the common broadcaster; without one the table ends with at
    // most the two entries above.
    if (!td.common) return t;

    // Each loop's runs wait for the servers of its hosts as long as its interval allows.
    std::map<std::string, Duration, std::less<>> runWait;
    if (!src.waitForEveryServer) {
      // Keyed by the configured broadcaster name. With waitForEveryServer the map stays empty,
      // which means no limit per run.
      for (const auto& [name, interval] : cfg.BroadcastInterval) runWait[name] = RunWait(LoopInterval(interval.str()));
    }
    auto facade = [&](vmware::CollectorFactory nvm) {
      return NewFacade(log, src.vm, std::move(nvm), src.checksumFile, td.cfg, src.hosts, td.stop, runWait);
    };
    // The five monitoring broadcasters share one facade (and so its clock and checksum handler).
    std::shared_ptr<hosts::Metrics> m = facade(nullptr);
    auto monitoring = [&](const char* name, const std::string& broker, const MonitoringKind& kind) {
      t[name] = std::make_shared<monitoringBroadcaster>(m, data, broker, td.common, kind, log);
    };
    monitoring("performance", bp.Performance, kPerformanceKind);
    monitoring("services", bp.Service, kServicesKind);
    monitoring("events", bp.Event, kEventsKind);
    monitoring("sensors", bp.Sensor, kSensorsKind);
    monitoring("datastores", bp.Datastore, kDatastoresKind);

    const CollectorSet& c = *src.collectors;
    auto collector = [&](const char* name, const vmware::CollectorFactory& nvm, const std::string& broker,
                         const CollectorKind& kind) {
      // An empty factory leaves the name out of the table, so callers must expect a lookup to
      // fail.
      if (nvm) t[name] = std::make_shared<collectorBroadcaster>(facade(nvm), data, broker, td.common, kind, log);
    };
    collector("asset", c.asset, bp.Asset, kAssetKind);
    collector("systemstate", c.systemstate, bp.Systemstate, kSystemstateKind);
    collector("hostsInventory", c.hostInventory, bp.HostsInventory, kHostInventoryKind);
    collector("relations", c.relations, bp.Relations, kRelationsKind);
    collector("hostsPerformance", c.hostsPerformance, bp.HostsPerformance, kHostsPerformanceKind);
    // Needs its counter configuration as well as its collector; with just one of them the name is
    // left out.
    if (c.genericPerformance && c.performanceCounterConfig) {
      t["genericperformancecounterinfo"] = std::make_shared<genericPerfBroadcaster>(
          facade(c.genericPerformance), data, bp.GenericPerfBroker, td.common, c.performanceCounterConfig, log);
    }
    return t;
  };
}

}  // namespace vmwp::broadcast
