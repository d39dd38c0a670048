/*
 * Logs the call and builds a fixed 200 answer, using neither the stored configuration nor `stop_`.
 */
#include "listeners/shutdown.h"

#include "listeners/response.h"

namespace vmwp::listeners {

Result<protocol::Response> Shutdown::Handle(const protocol::Request& req) {
  logger_.Debug("", "received shutdown call, waiting for graceful shutdown");
  return CreateResponseBody(req, "STOP NOW", "", "", 200);
}

}  // namespace vmwp::listeners
