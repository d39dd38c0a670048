#include "hosts/service.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <set>
#include <unordered_map>

#include "common/runtime/format.h"
#include "common/runtime/txid.h"

namespace vmwp::hosts {

namespace {

constexpr Duration kDefaultPing = std::chrono::seconds(10);
constexpr Duration kDefaultMaxAttempt = std::chrono::seconds(60);
constexpr Duration kDefaultReconnectMax = std::chrono::minutes(10);
constexpr Duration kReconnectBase = std::chrono::milliseconds(100);
// Hosts whose clients are made at the same time when entries are built.
constexpr size_t kSetupParallelism = 8;
// The reconnect loop tries a login to one host at most this often, whatever its pauses are: a
// host that refuses the credentials must not see a stream of failed logins.
constexpr Duration kLoginRetryFloor = std::chrono::seconds(1);

// The reconnect back-off's maximum. A maximum of zero or less would retry without any pause, so
// it takes the default like a malformed text.
Duration reconnectMax(const config::Config& cfg) {
  Duration d = cfg.ReconnectMaxInterval.DurationDefault(kDefaultReconnectMax);
  return d > Duration::zero() ? d : kDefaultReconnectMax;
}

// Logs clients out in parallel. Wait gives every logout until a deadline and then abandons those
// still running (their calls end when the context is cancelled, within about a second).
class ParallelLogout {
 public:
  ParallelLogout(logger::Log& log, std::string tx) : log_(log), tx_(std::move(tx)) {
    std::tie(ctx_, abandon_) = WithCancel(Context::Background());
  }
  ~ParallelLogout() { WaitUntil(std::chrono::steady_clock::now()); }

  // Starts the logout of `c` unless it was started before.
  void Start(std::shared_ptr<vmware::Client> c) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (!seen_.insert(c.get()).second) return;
      ++running_;
    }
    group_.Spawn([this, c = std::move(c)] {
      if (Error err = c->Logout(ctx_); err) log_.Debug(tx_, "hosts service: logout from %s failed: %v", c->Host(), err);
      {
        std::lock_guard<std::mutex> lk(mu_);
        --running_;
      }
      idle_.notify_all();
    });
  }

  void WaitUntil(std::chrono::steady_clock::time_point deadline) {
    {
      std::unique_lock<std::mutex> lk(mu_);
      idle_.wait_until(lk, deadline, [&] { return running_ == 0; });
    }
    abandon_();
    group_.Join();
  }

 private:
  logger::Log& log_;
  const std::string tx_;
  Context ctx_;
  CancelFunc abandon_;
  std::mutex mu_;  // guards seen_ and running_
  std::condition_variable idle_;
  std::set<const vmware::Client*> seen_;
  int running_ = 0;
  TaskGroup group_;
};

}  // namespace

