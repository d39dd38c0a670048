/*
 * Reads performance samples, events and datastore summaries from a vSphere server and converts
 * them, along with host properties that were read earlier, into plain records. A performance query
 * first needs the server's counter list, which turns counter names into ids for the request and
 * ids back into names for the answer; ApplySamples then finds a setter by that name and writes the
 * value into the record. The counter lists are shared between calls in a map under a mutex, and a
 * list is dropped when a query fails or lacks a counter. The conversions in the last part make no
 * server calls.
 */
#include "vmware/monitoring/monitoring.h"

#include <array>
#include <string_view>
#include <utility>

#include "common/runtime/format.h"

namespace vmwp::vmware {

namespace {

constexpr int64_t kBytesPerMB = 1048576;
constexpr int32_t kEventPageSize = 100;

// The sampled counters, in the order they are asked for.
constexpr std::array<std::string_view, 13> kCounterNames = {
    "cpu.ready.summation",  "net.received.average",   "net.transmitted.average", "mem.active.average",
    "mem.compressed.average", "mem.consumed.average", "mem.overhead.average",    "mem.shared.average",
    "mem.swapin.average",   "mem.swapout.average",    "mem.swapused.average",    "mem.vmmemctl.average",
    "mem.state.latest",
};

// Counters in kilobytes, stored in megabytes.
CounterSetter kiloBytes(int64_t sm::PerformanceMetrics::*field) {
  // Integer division drops the remainder: 2047 kB becomes 1 MB and 1023 kB becomes 0. The field
  // pointer is captured by value, so the setter may outlive this call.
  return [field](sm::PerformanceMetrics& m, int64_t x) { m.*field = x / 1024; };
}
CounterSetter asReported(int64_t sm::PerformanceMetrics::*field) {
  return [field](sm::PerformanceMetrics& m, int64_t x) { m.*field = x; };
}

// Cancelled calls still clean up on the server: a view or a collector left behind would stay
// there as long as the session (collectors even longer).
const Context& cleanupContext(const Context& ctx) {
  // Static because a reference is returned; a local context would be gone before the caller used
  // it.
  static const Context background = Context::Background();
  return ctx.Cancelled() ? background : ctx;
}

// The key under which a server's counter list is kept: its address and identity, so a server
// that was reinstalled or upgraded behind the same address is read afresh.
std::string serverKey(const vsphere::Client& conn) {
  const vsphere::AboutInfo& a = conn.About();
  return conn.Host() + "|" + a.InstanceUuid + "|" + a.Build + "|" + a.ApiVersion;
}

void goQuote(std::string& out, const std::string& s) { out += Sprintf("%q", s); }

}  // namespace

// --- performance counters -------------------------------------------------------------------

std::string MemoryStateText(int64_t state, double version) {
  // The state is an index into the table for the version: state 1 is soft on 5.5 and clear on 6.0.
  static constexpr std::array<const char*, 5> kUpTo55 = {"high", "soft", "hard", "low", "unknown"};
  static constexpr std::array<const char*, 5> kFrom60 = {"high", "clear", "soft", "hard", "low"};
  if (state < 0 || state > 4) return "unknown";
  if (version <= 5.5) return kUpTo55[static_cast<size_t>(state)];
  if (version >= 6.0) return kFrom60[static_cast<size_t>(state)];
  // Reached for versions between 5.5 and 6.0, such as 5.8, which have no table.
  return "unknown";
}

// Keys must match kCounterNames and the full names the server gives, since ApplySamples looks
// setters up by name. The version is captured by copy and changes only the text of the memory
// state.
std::map<std::string, CounterSetter> PerformanceMetricsMap(double version) {
  using M = sm::PerformanceMetrics;
  return {
      {"cpu.ready.summation", asReported(&M::CPUReadySummation)},
      {"net.received.average", asReported(&M::NetBytesRx)},
      {"net.transmitted.average", asReported(&M::NetBytesTx)},
      {"mem.active.average", kiloBytes(&M::MemoryActiveAverageMB)},
      {"mem.compressed.average", kiloBytes(&M::MemoryCompressedAverageMB)},
      {"mem.consumed.average", kiloBytes(&M::MemoryConsumedAverageMB)},
      {"mem.overhead.average", kiloBytes(&M::MemoryOverheadAverageMB)},
      {"mem.shared.average", kiloBytes(&M::MemorySharedAverageMB)},
      {"mem.swapin.average", kiloBytes(&M::MemorySwapInAverageMB)},
      {"mem.swapout.average", kiloBytes(&M::MemorySwapOutAverageMB)},
      {"mem.swapused.average", kiloBytes(&M::MemorySwapUsedAverageMB)},
      {"mem.vmmemctl.average", kiloBytes(&M::MemoryVmmemctlAverageMB)},
      {"mem.state.latest", [version](M& m, int64_t x) { m.MemoryState = MemoryStateText(x, version); }},
  };
}

// --- the calls ----------------------------------------------------------------------------------

struct Monitoring::CounterList {
  std::map<std::string, int32_t, std::less<>> ids;        // full name to id
  std::map<int32_t, vsphere::PerfCounterInfo> byId;
};

Monitoring::Monitoring() = default;
Monitoring::~Monitoring() = default;

size_t Monitoring::CachedServers() const {
  MutexLock lk(mu_);
  return counters_.size();
}

// Gives the cached list for the key, or reads and stores it. The shared pointer keeps a caller's
// list alive when another call erases or replaces the entry.
Result<std::shared_ptr<const Monitoring::CounterList>> Monitoring::counters(const Context& ctx,
                                                                             vsphere::Client& conn,
                                                                             const std::string& key) {
  {
    // This block ends before the server is asked, so a slow server does not hold up other callers
    // waiting for the lock.
    MutexLock lk(mu_);
    auto it = counters_.find(key);
    if (it != counters_.end()) return it->second;
  }
  // Read outside the lock: two first readers of one server both read, and either list is kept.
  auto infos = conn.PerfCounters(ctx);
  if (!infos) return infos.error();
  auto list = std::make_shared<CounterList>();
  for (vsphere::PerfCounterInfo& info : *infos) {
    // The name and id must be taken before the next line moves info into byId; when a name occurs
    // twice, the first id is kept.
    list->ids.emplace(info.FullName(), info.Key);
    list->byId.emplace(info.Key, std::move(info));
  }
  MutexLock lk(mu_);
  counters_[key] = list;
  return std::shared_ptr<const CounterList>(std::move(list));
}

Result<std::vector<EntityMetricSeries>> Monitoring::EntitiesMetrics(const Context& ctx, vsphere::Client& conn,
                                                                    const std::vector<vsphere::ObjectContent>& hosts) {
  const std::string key = serverKey(conn);
  // Takes the lock itself, so it must not be called while mu_ is held.
  auto forget = [&] {
    MutexLock lk(mu_);
    counters_.erase(key);
  };
  auto list = counters(ctx, conn, key);
  if (!list) return list.error();

  std::vector<vsphere::PerfMetricId> ids;
  for (std::string_view name : kCounterNames) {
    auto it = (*list)->ids.find(name);
    // One unknown counter fails the whole query; dropping the list makes the next call read it
    // afresh instead of failing on the same cached copy.
    if (it == (*list)->ids.end()) {
      forget();
      return Errorf("performance counter %q is not known to the server", name);
    }
    // The instance * asks for every instance of a counter, so one counter may come back as several
    // series.
    ids.push_back(vsphere::PerfMetricId{it->second, "*"});
  }
  std::vector<vsphere::PerfQuerySpec> specs;
  // Every host gets the same ids: 4 hosts give 4 specs of 13 counters each, sent in one query.
  for (const vsphere::ObjectContent& h : hosts) {
    vsphere::PerfQuerySpec q;
    q.Entity = h.Obj();
    q.MaxSample = 1;
    q.MetricId = ids;
    q.Format = "normal";
    specs.push_back(std::move(q));
  }
  auto answer = conn.QueryPerf(ctx, specs);
  if (!answer) {
    forget();  // the ids may be stale; the next query reads the list again
    return answer.error();
  }

  std::vector<EntityMetricSeries> out;
  out.reserve(answer->size());
  for (vsphere::PerfEntityMetric& em : *answer) {
    EntityMetricSeries e;
    e.Entity = std::move(em.Entity);
    e.SampleInfo = std::move(em.SampleInfo);
    for (vsphere::PerfMetricSeries& s : em.Series) {
      MetricSeries m;
      // The answer carries only ids, so names come from the same list that built the request. An
      // unknown id leaves the name and unit empty, and ApplySamples then skips the series.
      if (auto it = (*list)->byId.find(s.Id.CounterId); it != (*list)->byId.end()) {
        m.CounterName = it->second.FullName();
        m.Unit = it->second.Unit;
      }
      m.Instance = std::move(s.Id.Instance);
      m.Values = std::move(s.Values);
      e.Series.push_back(std::move(m));
    }
    out.push_back(std::move(e));
  }
  return out;
}

Result<std::vector<sm::Event>> Monitoring::CollectEvents(const Context& ctx, vsphere::Client& conn,
                                                        const vsphere::EventFilterSpec& filter) {
  // The client's reading creates the collector, rewinds it, reads until an empty page and
  // destroys the collector on every path.
  auto events = conn.CollectEvents(ctx, filter, kEventPageSize);
  if (!events) return events.error();
  std::vector<sm::Event> out;
  out.reserve(events->size());
  for (const vsphere::Value& e : *events) out.push_back(ConvertEvent(e));
  return out;
}

// Gives one summary per datastore reference of the host, in the order of the references, or an
// error: a partial list is never returned.
Result<std::vector<vsphere::ObjectContent>> Monitoring::CollectDatastores(const Context& ctx, vsphere::Client& conn,
                                                                         const vsphere::ObjectContent& host) {
  const std::vector<vsphere::ManagedObjectReference> refs = host.Refs("datastore");
  if (refs.empty()) return std::vector<vsphere::ObjectContent>();
  auto view = conn.CreateListView(ctx, refs);
  if (!view) return view.error();

  // The reading is a lambda so that each of its returns still passes through the destruction of
  // the view below.
  auto read = [&]() -> Result<std::vector<vsphere::ObjectContent>> {
    auto got = conn.RetrieveView(ctx, *view, "Datastore", {"summary"});
    if (!got) return got.error();
    std::map<vsphere::ManagedObjectReference, const vsphere::ObjectContent*> byRef;
    for (const vsphere::ObjectContent& oc : *got) byRef.emplace(oc.Obj(), &oc);
    std::vector<vsphere::ObjectContent> out;
    out.reserve(refs.size());
    for (const vsphere::ManagedObjectReference& ref : refs) {
      auto it = byRef.find(ref);
      if (it == byRef.end()) return Errorf("datastore %v: no summary returned", ref);
      const vsphere::ObjectContent& oc = *it->second;
      if (!oc.Has("summary")) {
        // The loop returns on its first entry: it reports the first missing property's fault, and
        // an empty list falls through to the general error.
        for (const vsphere::MissingProperty& m : oc.Missing()) {
          return Errorf("datastore %v: summary: %s %s", ref, m.FaultType, m.Message);
        }
        return Errorf("datastore %v: no summary returned", ref);
      }
      out.push_back(oc);
    }
    return out;
  };
  auto out = read();
  Error destroyed = conn.DestroyView(cleanupContext(ctx), *view);
  // The read error takes precedence over a failed destroy, but a failed destroy alone also fails
  // the call.
  if (!out) return out.error();
  if (destroyed) return destroyed;
  return out;
}

// --- conversions --------------------------------------------------------------------------------

sm::PerformanceMetrics HostPerformance(const vsphere::ObjectContent& host) {
  sm::PerformanceMetrics m;
  m.CPUUtilization = host.Int("summary.quickStats.overallCpuUsage");
  m.CPUCoresNum = host.Int("summary.hardware.numCpuCores");
  m.MemoryUtilizationMB = host.Int("summary.quickStats.overallMemoryUsage");
  // The server's types: cpuMhz is a 32-bit and numCpuCores a 16-bit integer, multiplied in
  // 32-bit arithmetic (wrapping like the server's own).
  const auto mhz = static_cast<uint32_t>(static_cast<int32_t>(host.Int("summary.hardware.cpuMhz")));
  // Unsigned because overflow of a signed product is undefined in C++. 2400 MHz and 64 cores give
  // 153600.
  const auto cores = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(m.CPUCoresNum)));
  m.CPUTotalCapacity = static_cast<int32_t>(mhz * cores);
  // 8589934592 bytes give 8192 MB; a remainder below one MB is dropped.
  m.MemoryTotalCapacityMB = host.Int("summary.hardware.memorySize") / kBytesPerMB;
  return m;
}

