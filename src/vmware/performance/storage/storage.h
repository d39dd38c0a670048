// Datastore space of an ESXi host: one partition per datastore with its capacity, free and
// used space.
//
// The datastores are read one object per request ("summary" and "info") through a list view
// over their references; the view is destroyed before the call returns, on error paths too.
//
// Thread-safety: DatastoreService keeps no state; any number of callers may share one.
#pragma once

#include <vector>

#include "common/runtime/context.h"
#include "common/runtime/result.h"
#include "common/runtime/timeutil.h"
#include "resourceModel/virtualization/performance/performance.h"
#include "vsphere/client.h"

namespace vmwp::vmware::performance::storage {

namespace rp = resourceModel::performance;

// One partition per datastore object (read with "summary"), at position `index`: name,
// capacity, free space and used space (capacity - free when free is smaller, else 0).
rp::PerformanceStoragePartition Partition(const vsphere::ObjectContent& datastore, int64_t index, const Time& now);

// The storages record holding `partitions`: one record "storage" with one storage.
rp::PerformanceStorages Storages(std::vector<rp::PerformanceStoragePartition> partitions, const Time& now);

class DatastoreService {
 public:
  // The datastores in reference order, as one storages record (with no partitions when there
  // are no references). Any view or read error fails the call.
  Result<std::vector<rp::PerformanceStorages>> CollectDatastoreInfo(
      const Context& ctx, vsphere::Client& conn, const std::vector<vsphere::ManagedObjectReference>& datastores);
};

}  // namespace vmwp::vmware::performance::storage
