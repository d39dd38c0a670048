#include "hosts/metrics.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <functional>
#include <map>
#include <unordered_map>
#include <utility>

#include "common/runtime/format.h"
#include "util/network.h"
#include "vmware/convert.h"

namespace vmwp::hosts {

namespace sm = resourceModel::serverMonitoring;

namespace {

constexpr int64_t kFirstEventWindowSec = 20 * 60;

// The parts of a host system's "config" that the monitoring operations read: its VMkernel
// interfaces (host matching, host name), and those of the service console where a host has no
// VMkernel interface. The rest of "config" (storage, options, the other network settings, ...;
// most of it) is skipped while the answer is read.
constexpr const char* kVnics = "config.network.vnic";
constexpr const char* kConsoleVnics = "config.network.consoleVnic";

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

using selection = std::vector<const vsphere::ObjectContent*>;

}  // namespace

// The host systems one server returned to one user, indexed by VMkernel address: each address
// maps to the positions of the host systems that hold it, in server order, a position repeated
// once per occurrence of the address in that host system's list.
struct metrics::hostSystemSet {
  std::vector<vsphere::ObjectContent> hosts;
  std::unordered_map<std::string, std::vector<size_t>> byAddress;

  explicit hostSystemSet(std::vector<vsphere::ObjectContent> read) : hosts(std::move(read)) {
    for (size_t i = 0; i < hosts.size(); ++i) {
      const vsphere::Value network = hosts[i].Get("config.network");
      if (!network) continue;
      for (const std::string& ip : util::GetHostIPs(network)) byAddress[ip].push_back(i);
    }
  }

  const std::vector<size_t>& holding(const std::string& address) const {
    static const std::vector<size_t> none;
    auto it = byAddress.find(address);
    return it == byAddress.end() ? none : it->second;
  }

  // Every matching host system, once per occurrence of the address in its list.
  selection allMatching(const std::string& address) const {
    selection out;
    for (size_t i : holding(address)) out.push_back(&hosts[i]);
    return out;
  }

  // With fewer than two host systems all of them; otherwise each matching one once.
  selection matchingOrAll(const std::string& address) const {
    selection out;
    if (hosts.size() < 2) {
      for (const vsphere::ObjectContent& h : hosts) out.push_back(&h);
      return out;
    }
    for (size_t i : holding(address)) {
      if (out.empty() || out.back() != &hosts[i]) out.push_back(&hosts[i]);
    }
    return out;
  }

