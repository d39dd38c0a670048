#include "hosts/server_runs.h"

namespace vmwp::hosts {

std::vector<ServerGroup> GroupByServer(const std::vector<model::Host>& list) {
  std::vector<ServerGroup> out;
  std::map<std::string, size_t> byKey;
  for (const model::Host& host : list) {
    const std::string& server = host.VCenterIP.empty() ? host.Address : host.VCenterIP;
    // What a user sees depends on its rights: one group per server and user.
    std::string key = server;
    key.push_back('\0');
    key += host.Username;
    auto [at, added] = byKey.emplace(key, out.size());
    if (added) out.push_back(ServerGroup{server, std::move(key), {}});
    out[at->second].hosts.push_back(host);
  }
  return out;
}

}  // namespace vmwp::hosts