ServiceDeps DefaultServiceDeps(logger::Log& log, const config::Config& cfg, IoCore io) {
  ServiceDeps d;
  d.reactor = io.reactor;
  d.newClientService = std::make_shared<vmware::Newclient>(log, io.probes, io.transport);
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
      event_(std::move(event)),
      reconnectBackoff_(kReconnectBase, reconnectMax(cfg_), Backoff::AtCap::kRestart, *deps_.clock) {
  auto [root, stop] = WithCancel(ctx);
  ctx_ = root;
  stopAll_ = stop;
  cfg_.HostsInfo = this;
}

service::~service() { Shutdown(""); }

void service::Shutdown(const std::string& tx) {
  MutexLock once(shutdownMu_);
  if (shutDown_) return;
  shutDown_ = true;
  const auto deadline = std::chrono::steady_clock::now() + deps_.logoutBudget;
  log_.Info(tx, "Stopping the hosts service");
  // Every task ends at its next wait; vSphere calls in flight end within about a second.
  stopAll_();
  ParallelLogout logouts(log_, tx);
  for (auto& c : liveClients()) logouts.Start(std::move(c));
  tasks_.Join();
  // No heartbeat step starts any more; the ones under way are waited for.
  std::vector<std::shared_ptr<hostHeartbeat>> beats;
  {
    MutexLock lk(hostsMu_);
    for (auto& [uuid, e] : hosts_) beats.push_back(e.hb);
  }
  for (auto& hb : beats) hb->Stop();
  beats.clear();
  // A client whose login completed while the tasks ended.
  for (auto& c : liveClients()) logouts.Start(std::move(c));
  std::map<std::string, managedHost> entries;
  {
    MutexLock lk(hostsMu_);
    entries.swap(hosts_);
  }
  logouts.WaitUntil(deadline);
  entries.clear();  // their sessions are logged out (or abandoned) by now
  log_.Info(tx, "Hosts service stopped");
}

std::vector<std::shared_ptr<vmware::Client>> service::liveClients() {
  std::vector<std::shared_ptr<vmware::Client>> out;
  MutexLock lk(clientsMu_);
  for (auto it = built_.begin(); it != built_.end();) {
    if (auto c = it->lock()) {
      out.push_back(std::move(c));
      ++it;
    } else {
      it = built_.erase(it);
    }
  }
  return out;
}

void service::retire(std::vector<managedHost> entries) {
  if (entries.empty()) return;
  // The last reference of a client may be here: its logout (bounded) runs in this task. A
  // heartbeat that still holds its entry releases it when its task ends.
  tasks_.Spawn([entries = std::move(entries)]() mutable { entries.clear(); });
}

// --- fetching -------------------------------------------------------------------------------

Result<std::vector<model::Host>> service::getHostsData(const std::string& tx) {
  auto encrypted = webfunctionSer_.GetHostsDetails(tx, agentClient_, cfg_);
  if (!encrypted) return encrypted.error();
  auto value = webfunctionSer_.DecryptData(tx, *encrypted);
  if (!value) return value.error();
  std::vector<Error> skipped;
  auto hosts = agent::UnmarshalHostsData(*value, &skipped);
  for (const auto& e : skipped) log_.Error(tx, "WebFunctionErr", "%v; the entry is skipped", e);
  if (!hosts) return hosts;
  // A UUID listed twice is one host: every component (heartbeat, collections, registration,
  // real-time events, power actions) uses its first record only.
  std::vector<size_t> repeated;
  std::vector<model::Host> first = model::FirstRecordPerUUID(*hosts, &repeated);
  for (size_t i : repeated) {
    log_.Warn(tx, "host list entry %d (address %s) repeats UUID %s of an earlier entry; only the first entry is used",
              i, (*hosts)[i].Address, (*hosts)[i].UUID);
  }
  return first;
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
  auto fetched = fetchWithAttempts(tx, "Error in fetching data %v");
  if (fetched) {
    list = std::move(*fetched);
    model::ManagedHosts().Replace(list);
  }
  // The last fetch failure goes with the error: start-up reports it on standard error, where
  // "no hosts found" alone would not tell a list that could not be read from an empty one.
  if (list.empty() && !fetched && cfg_.WebFunctionCallAttempt > 0) return Wrap(fetched.error(), "no hosts found on DC");
  if (list.empty()) return Error::New("no hosts found on DC");
  // The reconnect listener runs before the first entries are built: every heartbeat check
  // waits until the listener takes its signal, and replacing the entry of a UUID listed twice
  // waits for the first heartbeat's check to end.
  tasks_.Spawn([this] { listenForReconnect(); });
  {
    MutexLock lk(rebuildMu_);
    managed_ = list;
    initHosts(list, tx);
    noteMissingHosts();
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
    MutexLock lk(hostsMu_);
    ch_ = queue;
    cancelFn_ = cancel;
  }
  generationEnd_ = CancelHook(gen, [queue] { queue.Close(); });
  buildEntries(list, tx);
}

int service::buildEntries(const std::vector<model::Host>& list, const std::string& tx) {
  // Fetched lists hold one record per UUID already (getHostsData); lists given otherwise too.
  const std::vector<model::Host> hosts = model::FirstRecordPerUUID(list);
  // Clients are made (connect and log in: the slow part, up to a call limit per host) several
  // at a time, and each entry is put in place, its heartbeat started, as soon as its own client
  // is made: one stalled server holds up no other host.
  const size_t n = hosts.size();
  std::atomic<size_t> next{0};
  std::atomic<int> count{0};
  {
    TaskGroup workers;
    const size_t parallel = std::min(n, kSetupParallelism);
    for (size_t w = 0; w < parallel; ++w) {
      workers.Spawn([&] {
        for (size_t i; (i = next.fetch_add(1)) < n;) {
          auto made = makeClient(ctx_, hosts[i]);
          if (!made) {
            log_.Error(tx, "", "failed to create vmware client for host with IP: %s %v", hosts[i].Address, made.error());
            continue;
          }
          installHost(ctx_, hosts[i], std::move(*made), tx);
          ++count;
        }
      });
    }
    workers.Join();
  }
  log_.Info(tx, "Number of hosts initialized: %d", count.load());
  return count.load();
}

Result<std::unique_ptr<vmware::Client>> service::makeClient(const Context& ctx, const model::Host& host) {
  noteLoginAttempt(host.UUID);
  auto made = deps_.newClientService->NewClient(ctx, host, resetClientCh_);
  if (!made || !*made) {
    Error cause = made ? Error::New("no client") : made.error();
    return Errorf("failed to create vmware client for host with IP : %s %v", host.Address, cause);
  }
  return std::move(*made);
}

Error service::populateHost(const Context& ctx, const model::Host& host, const std::string& tx) {
  auto made = makeClient(ctx, host);
  if (!made) return made.error();
  installHost(ctx, host, std::move(*made), tx);
  return {};
}

void service::installHost(const Context& ctx, const model::Host& host, std::unique_ptr<vmware::Client> made,
                          const std::string& tx) {
  std::shared_ptr<vmware::Client> client(std::move(made));
  {
    MutexLock lk(clientsMu_);
    std::erase_if(built_, [](const std::weak_ptr<vmware::Client>& w) { return w.expired(); });
    built_.push_back(client);
  }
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
  p.reactor = deps_.reactor;
  auto hb = std::make_shared<hostHeartbeat>(log_, std::move(p));

  std::optional<managedHost> previous;
  {
    MutexLock lk(hostsMu_);
    if (auto it = hosts_.find(host.UUID); it != hosts_.end()) previous = it->second;
  }
  if (previous) stopHeartbeat(*previous, host.Address);
  previous.reset();  // the table's reference is released below, off the locks
  std::vector<managedHost> replaced;
  {
    MutexLock lk(hostsMu_);
    managedHost& slot = hosts_[host.UUID];
    if (slot.hb) replaced.push_back(std::move(slot));
    slot = managedHost{hb, stop, HostInformation::From(host), client};
  }
  retire(std::move(replaced));
  hb->Start(ctx, tx);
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
      MutexLock lk(hostsMu_);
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
  std::vector<managedHost> removed;
  auto remove = [&](const Pending& p) {
    MutexLock lk(hostsMu_);
    if (auto it = hosts_.find(p.uuid); it != hosts_.end() && it->second.hb == p.entry.hb) {
      removed.push_back(std::move(it->second));
      hosts_.erase(it);
    }
  };
  size_t left = pending.size();
  while (left > 0) {
    Select sel;
    bool cancelled = false;
    for (auto& p : pending) {
      if (p.stopped) continue;
      sel.OnSend<std::string>(p.entry.stopHeartbeat, p.address, [&](bool) {
        p.stopped = true;
        --left;
        remove(p);
      });
    }
    sel.OnDone(ctx_, [&] { cancelled = true; });
    sel.Wait();
    if (cancelled) break;
  }
  if (left > 0) {
    // Shutdown: the heartbeats end with the context; drop their entries without waiting.
    for (auto& p : pending)
      if (!p.stopped) remove(p);
  }
  pending.clear();
  retire(std::move(removed));
}

HostDataMap service::getClientUUIDMap(const std::vector<model::Host>& list) {
  HostDataMap out;
  MutexLock lk(hostsMu_);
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
  MutexLock lk(hostsMu_);
  return ch_;
}

HostDataMap service::GetAllHosts() {
  HostDataMap out;
  MutexLock lk(hostsMu_);
  for (const auto& [uuid, e] : hosts_) out[uuid] = HostData{e.hostInformation, e.client};
  return out;
}

Result<std::vector<rm::Server>> service::GetHostsInformation(const std::string& tx) {
  std::vector<std::shared_ptr<vmware::Client>> clients;
  {
    MutexLock lk(hostsMu_);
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
  // Never waits for the rebuild lock: a list or a replacement is only offered to the update
  // listener, and reset-client signals are taken meanwhile (each UUID kept once, oldest first).
  std::optional<std::vector<model::Host>> offered;
  std::deque<std::string> replacements;
  for (;;) {
    bool done = false;
    bool update = false;
    Select sel;
    sel.OnDone(ctx_, [&] { done = true; });
    sel.OnRecv<std::string>(resetClientCh_, [&](std::optional<std::string> uuid) {
      if (uuid && std::find(replacements.begin(), replacements.end(), *uuid) == replacements.end()) {
        replacements.push_back(std::move(*uuid));
      }
    });
    if (offered) {
      sel.OnSend<std::vector<model::Host>>(queue, *offered, [&](bool) { offered.reset(); });
    } else {
      sel.OnRecv<bool>(event_, [&](std::optional<bool> v) {
        update = v.has_value();
        if (!v) done = true;
      });
    }
    if (!replacements.empty()) {
      sel.OnSend<std::string>(resetWork_, replacements.front(), [&](bool) { replacements.pop_front(); });
    }
    sel.Wait();
    if (done) return;
    if (!update) continue;
    const std::string tx = GetTransactionID();
    log_.Info(tx, "Got the call to update the hosts_______");
    auto r = fetchWithAttempts(tx, "Error in fetching data while update from DC %v");
    if (!r) continue;
    model::ManagedHosts().Replace(*r);
    offered = std::move(*r);
  }
}

void service::listenForUpdates(const std::vector<model::Host>& list, const std::string& tx) {
  (void)list;  // the managed list is kept by the service itself
  config::HostsProvider* provider = cfg_.HostsInfo;
  auto queue = provider->Hosts(tx);
  tasks_.Spawn([this, queue, tx] {
    for (;;) {
      std::optional<std::vector<model::Host>> next;
      std::optional<std::string> replace;
      bool done = false;
      Select()
          .OnDone(ctx_, [&] { done = true; })
          .OnRecv<std::vector<model::Host>>(queue, [&](std::optional<std::vector<model::Host>> v) {
            next = std::move(v);
            if (!next) done = true;
          })
          .OnRecv<std::string>(resetWork_, [&](std::optional<std::string> uuid) { replace = std::move(uuid); })
          .Wait();
      if (done) return;
      if (next) {
        log_.Info(tx, "Updating hosts");
        updateHosts(*next, tx);
      } else if (replace) {
        reconnectClient(GetTransactionID(), *replace);
      }
    }
  });
}

void service::updateHosts(const std::vector<model::Host>& list, const std::string& tx) {
  MutexLock rebuild(rebuildMu_);
  auto [deleted, added] = checkForModifiedHosts(managed_, list);
  deleteHostFromManagedHostList(managed_, tx);
  if (deps_.clock->SleepFor(ctx_, cfg_.Watchdog.PingInterval.DurationDefault(kDefaultPing))) return;

  const std::string dereg_tx = GetTransactionID();
  deps_.deregisterService->DeRegisterHosts(dereg_tx, getClientUUIDMap(deleted), agentClient_);

  CancelFunc cancel;
  {
    MutexLock lk(hostsMu_);
    cancel = cancelFn_;
  }
  cancel();
  initHosts(list, tx);

  const std::string reg_tx = GetTransactionID();
  deps_.registerFactory->RegisterALLHost(reg_tx, getClientUUIDMap(added), agentClient_, cfg_.AgentPath.Registration);
  managed_ = list;
  noteMissingHosts();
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
      startReconnectLoop();
    } else {
      log_.Debug("", "Trigger to stop reconnecting hosts");
      reconnectStatus_.store(0);
      // One host's passing check says nothing about another host that is down: the pauses
      // start again from the first only when no host is in trouble.
      if (!troubled()) reconnectBackoff_.reset();
      log_.Debug("", "Host reconnection listener activated");
    }
  }
}

