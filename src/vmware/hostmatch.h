// Which host system of a server stands for a managed-host record: the one matching routine of
// every place that picks a host system for a record (monitoring operations, collectors,
// host/guest trees, real-time listeners, power actions).
//
// A host system matches the record's address when
//   * the address equals one of the host's VMkernel addresses (GetHostIPs, and the IPv6
//     addresses of the same NICs) as the server reports it, or the address with its port
//     removed ("esx1:443", "[fe80::1]:443") equals one of them, both compared in canonical
//     form, or
//   * the address is a name and equals the host's name ("name" or "summary.config.name")
//     without regard to case, short or fully qualified: "esx1" matches "esx1.example.com" and
//     "esx1.example.com" matches "esx1".
// Exact address matches are looked for first, then canonical ones, then name matches; of
// several, the first in server order wins. A server that returns exactly one host system (a directly reached ESXi host)
// gives that one for every record, matched or not.
//
// The host systems must have been read with "config" (or "config.network") for the addresses
// and with "name" or "summary" for the names; what was not read cannot match.
//
// Thread-safety: plain functions over the caller's data.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vsphere/value.h"

namespace vmwp::vmware {

enum class MatchKind {
  kNone,        // nothing stands for the record
  kAddress,     // one of the host's addresses is the record's address
  kName,        // the host's name is the record's address
  kSingleHost,  // the server has this one host system only, which matches neither way
};

// "none", "address", "name", "single host".
std::string_view MatchKindText(MatchKind how);

struct HostMatch {
  const vsphere::ObjectContent* System = nullptr;  // points into the systems given; null: none
  MatchKind How = MatchKind::kNone;
  explicit operator bool() const { return System != nullptr; }
};

// The host system of `systems` that stands for the record address `address`, and how it was
// found.
HostMatch MatchHostSystem(const std::vector<vsphere::ObjectContent>& systems, std::string_view address);

// The host part of a record address: the port removed, brackets of an IPv6 literal removed
// ("esx1:443" -> "esx1", "[fe80::1]:443" -> "fe80::1", "fe80::1" stays as it is).
std::string_view AddressHost(std::string_view address);

// What a server offered, for a warning: each host system's name and addresses,
// "DC0_H0 [127.0.0.1], DC0_H1 [127.0.0.1, fe80::1]", every value cut to a sane length and the
// list to its first few entries ("... and 47 more"); "no host systems" for an empty list.
std::string DescribeHostSystems(const std::vector<vsphere::ObjectContent>& systems);

}  // namespace vmwp::vmware
