// The facade's operations that act on demand or follow a host: power actions and the
// real-time event listeners.
#include <map>
#include <utility>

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
  // Each server's host systems are read once per start (per user: what a user sees depends on
  // its rights) and every host behind it is matched against that read: a listener per host
  // reading all of a vCenter's hosts again made the start grow with the square of their number.
  std::map<std::string, std::vector<vsphere::ObjectContent>> systemsByServer;
  for (const model::Host& host : *list) {
    if (ctx.Cancelled()) return;
    auto start = [&]() -> Error {
      if (auto version = validateVersion(ctx, vm_, host); !version) return version.error();
      auto conn = vm_.NewClient(ctx, host);
      if (!conn) return conn.error();
      std::string key = host.VCenterIP.empty() ? host.Address : host.VCenterIP;
      key.push_back('\0');
      key += host.Username;
      auto known = systemsByServer.find(key);
      if (known == systemsByServer.end()) {
        auto systems = vm_.HostSystems(ctx, **conn, host, {"config", "name"});
        if (!systems) return systems.error();
        known = systemsByServer.emplace(key, std::move(*systems)).first;
      }
      const vsphere::ObjectContent* chosen = vmware::ChooseHostSystem(known->second, host.Address);
      // Without the host system there is nothing to follow: a filter without it would follow
      // every event of the server.
      if (chosen == nullptr) return Errorf("no host system with the address %s", host.Address);
      auto listener = std::make_shared<vmware::realtimeEvent>(log_, vm_, realTime_);
      listener->SetAttribute(ctx, listeners_.Keep(), std::move(*conn), host, *chosen, eventChange, brokerPath);
      listener->SetTransactionID(tx);
      listeners_.Spawn([listener, tx] { listener->StartRealTimeEventListenerForHost(tx); });
      return {};
    };
    if (Error err = start()) {
      log_.Error(tx, "RealTimeEventErr", "Unable to start real time event listener for host with Ip %s error %v",
                 host.Address, err);
    }
  }
}

}  // namespace vmwp::hosts
