#include "hosts/metrics.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "common/runtime/format.h"
#include "util/network.h"
#include "vmware/convert.h"
#include "vmware/hostmatch.h"

namespace vmwp::hosts {

namespace sm = resourceModel::serverMonitoring;

namespace {

constexpr int64_t kFirstEventWindowSec = 20 * 60;
// A window never reaches back further: after a long outage the older events are skipped.
constexpr int64_t kLongestEventWindowSec = 24 * 60 * 60;
// The events of a host system and everything below it (its machines' events name it as their
// host).
constexpr const char* kEventRecursion = "all";

// The parts of a host system's "config" that the monitoring operations read: its VMkernel
// interfaces (host matching, host name), and those of the service console where a host has no
// VMkernel interface. The rest of "config" (storage, options, the other network settings, ...;
// most of it) is skipped while the answer is read.
constexpr const char* kVnics = "config.network.vnic";
constexpr const char* kConsoleVnics = "config.network.consoleVnic";
// The host system's name, read by every operation to find the managed host by its name.
constexpr const char* kName = "name";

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

// Whether `err` says the collection's session ended (the server restarted, or someone ended
// the session) rather than that the host cannot be read.
bool sessionLost(const Error& err) { return vsphere::IsNotAuthenticated(err); }

// Runs one host's collection `collect`; a collection whose session ended on the way is run once
// more, with a new login (the first try's session is gone, so nothing of it is reused).
template <typename F>
auto onceMoreAfterLostSession(logger::Log& log, const std::string& tx, const model::Host& host, F collect)
    -> decltype(collect()) {
  auto got = collect();
  if (got || !sessionLost(got.error())) return got;
  log.Info(tx, "the session of host %s ended during its collection (%v); collecting it again with a new login",
           host.Address, got.error());
  return collect();
}

}  // namespace

// What the hosts of one server group share in one run: the calls' context, and the host
// systems each server returned to each user. Hosts behind one vCenter are matched against one read of its host systems instead
// of each reading all of them again (which made a run quadratic in the number of hosts); each
// host still logs in on its own.
//
// It also keeps each server's service content as the run's first connection to it read it:
// the run's later logins to that server skip reading it again (it describes the server, not
// the session). And it remembers which hosts were already named in a warning, so a run names
// each host once, and counts the hosts that produced no record.
struct metrics::runCache {
  Context ctx;  // the group's calls end with it (the facade's stop)
  std::map<std::string, std::shared_ptr<const std::vector<vsphere::ObjectContent>>> byServer;
  std::map<std::string, std::shared_ptr<const vsphere::ServiceContent>> contentByServer;
  std::set<std::string> warned;
  model::RunReport report;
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
  std::string server;  // the address logged in to
  std::shared_ptr<const std::vector<vsphere::ObjectContent>> hostSystems;
};

Result<metrics::session> metrics::commonStart(const model::Host& host, const std::vector<std::string>& paths,
                                              runCache& run, const std::vector<std::string>& read) {
  session s;
  auto version = validateVersion(run.ctx, vm_, host);
  if (!version) return version.error();
  s.version = *version;
  s.server = host.VCenterIP.empty() ? host.Address : host.VCenterIP;
  std::shared_ptr<const vsphere::ServiceContent>& content = run.contentByServer[s.server];
  auto conn = content ? vm_.NewClientWithContent(run.ctx, host, content) : vm_.NewClient(run.ctx, host);
  if (!conn) return conn.error();
  s.conn = std::move(*conn);
  if (!content) content = s.conn->SharedContent();
  s.isVCenter = s.conn->IsVC();
  // Keyed by the server logged in to and the user: what a user sees depends on its rights.
  std::string key = s.server;
  key.push_back('\0');
  key += host.Username;
  auto& cached = run.byServer[key];
  if (!cached) {
    // The host systems' names, besides their addresses, find the managed host among them.
    std::vector<std::string> withName = paths;
    withName.push_back(kName);
    auto hostSystems = vm_.HostSystemsReading(run.ctx, *s.conn, host, withName, read);
    if (!hostSystems) {
      run.byServer.erase(key);  // the next host of this server reads again
      return hostSystems.error();
    }
    cached = std::make_shared<const std::vector<vsphere::ObjectContent>>(std::move(*hostSystems));
  }
  s.hostSystems = cached;
  return s;
}

const vsphere::ObjectContent* metrics::hostSystemFor(const std::string& tx, const model::Host& host,
                                                     const session& s, runCache& run) {
  const vmware::HostMatch m = vmware::MatchHostSystem(*s.hostSystems, host.Address);
  if (m) return m.System;
  ++run.report.Unmatched;
  if (run.warned.insert(host.Address).second) {
    log_.Warn(tx, "host %s matches no host system of %s by address or name, so it gets no record; the server offers %s",
              host.Address, s.server, vmware::DescribeHostSystems(*s.hostSystems));
  }
  return nullptr;
}

// --- monitoring operations --------------------------------------------------------------------

struct metrics::monitoringOp {
  const char* name;  // the operation's loop name
  const char* noHosts;
  const char* failure;
  Result<records> (metrics::*byHost)(const model::Host&, const std::string&, runCache&);
};

Result<model::Metrics> metrics::runMonitoring(const std::string& tx, const monitoringOp& op) {
  std::shared_ptr<const std::vector<model::Host>> list = hosts_.Get();
  if (list->empty()) return Error::New(op.noHosts);
  // The group's task may outlive this call: it captures what it uses by value (`op` is static).
  auto collect = [this, tx, op = &op](const Context& ctx, const ServerGroup& group) {
    GroupOutcome<record> out;
    runCache run;
    run.ctx = ctx;
    for (size_t i = 0; i < group.hosts.size(); ++i) {
      // Stopped (a reload or the plugin's stop): the hosts not collected yet are left, and no
      // host is reported as failed for it.
      if (ctx.Cancelled()) break;
      const model::Host& host = group.hosts[i];
      auto got = onceMoreAfterLostSession(log_, tx, host, [&] { return (this->*op->byHost)(host, tx, run); });
      if (!got) {
        if (ctx.Cancelled()) continue;
        ++run.report.Failed;
        log_.Error(tx, "DataNotRetrivedErr", op->failure, host.Address, got.error());
        continue;
      }
      for (auto& r : *got) out.items.emplace_back(i, std::move(r));
    }
    out.report = run.report;
    return out;
  };
  RunOutcome<record> got = monitoringRuns_.at(op.name)->Run(tx, *list, std::move(collect));
  model::Metrics out;
  out.Data = std::move(got.items);
  out.Report = got.report;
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
  static const monitoringOp op{"performance", "no hosts found for monitoring performance broadcaster",
                               "Unable to fetch Performance Data for host with IP %s,error : %v",
                               &metrics::performanceByHost};
  return runMonitoring(tx, op);
}

Result<model::Metrics> metrics::HostServices(const std::string& tx) {
  static const monitoringOp op{"services", "no hosts found for monitoring service broadcaster",
                               "Unable to fetch Services Data for host with IP %s,error : %v",
                               &metrics::servicesByHost};
  return runMonitoring(tx, op);
}

Result<model::Metrics> metrics::Events(const std::string& tx) {
  static const monitoringOp op{"events", "no hosts found for monitoring events broadcaster",
                               "Unable to fetch Events Data for host with IP %s,error : %v", &metrics::eventsByHost};
  return runMonitoring(tx, op);
}

Result<model::Metrics> metrics::Datastores(const std::string& tx) {
  static const monitoringOp op{"datastores", "no hosts found for monitoring datastores broadcaster",
                               "Unable to fetch Datastores Data for host with IP %s,error : %v",
                               &metrics::datastoresByHost};
  return runMonitoring(tx, op);
}

Result<model::Metrics> metrics::Sensors(const std::string& tx) {
  static const monitoringOp op{"sensors", "no hosts found for monitoring sensors broadcaster",
                               "Unable to fetch Sensors Data for host with IP %s,error : %v",
                               &metrics::sensorsByHost};
  return runMonitoring(tx, op);
}

Result<metrics::records> metrics::performanceByHost(const model::Host& host, const std::string& tx, runCache& run) {
  auto s = commonStart(host, {"summary", "config"}, run,
                       {"summary.quickStats", "summary.hardware", "summary.config.name", kVnics, kConsoleVnics});
  if (!s) return s.error();
  const vsphere::ObjectContent* h = hostSystemFor(tx, host, *s, run);
  if (h == nullptr) return records{};

  records out{baseRecord(s->isVCenter, *h, host, model::kGroupPerformance)};
  out.front()->PerformanceMetrics = vmware::HostPerformance(*h);
  auto samples = monitoring_.EntitiesMetrics(run.ctx, *s->conn, {*h});
  if (!samples) return samples.error();
  // A server leaves an entity without samples out of its answer.
  for (const vmware::EntityMetricSeries& e : *samples) {
    if (h->Obj() == e.Entity) vmware::ApplySamples(*out.front()->PerformanceMetrics, e, s->version);
  }
  return out;
}

Result<metrics::records> metrics::servicesByHost(const model::Host& host, const std::string& tx, runCache& run) {
  auto s = commonStart(host, {"config"}, run, {kVnics, kConsoleVnics, "config.service"});
  if (!s) return s.error();
  const vsphere::ObjectContent* h = hostSystemFor(tx, host, *s, run);
  if (h == nullptr) return records{};
  auto r = baseRecord(s->isVCenter, *h, host, model::kGroupServices);
  r->Services = vmware::HostServices(*h);
  return records{std::move(r)};
}

Result<metrics::records> metrics::eventsByHost(const model::Host& host, const std::string& tx, runCache& run) {
  if (!checksumSrv_) return Error::New("no store for the events window");
  auto s = commonStart(host, {"config"}, run, {kVnics, kConsoleVnics});
  if (!s) return s.error();
  const vsphere::ObjectContent* h = hostSystemFor(tx, host, *s, run);
  if (h == nullptr) return records{};
  auto r = baseRecord(s->isVCenter, *h, host, model::kGroupEvent);

  const Time end = clockObj_->Now().UTC();
  model::ChecksumConfig slot;  // a read failure counts as an empty slot (the store logs it)
  if (auto got = checksumSrv_->GetChecksumData(tx, model::kGroupEvent, host.Address)) slot = *got;
  Time begin = slot.LastSnapshotSentAt;
  // A window that continues an accepted one leaves out the events on its start: the accepted
  // window ended there, edge included.
  bool continues = !begin.IsZero();
  if (!continues) {
    begin = end;
    begin.unix_sec -= kFirstEventWindowSec;
  }
  Time oldest = end;
  oldest.unix_sec -= kLongestEventWindowSec;
  if (begin < oldest) {
    log_.Warn(tx, "events of host %s from %s to %s were skipped: a window reaches back 24 hours at most",
              host.Address, begin.RFC3339Nano(), oldest.RFC3339Nano());
    begin = oldest;
    continues = false;
  }

  // The events of this host system and of its machines: the filter names the host system, and
  // a machine's event names the host it ran on. Nothing of the server's own (the logins and
  // logouts of every session, this plugin's included) or of other hosts.
  vsphere::EventFilterSpec filter;
  filter.Entity = h->Obj();
  filter.Recursion = kEventRecursion;
  filter.BeginTime = begin;
  filter.EndTime = end;
  auto events = monitoring_.CollectEvents(run.ctx, *s->conn, filter);
  if (!events) return events.error();
  // The window is applied here too, for servers that do not filter by time.
  for (sm::Event& e : *events) {
    if (e.CreatedTimeUTC < begin || end < e.CreatedTimeUTC || (continues && e.CreatedTimeUTC == begin)) continue;
    r->Events.push_back(std::move(e));
  }
  // The next window starts here once the core has accepted this record (EventsAccepted).
  r->EventsWindowEnd = end;
  return records{std::move(r)};
}

void metrics::EventsAccepted(const std::string& tx, const sm::HostData& record) {
  if (!checksumSrv_ || !record.EventsWindowEnd) return;
  const Time& end = *record.EventsWindowEnd;
  // Only forward: a collection that started earlier and was accepted later must not make the
  // next window read events again that a later one delivered.
  if (auto got = checksumSrv_->GetChecksumData(tx, model::kGroupEvent, record.IPAddress);
      got && !(got->LastSnapshotSentAt < end)) {
    return;
  }
  if (Error err = checksumSrv_->SetChecksumData(tx, "", end, model::kGroupEvent, record.IPAddress)) {
    // The next run reads this window again and sends its events a second time.
    log_.Error(tx, "VMWareEvent Broadcaster", "Failed to update config file. Error : %v", err);
  }
}

Result<metrics::records> metrics::datastoresByHost(const model::Host& host, const std::string& tx, runCache& run) {
  auto s = commonStart(host, {"config", "datastore"}, run, {kVnics, kConsoleVnics, "datastore"});
  if (!s) return s.error();
  const vsphere::ObjectContent* h = hostSystemFor(tx, host, *s, run);
  if (h == nullptr) return records{};
  auto r = baseRecord(s->isVCenter, *h, host, model::kGroupDatastore);
  auto datastores = monitoring_.CollectDatastores(run.ctx, *s->conn, *h);
  if (!datastores) return datastores.error();
  for (const vsphere::ObjectContent& d : *datastores) r->DataStores.push_back(vmware::ConvertDatastore(d));
  return records{std::move(r)};
}

Result<metrics::records> metrics::sensorsByHost(const model::Host& host, const std::string& tx, runCache& run) {
  auto s = commonStart(host, {"runtime", "config"}, run,
                       {vmware::kSensorPaths[0], vmware::kSensorPaths[1], kVnics, kConsoleVnics});
  if (!s) return s.error();
  const vsphere::ObjectContent* h = hostSystemFor(tx, host, *s, run);
  if (h == nullptr) return records{};
  auto r = baseRecord(s->isVCenter, *h, host, model::kGroupSensor);
  r->Sensors = vmware::HostSensors(*h);
  log_.Debug(tx, "Fetched the sensor data = %#v", vmware::SensorsDump{r->Sensors});
  return records{std::move(r)};
}

// --- collector operations ---------------------------------------------------------------------

struct metrics::collectorOp {
  const char* name;  // the operation's loop name
  std::vector<std::string> paths;
  const char* failure;
  const char* noHosts;
};

Result<std::optional<model::NonVirtualizationData>> metrics::collectHost(const std::string& tx, const model::Host& host,
                                                                         const collectorOp& op,
                                                                         const model::PerformanceCounterConfig& cfg,
                                                                         runCache& run) {
  auto s = commonStart(host, op.paths, run);
  if (!s) return s.error();
  const vsphere::ObjectContent* chosen = hostSystemFor(tx, host, *s, run);
  if (chosen == nullptr) return std::optional<model::NonVirtualizationData>();
  model::NonVirtualizationData msg;
  try {
    // The collector borrows the connection and the host system: it ends before they do.
    std::unique_ptr<vmware::NonVirtualizationMetrics> collector = nvm_();
    if (!collector) return Error::New("no collector");
    collector->SetAttribute(run.ctx, *s->conn, host, *chosen, cfg);
    msg.Data = collector->GetData(tx);
    // A record built around a failed read would tell the core something false (no guests
    // instead of unknown guests): the host has no record this time.
    if (Error err = collector->Incomplete()) return err;
  } catch (const std::exception& e) {
    // A collector reports its problems in its record; one that throws fails only this host.
    return Errorf("collector failed: %s", e.what());
  } catch (...) {
    return Error::New("collector failed");
  }
  msg.Header = model::IdentityHeaders(host);
  return std::optional<model::NonVirtualizationData>(std::move(msg));
}

model::Collected metrics::runCollector(const std::string& tx, const collectorOp& op,
                                       const model::PerformanceCounterConfig& cfg) {
  std::shared_ptr<const std::vector<model::Host>> list = hosts_.Get();
  model::Collected out;
  if (list->empty()) {
    log_.Error(tx, "HostNotFoundError", op.noHosts);
    return out;
  }
  // As in runMonitoring: the task keeps its own copies (`op` is static).
  auto collect = [this, tx, op = &op, cfg](const Context& ctx, const ServerGroup& group) {
    GroupOutcome<model::NonVirtualizationData> got;
    runCache run;
    run.ctx = ctx;
    for (size_t i = 0; i < group.hosts.size(); ++i) {
      if (ctx.Cancelled()) break;  // as in runMonitoring
      const model::Host& host = group.hosts[i];
      auto msg =
          onceMoreAfterLostSession(log_, tx, host, [&]() -> Result<std::optional<model::NonVirtualizationData>> {
            if (!nvm_) return Error::New("no collector");
            return collectHost(tx, host, *op, cfg, run);
          });
      if (!msg) {
        if (ctx.Cancelled()) continue;
        ++run.report.Failed;
        log_.Error(tx, "DataNotRetrivedErr", op->failure, host.Address, msg.error());
        continue;
      }
      if (*msg) got.items.emplace_back(i, std::move(**msg));
    }
    got.report = run.report;
    return got;
  };
  RunOutcome<model::NonVirtualizationData> got = collectorRuns_.at(op.name)->Run(tx, *list, std::move(collect));
  out.Items = std::move(got.items);
  out.Report = got.report;
  return out;
}

// Every collector reads the host systems' names too (commonStart adds "name"): the host system
// is found by its address or its name.
model::Collected metrics::Asset(const std::string& tx) {
  static const collectorOp op{"asset",
                              {"summary", "config", "hardware"},
                              "Unable to fetch Asset Data for host with IP %s,error : %v",
                              "no hosts found for monitoring assets broadcaster"};
  return runCollector(tx, op, {});
}

model::Collected metrics::Systemstate(const std::string& tx) {
  static const collectorOp op{"systemstate",
                              {"runtime", "config"},
                              "Unable to fetch Systemstate Data for host with IP %s,error : %v",
                              "no hosts found for monitoring systemstate broadcaster"};
  return runCollector(tx, op, {});
}

model::Collected metrics::HostInventory(const std::string& tx) {
  static const collectorOp op{"hostsInventory",
                              {"summary", "config", "hardware", "datastore", "vm", "network"},
                              "Unable to fetch host inventory Data for host with IP %s,error : %v",
                              "no hosts found for monitoring hostsInventory broadcaster"};
  return runCollector(tx, op, {});
}

model::Collected metrics::Relations(const std::string& tx) {
  static const collectorOp op{"relations",
                              {"summary", "config", "hardware", "vm"},
                              "Unable to fetch host-guest mapping for host with IP %s,error : %v",
                              "no hosts found for monitoring relations broadcaster"};
  return runCollector(tx, op, {});
}

model::Collected metrics::HostsPerformance(const std::string& tx) {
  static const collectorOp op{"hostsPerformance",
                              {"summary", "config", "hardware", "datastore"},
                              "Unable to fetch host performance metric mapping for host with IP %s,error : %v",
                              "no hosts found for monitoring hostsPerformance broadcaster"};
  return runCollector(tx, op, {});
}

model::Collected metrics::HostsGenericPerformance(const std::string& tx, const model::PerformanceCounterConfig& cfg) {
  static const collectorOp op{"genericperformancecounterinfo",
                              {"summary", "config", "hardware", "datastore"},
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
      realTime_(std::move(deps.realTime)) {
  auto options = [&](std::string_view name) {
    ServerRunOptions o;
    o.atOnce = deps.serversAtOnce;
    if (auto it = deps.runWait.find(name); it != deps.runWait.end()) o.wait = it->second;
    return o;
  };
  for (const char* name : {"performance", "services", "events", "datastores", "sensors"}) {
    monitoringRuns_.emplace(name, std::make_unique<ServerRuns<record>>(log_, deps.stop, name, options(name)));
  }
  for (const char* name : {"asset", "systemstate", "hostsInventory", "relations", "hostsPerformance",
                           "genericperformancecounterinfo"}) {
    collectorRuns_.emplace(
        name, std::make_unique<ServerRuns<model::NonVirtualizationData>>(log_, deps.stop, name, options(name)));
  }
}

std::unique_ptr<Metrics> NewHostsMetrics(logger::Log& log, vmware::Metrics& vm, vmware::CollectorFactory nvm,
                                         MetricsDeps deps) {
  return std::make_unique<metrics>(log, vm, std::move(nvm), std::move(deps));
}

}  // namespace vmwp::hosts
