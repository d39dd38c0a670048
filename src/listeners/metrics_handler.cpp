/*
 * Serves ten kinds of data through two shared paths, each public method only choosing the facade
 * operation to run. Collection happens on the calling thread, so the data shows the state at the
 * time of the request, and only the sending is left to a spawned task. The two paths differ in
 * failure: `monitoring` can return an error before a task exists, `collected` has no error to
 * return.
 */
#include "listeners/metrics_handler.h"

#include "broadcast/data_broadcasters.h"

namespace vmwp::listeners {

Metrics::Metrics(std::shared_ptr<hosts::Metrics> h, std::shared_ptr<broadcast::BroadcasterSer> commonBroadcaster,
                 std::string dataPath, std::string brokerPath, TaskGroup& tasks, Context ctx, logger::Log& log,
                 Duration delay)
    : h_(std::move(h)),
      commonBroadcaster_(std::move(commonBroadcaster)),
      dataPath_(std::move(dataPath)),
      brokerPath_(std::move(brokerPath)),
      tasks_(tasks),
      ctx_(std::move(ctx)),
      log_(log),
      delay_(delay) {}

// `op` selects the facade method: Performance passes &hosts::Metrics::Performance, so the call
// below amounts to h_->Performance(tx). `message` only prefixes the log line; the caller gets the
// facade's error unchanged.
Result<protocol::Response> Metrics::monitoring(const protocol::Request& req, MonitoringOp op, const char* message) {
  const std::string& tx = req.TransactionID;
  auto data = ((*h_).*op)(tx);
  if (!data) {
    log_.Error(tx, "DataNotRetrivedErr", "%s%s", message, data.error().Text());
    return data.error();
  }
  // The task owns all it uses: the collected data is moved in, the shared pointers keep their
  // objects alive, and `tx`, a reference here, is captured as a copy because the request may be
  // gone when the delay ends.
  tasks_.Spawn([common = commonBroadcaster_, facade = h_, ctx = ctx_, delay = delay_, data = std::move(*data),
                path = dataPath_, broker = brokerPath_, tx] {
    // A true result means the context ended during the wait, so the data is dropped.
    if (ctx.WaitFor(delay)) return;
    (void)broadcast::SendMonitoring(*common, *facade, data, path, broker, tx, false);
  });
  return agent::EmptyBodyResponse(req, brokerPath_);
}

Result<protocol::Response> Metrics::collected(const protocol::Request& req, CollectorOp op) {
  const std::string& tx = req.TransactionID;
  auto items = ((*h_).*op)(tx).Items;
  // `mutable` lets the task move the captured items on to the sender; without it they would be
  // const and be copied.
  tasks_.Spawn([common = commonBroadcaster_, ctx = ctx_, delay = delay_, items = std::move(items), path = dataPath_,
                broker = brokerPath_, tx]() mutable {
    if (ctx.WaitFor(delay)) return;
    (void)broadcast::SendCollected(*common, std::move(items), path, broker, tx);
  });
  return agent::EmptyBodyResponse(req, brokerPath_);
}

Result<protocol::Response> Metrics::Performance(const protocol::Request& req) {
  return monitoring(req, &hosts::Metrics::Performance, "Retrieving performance metrics error: ");
}
Result<protocol::Response> Metrics::HostServices(const protocol::Request& req) {
  return monitoring(req, &hosts::Metrics::HostServices, "Retrieving host services error: ");
}
Result<protocol::Response> Metrics::Events(const protocol::Request& req) {
  return monitoring(req, &hosts::Metrics::Events, "Retrieving events error: ");
}
Result<protocol::Response> Metrics::Datastores(const protocol::Request& req) {
  return monitoring(req, &hosts::Metrics::Datastores, "Retrieving datastores error: ");
}
Result<protocol::Response> Metrics::Sensors(const protocol::Request& req) {
  return monitoring(req, &hosts::Metrics::Sensors, "Retrieving sensors error: ");
}

// From here on the operations return a plain collection instead of a Result, hence the other
// helper and no error text.
Result<protocol::Response> Metrics::Asset(const protocol::Request& req) {
  return collected(req, &hosts::Metrics::Asset);
}
Result<protocol::Response> Metrics::Systemstate(const protocol::Request& req) {
  return collected(req, &hosts::Metrics::Systemstate);
}
Result<protocol::Response> Metrics::HostInventory(const protocol::Request& req) {
  return collected(req, &hosts::Metrics::HostInventory);
}
Result<protocol::Response> Metrics::Relations(const protocol::Request& req) {
  return collected(req, &hosts::Metrics::Relations);
}
Result<protocol::Response> Metrics::HostsPerformance(const protocol::Request& req) {
  return collected(req, &hosts::Metrics::HostsPerformance);
}

}  // namespace vmwp::listeners
