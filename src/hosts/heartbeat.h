// The per-host heartbeat: checks the host's health at a fixed cadence through its vSphere
// client, tells the hosts service after every check whether it passed (which drives the
// reconnect loop), and after every passed check sends a heartbeat message for the host to the
// agent core. A heartbeat answered 401 registers the host again in the background.
//
// Cycle: a pause of the ping interval plus the back-off (100 ms x 2^failures, capped by the
// maximum attempt interval), then the check; after the check a stop on the stop queue or the end
// of the context ends the heartbeat. The next cycle starts only when the present one has ended,
// so nothing piles up when the core or a server is slow.
//
// The heartbeat has no thread of its own: it runs on the I/O core. The pause is a timer, the
// health probe an asynchronous exchange that ends within the ping interval (its deadline), and the
// steps that block (the signal to the hosts service, the message to the core, a registration) run
// on the core's pool. So any number of hosts heartbeat on a fixed set of threads.
//
// Thread-safety: the steps of one heartbeat run one after the other; the counter and failure
// count belong to them. lastCheckFailed() may be read from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "common/logger/logger.h"
#include "common/reactor/reactor.h"
#include "common/runtime/backoff.h"
#include "common/runtime/context.h"
#include "config/config.h"
#include "hosts/types.h"
#include "registration/registration.h"
#include "util/agent/client.h"

namespace vmwp::hosts {

class HeartBeat {
 public:
  virtual ~HeartBeat() = default;
  // Runs the heartbeat until a stop arrives or `ctx` ends.
  virtual void StartHearBeat(const Context& ctx, const std::string& tx) = 0;
};

struct HeartbeatParams {
  Duration pingInterval = std::chrono::seconds(10);
  Duration maxAttemptInterval = std::chrono::seconds(60);
  std::shared_ptr<vmware::Client> client;
  hosts::HostInformation hostInformation;
  config::Watchdog cfgWatchdog;
  agent::Client* agentClient = nullptr;
  std::string heartbeatPath;
  Chan<std::string> stopHeartbeat;
  int64_t counter = 0;
  std::shared_ptr<registration::RegisterationFactory> registerFactory;
  std::string registrationPath;
  Chan<bool> reconnect;
  // The I/O core the heartbeat runs on (borrowed); its clock measures the pauses.
  reactor::Reactor* reactor = nullptr;
};

// The longest a health probe may take whatever the ping interval (the probe client's limit).
inline constexpr Duration kProbeLimit = std::chrono::seconds(30);

class hostHeartbeat final : public HeartBeat {
 public:
  hostHeartbeat(logger::Log& log, HeartbeatParams p);
  ~hostHeartbeat() override;  // Stop(), then waits for the registrations it started

  // Starts the cycle on the I/O core and returns at once. Once only.
  void Start(const Context& ctx, const std::string& tx);
  // Waits until the heartbeat has ended (a stop taken, its context ended, or Stop).
  void Wait();
  // Start, then Wait.
  void StartHearBeat(const Context& ctx, const std::string& tx) override;
  // Ends the heartbeat now: no step starts any more, a probe in flight is abandoned, and a step
  // that runs is waited for. Idempotent.
  void Stop();

  // One check on the calling thread (the probe waited for), then the steps after it, as the
  // cycle makes them.
  void checkHeartBeat(const Context& ctx, const std::string& tx);
  // Sends one heartbeat with the current counter; the counter advances on 200 (or no answer).
  Error send(const std::string& tx);
  // The back-off pause before the next check.
  Duration backoff() const;
  // How long a probe may take: the ping interval, at most kProbeLimit.
  Duration probeLimit() const;

  int64_t counter() const { return p_.counter; }
  // Failed checks since the last passed one.
  int64_t attempts() const { return backoff_.attempts(); }
  // True from a failed check until the next passed one; false before the first check. Set
  // before the check's signal goes to the hosts service, so a reconnect pass started by that
  // signal sees it.
  bool lastCheckFailed() const { return lastCheckFailed_.load(); }

 private:
  // What follows a probe: the reconnect signal and, when healthy, the heartbeat message.
  void afterCheck(const vmware::HealthResult& h, const Context& ctx, const std::string& tx);
  // The address the probe asks about: the host's own behind a vCenter, else none (the client's).
  std::string probeAddress() const;
  void scheduleNext();       // the pause, then probe()
  void probe();              // on the I/O thread
  void endOfCycle();         // on the pool, after afterCheck
  void ended();

  logger::Log& log_;
  HeartbeatParams p_;
  Backoff backoff_;
  std::atomic<bool> lastCheckFailed_{false};
  // Registrations after a 401, on the pool; drained at destruction.
  reactor::Scope registrations_;

  // Set by Start.
  std::string tx_;
  Context ctx_;
  CancelFunc cancel_;
  std::unique_ptr<reactor::Scope> scope_;
  CancelHook onEnd_;  // the context's end is the heartbeat's
  Context ended_;
  CancelFunc markEnded_;
};

}  // namespace vmwp::hosts
