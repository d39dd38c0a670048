// The licence manager and its assignment manager.
#include "vsphere/internal/session.h"
#include "vsphere/internal/soap_encode.h"

namespace vmwp::vsphere {

// Asks for one property of the licence manager object; a failed retrieval is passed on unchanged.
Result<std::vector<Value>> Client::Licenses(const Context& ctx) {
  auto oc = RetrieveOne(ctx, content_->LicenseManager, {"licenses"});
  if (!oc) return oc.error();
  return oc->All("licenses");
}

// The reference read here is what QueryAssignedLicenses takes as its manager. That method turns a
// zero reference into an error before anything is sent.
Result<ManagedObjectReference> Client::LicenseAssignmentManager(const Context& ctx) {
  auto oc = RetrieveOne(ctx, content_->LicenseManager, {"licenseAssignmentManager"});
  if (!oc) return oc.error();
  return oc->Ref("licenseAssignmentManager");
}

Result<std::vector<Value>> Client::QueryAssignedLicenses(const Context& ctx, const ManagedObjectReference& manager,
                                                         std::string_view entity_id) {
  if (manager.IsZero()) return Error::New("QueryAssignedLicenses: the server has no license assignment manager");
  std::string args;
  // An empty id leaves the element out of the request altogether, instead of sending an empty
  // entityId.
  if (!entity_id.empty()) detail::Elem(args, "entityId", entity_id);
  auto r = impl_->Call(ctx, "QueryAssignedLicenses", manager, args);
  if (!r) return r.error();
  return std::move(r->Returns);
}

}  // namespace vmwp::vsphere
