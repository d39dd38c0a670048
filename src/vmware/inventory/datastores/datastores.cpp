/*
 * Turns datastore references into inventory records. One retrieval feeds a map keyed by reference,
 * and Pick then lays the records out in the order a caller asks for. The map step leaves out
 * unreadable datastores without failing; Pick is where such a gap becomes an error.
 */
#include "vmware/inventory/datastores/datastores.h"

#include "common/runtime/format.h"
#include "vmware/inventory/objects/listed.h"

namespace vmwp::vmware::datastores {

namespace {
const std::vector<std::string> kPaths{"summary", "info"};

// Negative sizes become 0; a plain cast would turn -1 into 18446744073709551615.
uint64_t unsignedOf(int64_t v) { return v > 0 ? static_cast<uint64_t>(v) : 0; }
}  // namespace

inv::Datastore ConvertDatastore(const vsphere::ObjectContent& ds) {
  inv::Datastore d;
  d.Name = ds.String("summary.name");
  d.Type = ds.String("summary.type");
  d.CapacityInBytes = unsignedOf(ds.Int("summary.capacity"));
  d.UncommittedBytes = unsignedOf(ds.Int("summary.uncommitted"));
  d.MultipleHostAccess = ds.Bool("summary.multipleHostAccess");
  const vsphere::Value vmfs = ds.Get("info.vmfs");
  // Without VMFS details the GUID and the LUN list stay empty.
  if (vmfs) {
    d.GUID = vmfs.String("uuid");
    for (const vsphere::Value& e : vmfs.All("extent")) {
      d.LUNs.push_back(inv::LUN{e.String("diskName"), static_cast<int32_t>(e.Int("partition"))});
    }
  }
  return d;
}

Result<DatastoresByRef> DatastoreService::CollectDatastoreMap(const Context& ctx, vsphere::Client& cli,
                                                              const std::vector<vsphere::ManagedObjectReference>& refs) {
  auto got = RetrieveListed(ctx, cli, refs, kPaths);
  if (!got) return got.error();
  DatastoresByRef out;
  for (const auto& [ref, oc] : *got) {
    if (!oc.Has("summary")) continue;  // unreadable: a caller that needs it reports it
    out.emplace(ref, ConvertDatastore(oc));
  }
  return out;
}

// Copies one record per reference, repeats included: the references a, b, a give three records. A
// single missing reference fails the whole call, so no shortened list is returned.
Result<std::vector<inv::Datastore>> Pick(const DatastoresByRef& known,
                                         const std::vector<vsphere::ManagedObjectReference>& refs) {
  std::vector<inv::Datastore> out;
  out.reserve(refs.size());
  for (const vsphere::ManagedObjectReference& ref : refs) {
    auto it = known.find(ref);
    if (it == known.end()) return Errorf("datastore %v could not be read", ref);
    out.push_back(it->second);
  }
  return out;
}

Result<std::vector<inv::Datastore>> DatastoreService::CollectDatastoreInfo(
    const Context& ctx, vsphere::Client& cli, const std::vector<vsphere::ManagedObjectReference>& refs) {
  // A failed retrieval is passed on as it is, before any record is picked.
  auto known = CollectDatastoreMap(ctx, cli, refs);
  if (!known) return known.error();
  return Pick(*known, refs);
}

DatastoreService GetDatastoreService() { return DatastoreService(); }

}  // namespace vmwp::vmware::datastores
