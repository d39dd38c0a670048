/*
 * Reads host addresses out of vSphere network data and brings address text to one spelling.
 */
#include "util/network.h"

#include <algorithm>

#include "platform/platform.h"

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
  // The fallback also applies when VMkernel NICs exist but none of them has an address.
  if (ips.empty()) ips = nicAddresses(network, "consoleVnic");
  return ips;
}

std::string CanonicalIP(const std::string& text) {
  unsigned char addr[16] = {};
  const int len = platform::ParseIPAddress(text, addr);
  if (len == 0) return {};
  // An IPv4-mapped address is an IPv4 address.
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (len == 16 && std::equal(mapped, mapped + 12, addr)) return platform::FormatIPAddress(addr + 12, 4);
  return platform::FormatIPAddress(addr, len);
}

}  // namespace vmwp::util
