// Processor utilisation and configurable counters of an ESXi host, read from the vSphere
// performance manager.
//
// Every query samples the host's own reference on the 20-second real-time interval, at most
// one sample per series, all instances ("*"), without start or end time and without a format
// (the server answers in its normal form). Counter names are group.name.rollup texts
// ("cpu.usage.average"), resolved with the performance manager's counter list, which is read
// on every call (nothing is kept between calls).
//
//   cpu::MetricsService met(log);
//   auto processors = met.EntitiesMetrics(ctx, conn, hostSystem);     // "cpu.usage.none"
//   auto generic = met.GenericEntitiesMetrics(tx, ctx, conn, hostSystem, cfg);
//
// The service creates nothing on the server.
//
// Thread-safety: a MetricsService keeps only its logger; any number of callers may share one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/logger/logger.h"
#include "common/runtime/context.h"
#include "common/runtime/result.h"
#include "common/runtime/timeutil.h"
#include "model/perf_counter_config.h"
#include "resourceModel/virtualization/performance/generic/generic.h"
#include "resourceModel/virtualization/performance/performance.h"
#include "vsphere/client.h"

namespace vmwp::vmware::performance::cpu {

namespace rp = resourceModel::performance;

// The sampling settings of every query.
inline constexpr int32_t kIntervalID = 20;
inline constexpr int32_t kMaxSample = 1;
inline constexpr const char* kAllInstances = "*";

// The counter of the host's overall and per-CPU utilisation, in hundredths of a percent.
inline constexpr const char* kCPUUsageCounter = "cpu.usage.none";

// One sampled series with its counter named (empty name and unit when the server's list lacks
// the counter id).
struct MetricSeries {
  std::string Name;  // group.name.rollup
  std::string Unit;  // unit key ("percent")
  std::string Instance;
  std::vector<int64_t> Values;
};

// The samples of one entity.
struct EntityMetric {
  vsphere::ManagedObjectReference Entity;
  std::vector<MetricSeries> Series;
};

// The value of a series as the collection reports it: its samples written as text (a percent
// sample divided by 100 with two decimals, any other unit as a whole number), joined by
// commas, read back as one number. No sample, or more than one, gives 0.
double SeriesValue(const MetricSeries& s);

// The processors record of one entity's "cpu.usage.none" series: the series without an
// instance is the host's overall utilisation; every other one a logical CPU (core<instance>),
// in server order, all held by one package "cpu0". `now` stamps every record.
std::vector<rp::PerformanceProcessors> calculateProcessorsPerformance(const std::vector<MetricSeries>& series,
                                                                      const Time& now);

// The generic record of the configured counters: for every series whose counter name equals
// the object, a dot and the counter of an entry (as written in the configuration, white space
// included), one instance holding the series' first sample as sent. Objects and counters are
// listed in the order their first series arrived; instances in server order.
rp::generic::Performance populateGenericMetrics(const std::vector<model::PerformancePaths>& paths,
                                                const std::vector<MetricSeries>& series);

class MetricsService {
 public:
  explicit MetricsService(logger::Log& log) : log_(log) {}

  // The processors record of the host from "cpu.usage.none". A counter unknown to the server or
  // a failed query is an error.
  Result<std::vector<rp::PerformanceProcessors>> EntitiesMetrics(const Context& ctx, vsphere::Client& conn,
                                                                 const vsphere::ObjectContent& host);

  // The configured counters of the host (only Objects is filled). Entries without object or
  // counter are ignored; names the server does not know are dropped with a debug line. Reading
  // the counter list or sampling failing is an error, and so is an answer without the host.
  Result<rp::generic::Performance> GenericEntitiesMetrics(const std::string& tx, const Context& ctx,
                                                          vsphere::Client& conn, const vsphere::ObjectContent& host,
                                                          const model::PerformanceCounterConfig& cfg);

 private:
  logger::Log& log_;
};

}  // namespace vmwp::vmware::performance::cpu
