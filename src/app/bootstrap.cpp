#include "app/bootstrap.h"

#include <chrono>
#include <exception>
#include <thread>

#include "app/args.h"
#include "app/memory_keeper.h"
#include "broadcast/common_broadcaster.h"
#include "broadcast/realtime.h"
#include "broadcast/scheduler.h"
#include "broadcast/table.h"
#include "checksum/checksum.h"
#include "clock/clock.h"
#include "config/checksum_file.h"
#include "common/logger/logger.h"
#include "common/reactor/reactor.h"
#include "common/runtime/format.h"
#include "common/runtime/tasks.h"
#include "handler/plugin_server.h"
#include "hosts/service.h"
#include "processors/hostdown.h"
#include "util/agent/client.h"
#include "vsphere/async_http.h"
#include "webfunction/webfunction.h"

namespace vmwp::app {

namespace {

// How long an orderly stop may take. The hosts service logs its sessions out within a limit of
// its own; whatever still runs after this (a component that broke its own limit) is left to
// the end of the process, so the process always ends promptly.
constexpr std::chrono::milliseconds kStopLimit{4500};

// Threads of the I/O core's pool: the heartbeats' blocking steps (the signal to the hosts
// service, the message to the core) are short, and the core serves one connection at a time.
constexpr size_t kIoWorkers = 3;
// Connections the health probes keep open to one server: the probes of many hosts behind one
// vCenter share them.
constexpr size_t kProbeConnsPerServer = 4;
// How often the memory keeper looks for free memory the process holds (a look reads two figures).
constexpr Duration kMemoryLook = std::chrono::milliseconds(500);

// The long-lived components of one run. Members are released in reverse order: the tasks first
// (they use the components), then the server (it waits for its handlers' tasks), the host-down
// processor, the hosts service, the clients and the listener, and last the I/O core the
// heartbeats ran on.
struct Wiring {
  std::unique_ptr<reactor::Reactor> io;
  std::unique_ptr<MemoryKeeper> memory;
  std::unique_ptr<vsphere::AsyncHttpsClient> probes;
  std::unique_ptr<pipes::Listener> listener;
  std::unique_ptr<agent::pipeClient> agentClient;
  std::unique_ptr<webfunction::WebFunctionService> webFunction;
  std::unique_ptr<hosts::Manager> hostsManager;
  std::unique_ptr<processors::HostDownProcessorIface> hostDown;
  std::unique_ptr<config::ChecksumFile> checksumFile;
  // Owns the broadcast loops; destroyed (after the contexts were cancelled) before the
  // components they borrow.
  std::unique_ptr<broadcast::Scheduler> scheduler;
  std::unique_ptr<handler::PluginServerImpl> server;
  TaskGroup tasks;
};

// The orderly stop of a run, on every way out of it (served to the end, failed, or interrupted
// by a fault): cancels the shutdown and reload contexts, stops the hosts service, joins every
// task and releases the components, all within kStopLimit.
class Stopper {
 public:
  Stopper(std::unique_ptr<Wiring>& w, CancelFunc cancel_shutdown, CancelHolder& reload_cancel, std::string tx)
      : w_(w), cancelShutdown_(std::move(cancel_shutdown)), reloadCancel_(reload_cancel), tx_(std::move(tx)) {}
  Stopper(const Stopper&) = delete;
  Stopper& operator=(const Stopper&) = delete;

  ~Stopper() {
    cancelShutdown_();
    if (CancelFunc c = reloadCancel_.Get(); c) c();
    logger::Log& log = vmwp::log::Handle();
    const bool started = w_->hostsManager != nullptr;
    if (started) log.Info(tx_, "Stopping vmware plugin...");

    auto [stopped, markStopped] = WithCancel(Context::Background());
    auto body = [markStopped = markStopped, tx = tx_](std::unique_ptr<Wiring> w) {
      try {
        // The hosts service ends its tasks and logs out every vSphere session it holds (bounded
        // by its own limit) before anything is released.
        if (w && w->hostsManager) w->hostsManager->Shutdown(tx);
        w.reset();
      } catch (...) {
        // A release that throws leaves the rest to the end of the process.
        (void)w.release();
      }
      markStopped();
    };
    std::thread stopper;
    try {
      stopper = std::thread(body, std::move(w_));
    } catch (...) {
      body(std::move(w_));  // no thread to be had: stop here, without a limit
    }
    if (stopped.WaitFor(kStopLimit)) {
      if (stopper.joinable()) stopper.join();
      if (started) log.Info(tx_, "vmware plugin stopped");
      return;
    }
    log.Error(tx_, "", "vmware plugin did not stop within %v; the process ends regardless",
              std::chrono::duration_cast<Duration>(kStopLimit));
    // The stop still runs on its own thread, which owns what it releases; the process ends
    // without waiting for it.
    if (stopper.joinable()) stopper.detach();
  }

