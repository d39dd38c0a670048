#include "handler/plugin_server.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <thread>

#include "broadcast/collectors.h"
#include "broadcast/table.h"
#include "common/runtime/format.h"
#include "listeners/action.h"
#include "listeners/controller.h"
#include "listeners/hosts_listener.h"
#include "listeners/metrics_handler.h"
#include "listeners/reload.h"
#include "listeners/shutdown.h"
#include "listeners/validate.h"
#include "vmware/metrics.h"

namespace vmwp::handler {

const Error ErrInvalidPluginPath = Error::New("ErrInvalidPluginPath");
const Error ErrVmwareMsgListener = Error::New("ErrVmwareMsgListener");

namespace {

// A route handler calling `method` of a handler object built for this connection.
template <class H>
protocol::HandleRoute Bind(std::shared_ptr<H> h, Result<protocol::Response> (H::*method)(const protocol::Request&)) {
  return [h = std::move(h), method](const protocol::Request& r) { return ((*h).*method)(r); };
}

// Pause after a failed Accept that is not the listener's end: 100 ms doubling up to 5 s, so a
// lasting failure (say, out of descriptors) neither spins nor floods the log.
Duration AcceptBackoff(int failures) {
  auto d = std::chrono::milliseconds(100) * (1LL << std::min(failures, 6));
  return std::min<Duration>(d, std::chrono::seconds(5));
}

}  // namespace

// --- pipe creation -------------------------------------------------------------------------------

Result<std::unique_ptr<pipes::Listener>> CreateAgentToPluginPipe(logger::Log& log, const config::PipeConfig& pipeCfg,
                                                                 const std::string& dataPath,
                                                                 const std::string& serverPipeName,
                                                                 const std::string& clientPipeName,
                                                                 const std::string& tx) {
  auto listener = pipes::GetPipeServer().CreatePipe(serverPipeName, pipeCfg);
  if (listener) return listener;
  const Error err = listener.error();
  log.Error(tx, "", "failed to create pipe '%s' - %s", serverPipeName, err);

  agent::pipeClient reporter(log, clientPipeName, "/errors", "", std::string(protocol::kLongRunningPlugin), true,
                             kFailureReportTimeout);
  auto sent = reporter.Send(tx, dataPath, err.Text());
  if (!sent) return sent.error();
  log.Info(tx, "send error to agent");
  return err;
}

Result<std::unique_ptr<pipes::Listener>> CreateAgentToPluginPipe(const std::string& dataPath,
                                                                 const std::string& serverPipeName,
                                                                 const std::string& clientPipeName,
                                                                 const std::string& tx) {
  return CreateAgentToPluginPipe(log::Handle(), config::GetPipeConfig()(), dataPath, serverPipeName, clientPipeName,
                                 tx);
}

// --- server --------------------------------------------------------------------------------------

PluginServerImpl::PluginServerImpl(PluginServerDeps deps)
    : d_(std::move(deps)), log_(d_.Log != nullptr ? *d_.Log : log::Handle()) {}

PluginServerImpl::~PluginServerImpl() { tasks_.Join(); }

std::vector<protocol::Route> PluginServerImpl::buildRoutes(std::vector<bool>* ownTask) {
  const config::PluginPath& p = d_.Cfg.PluginPath;
  std::vector<protocol::Route> routes;
  // `vsphere`: the handler talks to vSphere, so its requests run on tasks of their own.
  auto route = [&](const std::string& path, protocol::HandleRoute h, bool vsphere = false) {
    routes.push_back({path, std::move(h)});
    if (ownTask != nullptr) ownTask->push_back(vsphere);
  };

  // Handler objects, new for this connection. The vSphere service is shared by them and lives
  // as long as the last of them.
  std::shared_ptr<vmware::Metrics> vm = vmware::NewMetrics(log_);
  auto validate = std::shared_ptr<listeners::validateConnection>(
      new listeners::validateConnection(*vm, d_.ShutdownCtx, log_), [vm](listeners::validateConnection* p) { delete p; });
  auto controller = std::make_shared<listeners::Controller>(d_.Hm);
  auto shutdown = std::make_shared<listeners::Shutdown>(d_.Cfg, log_, d_.CancelShutdown);
  listeners::ReloadDeps rd;
  rd.ctxShutdown = d_.ShutdownCtx;
  rd.cancelShutdown = d_.CancelShutdown;
  rd.ctxReloadCfg = d_.CtxReloadCfg;
  rd.cancelForReloadCfg = d_.CancelReload;
  rd.agentClient = d_.AgentClient;
  rd.hm = d_.Hm;
  rd.log = &log_;
  rd.reloadEvent = d_.ReloadEvent;
  rd.start = d_.StartBroadcast;
  rd.newCommonBroadcaster = d_.NewCommonBroadcaster;
  auto reload = std::make_shared<listeners::ReloadConfig>(std::move(rd));
  auto hostsListener = std::make_shared<listeners::handleHostsListener>(d_.Event, tasks_, d_.ShutdownCtx, log_,
                                                                       hostsUpdates_);

  // The table, in order. Rows of collector kinds this build has no collector for are left out.
  route(p.ValidateConnection, Bind(validate, &listeners::validateConnection::ValidateCredential), true);  // 1
  route(p.Hosts, Bind(controller, &listeners::Controller::getHostsList), true);                            // 2
  // Data handlers: one over the facade without a collector for the monitoring data, one per
  // collector kind this build has; each with its route's broker path.
  const config::BrokerPath& bp = d_.Cfg.BrokerPath;
  std::shared_ptr<const config::Config> live = config::sConfig().Get();
  if (!live) live = std::make_shared<const config::Config>(d_.Cfg);
  auto data = [&](vmware::CollectorFactory nvm, const std::string& broker) {
    return std::make_shared<listeners::Metrics>(
        broadcast::NewFacade(log_, vm, std::move(nvm), d_.ChecksumFile, live, nullptr, d_.ShutdownCtx),
        d_.CommonBroadcaster,
        d_.Cfg.AgentPath.Data, broker, tasks_, d_.ShutdownCtx, log_);
  };
  using M = listeners::Metrics;
  if (d_.CommonBroadcaster) {
    route(p.Performance, Bind(data(nullptr, bp.Performance), &M::Performance), true);   // 3
    route(p.HostServices, Bind(data(nullptr, bp.Service), &M::HostServices), true);    // 4
    route(p.Events, Bind(data(nullptr, bp.Event), &M::Events), true);                  // 5
    route(p.Datastores, Bind(data(nullptr, bp.Datastore), &M::Datastores), true);      // 6
    route(p.Sensors, Bind(data(nullptr, bp.Sensor), &M::Sensors), true);               // 7
    const broadcast::CollectorSet c = broadcast::Collectors();
    if (c.asset) route(p.Asset, Bind(data(c.asset, bp.Asset), &M::Asset), true);                                // 8
    if (c.systemstate) route(p.Systemstate, Bind(data(c.systemstate, bp.Systemstate), &M::Systemstate), true);  // 9
    if (c.hostInventory)
      route(p.HostsInventory, Bind(data(c.hostInventory, bp.HostsInventory), &M::HostInventory), true);  // 10
    if (c.relations) route(p.Relations, Bind(data(c.relations, bp.Relations), &M::Relations), true);    // 11
    if (c.hostsPerformance)
      route(p.HostsPerformance, Bind(data(c.hostsPerformance, bp.HostsPerformance), &M::HostsPerformance), true);  // 12
  }
  route(p.Shutdown, Bind(shutdown, &listeners::Shutdown::Handle));  // 13
  route(p.ReloadConfig, Bind(reload, &listeners::ReloadConfig::Handle));  // 14
  if (d_.CommonBroadcaster) {
    auto action = std::make_shared<listeners::handleAction>(
        broadcast::NewFacade(log_, vm, nullptr, nullptr, live, nullptr, d_.ShutdownCtx), d_.CommonBroadcaster,
        d_.Cfg.AgentPath.Data,
        bp.Action, d_.ShutdownCtx, log_);
    route(p.Action, Bind(action, &listeners::handleAction::HandlePowerAction), true);  // 15
  }
  route(p.HostsUpdate, Bind(hostsListener, &listeners::handleHostsListener::HandleHostsListener));  // 16
  return routes;
}

// One connection with what was read from it.
struct PluginServerImpl::Arrival {
  std::shared_ptr<pipes::Conn> conn;
  std::unique_ptr<protocol::serverHTTP> server;  // the connection's codec and route table
  std::vector<protocol::Route> routes;           // the same table, to tell the matched route's row
  std::vector<bool> ownTask;                     // per row: handled on a task of its own
  Result<protocol::Request> req = Error::New("not read");
};

namespace {

// Reads from a connection and, once the request head is complete (an empty line), moves the
// read deadline from the head's limit to the whole request's.
class HeadWatch final : public io::Reader {
 public:
  HeadWatch(pipes::Conn& conn, pipes::Deadline whole) : conn_(conn), whole_(whole) {}

