/*
 * Reads the datastores of a host one by one and turns each into a partition with its space
 * figures. CollectDatastoreInfo holds a list view during the reads, destroys it, and then passes
 * the objects through Partition and Storages.
 */
#include "vmware/performance/storage/storage.h"

#include <utility>

namespace vmwp::vmware::performance::storage {

namespace {

// A cancelled call still destroys its view: a view left behind stays as long as the session.
const Context& cleanupContext(const Context& ctx) {
  // Static because a reference to it is returned and has to outlive this call.
  static const Context background = Context::Background();
  return ctx.Cancelled() ? background : ctx;
}

}  // namespace

rp::PerformanceStoragePartition Partition(const vsphere::ObjectContent& datastore, int64_t index, const Time& now) {
  rp::PerformanceStoragePartition p;
  p.CreateTimeUTC = now;
  p.CreatedBy = rp::kCreatedBy;
  p.Index = index;
  p.Name = datastore.String("summary.name");
  p.Type = "performanceStoragePartition";
  const int64_t capacity = datastore.Int("summary.capacity");
  const int64_t free = datastore.Int("summary.freeSpace");
  p.Metric.TotalSpaceBytes = capacity;
  p.Metric.FreeSpaceBytes = free;
  // Guards against a negative figure: capacity 1000 with free 400 gives 600 used, while free 1200
  // gives 0.
  p.Metric.UsedSpaceBytes = free < capacity ? capacity - free : 0;
  return p;
}

rp::PerformanceStorages Storages(std::vector<rp::PerformanceStoragePartition> partitions, const Time& now) {
  rp::PerformanceStorage storage;
  storage.CreateTimeUTC = now;
  storage.CreatedBy = rp::kCreatedBy;
  storage.Type = "performanceStorage";
  storage.Partitions = std::move(partitions);

  rp::PerformanceStorages out;
  out.CreateTimeUTC = now;
  out.CreatedBy = rp::kCreatedBy;
  out.Name = "storage";
  out.Storages.push_back(std::move(storage));
  return out;
}

Result<std::vector<rp::PerformanceStorages>> DatastoreService::CollectDatastoreInfo(
    const Context& ctx, vsphere::Client& conn, const std::vector<vsphere::ManagedObjectReference>& datastores) {
  std::vector<vsphere::ObjectContent> objects;
  // Without references no view is created, and the result is one record with an empty partition
  // list.
  if (!datastores.empty()) {
    auto view = conn.CreateListView(ctx, datastores);
    if (!view) return view.error();
    Error failed;
    for (const vsphere::ManagedObjectReference& ref : datastores) {
      auto oc = conn.RetrieveOne(ctx, ref, {"summary", "info"});
      if (!oc) {
        failed = oc.error();
        // Leaves the loop instead of returning, so that the view is still destroyed below.
        break;
      }
      objects.push_back(std::move(*oc));
    }
    Error destroyed = conn.DestroyView(cleanupContext(ctx), *view);
    // The read error comes first, since it is the cause the caller needs; a failed cleanup is
    // reported only when all reads succeeded.
    if (failed) return failed;
    if (destroyed) return destroyed;
  }

  const Time now = Time::Now();
  std::vector<rp::PerformanceStoragePartition> partitions;
  partitions.reserve(objects.size());
  for (size_t i = 0; i < objects.size(); ++i) partitions.push_back(Partition(objects[i], static_cast<int64_t>(i), now));
  return std::vector<rp::PerformanceStorages>{Storages(std::move(partitions), now)};
}

}  // namespace vmwp::vmware::performance::storage
