// The hosts service: the plugin's owner of the managed hosts.
//
// At start-up it fetches the host list from the data center (web function and decipher
// channel), publishes it as the managed-host list and builds one entry per host: a long-lived
// vSphere client and a heartbeat task. Afterwards it keeps the table current:
//   * on a hosts-update request it fetches a new list, deregisters removed hosts, rebuilds the
//     table, registers added hosts and signals the hosts change;
//   * while heartbeats report failed health checks it runs reconnect passes with an exponential
//     back-off (100 ms x 2^attempts, capped by reconnectMaxInterval, starting again after the
//     cap). A pass rebuilds only the entries whose last check failed and the managed hosts that
//     have no entry (their client could not be built); healthy entries keep their client,
//     session, heartbeat and counter. Passes go on while some host has no entry, so a host that
//     was down while its entry was built comes back without waiting for another host's failure
//     or a hosts update. A passing check of one host does not shorten the pauses while another
//     host is in trouble;
//   * it replaces the client of a single host when that client reports a lost session.
// Entries dropped by any of these are released by a background task: their clients log out
// there (each logout bounded), never under the service's locks.
//
// Tasks (all owned by the service and ended by Shutdown): the update listener, the hosts-queue
// task, the reconnect listener, at most one reconnect loop, the release of dropped entries, and
// while entries are built, up to eight logins at once. The heartbeats have no thread of their own:
// they run on the I/O core given to the service (timers, asynchronous health probes, and the
// core's pool for the steps that block), so the threads do not grow with the hosts. An entry is
// put in place, and its heartbeat started, as soon as its own client is made: a host whose login
// stalls holds up no other host.
//
// Waiting: the hosts-queue task is the only reader of the reset-client queue and never waits for
// the rebuild lock: it keeps taking reset-client signals while it waits to hand a host list or a
// replacement to the update listener, which makes both. So an update or replacement that causes
// a reset-client signal (a client used under the rebuild lock finds its session lost) cannot wait
// for a hosts-queue task that waits for it.
//
// Locks, in the order they may be taken: rebuildMu_ (one update, reconnect pass or single-client
// replacement at a time, held for its whole sequence; a reconnect pass does not hold it while
// it waits for its back-off, so an update that arrives meanwhile goes first), then hostsMu_ (the
// host table, held only for table access, never while waiting or calling out). clientsMu_ and
// shutdownMu_ are taken alone.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/logger/logger.h"
#include "common/reactor/reactor.h"
#include "common/runtime/backoff.h"
#include "common/runtime/context.h"
#include "common/runtime/tasks.h"
#include "common/runtime/thread_annotations.h"
#include "config/config.h"
#include "hosts/heartbeat.h"
#include "hosts/types.h"
#include "registration/registration.h"
#include "util/agent/client.h"
#include "vmware/client.h"
#include "vsphere/async_http.h"
#include "webfunction/webfunction.h"

