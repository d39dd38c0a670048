// The hosts service: the plugin's owner of the managed hosts.
//
// At start-up it fetches the host list from the data center (web function and decipher
// channel), publishes it as the managed-host list and builds one entry per host: a long-lived
// vSphere client and a heartbeat task. Afterwards it keeps the table current:
//   * on a hosts-update request it fetches a new list, deregisters removed hosts, rebuilds the
//     table, registers added hosts and signals the hosts change;
//   * while heartbeats report failed health checks it rebuilds the whole table with an
//     exponential back-off (100 ms x 2^attempts, capped by reconnectMaxInterval);
//   * it replaces the client of a single host when that client reports a lost session.
//
// Tasks (all owned by the service and ended by its context): the update listener, the
// hosts-queue task, the reconnect listener, at most one reconnect loop, one heartbeat per entry
// and one watcher per client generation.
//
// Locks: the host table has its own lock, held only for table access; an update, a reconnect
// pass and a single-client replacement each hold the rebuild lock for their whole sequence (a
// reconnect pass does not hold it while it waits for its back-off, so an update that arrives
// meanwhile goes first).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/logger/logger.h"
#include "common/runtime/context.h"
#include "common/runtime/tasks.h"
#include "config/config.h"
#include "hosts/heartbeat.h"
#include "hosts/types.h"
#include "registration/registration.h"
#include "util/agent/client.h"
#include "vmware/client.h"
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
};

ServiceDeps DefaultServiceDeps(logger::Log& log, const config::Config& cfg);

class service final : public Manager {
 public:
  // Use NewService; the constructor only stores its arguments.
  service(const Context& ctx, agent::Client& agent_client, webfunction::WebFunctionService& webfunction_ser,
          Chan<bool> reload_event, Chan<bool> reconnect, Chan<bool> event, config::Config cfg, logger::Log& log,
          ServiceDeps deps);
  ~service() override;  // ends every task of the service and waits for them

  Chan<rm::HostStatus> Disconnected() override;
  HostDataMap GetAllHosts() override;
  Result<std::vector<rm::Server>> GetHostsInformation(const std::string& tx) override;
  Chan<std::vector<model::Host>> Hosts(const std::string& tx) override;

  // Construction steps 2 to 4: fetch, initialise, start the listeners.
  Error start(const std::string& tx);

  // The pieces, exposed for tests.
  static std::pair<std::vector<model::Host>, std::vector<model::Host>> checkForModifiedHosts(
      const std::vector<model::Host>& old_list, const std::vector<model::Host>& new_list);
  Duration waitForNextCheck(const std::string& tx);  // returns the pause it slept
  int32_t reconnectStatus() const { return reconnectStatus_.load(); }

 private:
  struct managedHost {
    std::shared_ptr<hostHeartbeat> hb;
    Chan<std::string> stopHeartbeat;
    HostInformation hostInformation;
    std::shared_ptr<vmware::Client> client;
  };

  Result<std::vector<model::Host>> getHostsData(const std::string& tx);
  Result<std::vector<model::Host>> fetchWithAttempts(const std::string& tx, const char* message);
  void initHosts(const std::vector<model::Host>& list, const std::string& tx);
  Error populateHost(const Context& ctx, const model::Host& host, const std::string& tx);
  void stopHeartbeat(const managedHost& entry, const std::string& address);
  void deleteHostFromManagedHostList(const std::vector<model::Host>& list, const std::string& tx);
  HostDataMap getClientUUIDMap(const std::vector<model::Host>& list);
  void listenForUpdates(const std::vector<model::Host>& list, const std::string& tx);
  void updateHosts(const std::vector<model::Host>& list, const std::string& tx);
  void hostsQueueTask(Chan<std::vector<model::Host>> queue);
  void listenForReconnect();
  void reconnectHosts();
  void reconnectClient(const std::string& tx, const std::string& uuid);
  void signalHostsChange();

  Context ctx_;           // the service's root context (a child of the shutdown context)
  CancelFunc stopAll_;    // ends the root context when the service is destroyed
  config::Config cfg_;    // copy; its hosts-provider hook points at this service
  logger::Log& log_;
  agent::Client& agentClient_;
  webfunction::WebFunctionService& webfunctionSer_;
  ServiceDeps deps_;
  Chan<bool> reloadEvent_;
  Chan<bool> reconnect_;
  Chan<bool> event_;
  Chan<std::string> resetClientCh_ = Chan<std::string>::Make();

  std::mutex hostsMu_;  // guards hosts_, ch_, cancelFn_
  std::map<std::string, managedHost> hosts_;
  Chan<rm::HostStatus> ch_;
  CancelFunc cancelFn_;

  std::mutex rebuildMu_;  // one update, reconnect pass or single-client replacement at a time
  std::vector<model::Host> managed_;  // the list of the last initialisation (under rebuildMu_)

  std::atomic<int32_t> reconnectStatus_{0};
  std::atomic<int64_t> attempts_{0};
  std::atomic<bool> reconnectLoopRunning_{false};

  TaskGroup tasks_;
};

// The hosts-service constructor (replaceable): shutdown context, agent client, transaction id,
// web-function service, ReloadEvent, reconnect, Event.
using HostsServiceConstructor = std::function<Result<std::unique_ptr<Manager>>(
    const Context&, agent::Client&, const std::string&, webfunction::WebFunctionService&, Chan<bool>, Chan<bool>,
    Chan<bool>)>;
HostsServiceConstructor& NewHostsService();

}  // namespace vmwp::hosts
