#include "listeners/hosts_listener.h"

#include "common/protocol/headers.h"
#include "util/agent/client.h"

namespace vmwp::listeners {

Result<protocol::Response> handleHostsListener::HandleHostsListener(const protocol::Request& req) {
  const std::string tx = req.Headers.GetKeyValue(std::string(protocol::kRequestID));
  log_.Info(tx, "request received to fetch the latest hosts info from dc, transactionID %v", tx);
  tasks_.Spawn([event = event_, ctx = ctx_, &log = log_, tx] {
    log.Debug(tx, "Before sending update singnal");
    event.Send(true, ctx);
    log.Debug(tx, "After sending update signal");
  });
  return agent::EmptyBodyResponse(req, "");
}

}  // namespace vmwp::listeners