void ApplySamples(sm::PerformanceMetrics& record, const EntityMetricSeries& entity, double version) {
  const auto table = PerformanceMetricsMap(version);
  for (const MetricSeries& s : entity.Series) {
    auto it = table.find(s.CounterName);
    if (it == table.end()) continue;
    // Calling back() on an empty vector is undefined, so a series without values writes 0.
    it->second(record, s.Values.empty() ? 0 : s.Values.back());
  }
}

std::vector<sm::Service> HostServices(const vsphere::ObjectContent& host) {
  std::vector<sm::Service> out;
  for (const vsphere::Value& s : host.All("config.service.service")) {
    out.push_back(sm::Service{s.String("label"), s.String("key"), s.Bool("running") ? "running" : "stopped"});
  }
  return out;
}

std::vector<sm::Sensor> HostSensors(const vsphere::ObjectContent& host) {
  std::vector<sm::Sensor> out;
  const vsphere::Value health = host.Get("runtime.healthSystemRuntime");
  // A host without health data gives an empty list, not an error.
  if (!health) return out;
  for (const vsphere::Value& n : health.All("systemHealthInfo.numericSensorInfo")) {
    sm::Sensor s;
    s.Name = n.String("name");
    s.HealthStatus = n.String("healthState.key");
    s.CurrentReading = std::to_string(n.Int("currentReading"));
    s.BaseUnit = n.String("baseUnits");
    s.Type = n.String("sensorType");
    out.push_back(std::move(s));
  }
  for (const vsphere::Value& st : health.All("hardwareStatusInfo.storageStatusInfo")) {
    // Storage entries get only a name and a status; reading, unit and type stay at their defaults.
    sm::Sensor s;
    s.Name = st.String("name");
    s.HealthStatus = st.String("status.key");
    out.push_back(std::move(s));
  }
  return out;
}

