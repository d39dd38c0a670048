// The per-host heartbeat: checks the host's health at a fixed cadence through its vSphere
// client, tells the hosts service after every check whether it passed (which drives the
// reconnect loop), and after every passed check sends a heartbeat message for the host to the
// agent core. A heartbeat answered 401 registers the host again in the background.
//
// Cycle: pause for the ping interval, then the back-off (100 ms x 2^failures, capped by the
// maximum attempt interval), then the check; after the check a stop on the stop queue or the end
// of the context ends the task. Pauses are slept on the clock of the parameters.
//
// Thread-safety: one task runs StartHearBeat; the counter and failure count belong to it.
// lastCheckFailed() may be read from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "common/logger/logger.h"
#include "common/runtime/backoff.h"
#include "common/runtime/context.h"
#include "common/runtime/tasks.h"
#include "config/config.h"
#include "hosts/types.h"
#include "registration/registration.h"
#include "util/agent/client.h"

namespace vmwp::hosts {

class HeartBeat {
 public:
  virtual ~HeartBeat() = default;
  // Runs the heartbeat task until a stop arrives or `ctx` ends.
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
  Clock* clock = &Clock::Real();  // borrowed; pauses are slept on it
};

class hostHeartbeat final : public HeartBeat {
 public:
  hostHeartbeat(logger::Log& log, HeartbeatParams p);
  ~hostHeartbeat() override;  // waits for registrations it started

  void StartHearBeat(const Context& ctx, const std::string& tx) override;

  // One check: health, the reconnect signal and, when healthy, the heartbeat message.
  void checkHeartBeat(const Context& ctx, const std::string& tx);
  // Sends one heartbeat with the current counter; the counter advances on 200 (or no answer).
  Error send(const std::string& tx);
  // The back-off pause before the next check.
  Duration backoff() const;

  int64_t counter() const { return p_.counter; }
  // Failed checks since the last passed one.
  int64_t attempts() const { return backoff_.attempts(); }
  // True from a failed check until the next passed one; false before the first check. Set
  // before the check's signal goes to the hosts service, so a reconnect pass started by that
  // signal sees it.
  bool lastCheckFailed() const { return lastCheckFailed_.load(); }

 private:
  logger::Log& log_;
  HeartbeatParams p_;
  Backoff backoff_;
  std::atomic<bool> lastCheckFailed_{false};
  TaskGroup registrations_;
};

}  // namespace vmwp::hosts