namespace vmwp::hosts {

namespace rm = resourceModel::vmware;

class Manager : public config::HostsProvider {
 public:
  // The disconnected-host queue of the current client generation.
  virtual Chan<rm::HostStatus> Disconnected() = 0;
  // A new table from host UUID to identity and client, one element per entry.
  virtual HostDataMap GetAllHosts() = 0;
  // The host/guest trees of every entry; hosts whose tree fails are logged and skipped.
  virtual Result<std::vector<rm::Server>> GetHostsInformation(const std::string& tx) = 0;
  // Orderly stop: ends every task of the service and logs out, in parallel, the vSphere session
  // of every per-host client it built (also clients that callers of GetAllHosts still hold;
  // their later calls fail). Returns within about 5 s even when a server does not answer: a
  // logout still running then is abandoned. Later calls return at once; afterwards the table is
  // empty and the disconnected-host queue closed.
  virtual void Shutdown(const std::string& tx) = 0;
};

// What the entries run on: the I/O core of the heartbeats and the asynchronous client of their
// health probes (both borrowed; they outlive the service; without `probes` the probes block on
// the core's pool), and the transport the per-host clients share for their SOAP calls (without
// it each client makes its own: a TLS context, a pool and buffers per host).
struct IoCore {
  reactor::Reactor* reactor = nullptr;
  vsphere::AsyncHttpsClient* probes = nullptr;
  std::shared_ptr<vsphere::RoundTripper> transport;
};

// Collaborators of the service; the defaults are the real ones.
struct ServiceDeps {
  std::shared_ptr<vmware::NewClientService> newClientService;
  std::shared_ptr<registration::DeRegisterService> deregisterService;
  std::shared_ptr<registration::RegisterationFactory> registerFactory;
  // Builds the registration factory each heartbeat keeps.
  std::function<std::shared_ptr<registration::RegisterationFactory>()> newRegisterFactory;
  // Pause after a failed host-list fetch.
  Duration fetchPause = std::chrono::seconds(3);
  // Clock of the reconnect back-off (borrowed); the heartbeats' pauses are measured on the
  // I/O core's clock.
  Clock* clock = &Clock::Real();
  // The I/O core of the heartbeats (borrowed; required).
  reactor::Reactor* reactor = nullptr;
  // How long Shutdown waits for logouts before it abandons them.
  Duration logoutBudget = std::chrono::seconds(4);
};

ServiceDeps DefaultServiceDeps(logger::Log& log, const config::Config& cfg, IoCore io);

class service final : public Manager {
 public:
  // Use NewService; the constructor only stores its arguments.
  service(const Context& ctx, agent::Client& agent_client, webfunction::WebFunctionService& webfunction_ser,
          Chan<bool> reload_event, Chan<bool> reconnect, Chan<bool> event, config::Config cfg, logger::Log& log,
          ServiceDeps deps);
  ~service() override;  // Shutdown (if not yet done)

  Chan<rm::HostStatus> Disconnected() override;
  HostDataMap GetAllHosts() override;
  Result<std::vector<rm::Server>> GetHostsInformation(const std::string& tx) override;
  Chan<std::vector<model::Host>> Hosts(const std::string& tx) override;
  void Shutdown(const std::string& tx) override;

  // Construction steps 2 to 4: fetch, initialise, start the listeners.
  Error start(const std::string& tx);

  // The pieces, exposed for tests.
  static std::pair<std::vector<model::Host>, std::vector<model::Host>> checkForModifiedHosts(
      const std::vector<model::Host>& old_list, const std::vector<model::Host>& new_list);
  Duration waitForNextCheck(const std::string& tx);  // returns the pause it slept
  int32_t reconnectStatus() const { return reconnectStatus_.load(); }
  // Managed hosts (distinct UUIDs) without an entry after the last change of the table.
  size_t missingHosts() const { return missing_.load(); }

 private:
  struct managedHost {
    std::shared_ptr<hostHeartbeat> hb;
    Chan<std::string> stopHeartbeat;
    HostInformation hostInformation;
    std::shared_ptr<vmware::Client> client;
  };

