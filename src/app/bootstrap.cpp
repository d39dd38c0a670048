#include "app/bootstrap.h"

#include <exception>

#include "app/args.h"
#include "common/logger/logger.h"
#include "common/runtime/format.h"
#include "common/runtime/tasks.h"
#include "handler/plugin_server.h"
#include "hosts/service.h"
#include "processors/hostdown.h"
#include "util/agent/client.h"
#include "webfunction/webfunction.h"

namespace vmwp::app {

namespace {

// The long-lived components of one run. They live until the process ends; their tasks are not
// joined at exit (the process ends with them).
struct Wiring {
  std::unique_ptr<pipes::Listener> listener;
  std::unique_ptr<agent::pipeClient> agentClient;
  std::unique_ptr<webfunction::WebFunctionService> webFunction;
  std::unique_ptr<hosts::Manager> hostsManager;
  std::unique_ptr<processors::HostDownProcessorIface> hostDown;
  std::unique_ptr<handler::PluginServerImpl> server;
  TaskGroup tasks;
};

Error Run(const Context& shutdown, std::shared_ptr<const config::Config> cfg, CancelFunc cancel_shutdown,
          ContextHolder& reload_ctx, CancelHolder& reload_cancel, const std::string& tx) {
  logger::Log& log = vmwp::log::Handle();
  const ArgDefaults& args = Defaults();
  // Released into a process-lifetime holder: other tasks may still use the components while
  // the process ends.
  static Wiring* w = nullptr;
  w = new Wiring();

  // B1. The server pipe (a failure is reported to the core by CreateAgentToPluginPipe).
  auto listener = handler::CreateAgentToPluginPipe(cfg->AgentPath.Data, args.CoreToPluginPipe, args.PluginToCorePipe, tx);
  if (!listener) return listener.error();
  w->listener = std::move(*listener);

  // B2. The agent client.
  w->agentClient = agent::NewPipeClient(log, args.PluginToCorePipe, cfg->BrokerPath.Vmware, cfg->BrokerPath.Heartbeat);
  w->agentClient->SetTimeout(std::chrono::seconds(30));

  // B3. The signal queues.
  auto reloadEvent = Chan<bool>::Make();
  auto reconnect = Chan<bool>::Make();
  auto event = Chan<bool>::Make();

  // B4. The web-function service with the decipher-channel settings.
  w->webFunction = std::make_unique<webfunction::serviceImpl>(
      log, webfunction::webfunctionService{"decipher-service-channel", "/handshake", "/data", ""});

  // B5. The hosts service.
  auto hm = hosts::NewHostsService()(shutdown, *w->agentClient, tx, *w->webFunction, reloadEvent, reconnect, event);
  if (!hm) return Wrap(hm.error(), "failed to create new hosts service");
  w->hostsManager = std::move(*hm);

  // B6. The host-down processor on the first generation's disconnected-host queue.
  w->hostDown = processors::NewHostDownProcessor()(cfg->AgentPath.Data, cfg->AgentPath.Registration,
                                                   cfg->AgentPath.Heartbeat, cfg->AgentPath.WebFunction,
                                                   *w->agentClient, nullptr);
  w->tasks.Spawn([p = w->hostDown.get(), ctx = shutdown, q = w->hostsManager->Disconnected(), tx] {
    p->Handle(ctx, q, tx);
  });

  // B7. Broadcasting joins here.

  // B8. The plugin server, serving on this thread until shutdown.
  handler::PluginServerDeps deps;
  deps.Log = &log;
  deps.Cfg = *cfg;
  deps.ShutdownCtx = shutdown;
  deps.CancelShutdown = cancel_shutdown;
  deps.CtxReloadCfg = &reload_ctx;
  deps.CancelReload = &reload_cancel;
  deps.AgentClient = w->agentClient.get();
  deps.ReloadEvent = reloadEvent;
  deps.Event = event;
  deps.Hm = w->hostsManager.get();
  w->server = std::make_unique<handler::PluginServerImpl>(std::move(deps));
  if (Error err = w->server->Process(shutdown, *w->listener, tx); err) {
    return Wrap(err, "failed to start plugin server");
  }
  return {};
}

}  // namespace

Error Bootstrap(const Context& shutdown, std::shared_ptr<const config::Config> cfg, CancelFunc cancel_shutdown,
                ContextHolder& reload_ctx, CancelHolder& reload_cancel, const std::string& tx) {
  try {
    return Run(shutdown, std::move(cfg), std::move(cancel_shutdown), reload_ctx, reload_cancel, tx);
  } catch (const std::exception& ex) {
    return Errorf("fatal error: %s", ex.what());
  } catch (...) {
    return Error::New("fatal error: unknown fault");
  }
}

}  // namespace vmwp::app