sm::DataStore ConvertDatastore(const vsphere::ObjectContent& datastore) {
  sm::DataStore d;
  d.Name = datastore.String("summary.name");
  d.CapacityMB = datastore.Int("summary.capacity") / kBytesPerMB;
  d.FreeSpaceMB = datastore.Int("summary.freeSpace") / kBytesPerMB;
  d.Type = datastore.String("summary.type");
  d.MaintenanceMode = datastore.String("summary.maintenanceMode");
  return d;
}

sm::Event ConvertEvent(const vsphere::Value& event) {
  sm::Event e;
  e.CreatedTimeUTC = event.Timestamp("createdTime");
  e.Message = event.String("fullFormattedMessage");
  return e;
}

// Writes the list in Go syntax under the type name vmware.Sensor, with the string fields quoted
// through goQuote, so the output does not follow the C++ type names.
void SensorsDump::GoFormat(std::string& out, const FmtSpec&) const {
  out += "[]vmware.Sensor";
  // An empty list prints as []vmware.Sensor(nil), since a vector has no separate nil state.
  if (sensors.empty()) {
    out += "(nil)";
    return;
  }
  out += "{";
  for (size_t i = 0; i < sensors.size(); ++i) {
    const sm::Sensor& s = sensors[i];
    if (i) out += ", ";
    out += "vmware.Sensor{Name:";
    goQuote(out, s.Name);
    out += ", HealthStatus:";
    goQuote(out, s.HealthStatus);
    out += ", Type:";
    goQuote(out, s.Type);
    out += ", CurrentReading:";
    goQuote(out, s.CurrentReading);
    out += ", BaseUnit:";
    goQuote(out, s.BaseUnit);
    out += "}";
  }
  out += "}";
}

}  // namespace vmwp::vmware
