#include "broadcast/realtime.h"

#include <utility>

#include "broadcast/collectors.h"
#include "common/protocol/headers.h"
#include "common/runtime/timeutil.h"
#include "resourceModel/virtualization/inventory/inventory.h"
#include "vmware/inventory/guest.h"

namespace vmwp::broadcast {

realTimeEventBroadcaster::realTimeEventBroadcaster(std::shared_ptr<hosts::Metrics> hm, std::string dataPath,
                                                   std::shared_ptr<BroadcasterSer> broadcast, logger::Log& log)
    : hm_(std::move(hm)), dataPath_(std::move(dataPath)), broadcast_(std::move(broadcast)), log_(log) {}

realTimeEventBroadcaster::~realTimeEventBroadcaster() {
  // Forwarders first: the listeners of the facade may wait on their queues only while their
  // contexts last, which have ended.
  tasks_.Join();
}

void realTimeEventBroadcaster::StartRealTimeEventListener(const Context& ctx, std::string_view tx,
                                                          const config::BrokerPath& brokerPath) {
  auto queue = Chan<vmware::EventChangeData>::Make();
  tasks_.Spawn([this, ctx, t = std::string(tx), queue] { forward(ctx, t, queue); });
  hm_->StartRealTimeEventListener(ctx, std::string(tx), queue, brokerPath);
}

void realTimeEventBroadcaster::forward(Context ctx, std::string tx, Chan<vmware::EventChangeData> queue) {
  for (;;) {
    std::optional<vmware::EventChangeData> m = queue.Recv(ctx);
    // A message taken while the context ended belongs to a start that is over.
    if (!m || ctx.Cancelled()) break;
    m->Header[std::string(protocol::kBrokerPath)] = m->BrokerPath;
    m->Header[std::string(protocol::kRequestID)] = tx;
    broadcast_->BroadcastToAgentCore(m->MetricsType, dataPath_, m->Header, m->Data, m->ValidateCheckSum);
  }
  log_.Debug(tx, "Config reload stopping listening to previous event change");
}

vmware::GuestMessage GuestInventoryMessage(logger::Log& log) {
  std::shared_ptr<vmware::inventory::GuestService> guests = vmware::inventory::GetGuestService(log);
  return [guests](const Context& ctx, const std::string& tx, vsphere::Client& conn,
                  const vsphere::ManagedObjectReference& vm,
                  const vsphere::ObjectContent& hostSystem) -> Result<model::AnyRecord> {
    namespace inv = resourceModel::virtualization::inventory;
    // The host's inventory record reduced to the one guest: no host part, no identifiers.
    inv::Inventory body;
    body.CreateTimeUTC = Time::Now().UTC();
    body.HostType = "ESXi";
    body.Guests.push_back(guests->GetGuest(ctx, tx, conn, vm, hostSystem));
    return vmware::Envelope(conn, std::move(body));
  };
}

RealTimeBuilder NewRealTimeBuilder(RealTimeSources src) {
  if (!src.vm) src.vm = vmware::NewMetrics(*src.log);
  if (!src.deps) {
    vmware::RealTimeDeps d;
    d.relations = Collectors().relations;
    d.guest = GuestInventoryMessage(*src.log);
    src.deps = std::move(d);
  }
  return [src](const TableDeps& td) -> std::shared_ptr<RealTimeListener> {
    if (!td.common) return nullptr;
    hosts::MetricsDeps deps;
    deps.hosts = src.hosts;
    deps.realTime = *src.deps;
    deps.stop = td.stop;
    std::unique_ptr<hosts::Metrics> f = hosts::NewHostsMetrics(*src.log, *src.vm, nullptr, std::move(deps));
    // The facade borrows the vSphere service; the deleter keeps it alive as long as the facade.
    std::shared_ptr<hosts::Metrics> facade(f.release(), [vm = src.vm](hosts::Metrics* p) { delete p; });
    return std::make_shared<realTimeEventBroadcaster>(std::move(facade), td.cfg->AgentPath.Data, td.common, *src.log);
  };
}

}  // namespace vmwp::broadcast