void service::startReconnectLoop() {
  bool expected = false;
  if (reconnectLoopRunning_.compare_exchange_strong(expected, true)) tasks_.Spawn([this] { reconnectHosts(); });
}

bool service::troubled() {
  if (missing_.load() > 0) return true;
  MutexLock lk(hostsMu_);
  return std::any_of(hosts_.begin(), hosts_.end(), [](const auto& e) { return e.second.hb->lastCheckFailed(); });
}

void service::noteMissingHosts() {
  size_t missing = 0;
  {
    MutexLock lk(hostsMu_);
    for (const auto& h : model::FirstRecordPerUUID(managed_)) missing += hosts_.count(h.UUID) == 0;
  }
  missing_.store(missing);
  if (missing > 0) startReconnectLoop();
}

Duration service::waitForNextCheck(const std::string& tx) {
  const Duration delay = reconnectBackoff_.next();
  if (delay == reconnectBackoff_.cap()) log_.Debug(tx, "reset reconnect attempts");
  log_.Debug(tx, "reconnect after : %v", delay);
  deps_.clock->SleepFor(ctx_, delay);
  return delay;
}

void service::reconnectHosts() {
  const std::string tx = GetTransactionID();
  for (;;) {
    log_.Debug(tx, "Trying to reconnect...");
    // The loop goes on while checks fail and while some host has no entry: nothing else would
    // retry such a host.
    if (reconnectStatus_.load() == 0 && !troubled()) {
      log_.Info(tx, "exit from reconnecting hosts");
      reconnectLoopRunning_.store(false);
      // A start signal or a host left without an entry while this loop was deciding to end
      // would otherwise find the loop still marked running: take over again in that case.
      bool expected = false;
      if ((reconnectStatus_.load() == 1 || missing_.load() > 0) &&
          reconnectLoopRunning_.compare_exchange_strong(expected, true)) {
        continue;
      }
      return;
    }
    waitForNextCheck(tx);
    if (ctx_.Cancelled()) {
      reconnectLoopRunning_.store(false);
      return;
    }
    reconnectPass(tx);
  }
}

