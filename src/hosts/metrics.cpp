#include "hosts/metrics.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <functional>
#include <map>
#include <utility>

#include "common/runtime/format.h"
#include "util/network.h"
#include "vmware/convert.h"

namespace vmwp::hosts {

namespace sm = resourceModel::serverMonitoring;

namespace {

constexpr int64_t kFirstEventWindowSec = 20 * 60;

// Go's strconv.ParseFloat(text, 64) for the short texts a version check reads.
Result<double> parseFloat64(std::string_view text) {
  auto fail = [&] { return Errorf("strconv.ParseFloat: parsing %q: invalid syntax", text); };
  std::string_view s = text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return fail();
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (end != s.data() + s.size()) return fail();
  if (ec == std::errc::result_out_of_range) return Errorf("strconv.ParseFloat: parsing %q: value out of range", text);
  if (ec != std::errc()) return fail();
  return v;
}

// How often `address` appears among the VMkernel addresses of a host system (0 without
// network information).
size_t occurrences(const vsphere::ObjectContent& host, const std::string& address) {
  const vsphere::Value network = host.Get("config.network");
  if (!network) return 0;
  const std::vector<std::string> ips = util::GetHostIPs(network);
  return static_cast<size_t>(std::count(ips.begin(), ips.end(), address));
}

using selection = std::vector<const vsphere::ObjectContent*>;

// Every matching host system, once per occurrence of the address in its list.
selection allMatching(const std::vector<vsphere::ObjectContent>& hosts, const std::string& address) {
  selection out;
  for (const vsphere::ObjectContent& h : hosts) {
    for (size_t n = occurrences(h, address); n > 0; --n) out.push_back(&h);
  }
  return out;
}

// With fewer than two host systems all of them; otherwise each matching one once.
selection matchingOrAll(const std::vector<vsphere::ObjectContent>& hosts, const std::string& address) {
  selection out;
  for (const vsphere::ObjectContent& h : hosts) {
    if (hosts.size() < 2 || occurrences(h, address) > 0) out.push_back(&h);
  }
  return out;
}

}  // namespace

Result<double> validateVersion(vmware::Metrics& vm, const model::Host& host) {
  auto text = vm.APIVersion(host);
  if (!text) return text.error();
  auto version = parseFloat64(std::string_view(*text).substr(0, 2));
  if (!version) return version.error();
  if (*version < 5 || *version > 9) return Error::New("error_wrong_esxi_version");
  return *version;
}

// --- one host's session -----------------------------------------------------------------------

// The short-lived connection of one host's collection and what the common start read with it.
// Releasing it logs the session out.
struct metrics::session {
  double version = 0;
  std::unique_ptr<vsphere::Client> conn;
  bool isVCenter = false;
  std::vector<vsphere::ObjectContent> hostSystems;
};

Result<metrics::session> metrics::commonStart(const model::Host& host, const std::vector<std::string>& paths) {
  session s;
  auto version = validateVersion(vm_, host);
  if (!version) return version.error();
  s.version = *version;
  auto conn = vm_.NewClient(Context::Background(), host);
  if (!conn) return conn.error();
  s.conn = std::move(*conn);
  s.isVCenter = s.conn->IsVC();
  auto hostSystems = vm_.HostSystems(Context::Background(), *s.conn, host, paths);
  if (!hostSystems) return hostSystems.error();
  s.hostSystems = std::move(*hostSystems);
  return s;
}

// --- monitoring operations --------------------------------------------------------------------

struct metrics::monitoringOp {
  const char* noHosts;
  const char* failure;
  Result<records> (metrics::*byHost)(const model::Host&, const std::string&);
};

Result<model::Metrics> metrics::runMonitoring(const std::string& tx, const monitoringOp& op) {
  std::shared_ptr<const std::vector<model::Host>> list = hosts_.Get();
  if (list->empty()) return Error::New(op.noHosts);
  model::Metrics out;
  for (const model::Host& host : *list) {
    auto got = (this->*op.byHost)(host, tx);
    if (!got) {
      log_.Error(tx, "DataNotRetrivedErr", op.failure, host.Address, got.error());
      continue;
    }
    for (auto& r : *got) out.Data.push_back(std::move(r));
  }
  return out;
}

namespace {

std::shared_ptr<sm::HostData> baseRecord(bool isVCenter, const vsphere::ObjectContent& hostSystem,
                                         const model::Host& host, std::string_view group) {
  auto r = std::make_shared<sm::HostData>();
  r->IsVCenter = isVCenter;
  r->MonitoringGroupType = std::string(group);
  r->HostName = vmware::GetNameByIPs(hostSystem);
  r->IPAddress = host.Address;
  r->UUID = host.UUID;
  r->RegID = host.RegID;
  return r;
}

}  // namespace

Result<model::Metrics> metrics::Performance(const std::string& tx) {
  static const monitoringOp op{"no hosts found for monitoring performance broadcaster",
                               "Unable to fetch Performance Data for host with IP %s,error : %v",
                               &metrics::performanceByHost};
  return runMonitoring(tx, op);
}

Result<model::Metrics> metrics::HostServices(const std::string& tx) {
  static const monitoringOp op{"no hosts found for monitoring service broadcaster",
                               "Unable to fetch Services Data for host with IP %s,error : %v",
                               &metrics::servicesByHost};
  return runMonitoring(tx, op);
}

Result<model::Metrics> metrics::Events(const std::string& tx) {
  static const monitoringOp op{"no hosts found for monitoring events broadcaster",
                               "Unable to fetch Events Data for host with IP %s,error : %v", &metrics::eventsByHost};
  return runMonitoring(tx, op);
}

Result<model::Metrics> metrics::Datastores(const std::string& tx) {
  static const monitoringOp op{"no hosts found for monitoring datastores broadcaster",
                               "Unable to fetch Datastores Data for host with IP %s,error : %v",
                               &metrics::datastoresByHost};
  return runMonitoring(tx, op);
}

Result<model::Metrics> metrics::Sensors(const std::string& tx) {
  static const monitoringOp op{"no hosts found for monitoring sensors broadcaster",
                               "Unable to fetch Sensors Data for host with IP %s,error : %v",
                               &metrics::sensorsByHost};
  return runMonitoring(tx, op);
}

Result<metrics::records> metrics::performanceByHost(const model::Host& host, const std::string&) {
  auto s = commonStart(host, {"summary", "config"});
  if (!s) return s.error();
  selection selected = matchingOrAll(s->hostSystems, host.Address);

  records out;
  std::vector<vsphere::ObjectContent> entities;
  for (const vsphere::ObjectContent* h : selected) {
    auto r = baseRecord(s->isVCenter, *h, host, model::kGroupPerformance);
    r->PerformanceMetrics = vmware::HostPerformance(*h);
    out.push_back(std::move(r));
    entities.push_back(*h);
  }
  // Nothing to sample: a query without entities is refused by real servers and would fail a
  // host whose records are simply none.
  if (entities.empty()) return out;
  auto samples = monitoring_.EntitiesMetrics(Context::Background(), *s->conn, entities);
  if (!samples) return samples.error();
  // Samples are paired with their host system by entity reference: a server leaves entities
  // without samples out of its answer, so positions need not line up.
  for (const vmware::EntityMetricSeries& e : *samples) {
    for (size_t i = 0; i < selected.size(); ++i) {
      if (selected[i]->Obj() == e.Entity) vmware::ApplySamples(*out[i]->PerformanceMetrics, e, s->version);
    }
  }
  return out;
}

Result<metrics::records> metrics::servicesByHost(const model::Host& host, const std::string&) {
  auto s = commonStart(host, {"config"});
  if (!s) return s.error();
  records out;
  for (const vsphere::ObjectContent* h : allMatching(s->hostSystems, host.Address)) {
    auto r = baseRecord(s->isVCenter, *h, host, model::kGroupServices);
    r->Services = vmware::HostServices(*h);
    out.push_back(std::move(r));
  }
  return out;
}

Result<metrics::records> metrics::eventsByHost(const model::Host& host, const std::string& tx) {
  if (!checksumSrv_) return Error::New("no store for the events window");
  auto s = commonStart(host, {"config"});
  if (!s) return s.error();
  records out;
  for (const vsphere::ObjectContent* h : allMatching(s->hostSystems, host.Address)) {
    auto r = baseRecord(s->isVCenter, *h, host, model::kGroupEvent);
    const Time end = clockObj_->Now();
    model::ChecksumConfig slot;  // a read failure counts as an empty slot (the store logs it)
    if (auto got = checksumSrv_->GetChecksumData(tx, model::kGroupEvent, host.Address)) slot = *got;
    Time begin = slot.LastSnapshotSentAt;
    if (begin.IsZero()) {
      begin = end;
      begin.unix_sec -= kFirstEventWindowSec;
    }
    vsphere::EventFilterSpec filter;
    filter.BeginTime = begin;
    filter.EndTime = end;
    auto events = monitoring_.CollectEvents(Context::Background(), *s->conn, filter);
    if (!events) return events.error();
    // The window is applied here too, for servers that do not filter by time: an event is
    // reported twice only when it lies exactly on the edge between two windows.
    for (sm::Event& e : *events) {
      if (e.CreatedTimeUTC < begin || end < e.CreatedTimeUTC) continue;
      r->Events.push_back(std::move(e));
    }
    // The next window starts where this one ended (UTC returns the reading of Now above). A
    // failed write is not reported: the next run reads this window again.
    (void)checksumSrv_->SetChecksumData(tx, "", clockObj_->UTC(), model::kGroupEvent, host.Address);
    out.push_back(std::move(r));
  }
  return out;
}

Result<metrics::records> metrics::datastoresByHost(const model::Host& host, const std::string&) {
  auto s = commonStart(host, {"config", "datastore"});
  if (!s) return s.error();
  records out;
  for (const vsphere::ObjectContent* h : matchingOrAll(s->hostSystems, host.Address)) {
    auto r = baseRecord(s->isVCenter, *h, host, model::kGroupDatastore);
    auto datastores = monitoring_.CollectDatastores(Context::Background(), *s->conn, *h);
    if (!datastores) return datastores.error();
    for (const vsphere::ObjectContent& d : *datastores) r->DataStores.push_back(vmware::ConvertDatastore(d));
    out.push_back(std::move(r));
  }
  return out;
}

Result<metrics::records> metrics::sensorsByHost(const model::Host& host, const std::string& tx) {
  auto s = commonStart(host, {"runtime", "config"});
  if (!s) return s.error();
  records out;
  for (const vsphere::ObjectContent* h : allMatching(s->hostSystems, host.Address)) {
    auto r = baseRecord(s->isVCenter, *h, host, model::kGroupSensor);
    r->Sensors = vmware::HostSensors(*h);
    log_.Debug(tx, "Fetched the sensor data = %#v", vmware::SensorsDump{r->Sensors});
    out.push_back(std::move(r));
  }
  return out;
}

// --- collector operations ---------------------------------------------------------------------

struct metrics::collectorOp {
  std::vector<std::string> paths;
  const char* failure;
  const char* noHosts;
};

namespace {

// The host system that stands for the managed host: the only one, or the first whose VMkernel
// addresses hold the host's Address; an empty object when there is none.
const vsphere::ObjectContent& chooseHostSystem(const std::vector<vsphere::ObjectContent>& hosts,
                                               const std::string& address) {
  static const vsphere::ObjectContent empty;
  if (hosts.size() == 1) return hosts.front();
  for (const vsphere::ObjectContent& h : hosts) {
    if (occurrences(h, address) > 0) return h;
  }
  return empty;
}

}  // namespace

Result<model::NonVirtualizationData> metrics::collectHost(const std::string& tx, const model::Host& host,
                                                          const collectorOp& op,
                                                          const model::PerformanceCounterConfig& cfg) {
  auto s = commonStart(host, op.paths);
  if (!s) return s.error();
  const vsphere::ObjectContent& chosen = chooseHostSystem(s->hostSystems, host.Address);
  model::NonVirtualizationData msg;
  try {
    // The collector borrows the connection and the host system: it ends before they do.
    std::unique_ptr<vmware::NonVirtualizationMetrics> collector = nvm_();
    if (!collector) return Error::New("no collector");
    collector->SetAttribute(Context::Background(), *s->conn, host, chosen, cfg);
    msg.Data = collector->GetData(tx);
  } catch (const std::exception& e) {
    // A collector reports its problems in its record; one that throws fails only this host.
    return Errorf("collector failed: %s", e.what());
  } catch (...) {
    return Error::New("collector failed");
  }
  msg.Header = model::IdentityHeaders(host);
  return msg;
}

std::vector<model::NonVirtualizationData> metrics::runCollector(const std::string& tx, const collectorOp& op,
                                                                const model::PerformanceCounterConfig& cfg) {
  std::shared_ptr<const std::vector<model::Host>> list = hosts_.Get();
  std::vector<model::NonVirtualizationData> out;
  if (list->empty()) {
    log_.Error(tx, "HostNotFoundError", op.noHosts);
    return out;
  }
  for (const model::Host& host : *list) {
    auto msg = nvm_ ? collectHost(tx, host, op, cfg) : Result<model::NonVirtualizationData>(Error::New("no collector"));
    if (!msg) {
      log_.Error(tx, "DataNotRetrivedErr", op.failure, host.Address, msg.error());
      continue;
    }
    out.push_back(std::move(*msg));
  }
  return out;
}

std::vector<model::NonVirtualizationData> metrics::Asset(const std::string& tx) {
  static const collectorOp op{{"summary", "config", "hardware"},
                              "Unable to fetch Asset Data for host with IP %s,error : %v",
                              "no hosts found for monitoring assets broadcaster"};
  return runCollector(tx, op, {});
}

std::vector<model::NonVirtualizationData> metrics::Systemstate(const std::string& tx) {
  static const collectorOp op{{"runtime", "config"},
                              "Unable to fetch Systemstate Data for host with IP %s,error : %v",
                              "no hosts found for monitoring systemstate broadcaster"};
  return runCollector(tx, op, {});
}

std::vector<model::NonVirtualizationData> metrics::HostInventory(const std::string& tx) {
  static const collectorOp op{{"summary", "config", "hardware", "datastore", "vm", "network"},
                              "Unable to fetch host inventory Data for host with IP %s,error : %v",
                              "no hosts found for monitoring hostsInventory broadcaster"};
  return runCollector(tx, op, {});
}

std::vector<model::NonVirtualizationData> metrics::Relations(const std::string& tx) {
  static const collectorOp op{{"summary", "config", "hardware", "vm"},
                              "Unable to fetch host-guest mapping for host with IP %s,error : %v",
                              "no hosts found for monitoring relations broadcaster"};
  return runCollector(tx, op, {});
}

std::vector<model::NonVirtualizationData> metrics::HostsPerformance(const std::string& tx) {
  static const collectorOp op{{"summary", "config", "hardware", "datastore"},
                              "Unable to fetch host performance metric mapping for host with IP %s,error : %v",
                              "no hosts found for monitoring hostsPerformance broadcaster"};
  return runCollector(tx, op, {});
}

std::vector<model::NonVirtualizationData> metrics::HostsGenericPerformance(const std::string& tx,
                                                                           const model::PerformanceCounterConfig& cfg) {
  static const collectorOp op{{"summary", "config", "hardware", "datastore"},
                              "Unable to fetch host performance metric mapping for host with IP %s,error : %v",
                              "no hosts found for monitoring hostsPerformance broadcaster"};
  return runCollector(tx, op, cfg);
}

// --- construction -----------------------------------------------------------------------------

metrics::metrics(logger::Log& log, vmware::Metrics& vm, vmware::CollectorFactory nvm, MetricsDeps deps)
    : log_(log),
      vm_(vm),
      nvm_(std::move(nvm)),
      checksumSrv_(std::move(deps.checksumSrv)),
      clockObj_(deps.clockObj ? std::move(deps.clockObj) : clock::NewClock()),
      hosts_(deps.hosts ? *deps.hosts : model::ManagedHosts()),
      maSer_(deps.actions ? std::move(deps.actions) : std::make_unique<vmware::actionService>()),
      realTime_(std::move(deps.realTime)) {}

std::unique_ptr<Metrics> NewHostsMetrics(logger::Log& log, vmware::Metrics& vm, vmware::CollectorFactory nvm,
                                         MetricsDeps deps) {
  return std::make_unique<metrics>(log, vm, std::move(nvm), std::move(deps));
}

}  // namespace vmwp::hosts