  Result<size_t> Read(char* p, size_t n) override {
    Result<size_t> r = conn_.Read(p, n);
    if (!r || done_) return r;
    for (size_t i = 0; i < *r && !done_; ++i) {
      const char c = p[i];
      if (c == '\n') {
        if (lineEmpty_) done_ = true;
        lineEmpty_ = true;
      } else if (c != '\r') {
        lineEmpty_ = false;
      }
    }
    if (done_) conn_.SetReadDeadline(whole_);
    return r;
  }

 private:
  pipes::Conn& conn_;
  pipes::Deadline whole_;
  bool lineEmpty_ = false;  // only CR seen since the last LF (a head starts with a request line)
  bool done_ = false;
};

pipes::Deadline After(Duration d) {
  return pipes::Clock::now() + std::chrono::duration_cast<pipes::Clock::duration>(d);
}

}  // namespace

std::shared_ptr<PluginServerImpl::Arrival> PluginServerImpl::readRequest(std::shared_ptr<pipes::Conn> conn) {
  auto a = std::make_shared<Arrival>();
  a->conn = std::move(conn);
  a->server = std::make_unique<protocol::serverHTTP>();
  HeadWatch in(*a->conn, After(d_.RequestReadLimit));
  a->server->SetReqRespStream(&in, a->conn.get());
  a->routes = buildRoutes(&a->ownTask);
  if (Error e = a->server->RegisterRoutes(a->routes); e) log_.Error("", "", "%s", e);
  a->conn->SetReadDeadline(After(std::min(d_.RequestHeadLimit, d_.RequestReadLimit)));
  a->req = a->server->ReceiveRequest();
  a->conn->SetReadDeadline({});
  a->server->SetReqRespStream(a->conn.get(), a->conn.get());  // `in` ends here
  return a;
}

Error PluginServerImpl::Process(const Context& ctx, pipes::Listener& listener, const std::string& tx) {
  // Cancelling the shutdown context closes the listener, which ends a pending Accept at once, and
  // every connection still being read: an idle plugin stops without waiting for another
  // connection. A request being handled is finished first (bounded by the write limit).
  auto [serving, endServing] = WithCancel(ctx);

  // Connections being read, so that the end of serving can close them.
  Mutex readingMu;
  std::vector<std::shared_ptr<pipes::Conn>> reading;  // guarded by readingMu
  auto forget = [&](const std::shared_ptr<pipes::Conn>& c) {
    MutexLock lk(readingMu);
    reading.erase(std::remove(reading.begin(), reading.end(), c), reading.end());
  };

  // Reader slots (a token per connection being read or waiting to be handled) and the requests
  // read, in the order they were completed.
  auto slots = Chan<bool>::Make(kMaxReadingConnections);
  auto arrived = Chan<std::shared_ptr<Arrival>>::Make(kMaxReadingConnections);

  Error closedBySomeoneElse;  // written by the acceptor, read after it has been joined
  TaskGroup readers;
  std::thread acceptor([&, serving = serving, endServing = endServing] {
    int failures = 0;
    while (!serving.Cancelled()) {
      if (!slots.Send(true, serving)) break;  // wait for a free reader slot
      auto conn = listener.Accept();
      if (!conn) {
        slots.TryRecv();
        if (serving.Cancelled()) break;  // closed because of the shutdown: an orderly end
        if (Is(conn.error(), pipes::ErrClosed)) {
          // Closed by someone else: nothing will ever be accepted again.
          closedBySomeoneElse = conn.error();
          endServing();
          break;
        }
        log_.Error(tx, "", "error while accepting pipe: %s", conn.error());
        serving.WaitFor(AcceptBackoff(failures++));
        continue;
      }
      failures = 0;
      std::shared_ptr<pipes::Conn> c(std::move(*conn));
      {
        MutexLock lk(readingMu);
        reading.push_back(c);
      }
      readers.Spawn([&, c, serving = serving] {
        std::shared_ptr<Arrival> a = readRequest(c);
        forget(c);
        if (!arrived.Send(a, serving)) (void)c->Close();  // the server stops: nobody answers it
      });
    }
  });

  Error closeErr;
  std::thread closer([&listener, &closeErr, serving = serving] {
    serving.Wait();
    closeErr = listener.Close();
  });

  // Ends an exchange: closes its connection and gives its slot back.
  auto finish = [this, slots, tx](Arrival& a) {
    if (Error e = a.conn->Close(); e) log_.Error(tx, "", "Failed to close pipe: %s", e);
    slots.TryRecv();
  };

  // The serving loop: one request at a time, in the order they were read; those that talk to
  // vSphere are handed to tasks of their own.
  while (!serving.Cancelled()) {
    std::shared_ptr<Arrival> next;
    Select().OnRecv<std::shared_ptr<Arrival>>(arrived, [&](std::optional<std::shared_ptr<Arrival>> v) {
      if (v) next = std::move(*v);
    }).OnDone(serving).Wait();
    if (!next) continue;
    if (OnOwnTask(*next)) {
      tasks_.Spawn([this, a = std::move(next), tx, finish, serving = serving] {
        // A request that did not get its turn before the end of serving is closed unanswered.
        if (Limiter::Slot turn = vsphereTurns_.Acquire(serving); turn) handleRequest(*a, tx);
        finish(*a);
      });
      continue;
    }
    handleRequest(*next, tx);
    finish(*next);
  }

  endServing();
  closer.join();
  acceptor.join();
  {
    MutexLock lk(readingMu);
    for (auto& c : reading) (void)c->Close();  // wakes the readers
  }
  readers.Join();
  while (auto left = arrived.TryRecv()) (void)(*left)->conn->Close();

  if (closeErr) {
    std::printf("%s\n", Sprintf("Failed to close pipe: %s", closeErr).c_str());
  } else {
    std::printf("server listener and pipes has been closed\n");
  }
  std::fflush(stdout);
  return closedBySomeoneElse;
}

bool PluginServerImpl::OnOwnTask(const Arrival& a) {
  if (!a.req || !a.req->Route) return false;
  // The route that matched is the first of the table with its path (an earlier one with the
  // same template would have matched first).
  for (size_t i = 0; i < a.routes.size(); ++i) {
    if (a.routes[i].Path == a.req->Route->Path) return i < a.ownTask.size() && a.ownTask[i];
  }
  return false;
}

void PluginServerImpl::handleRequest(Arrival& a, const std::string& tx) {
  if (!a.req) {
    if (Is(a.req.error(), io::ErrEOF)) return;  // closed without a request: nothing to answer
    log_.Debug(tx, "request could not be read: %v", a.req.error());
    sendErrorResponse(a, tx, 500, ErrVmwareMsgListener);
    return;
  }
  protocol::Request& req = *a.req;
  log_.Debug(tx, "GET: %v", req.Path);
  if (!req.Route) {
    sendErrorResponse(a, tx, 404, ErrInvalidPluginPath);
    return;
  }

  Result<protocol::Response> resp = [&]() -> Result<protocol::Response> {
    try {
      return req.Route->Handle(req);
    } catch (const std::exception& ex) {
      return Errorf("handler failed: %s", ex.what());
    } catch (...) {
      return Error::New("handler failed");
    }
  }();
  if (!resp) {
    sendErrorResponse(a, tx, 500, resp.error());
    return;
  }
  a.conn->SetWriteDeadline(pipes::Clock::now() + kResponseWriteLimit);
  if (Error e = a.server->SendResponse(*resp); e) log_.Error(tx, "", "failed to send response: %s", e);

  if (req.Route->Path == d_.Cfg.PluginPath.Shutdown) d_.CancelShutdown();
}

void PluginServerImpl::sendErrorResponse(Arrival& a, const std::string& tx, protocol::ResponseStatus status,
                                         const Error& err) {
  log_.Error(tx, "", "%s", err.Text());
  protocol::Response r;
  r.SetError(status, err);
  a.conn->SetWriteDeadline(pipes::Clock::now() + kResponseWriteLimit);
  if (Error e = a.server->SendResponse(r); e) log_.Error(tx, "", "failed to send response: %s", e);
}

}  // namespace vmwp::handler