void service::reconnectPass(const std::string& tx) {
  MutexLock rebuild(rebuildMu_);
  std::vector<model::Host> failed, rebuild_list;
  {
    MutexLock lk(hostsMu_);
    for (const auto& h : model::FirstRecordPerUUID(managed_)) {
      if (loginTriedRecently(h.UUID)) continue;  // the next pass takes it
      auto it = hosts_.find(h.UUID);
      if (it == hosts_.end()) {
        rebuild_list.push_back(h);
      } else if (it->second.hb->lastCheckFailed()) {
        failed.push_back(h);
        rebuild_list.push_back(h);
      }
    }
  }
  if (rebuild_list.empty()) return;
  deleteHostFromManagedHostList(failed, tx);
  if (ctx_.Cancelled()) return;
  const int built = buildEntries(rebuild_list, tx);
  noteMissingHosts();
  if (built > 0) signalHostsChange();
}

void service::noteLoginAttempt(const std::string& uuid) {
  MutexLock lk(loginMu_);
  lastLogin_[uuid] = deps_.clock->Now();
}

bool service::loginTriedRecently(const std::string& uuid) {
  MutexLock lk(loginMu_);
  auto it = lastLogin_.find(uuid);
  return it != lastLogin_.end() && deps_.clock->Now() - it->second < kLoginRetryFloor;
}

