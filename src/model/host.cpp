#include "model/host.h"

#include "common/runtime/ascii.h"

namespace vmwp::model {

void Host::GoFormat(std::string& out, const FmtSpec& spec) const {
  // Go's %+v layout of the record, without the password member.
  auto list = [](const std::vector<std::string>& v) {
    std::string s = "[";
    for (size_t i = 0; i < v.size(); ++i) s += (i ? " " : "") + v[i];
    return s + "]";
  };
  if (spec.plus) {
    out += "{RegID:" + RegID + " Address:" + Address + " Username:" + Username + " UUID:" + UUID + " GUID:" + GUID +
           " TargetIPs:" + list(TargetIPs) + " VCenterIP:" + VCenterIP + " KeyName:" + KeyName + "}";
  } else {
    out += "{" + RegID + " " + Address + " " + Username + " " + UUID + " " + GUID + " " + list(TargetIPs) + " " +
           VCenterIP + " " + KeyName + "}";
  }
}

bool HasDeletionMarker(const Host& h) {
  return ContainsFold(h.KeyName, kDeletionMarker);
}

Host findHostByUUID(const std::vector<Host>& hosts, std::string_view uuid) {
  for (const auto& h : hosts) {
    if (h.UUID == uuid) return h;
  }
  return Host{};
}

std::shared_ptr<const std::vector<Host>> ManagedHostList::Get() const {
  MutexLock lk(mu_);
  return list_;
}

void ManagedHostList::Replace(std::vector<Host> hosts) {
  auto next = std::make_shared<const std::vector<Host>>(std::move(hosts));
  MutexLock lk(mu_);
  list_ = std::move(next);
}

ManagedHostList& ManagedHosts() {
  static ManagedHostList list;
  return list;
}

}  // namespace vmwp::model
