// Datastores as the host inventory describes them: name, kind, capacity, uncommitted space,
// multi-host access and, for VMFS volumes, the volume uuid and its extents (LUNs).
//
//   datastores::DatastoreService ds;
//   auto list = ds.CollectDatastoreInfo(ctx, cli, hostSystem.Refs("datastore"));
//
// Reads go through a list view (destroyed before returning, on every path) with one retrieval
// of "summary" and "info" for the whole list.
//
// Thread-safety: stateless; one instance may serve any number of callers at once.
#pragma once

#include <map>
#include <vector>

#include "common/runtime/context.h"
#include "common/runtime/result.h"
#include "resourceModel/virtualization/inventory/inventory.h"
#include "vsphere/client.h"

namespace vmwp::vmware::datastores {

namespace inv = resourceModel::virtualization::inventory;

using DatastoresByRef = std::map<vsphere::ManagedObjectReference, inv::Datastore>;

class DatastoreService {
 public:
  // One record per reference, in reference order. A datastore that cannot be read fails the
  // call.
  Result<std::vector<inv::Datastore>> CollectDatastoreInfo(const Context& ctx, vsphere::Client& cli,
                                                           const std::vector<vsphere::ManagedObjectReference>& refs);
  // The records of every datastore of `refs` that the server returned, by reference: one
  // retrieval serves many guests, each picking its own datastores (see Pick).
  Result<DatastoresByRef> CollectDatastoreMap(const Context& ctx, vsphere::Client& cli,
                                              const std::vector<vsphere::ManagedObjectReference>& refs);
};

// The records of `refs` in order from `known`; a reference missing there is an error.
Result<std::vector<inv::Datastore>> Pick(const DatastoresByRef& known,
                                         const std::vector<vsphere::ManagedObjectReference>& refs);

// A datastore read with "summary" and "info".
inv::Datastore ConvertDatastore(const vsphere::ObjectContent& ds);

DatastoreService GetDatastoreService();

}  // namespace vmwp::vmware::datastores
