// Address readers shared by several components.
#pragma once

#include <string>
#include <vector>

#include "vsphere/value.h"

namespace vmwp::util {

// The IP addresses of a host from its network information (a host's "config.network",
// HostNetworkInfo): the non-empty spec.ip.ipAddress of its VMkernel NICs ("vnic"), in order;
// when there are none, those of its service-console NICs ("consoleVnic"). Absent information
// gives an empty list.
std::vector<std::string> GetHostIPs(const vsphere::Value& network);

// An IP address text in canonical form (IPv4 dotted, IPv6 compressed lower case, an IPv4-mapped
// IPv6 address as IPv4); empty when it does not parse.
std::string CanonicalIP(const std::string& text);

}  // namespace vmwp::util
