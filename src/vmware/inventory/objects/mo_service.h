// Reading virtual-machine objects: the properties "summary", "config", "guest", "datastore",
// "snapshot" and "layoutEx" of one machine or of a list of machines.
//
//   std::unique_ptr<vmware::MOService> mo = vmware::GetMOService();
//   auto vms = mo->VirtualMachines(ctx, cli, hostSystem.Refs("vm"));   // one round trip
//   auto vm = mo->VirtualMachine(ctx, cli, ref);
//
// VirtualMachines reads the whole list with one retrieval through a list view (never one call
// per machine) and destroys the view before returning, on every path. A reference the server
// does not know fails the call (the view cannot be made); a machine removed while the view
// exists is left out of the result rather than failing the others. Every object carries its
// own reference (Obj()), so callers pair objects with machines by reference, not by position.
//
// Thread-safety: stateless; one instance may serve any number of callers at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/runtime/context.h"
#include "common/runtime/result.h"
#include "vsphere/client.h"

namespace vmwp::vmware {

// The property paths read of every virtual machine.
const std::vector<std::string>& VirtualMachinePaths();

class MOService {
 public:
  virtual ~MOService() = default;

  // One machine; a machine the server does not have is an error.
  virtual Result<vsphere::ObjectContent> VirtualMachine(const Context& ctx, vsphere::Client& cli,
                                                        const vsphere::ManagedObjectReference& ref) = 0;
  // The machines of `refs` in the order of `refs` (a reference listed twice gives its object
  // twice); machines removed while they are read are left out.
  virtual Result<std::vector<vsphere::ObjectContent>> VirtualMachines(
      const Context& ctx, vsphere::Client& cli, const std::vector<vsphere::ManagedObjectReference>& refs) = 0;
};

class managedObj final : public MOService {
 public:
  Result<vsphere::ObjectContent> VirtualMachine(const Context& ctx, vsphere::Client& cli,
                                                const vsphere::ManagedObjectReference& ref) override;
  Result<std::vector<vsphere::ObjectContent>> VirtualMachines(
      const Context& ctx, vsphere::Client& cli, const std::vector<vsphere::ManagedObjectReference>& refs) override;
};

std::unique_ptr<MOService> GetMOService();

}  // namespace vmwp::vmware
