/*
 * Implements the periodic jobs that fetch host data through the hosts::Metrics facade and pass it,
 * record by record, to the common broadcaster. The constant kind tables supply the facade method
 * and log texts, so one monitoring class and one collector class each serve several jobs; the
 * generic performance job has its own class because it needs a configuration first. Each run adds
 * up its deliveries in a SendTally, which RunSummary joins with the facade's report for the
 * closing log line.
 */
#include "broadcast/data_broadcasters.h"

#include "common/protocol/headers.h"
#include "common/runtime/format.h"

namespace vmwp::broadcast {

void SendTally::Add(Delivery d) {
  switch (d) {
    case Delivery::kAccepted:
      ++Accepted;
      break;
    case Delivery::kUnchanged:
      ++Unchanged;
      break;
    case Delivery::kFailed:
      ++Failed;
      break;
  }
}

// Builds the bracketed part of the closing log line. With 3 accepted, 2 unchanged and 1 failed,
// records is 6 and the text is "3 of 6 records accepted, 2 unchanged and held back, 1 not accepted
// by the core". Parts with a zero count are left out.
std::string RunSummary(const SendTally& sent, const model::RunReport& report) {
  const int records = sent.Accepted + sent.Unchanged + sent.Failed;
  std::string out = records == 0 ? std::string("no records") : Sprintf("%d of %d records accepted", sent.Accepted, records);
  if (sent.Unchanged > 0) out += Sprintf(", %d unchanged and held back", sent.Unchanged);
  if (sent.Failed > 0) out += Sprintf(", %d not accepted by the core", sent.Failed);
  if (report.WithoutRecord() > 0) {
    out += Sprintf("; hosts without a record: %d (failed %d, no matching host system %d", report.WithoutRecord(),
                   report.Failed, report.Unmatched);
    // Waiting hosts are named only inside this bracket, so they show up only when the report
    // counts hosts without a record.
    if (report.Waiting > 0) out += Sprintf(", waiting for a slow server %d", report.Waiting);
    out += ")";
  }
  return out;
}

SendTally SendMonitoring(BroadcasterSer& common, hosts::Metrics& facade, const model::Metrics& data,
                         const std::string& dataPath, const std::string& brokerPath, const std::string& tx,
                         bool validate) {
  SendTally tally;
  for (const auto& r : data.Data) {
    // Null entries are skipped without being counted, so the total in the summary covers only real
    // records.
    if (!r) continue;
    agent::ExtraHeaders h{{std::string(protocol::kEsxiHostID), r->UUID},
                          {std::string(protocol::kIPAddress), r->IPAddress},
                          {std::string(protocol::kRegID), r->RegID},
                          {std::string(protocol::kBrokerPath), brokerPath},
                          {std::string(protocol::kRequestID), tx}};
    const Delivery d = common.BroadcastToAgentCore(r->MonitoringGroupType, dataPath, h, *r, validate);
    tally.Add(d);
    // The facade is told about an events window only after the core accepted the record. A failed
    // or held-back send must not reach this call, or events the core never received would be
    // reported as accepted.
    if (d == Delivery::kAccepted && r->EventsWindowEnd) facade.EventsAccepted(tx, *r);
  }
  return tally;
}

// Takes the items by value so that it can complete their headers in place; callers move their list
// in.
SendTally SendCollected(BroadcasterSer& common, std::vector<model::NonVirtualizationData> items,
                        const std::string& dataPath, const std::string& brokerPath, const std::string& tx) {
  SendTally tally;
  for (model::NonVirtualizationData& item : items) {
    // Assignment through the index replaces a value the collector may have set, so the path and
    // transaction id of this run win.
    item.Header[std::string(protocol::kBrokerPath)] = brokerPath;
    item.Header[std::string(protocol::kRequestID)] = tx;
    // With validate false nothing is held back as unchanged, so the tally here holds only accepted
    // and failed items.
    tally.Add(common.BroadcastToAgentCore("", dataPath, item.Header, item.Data, false));
  }
  return tally;
}

// --- monitoring ----------------------------------------------------------------------------------

const MonitoringKind kPerformanceKind{&hosts::Metrics::Performance, "hosts-performance-broadcaster",
                                      "failed to get performance information", nullptr,
                                      "hosts-performance-broadcaster: message sent successfully"};
// The entries are the facade method, the job name, the error prefix, the debug line before sending
// and the closing line. A null start text means that no line is logged before sending.
const MonitoringKind kServicesKind{&hosts::Metrics::HostServices, "hosts-services-broadcaster",
                                   "failed to get services information", nullptr,
                                   "hosts-services-broadcaster: message sent successfully"};
const MonitoringKind kEventsKind{&hosts::Metrics::Events, "hosts-events-broadcaster", "failed to get events information",
                                 "hosts-events-broadcaster: sending metrics information...",
                                 "hosts-events-broadcaster: message sent successfully"};
const MonitoringKind kSensorsKind{&hosts::Metrics::Sensors, "hosts-sensors-broadcaster",
                                  "failed to get sensors information", nullptr,
                                  "hosts-sensors-broadcaster: message sent successfully"};
// The closing text is null here, so Broadcast builds the line from the job name instead; the
// result has the same form as the other kinds.
const MonitoringKind kDatastoresKind{&hosts::Metrics::Datastores, "hosts-datastores-broadcaster",
                                     "failed to get datastores information",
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

// Only a failed fetch is returned as an error. Failed sends are counted in the summary and the run
// still succeeds, even if no record was accepted. The context and client arguments are not used:
// sending goes through broadcast_.
Error monitoringBroadcaster::Broadcast(std::string_view tx, const Context&, agent::Client&) {
  const std::string id(tx);
  // Calls the facade method that the kind table points to, which is what makes this one body serve
  // every monitoring kind.
  auto data = ((*hm_).*kind_.op)(id);
  if (!data) return Wrap(data.error(), kind_.wrap);
  if (kind_.start != nullptr) log_.Debug(tx, kind_.start);
  const SendTally sent = SendMonitoring(*broadcast_, *hm_, *data, dataPath_, brokerPath_, id, true);
  const std::string detail = RunSummary(sent, data->Report);
  // Covers three cases: no records, all of them unchanged, or all refused. The summary in brackets
  // tells them apart.
  if (sent.Accepted == 0) {
    log_.Info(tx, "%s: nothing sent (%s)", kind_.name, detail);
  } else if (kind_.end != nullptr) {
    log_.Info(tx, "%s (%s)", kind_.end, detail);
  } else {
    log_.Info(tx, "%s: message sent successfully (%s)", kind_.name, detail);
  }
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
// The true flag logs the start line at Info; the other collector kinds log theirs at Debug.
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

// The facade returns a plain Collected rather than a Result, so there is no error to pass on:
// hosts that gave nothing appear in the report, and the run ends in success.
Error collectorBroadcaster::Broadcast(std::string_view tx, const Context&, agent::Client&) {
  const std::string id(tx);
  if (kind_.startAtInfo) {
    log_.Info(tx, kind_.start);
  } else {
    log_.Debug(tx, kind_.start);
  }
  model::Collected got = ((*hm_).*kind_.op)(id);
  // Only Items is moved out of got; Report stays intact for the summary on the next line.
  const SendTally sent = SendCollected(*broadcast_, std::move(got.Items), dataPath_, brokerPath_, id);
  log_.Info(tx, "%s (%s)", kind_.end, RunSummary(sent, got.Report));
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

// Gets the counter configuration on each run before any host is asked, and stops with an error if
// there is none to work with. After that it follows the same path as the other collector jobs.
Error genericPerfBroadcaster::Broadcast(std::string_view tx, const Context&, agent::Client&) {
  const std::string id(tx);
  log_.Info(tx, "hostsGenericPerformance-info-broadcaster: Processing Started");
  // An unset service is turned into an error value instead of being called. Together with the
  // empty-path check below, this brings an unset service, a failed load and a configuration
  // without counters to one shared error exit.
  Result<model::PerformanceCounterConfig> cfg =
      perfConfigSer_ ? perfConfigSer_() : Result<model::PerformanceCounterConfig>(Error::New("no configuration"));
  if (cfg && cfg->PerformancePaths.empty()) cfg = Error::New("no performance counters configured");
  if (!cfg) {
    log_.Error(tx, "ERROR-PERF-CONFIG-FILE", "failed to load/read performance counter config; error %v", cfg.error());
    return Errorf("failed to load/read performance counter config; error %v", cfg.error());
  }
  model::Collected got = hm_->HostsGenericPerformance(id, *cfg);
  const SendTally sent = SendCollected(*broadcast_, std::move(got.Items), dataPath_, brokerPath_, id);
  log_.Info(tx, "hostsGenericPerformance-info-broadcaster: Processing Completed (%s)", RunSummary(sent, got.Report));
  return {};
}

}  // namespace vmwp::broadcast
