// The hosts metrics facade: where broadcasters and request handlers ask for data about the
// managed hosts.
//
// Every operation takes the current managed-host list, groups it by server and user (the
// vCenter, or the host itself when reached directly) and collects each group on a task of its
// own, several groups at once (ServerRuns, server_runs.h), the hosts of a group one after the
// other. Each host is collected on its own:
//
//   1. the host's API version (service content at its Address, no login): the first two
//      characters read as a number, 5 to 9 accepted ("error_wrong_esxi_version" otherwise);
//   2. a new login session (to VCenterIP when set, else to Address), used for this one host
//      and logged out when the host is done, on every path;
//   3. the host systems of that session with the operation's property paths and their names,
//      and the one that stands for the managed host (vmware::MatchHostSystem: by address or
//      name, or the server's only one). One run of an operation reads a server's host systems
//      once per user and matches every host behind that server against that read. A host that
//      no host system stands for gets no record; the run names it in one warning with what the
//      server offered;
//   4. the operation's own reads and records.
// A host that fails is logged ("DataNotRetrivedErr") and left out; the others go on. A host
// whose session ended during its collection (the server answers NotAuthenticated) is
// collected once more with a new login. Each result counts the hosts that produced no record
// (model::RunReport). The records keep the order of the host list.
//
// How long a run waits for its groups is set per operation (MetricsDeps::runWait): the
// broadcast loops' runs wait a bounded time, so a slow or stalled server holds back only its
// own hosts; a group still running then ends in the background and its records come with the
// operation's next run, and no new collection of that group starts meanwhile. Operations
// without a bound (the core's on-demand requests) wait for every host, each call bounded by
// its own limit. The facade's stop context ends the collections in flight at once; their
// sessions are still logged out, and the facade waits for their tasks when it is destroyed.
//
// Monitoring operations (Performance, HostServices, Events, Datastores, Sensors) return at most
// one monitoring record per host; with no managed host they fail. Collector operations (Asset,
// Systemstate, HostInventory, Relations, HostsPerformance, HostsGenericPerformance) run the
// facade's collector once per host and return one message per host with the host's identity
// headers; a record the collector could not read whole (NonVirtualizationMetrics::Incomplete)
// fails its host. With no managed host they log "HostNotFoundError" and return nothing.
//
// Events continue a window per host address: from the end of the last window the core
// accepted (the "VMWareEvent" slot of the checksum store, moved by EventsAccepted), or the
// last 20 minutes the first time, up to the facade clock's reading at the start of the read; a
// window reaching back more than 24 hours starts 24 hours back (a warning names the events
// skipped). The events are those of the host system and its machines.
//
// Power actions (HandlePowerAction) find the host by UUID in the managed-host list (the first
// record with that UUID), open a connection of their own, choose the host system and let the
// action service carry the action out on the machine; the connection is logged out afterwards.
//
// Real-time events (StartRealTimeEventListener) start one listener per server and user (a
// vCenter, or a host reached directly), with one connection for as long as its context lasts,
// that hands each managed host's events to that host's handler (vmware/events/events.h); the
// facade owns the listeners' and their workers' tasks and waits for them when it is destroyed
// (their contexts must have ended by then).
//
// Thread-safety: operations may run from several tasks at once. Each call has its own
// connections and its own collector objects (one per host), so calls never share collector
// state; runs of one operation share only what ServerRuns keeps of the groups in flight.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "checksum/checksum.h"
#include "common/runtime/context.h"
#include "config/config.h"
#include "clock/clock.h"
#include "common/logger/logger.h"
#include "common/runtime/result.h"
#include "hosts/server_runs.h"
#include "model/host.h"
#include "model/metrics.h"
#include "model/nonvirtualization.h"
#include "model/perf_counter_config.h"
#include "vmware/collector/collector.h"
#include "vmware/actions/actions.h"
#include "vmware/events/events.h"
#include "vmware/metrics.h"
#include "vmware/monitoring/monitoring.h"

