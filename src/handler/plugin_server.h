// The plugin server: serves the agent core's requests on the core-to-plugin pipe.
//
// `Process` reads connections concurrently and takes their requests one at a time on the
// calling thread, in the order the requests were completely received: each connection is read by
// a reader task of its own (at most kMaxReadingConnections connections are read or handled at
// once; further clients wait in the pipe's queue), so a silent or slow client never holds up the
// others. For each request the loop routes it by path through the route table (`registerRoutes`,
// the one place where handlers are wired to paths), writes the handler's answer or an error
// answer, and closes the connection. A request on the shutdown path ends the loop after its
// answer has been written.
//
// Requests that talk to vSphere (credential validation, the host list, the data requests and
// power actions) are handled on tasks of their own, at most kMaxVsphereRequests at once (later
// ones wait for a turn on their task), each writing its own answer when its handler returns: a
// server that does not answer delays only the request waiting for it, and the loop goes on
// serving, so a shutdown or a hosts update is answered at once meanwhile. Each answer means what
// it means when handled in line (a power action answers 204 once the action is done). The other
// requests (shutdown, configuration reload, hosts update, unknown paths) are handled in line.
//
// Error answers: 404 "ErrInvalidPluginPath" when no route matches; 500 "ErrVmwareMsgListener"
// when the request cannot be read; 500 with the handler's error text when a handler fails.
// A connection that closes without sending anything gets no answer.
//
// Time limits: a connection must deliver its request head within kRequestHeadLimit (5 s) and the
// whole request within kRequestReadLimit (30 s); writing one answer may take at most
// kResponseWriteLimit (30 s). A peer that stays silent gets the "ErrVmwareMsgListener" answer
// and is disconnected.
//
// Stopping: cancelling the shutdown context (a shutdown request after its answer, or a console
// interrupt) closes the listener and every connection still being read, so the loop ends at
// once even while it waits; a request being handled in line is finished first. Requests on their
// own tasks see the shutdown context end: a validation or power action in progress is cut short
// (and answered as failed), one still waiting for its turn is closed unanswered.
//
// Thread-safety: Process runs on one thread. The request tasks and the tasks that handlers start
// belong to the server, which waits for them when it is destroyed (they end with the shutdown
// context).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "broadcast/common_broadcaster.h"
#include "broadcast/scheduler.h"
#include "common/logger/logger.h"
#include "common/pipes/pipe.h"
#include "common/protocol/http.h"
#include "common/runtime/context.h"
#include "common/runtime/holder.h"
#include "common/runtime/limiter.h"
#include "common/runtime/tasks.h"
#include "config/checksum_file.h"
#include "config/config.h"
#include "listeners/hosts_listener.h"
#include "util/agent/client.h"

namespace vmwp::hosts {
class Manager;
}

