// The broadcasters that send the hosts metrics facade's data through the common broadcaster:
// the five monitoring broadcasters (performance, services, events, sensors, datastores) and the
// collector broadcasters (one per collector kind, and the generic performance counters).
//
// Monitoring: one message per monitoring record, with the headers "Zelbarine-Esxi-Host-Id",
// "Zelbarine-Ipaddress", "Zelbarine-Regid" (the record's identity), "Zelbarine-Plugin-Broker-Path"
// and "X-Request-Id"; the record's group type decides whether change detection holds it back
// (services and datastores). A failing facade call fails the run and sends nothing. An events
// record the core accepted moves its host's events window on (hosts::Metrics::EventsAccepted);
// one it did not accept is read again next time.
//
// Collectors: one message per collected item, with the item's own identity headers plus the
// broker path and the transaction id, always sent (no change detection).
//
// Every run ends with one summary line that says what was sent and what was not, and counts
// the hosts that produced no record: "<loop>: message sent successfully (...)" only when the
// core accepted something, "<loop>: nothing sent (...)" otherwise.
//
// The request handlers send on-demand data the same way (SendMonitoring / SendCollected).
//
// Thread-safety: each instance runs in its scheduler loop only; the facade and the common
// broadcaster may be shared with other loops.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "broadcast/broadcaster.h"
#include "broadcast/common_broadcaster.h"
#include "common/logger/logger.h"
#include "hosts/metrics.h"
#include "model/metrics.h"
#include "model/nonvirtualization.h"
#include "model/perf_counter_config.h"

namespace vmwp::broadcast {

// How the messages of one run fared.
struct SendTally {
  int Accepted = 0;
  int Unchanged = 0;  // held back by change detection
  int Failed = 0;     // not sent, or not accepted by the core
  void Add(Delivery d);
  bool operator==(const SendTally&) const = default;
};

// The details of a run's summary line: "2 of 3 records accepted, 1 unchanged and held back;
// hosts without a record: 1 (failed 0, no matching host system 1)"; hosts whose records come with
// a later run add ", waiting for a slow server N" inside the brackets.
std::string RunSummary(const SendTally& sent, const model::RunReport& report);

// Sends each monitoring record of `data` through `common` to `dataPath`. `validate` false sends
// unchanged content too. Each events record the core accepted is handed to `facade`
// (EventsAccepted), so its host's next window starts after it.
SendTally SendMonitoring(BroadcasterSer& common, hosts::Metrics& facade, const model::Metrics& data,
                         const std::string& dataPath, const std::string& brokerPath, const std::string& tx,
                         bool validate);
// Sends each collected item through `common` to `dataPath`, always.
SendTally SendCollected(BroadcasterSer& common, std::vector<model::NonVirtualizationData> items,
                        const std::string& dataPath, const std::string& brokerPath, const std::string& tx);

// One monitoring kind: the facade operation and the texts of its broadcaster.
struct MonitoringKind {
  Result<model::Metrics> (hosts::Metrics::*op)(const std::string&);
  const char* name;   // the loop's name in its summary line
  const char* wrap;   // the run's error: "<wrap>: <cause>"
  const char* start;  // debug entry before sending; null: none
  const char* end;    // info entry after sending, when the core accepted something; null: "<name>:
                      // message sent successfully"
};
extern const MonitoringKind kPerformanceKind, kServicesKind, kEventsKind, kSensorsKind, kDatastoresKind;

class monitoringBroadcaster final : public Broadcaster {
 public:
  monitoringBroadcaster(std::shared_ptr<hosts::Metrics> hm, std::string dataPath, std::string brokerPath,
                        std::shared_ptr<BroadcasterSer> broadcast, const MonitoringKind& kind, logger::Log& log);
  Error Broadcast(std::string_view tx, const Context& ctx, agent::Client& client) override;

 private:
  std::shared_ptr<hosts::Metrics> hm_;
  std::string dataPath_;
  std::string brokerPath_;
  std::shared_ptr<BroadcasterSer> broadcast_;
  const MonitoringKind& kind_;
  logger::Log& log_;
};

// One collector kind: the facade operation and the texts of its broadcaster.
struct CollectorKind {
  model::Collected (hosts::Metrics::*op)(const std::string&);
  const char* start;
  bool startAtInfo;  // the start entry's level: info, else debug
  const char* end;   // info
};
extern const CollectorKind kAssetKind, kSystemstateKind, kHostInventoryKind, kRelationsKind, kHostsPerformanceKind;

class collectorBroadcaster final : public Broadcaster {
 public:
  collectorBroadcaster(std::shared_ptr<hosts::Metrics> hm, std::string dataPath, std::string brokerPath,
                       std::shared_ptr<BroadcasterSer> broadcast, const CollectorKind& kind, logger::Log& log);
  Error Broadcast(std::string_view tx, const Context& ctx, agent::Client& client) override;

 private:
  std::shared_ptr<hosts::Metrics> hm_;
  std::string dataPath_;
  std::string brokerPath_;
  std::shared_ptr<BroadcasterSer> broadcast_;
  const CollectorKind& kind_;
  logger::Log& log_;
};

// The generic performance counters: the configured counters of every host.
class genericPerfBroadcaster final : public Broadcaster {
 public:
  using PerfCfgService = std::function<Result<model::PerformanceCounterConfig>()>;
  genericPerfBroadcaster(std::shared_ptr<hosts::Metrics> hm, std::string dataPath, std::string brokerPath,
                         std::shared_ptr<BroadcasterSer> broadcast, PerfCfgService perfConfigSer, logger::Log& log);
  Error Broadcast(std::string_view tx, const Context& ctx, agent::Client& client) override;

 private:
  std::shared_ptr<hosts::Metrics> hm_;
  std::string dataPath_;
  std::string brokerPath_;
  std::shared_ptr<BroadcasterSer> broadcast_;
  PerfCfgService perfConfigSer_;
  logger::Log& log_;
};

}  // namespace vmwp::broadcast
