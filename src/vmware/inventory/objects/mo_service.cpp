/*
 * Reads virtual machines with a fixed set of whole top-level properties, either one directly or
 * many through RetrieveListed. The list form turns the map it gets back into a vector in the
 * caller's order.
 */
#include "vmware/inventory/objects/mo_service.h"

#include "vmware/inventory/objects/listed.h"

namespace vmwp::vmware {

const std::vector<std::string>& VirtualMachinePaths() {
  static const std::vector<std::string> paths{"summary", "config", "guest", "datastore", "snapshot", "layoutEx"};
  return paths;
}

Result<vsphere::ObjectContent> managedObj::VirtualMachine(const Context& ctx, vsphere::Client& cli,
                                                          const vsphere::ManagedObjectReference& ref) {
  return cli.RetrieveOne(ctx, ref, VirtualMachinePaths());
}

Result<std::vector<vsphere::ObjectContent>> managedObj::VirtualMachines(
    const Context& ctx, vsphere::Client& cli, const std::vector<vsphere::ManagedObjectReference>& refs) {
  auto got = RetrieveListed(ctx, cli, refs, VirtualMachinePaths());
  if (!got) return got.error();
  std::vector<vsphere::ObjectContent> out;
  out.reserve(refs.size());
  for (const vsphere::ManagedObjectReference& ref : refs) {
    // The object is copied, not moved, because a reference listed twice looks up the same entry
    // again and must find it intact.
    if (auto it = got->find(ref); it != got->end()) out.push_back(it->second);
  }
  return out;
}

std::unique_ptr<MOService> GetMOService() { return std::make_unique<managedObj>(); }

}  // namespace vmwp::vmware
