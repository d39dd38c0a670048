/*
 * Renders host records for logs, looks them up, and keeps the process-wide list of managed hosts.
 * Replace drops repeated UUIDs and swaps in a new immutable vector; Get hands out shared ownership
 * of the current one, so a reader can walk its snapshot without the lock while a replacement takes
 * place.
 */
#include "model/host.h"

#include <unordered_set>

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

std::vector<Host> FirstRecordPerUUID(const std::vector<Host>& list, std::vector<size_t>* repeated) {
  std::vector<Host> out;
  out.reserve(list.size());
  // The views point into the strings of `list`, which stays unchanged during the loop. For UUIDs
  // A, B, A the result holds A and B, and `repeated` gets 2. Empty UUIDs count as equal too.
  std::unordered_set<std::string_view> seen;
  for (size_t i = 0; i < list.size(); ++i) {
    if (seen.insert(list[i].UUID).second) {
      out.push_back(list[i]);
    } else if (repeated != nullptr) {
      repeated->push_back(i);
    }
  }
  return out;
}

std::shared_ptr<const std::vector<Host>> ManagedHostList::Get() const {
  MutexLock lk(mu_);
  return list_;
}

std::vector<size_t> ManagedHostList::Replace(const std::vector<Host>& hosts) {
  std::vector<size_t> repeated;
  // Copying and filtering happen before the lock is taken, so readers wait for no more than the
  // pointer swap.
  auto next = std::make_shared<const std::vector<Host>>(FirstRecordPerUUID(hosts, &repeated));
  MutexLock lk(mu_);
  list_ = std::move(next);
  return repeated;
}

ManagedHostList& ManagedHosts() {
  static ManagedHostList list;
  return list;
}

}  // namespace vmwp::model
