// Monitoring reads of the vSphere service: host performance samples, events, datastores,
// and the conversions of host-system objects into the monitoring records (performance,
// services, sensors, datastores, events).
//
// `Monitoring` makes the vSphere calls on a connection it is given; the conversions below it
// make none and never fail (absent parts of an object leave the derived fields empty).
//
// Everything a call creates on the server is destroyed before it returns, on error paths too:
// the list view of CollectDatastores, the event history collector of CollectEvents (collectors
// outlive the session that made them).
//
// Performance counters: the counter list of a server (name to id) is read once and kept per
// server (address, instance uuid and build); a query that the server refuses drops the entry,
// so the next query reads the list afresh.
//
// Thread-safety: one Monitoring may serve any number of callers at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/runtime/context.h"
#include "common/runtime/result.h"
#include "common/runtime/thread_annotations.h"
#include "resourceModel/serverMonitoring/vmware/monitoring.h"
#include "vsphere/client.h"

namespace vmwp::vmware {

namespace sm = resourceModel::serverMonitoring;

// --- performance counters -------------------------------------------------------------------

// Stores one sampled value into the performance record.
using CounterSetter = std::function<void(sm::PerformanceMetrics&, int64_t)>;

// The 13 host counters the performance collection samples, by name (group.name.rollup), each
// with the operation that stores a sampled value for API version `version`: CPU ready and the
// network counters as reported, memory counters from kilobytes to megabytes (truncated toward
// zero), "mem.state.latest" as its state text.
std::map<std::string, CounterSetter> PerformanceMetricsMap(double version);

// The text of a host memory state value: up to API 5.5 0..4 read high, soft, hard, low,
// unknown; from 6.0 on high, clear, soft, hard, low; anything else (and any version between
// 5.5 and 6.0) reads "unknown".
std::string MemoryStateText(int64_t state, double version);

// One sampled series, its counter named.
struct MetricSeries {
  std::string CounterName;  // group.name.rollup; empty when the server's list lacks the id
  std::string Unit;
  std::string Instance;
  std::vector<int64_t> Values;
};

// The samples of one entity.
struct EntityMetricSeries {
  vsphere::ManagedObjectReference Entity;
  std::vector<vsphere::PerfSampleInfo> SampleInfo;
  std::vector<MetricSeries> Series;
};

// --- the calls ----------------------------------------------------------------------------------

class Monitoring {
 public:
  Monitoring();
  ~Monitoring();
  Monitoring(const Monitoring&) = delete;
  Monitoring& operator=(const Monitoring&) = delete;

  // One QueryPerf with one query per host system: the 13 counters of PerformanceMetricsMap,
  // every instance ("*"), at most one sample, format "normal", the server's default interval.
  // The query is made also for an empty list. A counter the server does not know fails the
  // call.
  Result<std::vector<EntityMetricSeries>> EntitiesMetrics(const Context& ctx, vsphere::Client& conn,
                                                          const std::vector<vsphere::ObjectContent>& hosts);

  // The events of `filter`: a history collector rewound and read in pages of 100 until an
  // empty page, then destroyed. Events in server order.
  Result<std::vector<sm::Event>> CollectEvents(const Context& ctx, vsphere::Client& conn,
                                               const vsphere::EventFilterSpec& filter);

  // The "summary" of every datastore of the host system's "datastore" list, in that order,
  // read through a list view over them (destroyed before returning). A datastore whose summary
  // cannot be read fails the call.
  Result<std::vector<vsphere::ObjectContent>> CollectDatastores(const Context& ctx, vsphere::Client& conn,
                                                                const vsphere::ObjectContent& host);

  // Number of servers whose counter list is kept.
  size_t CachedServers() const;

 private:
  struct CounterList;
  Result<std::shared_ptr<const CounterList>> counters(const Context& ctx, vsphere::Client& conn,
                                                      const std::string& key) EXCLUDES(mu_);

  mutable Mutex mu_;
  std::map<std::string, std::shared_ptr<const CounterList>> counters_ GUARDED_BY(mu_);
};

// --- conversions --------------------------------------------------------------------------------

// The figures of a host system read with "summary": CPU usage and cores, memory usage, CPU
// capacity (MHz times cores, 32-bit arithmetic) and memory size in megabytes. Counter fields
// start at 0 and the memory state empty.
sm::PerformanceMetrics HostPerformance(const vsphere::ObjectContent& host);

// Stores each series of `entity` whose counter is in PerformanceMetricsMap(version): the
// series' last value, 0 when it has none. Of several series of one counter the last one wins.
void ApplySamples(sm::PerformanceMetrics& record, const EntityMetricSeries& entity, double version);

// One Service per entry of config.service.service, in order: label, key, running or stopped.
std::vector<sm::Service> HostServices(const vsphere::ObjectContent& host);

// The sensors of runtime.healthSystemRuntime: every numeric sensor, then every storage
// element (name and status only). Memory and CPU status entries are not reported.
std::vector<sm::Sensor> HostSensors(const vsphere::ObjectContent& host);
// The parts of a host's "runtime" that HostSensors reads (the rest need not be read).
inline constexpr const char* kSensorPaths[] = {"runtime.healthSystemRuntime.systemHealthInfo.numericSensorInfo",
                                               "runtime.healthSystemRuntime.hardwareStatusInfo.storageStatusInfo"};

// A datastore read with "summary"; sizes from bytes to megabytes.
sm::DataStore ConvertDatastore(const vsphere::ObjectContent& datastore);

// An event: createdTime (in the zone the server reported) and fullFormattedMessage.
sm::Event ConvertEvent(const vsphere::Value& event);

// A list of sensors written as Go's %#v writes it, for debug lines.
struct SensorsDump {
  const std::vector<sm::Sensor>& sensors;
  void GoFormat(std::string& out, const FmtSpec& spec) const;
};

}  // namespace vmwp::vmware
