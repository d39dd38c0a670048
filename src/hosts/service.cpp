#include "hosts/service.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "common/runtime/format.h"
#include "common/runtime/txid.h"

namespace vmwp::hosts {

namespace {

constexpr Duration kDefaultPing = std::chrono::seconds(10);
constexpr Duration kDefaultMaxAttempt = std::chrono::seconds(60);
constexpr Duration kDefaultReconnectMax = std::chrono::minutes(10);

}  // namespace

ServiceDeps DefaultServiceDeps(logger::Log& log, const config::Config& cfg) {
  ServiceDeps d;
  d.newClientService = std::make_shared<vmware::Newclient>(log);
  d.deregisterService = std::make_shared<registration::deregisterImpl>(log, cfg.AgentPath.Heartbeat);
  d.registerFactory = registration::NewRegisterationFactory(log);
  d.newRegisterFactory = [&log] { return std::shared_ptr<registration::RegisterationFactory>(registration::NewRegisterationFactory(log)); };
  return d;
}

service::service(const Context& ctx, agent::Client& agent_client, webfunction::WebFunctionService& webfunction_ser,
                 Chan<bool> reload_event, Chan<bool> reconnect, Chan<bool> event, config::Config cfg,
                 logger::Log& log, ServiceDeps deps)
    : cfg_(std::move(cfg)),
      log_(log),
      agentClient_(agent_client),
      webfunctionSer_(webfunction_ser),
      deps_(std::move(deps)),
      reloadEvent_(std::move(reload_event)),
      reconnect_(std::move(reconnect)),
      event_(std::move(event)) {
  auto [root, stop] = WithCancel(ctx);
  ctx_ = root;
  stopAll_ = stop;
  cfg_.HostsInfo = this;
}

service::~service() {
  stopAll_();
  tasks_.Join();
  std::lock_guard<std::mutex> lk(hostsMu_);
  hosts_.clear();  // clients log out as they are released
}

// --- fetching -------------------------------------------------------------------------------

Result<std::vector<model::Host>> service::getHostsData(const std::string& tx) {
  auto encrypted = webfunctionSer_.GetHostsDetails(tx, agentClient_, cfg_);
  if (!encrypted) return encrypted.error();
  auto value = webfunctionSer_.DecryptData(tx, *encrypted);
  if (!value) return value.error();
  return agent::UnmarshalHostsData(*value);
}

Result<std::vector<model::Host>> service::fetchWithAttempts(const std::string& tx, const char* message) {
  Error last = Error::New("no attempt made");
  for (long long i = 0; i < cfg_.WebFunctionCallAttempt; ++i) {
    auto r = getHostsData(tx);
    if (r) return r;
    last = r.error();
    log_.Error(tx, "WebFunctionErr", message, last);
    if (ctx_.WaitFor(deps_.fetchPause)) break;
  }
  return last;
}

// --- construction ---------------------------------------------------------------------------

Error service::start(const std::string& tx) {
  std::vector<model::Host> list;
  if (auto r = fetchWithAttempts(tx, "Error in fetching data %v"); r) {
    list = std::move(*r);
    model::ManagedHosts().Replace(list);
  }
  if (list.empty()) return Error::New("no hosts found on DC");
  // The reconnect listener runs before the first entries are built: every heartbeat check
  // waits until the listener takes its signal, and replacing the entry of a UUID listed twice
  // waits for the first heartbeat's check to end.
  tasks_.Spawn([this] { listenForReconnect(); });
  {
    std::lock_guard<std::mutex> lk(rebuildMu_);
    managed_ = list;
    initHosts(list, tx);
  }
  listenForUpdates(list, tx);
  reconnect_.Send(true, ctx_);
  return {};
}

// --- generations and entries ----------------------------------------------------------------

void service::initHosts(const std::vector<model::Host>& list, const std::string& tx) {
  auto queue = Chan<rm::HostStatus>::Make(list.size());
  auto [gen, cancel] = WithCancel(ctx_);
  {
    std::lock_guard<std::mutex> lk(hostsMu_);
    ch_ = queue;
    cancelFn_ = cancel;
  }
  tasks_.Spawn([gen = gen, queue] {
    gen.Wait();
    queue.Close();
  });
  int count = 0;
  for (const auto& host : list) {
    if (Error err = populateHost(ctx_, host, tx); err) {
      log_.Error(tx, "", "failed to create vmware client for host with IP: %s %v", host.Address, err);
      continue;
    }
    ++count;
  }
  log_.Info(tx, "Number of hosts initialized: %d", count);
}

Error service::populateHost(const Context& ctx, const model::Host& host, const std::string& tx) {
  auto made = deps_.newClientService->NewClient(ctx, host, resetClientCh_);
  if (!made || !*made) {
    Error cause = made ? Error::New("no client") : made.error();
    return Errorf("failed to create vmware client for host with IP : %s %v", host.Address, cause);
  }
  std::shared_ptr<vmware::Client> client(std::move(*made));
  Chan<std::string> stop = Chan<std::string>::Make();
  if (client->IsVC()) {
    log_.Debug(tx, "Created vmware vcenter client for host: %s vcenter IP : %s", host.Address, client->Host());
  } else {
    log_.Debug(tx, "Created vmware client for host: %v", client->Host());
  }
  HeartbeatParams p;
  p.pingInterval = cfg_.Watchdog.PingInterval.DurationDefault(kDefaultPing);
  p.maxAttemptInterval = cfg_.Watchdog.MaxAttemptInterval.DurationDefault(kDefaultMaxAttempt);
  p.client = client;
  p.hostInformation = HostInformation::From(host);
  p.cfgWatchdog = cfg_.Watchdog;
  p.agentClient = &agentClient_;
  p.heartbeatPath = cfg_.AgentPath.Heartbeat;
  p.stopHeartbeat = stop;
  p.registerFactory = deps_.newRegisterFactory ? deps_.newRegisterFactory() : deps_.registerFactory;
  p.registrationPath = cfg_.AgentPath.Registration;
  p.reconnect = reconnect_;
  auto hb = std::make_shared<hostHeartbeat>(log_, std::move(p));

  std::optional<managedHost> previous;
  {
    std::lock_guard<std::mutex> lk(hostsMu_);
    if (auto it = hosts_.find(host.UUID); it != hosts_.end()) previous = it->second;
  }
  if (previous) stopHeartbeat(*previous, host.Address);
  {
    std::lock_guard<std::mutex> lk(hostsMu_);
    hosts_[host.UUID] = managedHost{hb, stop, HostInformation::From(host), client};
  }
  tasks_.Spawn([hb, ctx, tx] { hb->StartHearBeat(ctx, tx); });
  return {};
}

void service::stopHeartbeat(const managedHost& entry, const std::string& address) {
  // Waits until the heartbeat takes the stop at the end of its cycle; at shutdown it does not.
  entry.stopHeartbeat.Send(address, ctx_);
}

void service::deleteHostFromManagedHostList(const std::vector<model::Host>& list, const std::string& tx) {
  struct Pending {
    std::string uuid, address;
    managedHost entry;
    bool stopped = false;
  };
  std::vector<Pending> pending;
  for (const auto& host : list) {
    std::optional<managedHost> entry;
    {
      std::lock_guard<std::mutex> lk(hostsMu_);
      if (auto it = hosts_.find(host.UUID); it != hosts_.end()) entry = it->second;
    }
    // A UUID listed twice names one entry: the second time it is already on its way out.
    bool repeated = entry && std::any_of(pending.begin(), pending.end(),
                                         [&](const Pending& p) { return p.entry.hb == entry->hb; });
    if (!entry || repeated) {
      log_.Info(tx, "Host with UUID %s not Found on the list of managed host", host.UUID);
      continue;
    }
    pending.push_back(Pending{host.UUID, host.Address, *entry});
  }
  // Every heartbeat takes its stop at the end of its own cycle. The stops are offered to all of
  // them at once, so removing many hosts takes about one cycle instead of one cycle per host;
  // each entry is removed as soon as its heartbeat has taken the stop. At shutdown nobody waits.
  size_t left = pending.size();
  while (left > 0) {
    Select sel;
    bool cancelled = false;
    for (auto& p : pending) {
      if (p.stopped) continue;
      sel.OnSend<std::string>(p.entry.stopHeartbeat, p.address, [&](bool) {
        p.stopped = true;
        --left;
        std::lock_guard<std::mutex> lk(hostsMu_);
        if (auto it = hosts_.find(p.uuid); it != hosts_.end() && it->second.hb == p.entry.hb) hosts_.erase(it);
      });
    }
    sel.OnDone(ctx_, [&] { cancelled = true; });
    sel.Wait();
    if (cancelled) break;
  }
  if (left > 0) {
    // Shutdown: the heartbeats end with the context; drop their entries without waiting.
    std::lock_guard<std::mutex> lk(hostsMu_);
    for (auto& p : pending) {
      if (p.stopped) continue;
      if (auto it = hosts_.find(p.uuid); it != hosts_.end() && it->second.hb == p.entry.hb) hosts_.erase(it);
    }
  }
}

HostDataMap service::getClientUUIDMap(const std::vector<model::Host>& list) {
  HostDataMap out;
  std::lock_guard<std::mutex> lk(hostsMu_);
  for (const auto& host : list) {
    if (auto it = hosts_.find(host.UUID); it != hosts_.end()) {
      out[host.UUID] = HostData{it->second.hostInformation, it->second.client};
    } else {
      out[host.UUID] = HostData{HostInformation::From(host), nullptr};
    }
  }
  return out;
}

// --- Manager --------------------------------------------------------------------------------

Chan<rm::HostStatus> service::Disconnected() {
  std::lock_guard<std::mutex> lk(hostsMu_);
  return ch_;
}

HostDataMap service::GetAllHosts() {
  HostDataMap out;
  std::lock_guard<std::mutex> lk(hostsMu_);
  for (const auto& [uuid, e] : hosts_) out[uuid] = HostData{e.hostInformation, e.client};
  return out;
}

Result<std::vector<rm::Server>> service::GetHostsInformation(const std::string& tx) {
  std::vector<std::shared_ptr<vmware::Client>> clients;
  {
    std::lock_guard<std::mutex> lk(hostsMu_);
    for (const auto& [uuid, e] : hosts_) clients.push_back(e.client);
  }
  std::vector<rm::Server> out;
  for (const auto& c : clients) {
    auto server = c->BuildHostGuestMapping();
    if (!server) {
      log_.Error(tx, "", "Host guest mapping building error: %q", server.error());
      continue;
    }
    out.push_back(std::move(*server));
  }
  return out;
}

Chan<std::vector<model::Host>> service::Hosts(const std::string& tx) {
  auto queue = Chan<std::vector<model::Host>>::Make();
  tasks_.Spawn([this, queue] { hostsQueueTask(queue); });
  return queue;
}

// --- update flow ----------------------------------------------------------------------------

void service::hostsQueueTask(Chan<std::vector<model::Host>> queue) {
  for (;;) {
    const std::string tx = GetTransactionID();
    bool done = false;
    std::optional<std::string> reset;
    bool update = false;
    Select()
        .OnDone(ctx_, [&] { done = true; })
        .OnRecv<std::string>(resetClientCh_, [&](std::optional<std::string> uuid) { reset = std::move(uuid); })
        .OnRecv<bool>(event_, [&](std::optional<bool> v) { update = v.has_value(); if (!v) done = true; })
        .Wait();
    if (done) return;
    if (reset) {
      reconnectClient(tx, *reset);
      continue;
    }
    if (!update) continue;
    log_.Info(tx, "Got the call to update the hosts_______");
    auto r = fetchWithAttempts(tx, "Error in fetching data while update from DC %v");
    if (!r) continue;
    model::ManagedHosts().Replace(*r);
    queue.Send(std::move(*r), ctx_);
  }
}

void service::listenForUpdates(const std::vector<model::Host>& list, const std::string& tx) {
  (void)list;  // the managed list is kept by the service itself
  config::HostsProvider* provider = cfg_.HostsInfo;
  auto queue = provider->Hosts(tx);
  tasks_.Spawn([this, queue, tx] {
    for (;;) {
      auto next = queue.Recv(ctx_);
      if (!next) return;
      log_.Info(tx, "Updating hosts");
      updateHosts(*next, tx);
    }
  });
}

void service::updateHosts(const std::vector<model::Host>& list, const std::string& tx) {
  std::lock_guard<std::mutex> rebuild(rebuildMu_);
  auto [deleted, added] = checkForModifiedHosts(managed_, list);
  deleteHostFromManagedHostList(managed_, tx);
  if (ctx_.WaitFor(cfg_.Watchdog.PingInterval.DurationDefault(kDefaultPing))) return;

  const std::string dereg_tx = GetTransactionID();
  deps_.deregisterService->DeRegisterHosts(dereg_tx, getClientUUIDMap(deleted), agentClient_);

  CancelFunc cancel;
  {
    std::lock_guard<std::mutex> lk(hostsMu_);
    cancel = cancelFn_;
  }
  cancel();
  initHosts(list, tx);

  const std::string reg_tx = GetTransactionID();
  deps_.registerFactory->RegisterALLHost(reg_tx, getClientUUIDMap(added), agentClient_, cfg_.AgentPath.Registration);
  managed_ = list;
  signalHostsChange();
}

void service::signalHostsChange() {
  // Only a waiting listener restart task takes it; with nobody listening it is dropped.
  reloadEvent_.TrySend(true);
}

std::pair<std::vector<model::Host>, std::vector<model::Host>> service::checkForModifiedHosts(
    const std::vector<model::Host>& old_list, const std::vector<model::Host>& new_list) {
  std::unordered_map<std::string, const model::Host*> old_index, new_index;
  for (const auto& h : old_list) old_index[h.UUID] = &h;
  for (const auto& h : new_list) {
    if (!model::HasDeletionMarker(h)) new_index[h.UUID] = &h;
  }
  std::vector<model::Host> deleted, added;
  for (const auto& [uuid, h] : old_index) {
    if (!new_index.count(uuid)) deleted.push_back(*h);
  }
  for (const auto& [uuid, h] : new_index) {
    if (!old_index.count(uuid)) added.push_back(*h);
  }
  return {deleted, added};
}

// --- reconnecting ---------------------------------------------------------------------------

void service::listenForReconnect() {
  log_.Debug("", "Host reconnection listener activated");
  for (;;) {
    auto v = reconnect_.Recv(ctx_);
    if (!v) return;
    if (*v) {
      log_.Debug("", "Trigger to start reconnecting hosts");
      reconnectStatus_.store(1);
      bool expected = false;
      if (reconnectLoopRunning_.compare_exchange_strong(expected, true)) {
        tasks_.Spawn([this] { reconnectHosts(); });
      }
    } else {
      log_.Debug("", "Trigger to stop reconnecting hosts");
      reconnectStatus_.store(0);
      attempts_.store(0);
      log_.Debug("", "Host reconnection listener activated");
    }
  }
}

Duration service::waitForNextCheck(const std::string& tx) {
  const Duration max = cfg_.ReconnectMaxInterval.DurationDefault(kDefaultReconnectMax);
  double d = 100e6 * std::pow(2.0, static_cast<double>(attempts_.load()));
  Duration delay(static_cast<int64_t>(std::min(d, static_cast<double>(max.count()))));
  if (delay == max) {
    log_.Debug(tx, "reset reconnect attempts");
    attempts_.store(0);
  }
  log_.Debug(tx, "reconnect after : %v", delay);
  ctx_.WaitFor(delay);
  attempts_.fetch_add(1);
  return delay;
}

void service::reconnectHosts() {
  const std::string tx = GetTransactionID();
  for (;;) {
    log_.Debug(tx, "Trying to reconnect...");
    if (reconnectStatus_.load() == 0) {
      log_.Info(tx, "exit from reconnecting hosts");
      reconnectLoopRunning_.store(false);
      // A start signal that came in while this loop was deciding to end would otherwise find
      // the loop still marked running: take over again in that case.
      bool expected = false;
      if (reconnectStatus_.load() == 1 && reconnectLoopRunning_.compare_exchange_strong(expected, true)) continue;
      return;
    }
    waitForNextCheck(tx);
    if (ctx_.Cancelled()) {
      reconnectLoopRunning_.store(false);
      return;
    }
    std::lock_guard<std::mutex> rebuild(rebuildMu_);
    CancelFunc cancel;
    {
      std::lock_guard<std::mutex> lk(hostsMu_);
      cancel = cancelFn_;
    }
    cancel();
    deleteHostFromManagedHostList(managed_, tx);
    initHosts(managed_, tx);
    signalHostsChange();
  }
}

void service::reconnectClient(const std::string& tx, const std::string& uuid) {
  std::lock_guard<std::mutex> rebuild(rebuildMu_);
  auto r = fetchWithAttempts(tx, "Error in fetching data while reconnectClient %v");
  if (!r) return;
  model::Host host = model::findHostByUUID(*r, uuid);
  if (Error err = populateHost(ctx_, host, tx); err) log_.Error(tx, "", "Reconnect client: %q", err);
}

// --- constructor ----------------------------------------------------------------------------

HostsServiceConstructor& NewHostsService() {
  static HostsServiceConstructor ctor = [](const Context& ctx, agent::Client& client, const std::string& tx,
                                           webfunction::WebFunctionService& wf, Chan<bool> reload_event,
                                           Chan<bool> reconnect, Chan<bool> event) -> Result<std::unique_ptr<Manager>> {
    logger::Log& log = vmwp::log::Handle();
    auto live = config::sConfig().Get();
    config::Config cfg = live ? *live : config::Config{};
    auto deps = DefaultServiceDeps(log, cfg);
    auto s = std::make_unique<service>(ctx, client, wf, std::move(reload_event), std::move(reconnect),
                                       std::move(event), std::move(cfg), log, std::move(deps));
    if (Error err = s->start(tx); err) return err;
    return std::unique_ptr<Manager>(std::move(s));
  };
  return ctor;
}

}  // namespace vmwp::hosts
