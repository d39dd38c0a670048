/*
 * Forwards host status changes from a queue to the agent as JSON alerts, one request at a time.
 * Handle waits until the context ends, the queue closes or a status arrives, and passes each
 * status to submitAlert; a failed send is logged and the loop goes on. NewHostDownProcessor
 * supplies the constructor that wires in paths, client and wait group.
 */
#include "processors/hostdown.h"

#include "common/runtime/format.h"

namespace vmwp::processors {

void HostDownProcessor::Handle(const Context& ctx, Chan<rm::HostStatus> queue, const std::string& tx) {
  log_.Info(tx, "host-down-processor: started");
  // Marks the wait group done on every way out of Handle, an exception included; a null wg_ is
  // skipped.
  struct Done {
    WaitGroup* wg;
    ~Done() {
      if (wg) wg->Done();
    }
  } done{wg_};
  for (;;) {
    std::optional<rm::HostStatus> status;
    bool closed = false, dead = false;
    Select()
        .OnDone(ctx, [&] { dead = true; })
        .OnRecv<rm::HostStatus>(queue, [&](std::optional<rm::HostStatus> s) {
          // An empty optional means the queue was closed.
          if (s) status = std::move(s);
          else closed = true;
        })
        .Wait();
    if (dead) {
      log_.Debug(tx, "host-down-processor: context is dead, processor stopped");
      return;
    }
    if (closed) {
      log_.Debug(tx, "host-down-processor: channel closed, processor stopped");
      return;
    }
    log_.Info(tx, "host-down-processor: received status changed for host %q", status->Address);
    if (Error err = submitAlert(*status, tx); err) {
      log_.Error(tx, "", "host-down-processor: failed to submit status changed for host %q - %s", status->Address, err);
    }
  }
}

Error HostDownProcessor::submitAlert(const rm::HostStatus& status, const std::string& tx) {
  log_.Debug(tx, "host-down-processor: sending event to '%s'", paths_.Data);
  BroadcastData data{status};
  auto resp = client_.SendJSON(tx, paths_.Data, data);
  if (!resp) return resp.error();
  // Any status but 200 counts as a failure, so 204 is an error too.
  if (resp->Status != 200) return Errorf("server response code %d", resp->Status);
  return {};
}

HostDownProcessorConstructor& NewHostDownProcessor() {
  // One shared instance, returned by reference, so assigning to it changes what later callers
  // construct.
  static HostDownProcessorConstructor ctor = [](const std::string& data, const std::string& registration,
                                                const std::string& heartbeat, const std::string& webfunction,
                                                agent::Client& client, WaitGroup* wg) {
    config::AgentPath paths{data, registration, heartbeat, webfunction};
    return std::unique_ptr<HostDownProcessorIface>(
        std::make_unique<HostDownProcessor>(vmwp::log::Handle(), std::move(paths), client, wg));
  };
  return ctor;
}

}  // namespace vmwp::processors
