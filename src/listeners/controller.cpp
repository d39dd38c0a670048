/*
 * Asks the manager for the host list on every request; a null manager becomes an error instead of
 * a crash.
 */
#include "listeners/controller.h"

#include "util/agent/client.h"

namespace vmwp::listeners {

Result<protocol::Response> Controller::getHostsList(const protocol::Request& req) {
  if (Hm == nullptr) return Error::New("no hosts service");
  auto servers = Hm->GetHostsInformation("vmware-plugin");
  if (!servers) return servers.error();
  return agent::OkResponse(req, *servers);
}

}  // namespace vmwp::listeners
