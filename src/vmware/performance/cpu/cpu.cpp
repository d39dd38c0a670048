/*
 * Samples performance counters of one host through the vSphere performance manager and turns the
 * answer into processor or generic records. Both MetricsService calls take the same path: read the
 * counter list, index it with tableOf, resolve counter names to numeric keys, send one hostQuery,
 * and let named put names and units back on the returned series. calculateProcessorsPerformance
 * and populateGenericMetrics then build the records from those series without touching the
 * connection. The index points into the counter list, so that list has to stay alive until named
 * has run.
 */
#include "vmware/performance/cpu/cpu.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "common/runtime/format.h"

namespace vmwp::vmware::performance::cpu {

namespace {

// The server's counter list by full name and by key.
struct CounterTable {
  // The transparent std::less<> lets find take the counter name as a C string without building a
  // std::string first.
  std::map<std::string, const vsphere::PerfCounterInfo*, std::less<>> byName;
  std::map<int32_t, const vsphere::PerfCounterInfo*> byKey;
};

// Borrows the elements of `infos` instead of copying them: the vector must outlive the table and
// must not be resized meanwhile. Both callers keep it in a local variable for that reason.
CounterTable tableOf(const std::vector<vsphere::PerfCounterInfo>& infos) {
  CounterTable t;
  for (const vsphere::PerfCounterInfo& c : infos) {
    // emplace leaves an existing entry alone, so the first of several counters with the same name
    // or key is the one found.
    t.byName.emplace(c.FullName(), &c);
    t.byKey.emplace(c.Key, &c);
  }
  return t;
}

// One query for the host's own reference with the sampling settings of every query.
vsphere::PerfQuerySpec hostQuery(const vsphere::ObjectContent& host, std::vector<vsphere::PerfMetricId> ids) {
  vsphere::PerfQuerySpec q;
  q.Entity = host.Obj();
  q.MaxSample = kMaxSample;
  q.IntervalId = kIntervalID;
  q.MetricId = std::move(ids);
  return q;
}

// The answer's series with their counters named.
std::vector<EntityMetric> named(std::vector<vsphere::PerfEntityMetric> answer, const CounterTable& t) {
  std::vector<EntityMetric> out;
  out.reserve(answer.size());
  for (vsphere::PerfEntityMetric& em : answer) {
    EntityMetric e;
    e.Entity = std::move(em.Entity);
    for (vsphere::PerfMetricSeries& s : em.Series) {
      MetricSeries m;
      // A series whose id is not in the table is kept with empty name and unit.
      // populateGenericMetrics then skips it, because its lookup keys contain at least a dot.
      if (auto it = t.byKey.find(s.Id.CounterId); it != t.byKey.end()) {
        m.Name = it->second->FullName();
        m.Unit = it->second->Unit;
      }
      m.Instance = std::move(s.Id.Instance);
      m.Values = std::move(s.Values);
      e.Series.push_back(std::move(m));
    }
    out.push_back(std::move(e));
  }
  return out;
}

// A whole decimal number, an optional sign in front; 0 when the text is anything else.
int64_t atoiOrZero(std::string_view s) {
  // std::from_chars accepts a leading minus but not a plus, so the plus is removed here.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text has to be consumed: "12" gives 12, while "12a", an empty text or a number
  // beyond 64 bits gives 0.
  return ec == std::errc() && end == s.data() + s.size() && !s.empty() ? v : 0;
}

// A 64-bit float written in decimal; nullopt for anything else (empty text, several numbers).
std::optional<double> parseFloat(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // Stopping before the end of the text counts as failure; this is how SeriesValue's comma-joined
  // "12.34,12.50" is turned down.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  const size_t b = s.find_first_not_of(ws);
  // A text of white space only has no first character to keep; returning here also keeps npos out
  // of the substr arithmetic below.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

rp::PerformanceProcessorMetric utilisation(double percent) {
  rp::PerformanceProcessorMetric m;
  m.PercentUtil = percent;
  return m;
}

}  // namespace

// Goes through text so that only a single sample yields a number. With unit "percent", {1234}
// becomes "12.34" and returns 12.34; {1234, 1250} becomes "12.34,12.50", which does not parse, and
// returns 0. With another unit, {1234} returns 1234.
double SeriesValue(const MetricSeries& s) {
  std::string text;
  for (size_t i = 0; i < s.Values.size(); ++i) {
    if (i) text += ',';
    if (s.Unit == "percent") {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(s.Values[i]) / 100.0);
      text += buf;
    } else {
      text += std::to_string(s.Values[i]);
    }
  }
  return parseFloat(text).value_or(0);
}

std::vector<rp::PerformanceProcessors> calculateProcessorsPerformance(const std::vector<MetricSeries>& series,
                                                                      const Time& now) {
  rp::PerformanceProcessors p;
  p.CreateTimeUTC = now;
  p.CreatedBy = rp::kCreatedBy;
  p.Name = "processors";
  p.Type = "performanceProcessors";

  rp::PerformanceProcessor cpu;
  cpu.CreateTimeUTC = now;
  cpu.CreatedBy = rp::kCreatedBy;
  cpu.Name = "cpu0";
  cpu.Type = "performanceProcessor";
  for (const MetricSeries& s : series) {
    const double v = SeriesValue(s);
    // The host-wide series can arrive at any position, so it is only stored here and copied to the
    // package after the loop. If several series lack an instance, the last one wins.
    if (s.Instance.empty()) {
      p.Metric = utilisation(v);
      continue;
    }
    rp::PerformanceProcessorCore core;
    core.CreateTimeUTC = now;
    core.CreatedBy = rp::kCreatedBy;
    // An instance that is not a whole number gets index 0, but its text still shows in the name;
    // instance "3" gives index 3 and name "core3".
    core.Index = atoiOrZero(s.Instance);
    core.Name = "core" + s.Instance;
    core.Metric = utilisation(v);
    core.Type = "performanceProcessorCore";
    cpu.Cores.push_back(std::move(core));
  }
  cpu.NumOfCores = static_cast<int64_t>(cpu.Cores.size());
  // The single package stands for the whole host, so it carries the same utilisation as the
  // processors record. Without a host-wide series both keep the default metric.
  cpu.Metric = p.Metric;
  p.CPUs.push_back(std::move(cpu));
  return {std::move(p)};
}

rp::generic::Performance populateGenericMetrics(const std::vector<model::PerformancePaths>& paths,
                                                const std::vector<MetricSeries>& series) {
  // Counter name (object, a dot, counter, untrimmed) to the configured counter and object.
  std::map<std::string, std::pair<std::string, std::string>, std::less<>> lookup;
  for (const model::PerformancePaths& p : paths) {
    if (p.Path.Object.empty() || p.Path.Counter.empty()) continue;
    // An object "cpu" with counter "usage.average" is stored under "cpu.usage.average". When two
    // entries give the same key, the first one decides under which object and counter the samples
    // are listed.
    lookup.emplace(p.Path.Object + "." + p.Path.Counter, std::pair{p.Path.Counter, p.Path.Object});
  }

  rp::generic::Performance out;
  for (const MetricSeries& s : series) {
    auto hit = lookup.find(s.Name);
    if (hit == lookup.end()) continue;
    const std::string& counterName = hit->second.first;
    const std::string& objectName = hit->second.second;

    // The linear search over the output, instead of a map, keeps objects in the order their first
    // series arrived; counters below work the same way.
    auto obj = std::find_if(out.Objects.begin(), out.Objects.end(),
                            [&](const rp::generic::Object& o) { return o.Name == objectName; });
    if (obj == out.Objects.end()) {
      out.Objects.push_back(rp::generic::Object{objectName, {}});
      // push_back may move the elements, so the iterator is taken again from the end.
      obj = std::prev(out.Objects.end());
    }
    auto counter = std::find_if(obj->Counters.begin(), obj->Counters.end(),
                                [&](const rp::generic::Counter& c) { return c.Name == counterName; });
    if (counter == obj->Counters.end()) {
      obj->Counters.push_back(rp::generic::Counter{counterName, {}, std::nullopt});
      counter = std::prev(obj->Counters.end());
    }
    rp::generic::Instance inst;
    inst.Name = s.Instance;
    inst.Value.Type = rp::generic::kValueInt64;
    // The sample is stored unscaled, unlike in SeriesValue: a percent sample of 1234 stays 1234
    // here.
    inst.Value.ValueInt64 = s.Values.empty() ? 0 : s.Values.front();
    counter->Instances.push_back(std::move(inst));
  }
  return out;
}

Result<std::vector<rp::PerformanceProcessors>> MetricsService::EntitiesMetrics(const Context& ctx,
                                                                               vsphere::Client& conn,
                                                                               const vsphere::ObjectContent& host) {
  auto infos = conn.PerfCounters(ctx);
  if (!infos) return infos.error();
  const CounterTable table = tableOf(*infos);
  auto usage = table.byName.find(kCPUUsageCounter);
  if (usage == table.byName.end()) return Errorf("counter %q not found", kCPUUsageCounter);

  // Asking for all instances brings the host-wide series and the per-CPU series in one answer.
  auto answer = conn.QueryPerf(ctx, {hostQuery(host, {{usage->second->Key, kAllInstances}})});
  if (!answer) return answer.error();
  std::vector<EntityMetric> entities = named(std::move(*answer), table);
  // A static empty list lets the conditional below bind to a reference without copying the series.
  // An answer without entities therefore still gives one processors record, with no cores.
  static const std::vector<MetricSeries> none;
  return calculateProcessorsPerformance(entities.empty() ? none : entities.front().Series, Time::Now());
}

Result<rp::generic::Performance> MetricsService::GenericEntitiesMetrics(const std::string& tx, const Context& ctx,
                                                                        vsphere::Client& conn,
                                                                        const vsphere::ObjectContent& host,
                                                                        const model::PerformanceCounterConfig& cfg) {
  std::vector<std::string> names;
  for (const model::PerformancePaths& p : cfg.PerformancePaths) {
    if (p.Path.Object.empty() || p.Path.Counter.empty()) continue;
    names.emplace_back(trimSpace(p.Path.Object + "." + p.Path.Counter));
  }

  auto infos = conn.PerfCounters(ctx);
  if (!infos) return infos.error();
  const CounterTable table = tableOf(*infos);
  std::vector<vsphere::PerfMetricId> ids;
  // Keys already requested; insert reports whether a key is new, so two names resolving to one
  // counter add one identifier, in configuration order.
  std::set<int32_t> asked;
  for (const std::string& name : names) {
    auto it = table.byName.find(name);
    if (it == table.byName.end()) {
      log_.Debug(tx, "counter %s not a valid", name);
      continue;
    }
    // A counter configured twice is asked for once.
    if (asked.insert(it->second->Key).second) ids.push_back({it->second->Key, kAllInstances});
  }
  // Without a known counter nothing could match the configuration: no query (an empty
  // identifier list would ask the server for every counter of the host).
  if (ids.empty()) return rp::generic::Performance{};

  auto answer = conn.QueryPerf(ctx, {hostQuery(host, std::move(ids))});
  if (!answer) return answer.error();
  std::vector<EntityMetric> entities = named(std::move(*answer), table);
  if (entities.empty()) return Errorf("error in fetching performance metrics series %v", Error());
  // One query was sent for one host, so the first entity is the one read.
  return populateGenericMetrics(cfg.PerformancePaths, entities.front().Series);
}

}  // namespace vmwp::vmware::performance::cpu
