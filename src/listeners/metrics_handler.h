// The data requests: the core asks for one kind of data now (performance, services, events,
// datastores, sensors, or a collector kind). The handler collects it from the hosts metrics
// facade at once, answers 204, and one second later sends the data as ordinary data messages
// through the common broadcaster, every message regardless of change detection. Events the
// core accepted move their host's events window on, as a broadcast's do.
//
// A monitoring collection that fails (no managed host) is the handler's error (answered 500);
// a collector collection never fails and an empty one sends nothing.
//
// The sending tasks belong to the task group the handler is given (the plugin server's), which
// joins them; a task still waiting its second when the shutdown context ends sends nothing.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "broadcast/common_broadcaster.h"
#include "common/logger/logger.h"
#include "common/protocol/message.h"
#include "common/runtime/context.h"
#include "common/runtime/tasks.h"
#include "hosts/metrics.h"
#include "util/agent/client.h"

namespace vmwp::listeners {

// How long after the answer the data is sent.
inline constexpr std::chrono::seconds kDataSendDelay{1};

class Metrics {
 public:
  // `tasks` owns the sending tasks and outlives the handler; `ctx` is the shutdown context.
  Metrics(std::shared_ptr<hosts::Metrics> h, std::shared_ptr<broadcast::BroadcasterSer> commonBroadcaster,
          std::string dataPath, std::string brokerPath, TaskGroup& tasks, Context ctx, logger::Log& log,
          Duration delay = kDataSendDelay);

  Result<protocol::Response> Performance(const protocol::Request& req);
  Result<protocol::Response> HostServices(const protocol::Request& req);
  Result<protocol::Response> Events(const protocol::Request& req);
  Result<protocol::Response> Datastores(const protocol::Request& req);
  Result<protocol::Response> Sensors(const protocol::Request& req);

  Result<protocol::Response> Asset(const protocol::Request& req);
  Result<protocol::Response> Systemstate(const protocol::Request& req);
  Result<protocol::Response> HostInventory(const protocol::Request& req);
  Result<protocol::Response> Relations(const protocol::Request& req);
  Result<protocol::Response> HostsPerformance(const protocol::Request& req);

 private:
  using MonitoringOp = Result<model::Metrics> (hosts::Metrics::*)(const std::string&);
  using CollectorOp = model::Collected (hosts::Metrics::*)(const std::string&);
  Result<protocol::Response> monitoring(const protocol::Request& req, MonitoringOp op, const char* message);
  Result<protocol::Response> collected(const protocol::Request& req, CollectorOp op);

  std::shared_ptr<hosts::Metrics> h_;
  std::shared_ptr<broadcast::BroadcasterSer> commonBroadcaster_;
  std::string dataPath_;
  std::string brokerPath_;
  TaskGroup& tasks_;
  Context ctx_;
  logger::Log& log_;
  Duration delay_;
};

}  // namespace vmwp::listeners
