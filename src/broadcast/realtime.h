// The real-time event broadcaster: what the scheduler starts (and starts again after a changed
// host list or a configuration reload) when real-time events are enabled.
//
// Each start creates an event-change queue, a forwarder that sends every message of the queue
// through the common broadcaster (broker path and transaction id set, never held back), and one
// listener per server and user of the managed hosts through the facade. Everything of a start ends with its context:
// a message taken from the queue after the context ended is dropped, so no message of an old
// start reaches the core after it was cancelled.
//
// Thread-safety: StartRealTimeEventListener may be called from any thread; the broadcaster owns
// its forwarders and the facade its listeners, and destroying it waits for them (the contexts
// of its starts must have ended).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "broadcast/common_broadcaster.h"
#include "broadcast/scheduler.h"
#include "common/logger/logger.h"
#include "common/runtime/tasks.h"
#include "hosts/metrics.h"
#include "vmware/events/events.h"
#include "vmware/metrics.h"

namespace vmwp::broadcast {

class realTimeEventBroadcaster final : public RealTimeListener {
 public:
  realTimeEventBroadcaster(std::shared_ptr<hosts::Metrics> hm, std::string dataPath,
                           std::shared_ptr<BroadcasterSer> broadcast, logger::Log& log);
  ~realTimeEventBroadcaster() override;

  void StartRealTimeEventListener(const Context& ctx, std::string_view tx,
                                  const config::BrokerPath& brokerPath) override;

 private:
  void forward(Context ctx, std::string tx, Chan<vmware::EventChangeData> queue);

  std::shared_ptr<hosts::Metrics> hm_;
  std::string dataPath_;
  std::shared_ptr<BroadcasterSer> broadcast_;
  logger::Log& log_;
  TaskGroup tasks_;  // the forwarders
};

// What the real-time listener of a start is built from.
struct RealTimeSources {
  logger::Log* log = nullptr;  // required
  // The vSphere service of the facade; default: vmware::NewMetrics.
  std::shared_ptr<vmware::Metrics> vm;
  // The managed hosts; default: the process-wide list.
  const model::ManagedHostList* hosts = nullptr;
  // What the listeners send; default: the relations collector of Collectors() and
  // GuestInventoryMessage.
  std::optional<vmware::RealTimeDeps> deps;
};

// The guest message of the listeners: the host inventory record (with "isVCenter") holding only
// the changed machine's guest, created now, host type "ESXi".
vmware::GuestMessage GuestInventoryMessage(logger::Log& log);

// The listener builder the scheduler is given: a broadcaster over a facade of its own (no
// collector), the start's agent data path and common broadcaster.
RealTimeBuilder NewRealTimeBuilder(RealTimeSources src);

}  // namespace vmwp::broadcast