void service::reconnectClient(const std::string& tx, const std::string& uuid) {
  // The fetch needs no lock: an update or a reconnect pass goes on meanwhile.
  auto r = fetchWithAttempts(tx, "Error in fetching data while reconnectClient %v");
  if (!r) return;
  model::Host host = model::findHostByUUID(*r, uuid);
  MutexLock rebuild(rebuildMu_);
  if (ctx_.Cancelled()) return;
  if (Error err = populateHost(ctx_, host, tx); err) log_.Error(tx, "", "Reconnect client: %q", err);
  noteMissingHosts();
}

// --- constructor ----------------------------------------------------------------------------

HostsServiceConstructor& NewHostsService() {
  static HostsServiceConstructor ctor = [](const Context& ctx, agent::Client& client, const std::string& tx,
                                           webfunction::WebFunctionService& wf, Chan<bool> reload_event,
                                           Chan<bool> reconnect, Chan<bool> event,
                                           IoCore io) -> Result<std::unique_ptr<Manager>> {
    logger::Log& log = vmwp::log::Handle();
    auto live = config::sConfig().Get();
    config::Config cfg = live ? *live : config::Config{};
    auto deps = DefaultServiceDeps(log, cfg, io);
    auto s = std::make_unique<service>(ctx, client, wf, std::move(reload_event), std::move(reconnect),
                                       std::move(event), std::move(cfg), log, std::move(deps));
    if (Error err = s->start(tx); err) return err;
    return std::unique_ptr<Manager>(std::move(s));
  };
  return ctor;
}

}  // namespace vmwp::hosts