namespace vmwp::handler {

// No route matched the request's path.
extern const Error ErrInvalidPluginPath;
// The request could not be read.
extern const Error ErrVmwareMsgListener;

inline constexpr std::chrono::seconds kRequestHeadLimit{5};
inline constexpr std::chrono::seconds kRequestReadLimit{30};
inline constexpr int kMaxReadingConnections = 64;
inline constexpr int kMaxVsphereRequests = 8;
inline constexpr std::chrono::seconds kResponseWriteLimit{30};

// The timeout of the one-off client that reports a pipe failure to the core.
inline constexpr std::chrono::seconds kFailureReportTimeout{30};

// Creates the server pipe with the process's pipe configuration. On failure: logs
// "failed to create pipe '%s' - %s", reports the error text to the core on `clientPipeName`
// (path `dataPath`, through a one-off agent client's Send), logs "send error to agent" when the
// report got through, and returns the creation error (or the report's error when it failed).
Result<std::unique_ptr<pipes::Listener>> CreateAgentToPluginPipe(const std::string& dataPath,
                                                                 const std::string& serverPipeName,
                                                                 const std::string& clientPipeName,
                                                                 const std::string& tx);
// The same with the logger and pipe configuration given.
Result<std::unique_ptr<pipes::Listener>> CreateAgentToPluginPipe(logger::Log& log, const config::PipeConfig& pipeCfg,
                                                                 const std::string& dataPath,
                                                                 const std::string& serverPipeName,
                                                                 const std::string& clientPipeName,
                                                                 const std::string& tx);

class PluginServer {
 public:
  virtual ~PluginServer() = default;
  // Serves until the shutdown context is cancelled, then returns without error (a listener
  // closed by someone else ends it with that error). Closes the listener on every way out.
  virtual Error Process(const Context& ctx, pipes::Listener& listener, const std::string& tx) = 0;
};

// What the plugin server is built with (Bootstrap fills it).
struct PluginServerDeps {
  logger::Log* Log = nullptr;              // the process logger
  config::Config Cfg;                      // route paths and the shutdown path come from here
  Context ShutdownCtx;                     // the shutdown context
  vmwp::CancelFunc CancelShutdown;         // cancels the shutdown context
  Holder<Context>* CtxReloadCfg = nullptr;     // the reload context holder
  Holder<vmwp::CancelFunc>* CancelReload = nullptr;  // the reload cancel holder
  agent::Client* AgentClient = nullptr;    // the shared agent client
  Chan<bool> ReloadEvent;                  // restarts the real-time listener
  Chan<bool> Event;                        // asks the hosts service to fetch the host list
  hosts::Manager* Hm = nullptr;            // the hosts manager (host-list handler)
  // The common broadcaster of start-up: the data handlers send through it.
  std::shared_ptr<broadcast::BroadcasterSer> CommonBroadcaster;
  // The reload handler restarts the broadcast loops with these.
  broadcast::StartFunc StartBroadcast;
  std::function<std::shared_ptr<broadcast::BroadcasterSer>(std::shared_ptr<const config::Config>)>
      NewCommonBroadcaster;
  // The checksum file (events windows of the data handlers); outlives the server.
  config::CfgDal* ChecksumFile = nullptr;
  Duration RequestHeadLimit = kRequestHeadLimit;  // tests shorten them
  Duration RequestReadLimit = kRequestReadLimit;
};

class PluginServerImpl final : public PluginServer {
 public:
  explicit PluginServerImpl(PluginServerDeps deps);
  ~PluginServerImpl() override;  // waits for the tasks that handlers started

  Error Process(const Context& ctx, pipes::Listener& listener, const std::string& tx) override;

  // The route table, built anew for every connection (handler objects keep no state between
  // requests), in the fixed order of the table; the first matching route wins.
  std::vector<protocol::Route> registerRoutes() { return buildRoutes(nullptr); }

 private:
  struct Arrival;
  // The route table; `ownTask` (when given) receives, per route, whether its requests are
  // handled on a task of their own.
  std::vector<protocol::Route> buildRoutes(std::vector<bool>* ownTask);
  // Reads one request from `conn` (on a reader task).
  std::shared_ptr<Arrival> readRequest(std::shared_ptr<pipes::Conn> conn);
  // Whether the request read is handled on a task of its own.
  static bool OnOwnTask(const Arrival& a);
  // Handles one received request and writes its answer (on the serving thread, or on the
  // request's own task).
  void handleRequest(Arrival& a, const std::string& tx);
  void sendErrorResponse(Arrival& a, const std::string& tx, protocol::ResponseStatus status, const Error& err);

  PluginServerDeps d_;
  logger::Log& log_;
  // Shared by the hosts-update handlers of every connection: whether a signal is on its way.
  std::shared_ptr<listeners::handleHostsListener::Signalling> hostsUpdates_ =
      std::make_shared<listeners::handleHostsListener::Signalling>();
  Limiter vsphereTurns_{kMaxVsphereRequests};   // turns of the requests on tasks of their own
  TaskGroup tasks_;                               // request tasks and tasks started by handlers
};

}  // namespace vmwp::handler