namespace vmwp::hosts {

class Metrics {
 public:
  virtual ~Metrics() = default;

  virtual model::Collected Asset(const std::string& tx) = 0;
  virtual Result<model::Metrics> Datastores(const std::string& tx) = 0;
  virtual Result<model::Metrics> Events(const std::string& tx) = 0;
  // The core accepted `record`, an events record of Events: the next events window of its host
  // starts where this record's window ended. The start only moves forward.
  virtual void EventsAccepted(const std::string& tx, const resourceModel::serverMonitoring::HostData& record) = 0;
  virtual model::Collected HostInventory(const std::string& tx) = 0;
  virtual Result<model::Metrics> HostServices(const std::string& tx) = 0;
  virtual model::Collected HostsGenericPerformance(const std::string& tx,
                                                   const model::PerformanceCounterConfig& cfg) = 0;
  virtual model::Collected HostsPerformance(const std::string& tx) = 0;
  virtual Result<model::Metrics> Performance(const std::string& tx) = 0;
  virtual model::Collected Relations(const std::string& tx) = 0;
  virtual Result<model::Metrics> Sensors(const std::string& tx) = 0;
  virtual model::Collected Systemstate(const std::string& tx) = 0;

  // Carries out the power action `req` on its host; no error means it was carried out. The
  // action's vSphere calls and pauses end early when `ctx` (the plugin's shutdown context) ends.
  virtual Error HandlePowerAction(const Context& ctx, const std::string& tx, const vmware::ManageActions& req) = 0;
  // Starts one real-time listener per server and user of the managed hosts under `ctx`, sending
  // to `eventChange`; returns once they are started (each connects on its own task).
  virtual void StartRealTimeEventListener(const Context& ctx, const std::string& tx,
                                          Chan<vmware::EventChangeData> eventChange,
                                          const config::BrokerPath& brokerPath) = 0;
};

// The API version of a host as the collections use it: the first two characters of the
// service content's apiVersion read as a number (6.7.3 gives 6, 10.0 gives 10). A read or
// parse error is returned as it is; a value below 5 or above 9 is "error_wrong_esxi_version".
Result<double> validateVersion(vmware::Metrics& vm, const model::Host& host);
// As above, ended early when `ctx` ends.
Result<double> validateVersion(const Context& ctx, vmware::Metrics& vm, const model::Host& host);

// Collaborators of a facade.
struct MetricsDeps {
  // The events window store; without one the events operation fails for every host.
  std::unique_ptr<checksum::ChecksumServ> checksumSrv;
  // Reads the end of each events window; default: a real clock.
  std::unique_ptr<clock::Clock> clockObj;
  // The hosts to collect; default: the process-wide managed-host list.
  const model::ManagedHostList* hosts = nullptr;
  // Carries out power actions; default: vmware::actionService with the standard pauses.
  std::unique_ptr<vmware::ActionService> actions;
  // What the real-time listeners send and how long they pause.
  vmware::RealTimeDeps realTime;
  // Ends when the facade's users stop (a reload or the plugin's stop): the vSphere calls of the
  // collections in flight are aborted then; their sessions are still logged out.
  Context stop;
  // How long a run of an operation waits for its servers, by the operation's loop name
  // ("performance", "services", "events", "sensors", "datastores", "asset", "systemstate",
  // "hostsInventory", "relations", "hostsPerformance", "genericperformancecounterinfo"); an
  // operation not named waits for every server.
  std::map<std::string, Duration, std::less<>> runWait;
  // Servers one run of an operation collects at once.
  size_t serversAtOnce = 8;
};

class metrics final : public Metrics {
 public:
  // `vm` is borrowed and must outlive the facade. `nvm` makes the collector of the collector
  // operations; empty for the facade that serves only the monitoring operations.
  metrics(logger::Log& log, vmware::Metrics& vm, vmware::CollectorFactory nvm, MetricsDeps deps);

