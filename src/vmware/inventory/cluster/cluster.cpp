/*
 * Builds a cluster record for one host by following references upwards and then back down. The
 * host's parent decides whether there is a cluster at all; the cluster read then supplies the
 * settings, the start of the folder walk and the member list. Each later read adds to the same
 * record, so an error returns whatever was filled before it.
 */
#include "vmware/inventory/cluster/cluster.h"

#include <string>
#include <string_view>
#include <utility>

#include "common/runtime/format.h"
#include "vmware/inventory/objects/listed.h"

namespace vmwp::vmware::cluster {

namespace {

constexpr const char* kCluster = "ClusterComputeResource";
constexpr const char* kDatacenter = "Datacenter";
// Folders nest only a few levels in practice; a longer walk means a broken inventory.
constexpr int kMaxFolderDepth = 64;

// Cuts white space at both ends, keeping it inside: for " ab " b is 1 and e is 2, so two
// characters are copied. Blank input gives an empty string.
std::string trimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// Keeps a setting that could not be read apart from one that is false: the first stays empty in
// the record.
std::optional<bool> optionalBool(const vsphere::ObjectContent& oc, std::string_view path) {
  auto v = oc.GetBool(path);
  if (!v) return std::nullopt;
  return *v;
}

}  // namespace

void FillFromCluster(inv::Cluster& r, const vsphere::ObjectContent& c) {
  r.Name = c.String("name");
  r.HAEnabled = optionalBool(c, "configuration.dasConfig.enabled");
  r.FailOverLevel = static_cast<int32_t>(c.Int("configuration.dasConfig.failoverLevel"));
  r.HostMonitoring = c.String("configuration.dasConfig.hostMonitoring");
  r.VMMonitoring = c.String("configuration.dasConfig.vmMonitoring");
  const std::string evc = trimSpace(c.String("summary.currentEVCModeKey"));
  // The key is trimmed first, so one of blanks only also counts as disabled.
  r.EVCMode = evc.empty() ? "Disabled" : evc;
  r.TotalVmotions = static_cast<int32_t>(c.Int("summary.numVmotions"));
  r.DPMEnabled = optionalBool(c, "configurationEx.dpmConfigInfo.enabled");
  r.DRSEnabled = optionalBool(c, "configurationEx.drsConfig.enabled");
  r.DRSBehaviour = c.String("configurationEx.drsConfig.defaultVmBehavior");
  r.VMotionRate = static_cast<int32_t>(c.Int("configurationEx.drsConfig.vmotionRate"));
}

ClusterResult ClustersDataService::CollectClusterInfo(const Context& ctx, vsphere::Client& cli,
                                                      const vsphere::ObjectContent& host) {
  ClusterResult out;
  // Moves the partly filled result out together with the error; out must not be used after a call,
  // hence the immediate return at each use.
  auto fail = [&](Error err) {
    out.Err = std::move(err);
    return std::move(out);
  };
  if (host.Obj().IsZero()) return fail(Error::New("no host system to read the cluster of"));

  auto h = cli.RetrieveOne(ctx, host.Obj(), {"parent"});
  if (!h) return fail(h.error());
  const vsphere::ManagedObjectReference parent = h->Ref("parent");
  if (parent.Type != kCluster) {
    out.Standalone = true;
    return out;
  }

  auto c = cli.RetrieveOne(ctx, parent, {"parent", "name", "summary", "configuration", "configurationEx", "host"});
  if (!c) return fail(c.error());
  FillFromCluster(out.Record, *c);

  // Up the folders to the datacenter.
  vsphere::ManagedObjectReference folder = c->Ref("parent");
  vsphere::ManagedObjectReference datacenter;
  // Each pass reads one folder and looks at its parent. With the cluster in folder A, A in folder
  // B and B in the datacenter, the first pass moves to B and the second finds the datacenter. The
  // bound also ends a walk caught in a cycle.
  for (int depth = 0; depth < kMaxFolderDepth && datacenter.IsZero(); ++depth) {
    // The previous folder had no parent, so the top was reached without meeting a datacenter.
    if (folder.IsZero()) return fail(Errorf("cluster %v: no datacenter above it", parent));
    auto f = cli.RetrieveOne(ctx, folder, {"parent"});
    if (!f) return fail(f.error());
    const vsphere::ManagedObjectReference up = f->Ref("parent");
    if (up.Type == kDatacenter) {
      datacenter = up;
    } else {
      folder = up;
    }
  }
  if (datacenter.IsZero()) return fail(Errorf("cluster %v: no datacenter within %d folder levels", parent, kMaxFolderDepth));
  auto dc = cli.RetrieveOne(ctx, datacenter, {"name"});
  if (!dc) return fail(dc.error());
  out.Record.DataCenterName = dc->String("name");

  const std::vector<vsphere::ManagedObjectReference> members = c->Refs("host");
  auto nodes = RetrieveListed(ctx, cli, members, {"summary", "runtime"});
  if (!nodes) return fail(nodes.error());
  // Walks the cluster's own list rather than the map, so the nodes keep the server's order.
  for (const vsphere::ManagedObjectReference& m : members) {
    auto it = nodes->find(m);
    if (it == nodes->end()) continue;  // removed meanwhile
    out.Record.Nodes.push_back(inv::ClusterNode{it->second.String("summary.config.name"),
                                                it->second.String("runtime.connectionState")});
  }
  return out;
}

ClustersDataService GetClusterService() { return ClustersDataService(); }

}  // namespace vmwp::vmware::cluster