 private:
  std::unique_ptr<Wiring>& w_;
  CancelFunc cancelShutdown_;
  CancelHolder& reloadCancel_;
  std::string tx_;
};

Error Run(const Context& shutdown, std::shared_ptr<const config::Config> cfg, CancelFunc cancel_shutdown,
          ContextHolder& reload_ctx, CancelHolder& reload_cancel, const std::string& tx) {
  logger::Log& log = vmwp::log::Handle();
  const ArgDefaults& args = Defaults();
  auto w = std::make_unique<Wiring>();
  Stopper stop(w, cancel_shutdown, reload_cancel, tx);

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

  // B5. The hosts service, its heartbeats on the I/O core: one thread for timers and the
  // asynchronous health probes (the process's probe client: the same limits, one keep-alive
  // connection per server reused by every probe), and a small pool for the steps that block.
  w->io = std::make_unique<reactor::Reactor>(reactor::Options{.workers = kIoWorkers});
  w->memory = std::make_unique<MemoryKeeper>(*w->io, kMemoryLook);
  w->probes = std::make_unique<vsphere::AsyncHttpsClient>(*w->io, vsphere::HttpOptions{}, kProbeConnsPerServer);
  // The per-host clients' SOAP calls share one transport: one TLS context, one pool of kept
  // connections and buffers for all of them, not one each.
  auto clientTransport = std::make_shared<vsphere::HttpsClient>();
  auto hm = hosts::NewHostsService()(shutdown, *w->agentClient, tx, *w->webFunction, reloadEvent, reconnect, event,
                                     hosts::IoCore{w->io.get(), w->probes.get(), clientTransport});
  if (!hm) return Wrap(hm.error(), "failed to create new hosts service");
  w->hostsManager = std::move(*hm);

  // B6. The host-down processor on the first generation's disconnected-host queue.
  w->hostDown = processors::NewHostDownProcessor()(cfg->AgentPath.Data, cfg->AgentPath.Registration,
                                                   cfg->AgentPath.Heartbeat, cfg->AgentPath.WebFunction,
                                                   *w->agentClient, nullptr);
  w->tasks.Spawn([p = w->hostDown.get(), ctx = shutdown, q = w->hostsManager->Disconnected(), tx] {
    p->Handle(ctx, q, tx);
  });

  // B7. Change detection with the checksum file beside the configuration file, the common
  // broadcaster, and the broadcast loops.
  // Slot changes reach the file within a second, the changes of that second in one write.
  w->checksumFile = std::make_unique<config::ChecksumFile>(GetServiceInit().GetConfigPath(), std::chrono::seconds(1));
  auto newCommonBroadcaster = [file = w->checksumFile.get(), client = w->agentClient.get(),
                               &log](std::shared_ptr<const config::Config> c) -> std::shared_ptr<broadcast::BroadcasterSer> {
    return std::make_shared<broadcast::BroadCast>(checksum::GetHandler(*file, std::move(c), log), *client,
                                                  clock::NewClock(), log);
  };
  broadcast::SchedulerDeps sd;
  sd.log = &log;
  broadcast::TableSources sources;
  sources.log = &log;
  sources.checksumFile = w->checksumFile.get();
  sd.table = broadcast::NewTableBuilder(std::move(sources));
  broadcast::RealTimeSources realTime;
  realTime.log = &log;
  sd.realTime = broadcast::NewRealTimeBuilder(std::move(realTime));
  w->scheduler = std::make_unique<broadcast::Scheduler>(std::move(sd));
  broadcast::StartFunc startBroadcast = broadcast::StartFunction(*w->scheduler);
  auto commonBroadcaster = newCommonBroadcaster(cfg);
  startBroadcast(shutdown, *w->agentClient, commonBroadcaster, w->hostsManager.get(), reload_ctx.Get(), tx,
                 reloadEvent);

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
  deps.CommonBroadcaster = commonBroadcaster;
  deps.StartBroadcast = startBroadcast;
  deps.NewCommonBroadcaster = newCommonBroadcaster;
  deps.ChecksumFile = w->checksumFile.get();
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