  model::Collected Asset(const std::string& tx) override;
  Result<model::Metrics> Datastores(const std::string& tx) override;
  Result<model::Metrics> Events(const std::string& tx) override;
  void EventsAccepted(const std::string& tx, const resourceModel::serverMonitoring::HostData& record) override;
  model::Collected HostInventory(const std::string& tx) override;
  Result<model::Metrics> HostServices(const std::string& tx) override;
  model::Collected HostsGenericPerformance(const std::string& tx, const model::PerformanceCounterConfig& cfg) override;
  model::Collected HostsPerformance(const std::string& tx) override;
  Result<model::Metrics> Performance(const std::string& tx) override;
  model::Collected Relations(const std::string& tx) override;
  Result<model::Metrics> Sensors(const std::string& tx) override;
  model::Collected Systemstate(const std::string& tx) override;
  Error HandlePowerAction(const Context& ctx, const std::string& tx, const vmware::ManageActions& req) override;
  void StartRealTimeEventListener(const Context& ctx, const std::string& tx, Chan<vmware::EventChangeData> eventChange,
                                  const config::BrokerPath& brokerPath) override;

 private:
  struct session;
  struct runCache;
  struct monitoringOp;
  struct collectorOp;
  using record = std::shared_ptr<resourceModel::serverMonitoring::HostData>;
  using records = std::vector<record>;

  // `read`: the parts of the properties the operation reads (empty: all of them).
  Result<session> commonStart(const model::Host& host, const std::vector<std::string>& paths, runCache& run,
                              const std::vector<std::string>& read = {});
  // The host system of the session's server that stands for `host`; null when none does (the
  // run names the host in a warning once and counts it).
  const vsphere::ObjectContent* hostSystemFor(const std::string& tx, const model::Host& host, const session& s,
                                              runCache& run);
  Result<model::Metrics> runMonitoring(const std::string& tx, const monitoringOp& op);
  model::Collected runCollector(const std::string& tx, const collectorOp& op, const model::PerformanceCounterConfig& cfg);
  // The host's message; none when no host system stands for the host.
  Result<std::optional<model::NonVirtualizationData>> collectHost(const std::string& tx, const model::Host& host,
                                                                  const collectorOp& op,
                                                                  const model::PerformanceCounterConfig& cfg,
                                                                  runCache& run);

  Result<records> performanceByHost(const model::Host& host, const std::string& tx, runCache& run);
  Result<records> servicesByHost(const model::Host& host, const std::string& tx, runCache& run);
  Result<records> eventsByHost(const model::Host& host, const std::string& tx, runCache& run);
  Result<records> datastoresByHost(const model::Host& host, const std::string& tx, runCache& run);
  Result<records> sensorsByHost(const model::Host& host, const std::string& tx, runCache& run);
  Error handlePowerAction(const Context& ctx, const model::Host& host, const vmware::ManageActions& req);

  logger::Log& log_;
  vmware::Metrics& vm_;
  vmware::CollectorFactory nvm_;
  std::unique_ptr<checksum::ChecksumServ> checksumSrv_;
  std::unique_ptr<clock::Clock> clockObj_;
  const model::ManagedHostList& hosts_;
  vmware::Monitoring monitoring_;  // keeps the servers' counter lists between calls
  std::unique_ptr<vmware::ActionService> maSer_;
  vmware::RealTimeDeps realTime_;
  // The runs of each operation, by its loop name; built with the facade, never changed after.
  // Their tasks use the members above.
  std::map<std::string, std::unique_ptr<ServerRuns<record>>, std::less<>> monitoringRuns_;
  std::map<std::string, std::unique_ptr<ServerRuns<model::NonVirtualizationData>>, std::less<>> collectorRuns_;
  vmware::ListenerGroup listeners_;  // last: its tasks use the members above
};

// A new facade over the vSphere service `vm` with the collector `nvm` (empty: the monitoring
// facade).
std::unique_ptr<Metrics> NewHostsMetrics(logger::Log& log, vmware::Metrics& vm, vmware::CollectorFactory nvm,
                                         MetricsDeps deps);

}  // namespace vmwp::hosts
