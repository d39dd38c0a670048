#include "util/network.h"

namespace vmwp::util {

namespace {

std::vector<std::string> nicAddresses(const vsphere::Value& network, std::string_view list) {
  std::vector<std::string> out;
  for (const vsphere::Value& nic : network.All(list)) {
    std::string ip = nic.String("spec.ip.ipAddress");
    if (!ip.empty()) out.push_back(std::move(ip));
  }
  return out;
}

}  // namespace

std::vector<std::string> GetHostIPs(const vsphere::Value& network) {
  if (!network.Present()) return {};
  std::vector<std::string> ips = nicAddresses(network, "vnic");
  if (ips.empty()) ips = nicAddresses(network, "consoleVnic");
  return ips;
}

}  // namespace vmwp::util
