// The facade's operations that act on demand or follow a host: power actions and the
// real-time event listeners.
#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "common/runtime/format.h"
#include "hosts/metrics.h"
#include "vmware/hostmatch.h"

namespace vmwp::hosts {

Error metrics::HandlePowerAction(const Context& ctx, const std::string& tx, const vmware::ManageActions& req) {
  std::shared_ptr<const std::vector<model::Host>> list = hosts_.Get();
  if (list->empty()) return Error::New("no hosts found for performing handle power action");
  // The first record with the UUID; later records with the same UUID are never tried.
  const model::Host* host = nullptr;
  for (const model::Host& h : *list) {
    if (h.UUID == req.UUID) {
      host = &h;
      break;
    }
  }
  if (host == nullptr) return Errorf("No such host UUID %s found in data center", req.UUID);
  if (Error err = handlePowerAction(ctx, *host, req)) {
    log_.Error(tx, "HandlePowerActionError",
               "Error in handling power action for vm %s and instanceID %s on host %s and action was %v", req.GuestName,
               req.InstanceID, req.IPAddress, req.ActionType);
    return err;
  }
  return {};
}

Error metrics::handlePowerAction(const Context& ctx, const model::Host& host, const vmware::ManageActions& req) {
  if (auto version = validateVersion(ctx, vm_, host); !version) return version.error();
  // The connection serves this action only; releasing it logs it out.
  auto conn = vm_.NewClient(ctx, host);
  if (!conn) return conn.error();
  auto systems = vm_.HostSystems(ctx, **conn, host, {"config", "vm", "name"});
  if (!systems) return systems.error();
  const vmware::HostMatch chosen = vmware::MatchHostSystem(*systems, host.Address);
  if (!chosen) {
    return Errorf("host %s matches no host system of %s by address or name; the server offers %s", host.Address,
                  (*conn)->Host(), vmware::DescribeHostSystems(*systems));
  }
  auto found = maSer_->HandlerPowerActions(ctx, **conn, *chosen.System, req);
  if (!found) return found.error();
  if (!*found) {
    return Errorf("Error: InstanceID %s and Guest Name %s not found for host %s", req.InstanceID, req.GuestName,
                  req.IPAddress);
  }
  return {};
}

void metrics::StartRealTimeEventListener(const Context& ctx, const std::string& tx,
                                         Chan<vmware::EventChangeData> eventChange,
                                         const config::BrokerPath& brokerPath) {
  std::shared_ptr<const std::vector<model::Host>> list = hosts_.Get();
  if (list->empty()) {
    log_.Error(tx, "HostNotFoundError", "no hosts found for monitoring Realtime events broadcaster");
    return;
  }
  // One listener per server and user (what a user sees depends on its rights), however many
  // records point at it: one session and one event collector follow every host behind it.
  std::vector<ServerGroup> servers = GroupByServer(*list);
  // The events of every server are handled on a few threads: a host's events in order, the
  // hosts side by side.
  auto workers = vmware::EventWorkers::Start(ctx, std::min(realTime_.timings.workers, list->size()),
                                             [this](std::function<void()> fn) { listeners_.Spawn(std::move(fn)); });
  vmware::HostCheck check = [this](const Context& c, const model::Host& host) -> Error {
    auto version = validateVersion(c, vm_, host);
    return version ? Error() : version.error();
  };
  // Each listener connects, reads its server's host systems once and matches its records on its
  // own task, so a server that is down or slow delays nobody else's start; one that cannot
  // start tries again by itself.
  for (ServerGroup& server : servers) {
    auto listener = std::make_shared<vmware::realtimeListener>(log_, vm_, realTime_, workers, check);
    listener->SetAttribute(ctx, listeners_.Keep(), std::move(server.hosts), eventChange, brokerPath);
    listeners_.Spawn([listener, tx] { listener->StartRealTimeEventListenerForServer(tx); });
  }
}

}  // namespace vmwp::hosts
