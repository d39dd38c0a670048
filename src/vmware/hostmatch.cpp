#include "vmware/hostmatch.h"

#include "common/runtime/ascii.h"
#include "common/runtime/format.h"
#include "util/network.h"

namespace vmwp::vmware {

namespace {

// A warning names a server's offer, not its whole inventory.
constexpr size_t kMaxValue = 64;
constexpr size_t kMaxSystems = 8;
constexpr size_t kMaxAddresses = 4;

// An IPv6 zone ("%vmk0") is not part of the address.
std::string withoutZone(std::string_view s) { return std::string(s.substr(0, s.find('%'))); }

std::string canonical(std::string_view s) { return util::CanonicalIP(withoutZone(s)); }

// A name without the final dot of a fully qualified name ("esx1.example.com.").
std::string_view bareName(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

// Whether the host names `a` and `b` (no address literals) are the same host: equal without
// regard to case, or one is the other's first label when only one of them is qualified.
bool sameName(std::string_view a, std::string_view b) {
  a = bareName(a);
  b = bareName(b);
  if (a.empty() || b.empty()) return false;
  if (EqualFold(a, b)) return true;
  const bool aShort = a.find('.') == std::string_view::npos;
  const bool bShort = b.find('.') == std::string_view::npos;
  if (aShort == bShort) return false;
  std::string_view shortName = aShort ? a : b;
  std::string_view qualified = aShort ? b : a;
  return EqualFold(qualified.substr(0, qualified.find('.')), shortName);
}

// The host's addresses: those of GetHostIPs (IPv4), then the IPv6 addresses of its VMkernel
// and service-console NICs.
std::vector<std::string> hostAddresses(const vsphere::ObjectContent& h) {
  const vsphere::Value network = h.Get("config.network");
  std::vector<std::string> out = util::GetHostIPs(network);
  if (!network.Present()) return out;
  for (const char* list : {"vnic", "consoleVnic"}) {
    for (const vsphere::Value& nic : network.All(list)) {
      for (std::string& a : nic.Strings("spec.ip.ipV6Config.ipV6Address.ipAddress")) {
        if (!a.empty()) out.push_back(std::move(a));
      }
    }
  }
  return out;
}

std::vector<std::string> hostNames(const vsphere::ObjectContent& h) {
  std::vector<std::string> out;
  for (const char* path : {"name", "summary.config.name"}) {
    std::string n = h.String(path);
    if (!n.empty() && (out.empty() || out.front() != n)) out.push_back(std::move(n));
  }
  return out;
}

std::string cut(std::string_view s) {
  if (s.size() <= kMaxValue) return std::string(s);
  return std::string(s.substr(0, kMaxValue)) + "...";
}

}  // namespace

std::string_view MatchKindText(MatchKind how) {
  switch (how) {
    case MatchKind::kAddress:
      return "address";
    case MatchKind::kName:
      return "name";
    case MatchKind::kSingleHost:
      return "single host";
    case MatchKind::kNone:
      break;
  }
  return "none";
}

std::string_view AddressHost(std::string_view address) {
  if (!address.empty() && address.front() == '[') {
    const size_t close = address.find(']');
    return close == std::string_view::npos ? address.substr(1) : address.substr(1, close - 1);
  }
  const size_t colon = address.find(':');
  // Two colons or more: an IPv6 literal without brackets, which carries no port.
  if (colon == std::string_view::npos || address.find(':', colon + 1) != std::string_view::npos) return address;
  return address.substr(0, colon);
}

HostMatch MatchHostSystem(const std::vector<vsphere::ObjectContent>& systems, std::string_view address) {
  const std::string_view host = AddressHost(address);
  const std::string ip = canonical(host);
  // The address exactly as the server reports it comes first: of two addresses that differ
  // only in their port, only the one written out matches.
  for (const vsphere::ObjectContent& s : systems) {
    for (const std::string& a : hostAddresses(s)) {
      if (!address.empty() && a == address) return HostMatch{&s, MatchKind::kAddress};
    }
  }
  if (!ip.empty()) {
    for (const vsphere::ObjectContent& s : systems) {
      for (const std::string& a : hostAddresses(s)) {
        if (canonical(a) == ip) return HostMatch{&s, MatchKind::kAddress};
      }
    }
  }
  for (const vsphere::ObjectContent& s : systems) {
    for (const std::string& n : hostNames(s)) {
      // A host added by its address is named by it: such a name is compared as an address.
      const std::string nameIP = canonical(n);
      const bool same = ip.empty() ? nameIP.empty() && sameName(host, n) : nameIP == ip;
      if (same) return HostMatch{&s, MatchKind::kName};
    }
  }
  if (systems.size() == 1) return HostMatch{&systems.front(), MatchKind::kSingleHost};
  return {};
}

std::string DescribeHostSystems(const std::vector<vsphere::ObjectContent>& systems) {
  if (systems.empty()) return "no host systems";
  std::string out;
  for (size_t i = 0; i < systems.size() && i < kMaxSystems; ++i) {
    const vsphere::ObjectContent& s = systems[i];
    if (i) out += ", ";
    std::vector<std::string> names = hostNames(s);
    out += names.empty() ? Sprintf("%v", s.Obj()) : cut(names.back());
    out += " [";
    const std::vector<std::string> ips = hostAddresses(s);
    for (size_t k = 0; k < ips.size() && k < kMaxAddresses; ++k) {
      if (k) out += ", ";
      out += cut(ips[k]);
    }
    if (ips.size() > kMaxAddresses) out += Sprintf(", ... and %d more", ips.size() - kMaxAddresses);
    out += "]";
  }
  if (systems.size() > kMaxSystems) out += Sprintf(", ... and %d more", systems.size() - kMaxSystems);
  return out;
}

}  // namespace vmwp::vmware
