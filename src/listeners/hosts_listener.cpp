/*
 * Lets a request leave without waiting for its signal, using two flags shared by all handler
 * objects to decide who sends.
 */
#include "listeners/hosts_listener.h"

#include "common/protocol/headers.h"
#include "util/agent/client.h"

namespace vmwp::listeners {

Result<protocol::Response> handleHostsListener::HandleHostsListener(const protocol::Request& req) {
  const std::string tx = req.Headers.GetKeyValue(std::string(protocol::kRequestID));
  log_.Info(tx, "request received to fetch the latest hosts info from dc, transactionID %v", tx);
  {
    MutexLock lk(signalling_->mu);
    if (signalling_->busy) {
      signalling_->again = true;
      log_.Debug(tx, "an update signal is already on its way; this request joins the next one");
      return agent::EmptyBodyResponse(req, "");
    }
    signalling_->busy = true;
  }
  // Captures copies and the shared flags, not `this`, because the handler object may be gone
  // before the task ends.
  tasks_.Spawn([event = event_, ctx = ctx_, pending = signalling_, &log = log_, tx] {
    for (;;) {
      log.Debug(tx, "Before sending update singnal");
      const bool sent = event.Send(true, ctx);
      log.Debug(tx, "After sending update signal");
      MutexLock lk(pending->mu);
      // Tested and cleared under the lock the handler takes, so a request either is seen here or
      // finds `busy` false and starts a task.
      if (!sent || !pending->again) {
        pending->busy = false;
        pending->again = false;
        return;
      }
      pending->again = false;
    }
  });
  return agent::EmptyBodyResponse(req, "");
}

}  // namespace vmwp::listeners
