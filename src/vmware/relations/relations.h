// The relations collector: one ESXi host and the virtual machines it runs, as a relation tree
// with the host as parent and each guest as a related item carrying the guest's platform
// endpoint identifier (the extra configuration option "guestinfo.MossgrindleID").
//
// The host part comes from the host-system object the facade read ("summary", "config",
// "hardware", "vm"); the guests are read with one property retrieval over a list view of the
// host's "vm" references (name, instance UUID and extra configuration only), and the view is
// destroyed before the collection returns, on every path. A failed guest read is logged
// ("DataNotRetrivedErr"); the record, whose host would show no related items, is incomplete
// (Incomplete) and the facade does not send it.
//
// Thread-safety: a collector serves one per-host collection on one task.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/runtime/context.h"
#include "common/runtime/result.h"
#include "resourceModel/virtualization/relation.h"
#include "vmware/collector/collector.h"
#include "vsphere/client.h"
#include "vsphere/value.h"

namespace vmwp::vmware {

namespace vrm = resourceModel::virtualization;

// The extra configuration key that holds a guest's platform endpoint identifier.
inline constexpr const char* kGuestEndpointIDKey = "guestinfo.MossgrindleID";

class relations final : public NonVirtualizationMetrics {
 public:
  model::AnyRecord GetData(const std::string& tx) override;
  Error Incomplete() const override { return incomplete_; }
  void SetAttribute(const Context& ctx, vsphere::Client& cli, const model::Host& host, const vsphere::ObjectContent& mo,
                    const model::PerformanceCounterConfig& cfg) override;

 private:
  // The guests of the host, one relation each, in the order of the host's "vm" list.
  std::vector<vrm::Relation> getGuestsMapping(const std::string& tx);

  Context ctx_;
  vsphere::Client* cli_ = nullptr;             // borrowed for one collection
  const vsphere::ObjectContent* mo_ = nullptr;  // borrowed for one collection
  std::string ip_;
  Error incomplete_;  // the failed guest read of the last collection
};

// A new relations collector.
std::unique_ptr<NonVirtualizationMetrics> NewRelationsService();

// The value of the first "guestinfo.MossgrindleID" option, white space trimmed at both ends;
// empty without the option or when its value is not a text.
std::string getEndpointID(const std::vector<vsphere::Value>& extraConfig);

// The host's relation without related items.
vrm::Relation HostRelation(const vsphere::ObjectContent& host);
// A guest's relation from a virtual machine read with config.name, config.instanceUuid and
// config.extraConfig (a machine without them gives only the relationship type).
vrm::Relation GuestRelation(const vsphere::ObjectContent& vm);

// The property paths the guest relations read.
const std::vector<std::string>& GuestRelationPaths();

// Reads `refs` with GuestRelationPaths through a list view, returned in the order of `refs`
// (machines the server no longer knows are left out). The view is destroyed on every path;
// a failure to destroy it is the error when nothing else failed.
Result<std::vector<vsphere::ObjectContent>> ReadGuests(const Context& ctx, vsphere::Client& cli,
                                                       const std::vector<vsphere::ManagedObjectReference>& refs);

}  // namespace vmwp::vmware
