#include "broadcast/data_broadcasters.h"

#include "common/protocol/headers.h"
#include "common/runtime/format.h"

namespace vmwp::broadcast {

void SendMonitoring(BroadcasterSer& common, const model::Metrics& data, const std::string& dataPath,
                    const std::string& brokerPath, const std::string& tx, bool validate) {
  for (const auto& r : data.Data) {
    if (!r) continue;
    agent::ExtraHeaders h{{std::string(protocol::kEsxiHostID), r->UUID},
                          {std::string(protocol::kIPAddress), r->IPAddress},
                          {std::string(protocol::kRegID), r->RegID},
                          {std::string(protocol::kBrokerPath), brokerPath},
                          {std::string(protocol::kRequestID), tx}};
    common.BroadcastToAgentCore(r->MonitoringGroupType, dataPath, h, *r, validate);
  }
}

void SendCollected(BroadcasterSer& common, std::vector<model::NonVirtualizationData> items, const std::string& dataPath,
                   const std::string& brokerPath, const std::string& tx) {
  for (model::NonVirtualizationData& item : items) {
    item.Header[std::string(protocol::kBrokerPath)] = brokerPath;
    item.Header[std::string(protocol::kRequestID)] = tx;
    common.BroadcastToAgentCore("", dataPath, item.Header, item.Data, false);
  }
}

// --- monitoring ----------------------------------------------------------------------------------

const MonitoringKind kPerformanceKind{&hosts::Metrics::Performance, "failed to get performance information", nullptr,
                                      "hosts-performance-broadcaster: message sent successfully"};
const MonitoringKind kServicesKind{&hosts::Metrics::HostServices, "failed to get services information", nullptr,
                                   "hosts-services-broadcaster: message sent successfully"};
const MonitoringKind kEventsKind{&hosts::Metrics::Events, "failed to get events information",
                                 "hosts-events-broadcaster: sending metrics information...",
                                 "hosts-events-broadcaster: message sent successfully"};
const MonitoringKind kSensorsKind{&hosts::Metrics::Sensors, "failed to get sensors information", nullptr,
                                  "hosts-sensors-broadcaster: message sent successfully"};
const MonitoringKind kDatastoresKind{&hosts::Metrics::Datastores, "failed to get datastores information",
                                     "hosts-datastores-broadcaster: sending metrics information...", nullptr};

monitoringBroadcaster::monitoringBroadcaster(std::shared_ptr<hosts::Metrics> hm, std::string dataPath,
                                             std::string brokerPath, std::shared_ptr<BroadcasterSer> broadcast,
                                             const MonitoringKind& kind, logger::Log& log)
    : hm_(std::move(hm)),
      dataPath_(std::move(dataPath)),
      brokerPath_(std::move(brokerPath)),
      broadcast_(std::move(broadcast)),
      kind_(kind),
      log_(log) {}

Error monitoringBroadcaster::Broadcast(std::string_view tx, const Context&, agent::Client&) {
  const std::string id(tx);
  auto data = ((*hm_).*kind_.op)(id);
  if (!data) return Wrap(data.error(), kind_.wrap);
  if (kind_.start != nullptr) log_.Debug(tx, kind_.start);
  SendMonitoring(*broadcast_, *data, dataPath_, brokerPath_, id, true);
  if (kind_.end != nullptr) log_.Info(tx, kind_.end);
  return {};
}

// --- collectors ----------------------------------------------------------------------------------

const CollectorKind kAssetKind{&hosts::Metrics::Asset, "asset-info-broadcaster: retrieving asset information...", false,
                               "asset-info-broadcaster: Processing Completed"};
const CollectorKind kSystemstateKind{&hosts::Metrics::Systemstate,
                                     "systemstate-broadcaster: retrieving systemstate information...", false,
                                     "systemstate-broadcaster: Processing Completed"};
const CollectorKind kHostInventoryKind{&hosts::Metrics::HostInventory,
                                       "host-inventory-broadcaster: retrieving host inventory information...", false,
                                       "host-inventory-broadcaster: Processing Completed"};
const CollectorKind kRelationsKind{&hosts::Metrics::Relations, "relations-broadcaster: retrieving host-guest mapping...",
                                   false, "relations-broadcaster: Processing Completed"};
const CollectorKind kHostsPerformanceKind{&hosts::Metrics::HostsPerformance,
                                          "hostsPerformance-info-broadcaster: Processing Started", true,
                                          "hostsPerformance-info-broadcaster: Processing Completed"};

collectorBroadcaster::collectorBroadcaster(std::shared_ptr<hosts::Metrics> hm, std::string dataPath,
                                           std::string brokerPath, std::shared_ptr<BroadcasterSer> broadcast,
                                           const CollectorKind& kind, logger::Log& log)
    : hm_(std::move(hm)),
      dataPath_(std::move(dataPath)),
      brokerPath_(std::move(brokerPath)),
      broadcast_(std::move(broadcast)),
      kind_(kind),
      log_(log) {}

Error collectorBroadcaster::Broadcast(std::string_view tx, const Context&, agent::Client&) {
  const std::string id(tx);
  if (kind_.startAtInfo) {
    log_.Info(tx, kind_.start);
  } else {
    log_.Debug(tx, kind_.start);
  }
  SendCollected(*broadcast_, ((*hm_).*kind_.op)(id), dataPath_, brokerPath_, id);
  log_.Info(tx, kind_.end);
  return {};
}

genericPerfBroadcaster::genericPerfBroadcaster(std::shared_ptr<hosts::Metrics> hm, std::string dataPath,
                                               std::string brokerPath, std::shared_ptr<BroadcasterSer> broadcast,
                                               PerfCfgService perfConfigSer, logger::Log& log)
    : hm_(std::move(hm)),
      dataPath_(std::move(dataPath)),
      brokerPath_(std::move(brokerPath)),
      broadcast_(std::move(broadcast)),
      perfConfigSer_(std::move(perfConfigSer)),
      log_(log) {}

Error genericPerfBroadcaster::Broadcast(std::string_view tx, const Context&, agent::Client&) {
  const std::string id(tx);
  log_.Info(tx, "hostsGenericPerformance-info-broadcaster: Processing Started");
  Result<model::PerformanceCounterConfig> cfg =
      perfConfigSer_ ? perfConfigSer_() : Result<model::PerformanceCounterConfig>(Error::New("no configuration"));
  if (cfg && cfg->PerformancePaths.empty()) cfg = Error::New("no performance counters configured");
  if (!cfg) {
    log_.Error(tx, "ERROR-PERF-CONFIG-FILE", "failed to load/read performance counter config; error %v", cfg.error());
    return Errorf("failed to load/read performance counter config; error %v", cfg.error());
  }
  SendCollected(*broadcast_, hm_->HostsGenericPerformance(id, *cfg), dataPath_, brokerPath_, id);
  log_.Info(tx, "hostsGenericPerformance-info-broadcaster: Processing Completed");
  return {};
}

}  // namespace vmwp::broadcast