  // The host system that stands for the managed host: the only one, or the first whose
  // VMkernel addresses hold the host's Address; an empty object when there is none.
  const vsphere::ObjectContent& choose(const std::string& address) const {
    static const vsphere::ObjectContent empty;
    if (hosts.size() == 1) return hosts.front();
    const std::vector<size_t>& at = holding(address);
    return at.empty() ? empty : hosts[at.front()];
  }
};

// What one operation run shares between its hosts: the host systems each server returned to
// each user. Hosts behind one vCenter are matched against one read of its host systems instead
// of each reading all of them again (which made a run quadratic in the number of hosts); each
// host still logs in on its own.
//
// It also keeps each server's service content as the run's first connection to it read it:
// the run's later logins to that server skip reading it again (it describes the server, not
// the session).
struct metrics::runCache {
  std::map<std::string, std::shared_ptr<const hostSystemSet>> byServer;
  std::map<std::string, std::shared_ptr<const vsphere::ServiceContent>> contentByServer;
};

Result<double> validateVersion(vmware::Metrics& vm, const model::Host& host) {
  return validateVersion(Context::Background(), vm, host);
}

Result<double> validateVersion(const Context& ctx, vmware::Metrics& vm, const model::Host& host) {
  auto text = vm.APIVersionUnder(ctx, host);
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
  std::shared_ptr<const hostSystemSet> hostSystems;
};

Result<metrics::session> metrics::commonStart(const model::Host& host, const std::vector<std::string>& paths,
                                              runCache& run, const std::vector<std::string>& read) {
  session s;
  auto version = validateVersion(stop_, vm_, host);
  if (!version) return version.error();
  s.version = *version;
  const std::string& server = host.VCenterIP.empty() ? host.Address : host.VCenterIP;
  std::shared_ptr<const vsphere::ServiceContent>& content = run.contentByServer[server];
  auto conn = content ? vm_.NewClientWithContent(stop_, host, content)
                      : vm_.NewClient(stop_, host);
  if (!conn) return conn.error();
  s.conn = std::move(*conn);
  if (!content) content = s.conn->SharedContent();
  s.isVCenter = s.conn->IsVC();
  // Keyed by the server logged in to and the user: what a user sees depends on its rights.
  std::string key = server;
  key.push_back('\0');
  key += host.Username;
  std::shared_ptr<const hostSystemSet>& cached = run.byServer[key];
  if (!cached) {
    auto hostSystems = vm_.HostSystemsReading(stop_, *s.conn, host, paths, read);
    if (!hostSystems) {
      run.byServer.erase(key);  // the next host of this server reads again
      return hostSystems.error();
    }
    cached = std::make_shared<const hostSystemSet>(std::move(*hostSystems));
  }
  s.hostSystems = cached;
  return s;
}

// --- monitoring operations --------------------------------------------------------------------

struct metrics::monitoringOp {
  const char* noHosts;
  const char* failure;
  Result<records> (metrics::*byHost)(const model::Host&, const std::string&, runCache&);
};

Result<model::Metrics> metrics::runMonitoring(const std::string& tx, const monitoringOp& op) {
  std::shared_ptr<const std::vector<model::Host>> list = hosts_.Get();
  if (list->empty()) return Error::New(op.noHosts);
  model::Metrics out;
  runCache run;
  for (const model::Host& host : *list) {
    // Stopped (a reload or the plugin's stop): the hosts not collected yet are left, and no
    // host is reported as failed for it.
    if (stop_.Cancelled()) break;
    auto got = (this->*op.byHost)(host, tx, run);
    if (!got) {
      if (!stop_.Cancelled()) log_.Error(tx, "DataNotRetrivedErr", op.failure, host.Address, got.error());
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

Result<metrics::records> metrics::performanceByHost(const model::Host& host, const std::string&, runCache& run) {
  auto s = commonStart(host, {"summary", "config"}, run,
                       {"summary.quickStats", "summary.hardware", kVnics, kConsoleVnics});
  if (!s) return s.error();
  selection selected = s->hostSystems->matchingOrAll(host.Address);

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
  auto samples = monitoring_.EntitiesMetrics(stop_, *s->conn, entities);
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

Result<metrics::records> metrics::servicesByHost(const model::Host& host, const std::string&, runCache& run) {
  auto s = commonStart(host, {"config"}, run, {kVnics, kConsoleVnics, "config.service"});
  if (!s) return s.error();
  records out;
  for (const vsphere::ObjectContent* h : s->hostSystems->allMatching(host.Address)) {
    auto r = baseRecord(s->isVCenter, *h, host, model::kGroupServices);
    r->Services = vmware::HostServices(*h);
    out.push_back(std::move(r));
  }
  return out;
}

Result<metrics::records> metrics::eventsByHost(const model::Host& host, const std::string& tx, runCache& run) {
  if (!checksumSrv_) return Error::New("no store for the events window");
  auto s = commonStart(host, {"config"}, run, {kVnics, kConsoleVnics});
  if (!s) return s.error();
  records out;
  for (const vsphere::ObjectContent* h : s->hostSystems->allMatching(host.Address)) {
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
    auto events = monitoring_.CollectEvents(stop_, *s->conn, filter);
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

Result<metrics::records> metrics::datastoresByHost(const model::Host& host, const std::string&, runCache& run) {
  auto s = commonStart(host, {"config", "datastore"}, run, {kVnics, kConsoleVnics, "datastore"});
  if (!s) return s.error();
  records out;
  for (const vsphere::ObjectContent* h : s->hostSystems->matchingOrAll(host.Address)) {
    auto r = baseRecord(s->isVCenter, *h, host, model::kGroupDatastore);
    auto datastores = monitoring_.CollectDatastores(stop_, *s->conn, *h);
    if (!datastores) return datastores.error();
    for (const vsphere::ObjectContent& d : *datastores) r->DataStores.push_back(vmware::ConvertDatastore(d));
    out.push_back(std::move(r));
  }
  return out;
}

Result<metrics::records> metrics::sensorsByHost(const model::Host& host, const std::string& tx, runCache& run) {
  auto s = commonStart(host, {"runtime", "config"}, run,
                       {vmware::kSensorPaths[0], vmware::kSensorPaths[1], kVnics, kConsoleVnics});
  if (!s) return s.error();
  records out;
  for (const vsphere::ObjectContent* h : s->hostSystems->allMatching(host.Address)) {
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

Result<model::NonVirtualizationData> metrics::collectHost(const std::string& tx, const model::Host& host,
                                                          const collectorOp& op,
                                                          const model::PerformanceCounterConfig& cfg,
                                                          runCache& run) {
  auto s = commonStart(host, op.paths, run);
  if (!s) return s.error();
  const vsphere::ObjectContent& chosen = s->hostSystems->choose(host.Address);
  model::NonVirtualizationData msg;
  try {
    // The collector borrows the connection and the host system: it ends before they do.
    std::unique_ptr<vmware::NonVirtualizationMetrics> collector = nvm_();
    if (!collector) return Error::New("no collector");
    collector->SetAttribute(stop_, *s->conn, host, chosen, cfg);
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
  runCache run;
  for (const model::Host& host : *list) {
    if (stop_.Cancelled()) break;  // as in runMonitoring
    auto msg = nvm_ ? collectHost(tx, host, op, cfg, run) : Result<model::NonVirtualizationData>(Error::New("no collector"));
    if (!msg) {
      if (!stop_.Cancelled()) log_.Error(tx, "DataNotRetrivedErr", op.failure, host.Address, msg.error());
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
      realTime_(std::move(deps.realTime)),
      stop_(std::move(deps.stop)) {}

std::unique_ptr<Metrics> NewHostsMetrics(logger::Log& log, vmware::Metrics& vm, vmware::CollectorFactory nvm,
                                         MetricsDeps deps) {
  return std::make_unique<metrics>(log, vm, std::move(nvm), std::move(deps));
}

}  // namespace vmwp::hosts
