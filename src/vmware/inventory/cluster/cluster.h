// The vCenter cluster a host belongs to: HA (dasConfig), DRS, DPM and EVC settings, the
// number of vMotions, the datacenter above it and its member hosts with their connection
// state.
//
//   cluster::ClustersDataService cs;
//   auto [record, err] = cs.CollectClusterInfo(ctx, cli, hostSystem);   // the reference is enough
//
// The record is returned also on failure, filled as far as the reads got; a host that is not
// in a cluster (its parent is a plain compute resource) is no failure: it has no cluster. Reads: the host's parent, the cluster, one
// read per folder level up to the datacenter, the datacenter's name, and the member hosts with
// one retrieval through a list view (destroyed before returning, on every path).
//
// Thread-safety: stateless; one instance may serve any number of callers at once.
#pragma once

#include "common/runtime/context.h"
#include "common/runtime/error.h"
#include "resourceModel/virtualization/inventory/inventory.h"
#include "vsphere/client.h"

namespace vmwp::vmware::cluster {

namespace inv = resourceModel::virtualization::inventory;

struct ClusterResult {
  inv::Cluster Record;
  Error Err;
  bool Standalone = false;  // the host is in no cluster; Record is empty, Err none
};

class ClustersDataService {
 public:
  ClusterResult CollectClusterInfo(const Context& ctx, vsphere::Client& cli, const vsphere::ObjectContent& host);
};

// The fields a cluster object read with "name", "summary", "configuration" and
// "configurationEx" gives: name, HA, DRS, DPM, EVC mode ("Disabled" without a key) and the
// number of vMotions.
void FillFromCluster(inv::Cluster& record, const vsphere::ObjectContent& cluster);

ClustersDataService GetClusterService();

}  // namespace vmwp::vmware::cluster