  Result<std::vector<model::Host>> getHostsData(const std::string& tx);
  Result<std::vector<model::Host>> fetchWithAttempts(const std::string& tx, const char* message);
  void initHosts(const std::vector<model::Host>& list, const std::string& tx) REQUIRES(rebuildMu_);
  int buildEntries(const std::vector<model::Host>& list, const std::string& tx);
  Error populateHost(const Context& ctx, const model::Host& host, const std::string& tx);
  // Connects and logs in a new client for `host` (safe to run for several hosts at once).
  Result<std::unique_ptr<vmware::Client>> makeClient(const Context& ctx, const model::Host& host);
  // Puts `host`'s entry with `client` in the table (replacing an older one) and starts its
  // heartbeat. Safe to run for several hosts at once.
  void installHost(const Context& ctx, const model::Host& host, std::unique_ptr<vmware::Client> client,
                   const std::string& tx);
  void stopHeartbeat(const managedHost& entry, const std::string& address);
  void deleteHostFromManagedHostList(const std::vector<model::Host>& list, const std::string& tx);
  HostDataMap getClientUUIDMap(const std::vector<model::Host>& list);
  void listenForUpdates(const std::vector<model::Host>& list, const std::string& tx);
  void updateHosts(const std::vector<model::Host>& list, const std::string& tx);
  void hostsQueueTask(Chan<std::vector<model::Host>> queue);
  void listenForReconnect();
  void startReconnectLoop();
  void reconnectHosts();
  void reconnectPass(const std::string& tx);
  void reconnectClient(const std::string& tx, const std::string& uuid);
  void signalHostsChange();
  // A login to the host of `uuid` is being tried now; true when one was tried less than a
  // second ago (the reconnect loop leaves such a host to a later pass).
  void noteLoginAttempt(const std::string& uuid);
  bool loginTriedRecently(const std::string& uuid);
  // Counts the managed hosts without an entry (caller holds rebuildMu_); when there are any, a
  // reconnect loop retries them.
  void noteMissingHosts() REQUIRES(rebuildMu_);
  // True while some managed host has no entry or some entry's last check failed.
  bool troubled();
  // Releases dropped entries in a background task (their clients log out there).
  void retire(std::vector<managedHost> entries);
  // Every client built so far that still exists.
  std::vector<std::shared_ptr<vmware::Client>> liveClients();

  Context ctx_;           // the service's root context (a child of the shutdown context)
  CancelFunc stopAll_;    // ends the root context (Shutdown)
  config::Config cfg_;    // copy; its hosts-provider hook points at this service
  logger::Log& log_;
  agent::Client& agentClient_;
  webfunction::WebFunctionService& webfunctionSer_;
  ServiceDeps deps_;
  Chan<bool> reloadEvent_;
  Chan<bool> reconnect_;
  Chan<bool> event_;
  Chan<std::string> resetClientCh_ = Chan<std::string>::Make();
  // Replacements asked for on the reset-client queue, handed from the hosts-queue task to the
  // update listener (hand-off).
  Chan<std::string> resetWork_ = Chan<std::string>::Make();

  Mutex rebuildMu_ ACQUIRED_BEFORE(hostsMu_);  // see the lock order above
  std::vector<model::Host> managed_ GUARDED_BY(rebuildMu_);  // the list of the last initialisation
  // Closes the disconnected-host queue of the present generation when the generation ends.
  CancelHook generationEnd_ GUARDED_BY(rebuildMu_);

  Mutex hostsMu_;
  std::map<std::string, managedHost> hosts_ GUARDED_BY(hostsMu_);
  Chan<rm::HostStatus> ch_ GUARDED_BY(hostsMu_);
  CancelFunc cancelFn_ GUARDED_BY(hostsMu_);

  Mutex clientsMu_;
  std::vector<std::weak_ptr<vmware::Client>> built_ GUARDED_BY(clientsMu_);

  Mutex loginMu_;  // a leaf: taken alone or inside hostsMu_
  std::map<std::string, Clock::TimePoint> lastLogin_ GUARDED_BY(loginMu_);  // by host UUID

  Mutex shutdownMu_;  // held for the whole of Shutdown
  bool shutDown_ GUARDED_BY(shutdownMu_) = false;

  std::atomic<int32_t> reconnectStatus_{0};
  std::atomic<bool> reconnectLoopRunning_{false};
  std::atomic<size_t> missing_{0};
  Backoff reconnectBackoff_;  // taken by the reconnect loop, reset by the reconnect listener

  TaskGroup tasks_;
};

// The hosts-service constructor (replaceable): shutdown context, agent client, transaction id,
// web-function service, ReloadEvent, reconnect, Event, and the I/O core of the heartbeats.
using HostsServiceConstructor = std::function<Result<std::unique_ptr<Manager>>(
    const Context&, agent::Client&, const std::string&, webfunction::WebFunctionService&, Chan<bool>, Chan<bool>,
    Chan<bool>, IoCore)>;
HostsServiceConstructor& NewHostsService();

}  // namespace vmwp::hosts
