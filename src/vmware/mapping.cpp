// Host-system and virtual-machine queries of the per-host client, and the host/guest trees built
// from them.
#include <map>

#include "common/runtime/format.h"
#include "vmware/client.h"
#include "vmware/convert.h"
#include "vmware/hostmatch.h"

namespace vmwp::vmware {

namespace {

// Destroys a view when it goes out of scope (every exit of a query).
class ViewGuard {
 public:
  // The log, connection, context and debug text are held by reference or pointer, so they must
  // outlive the guard; only the view reference is its own.
  ViewGuard(logger::Log& log, vsphere::Client& conn, const Context& ctx, vsphere::ManagedObjectReference view,
            const char* debug_line)
      : log_(log), conn_(conn), ctx_(ctx), view_(std::move(view)), debug_line_(debug_line) {}
  // A destructor has no way to return an error, so a failed destroy is only logged and the query's
  // own result stands.
  ~ViewGuard() {
    log_.Debug("", debug_line_);
    if (Error err = conn_.DestroyView(ctx_, view_); err) log_.Error("", "", "%s", err.Text());
  }
  ViewGuard(const ViewGuard&) = delete;
  ViewGuard& operator=(const ViewGuard&) = delete;

 private:
  logger::Log& log_;
  vsphere::Client& conn_;
  const Context& ctx_;
  vsphere::ManagedObjectReference view_;
  const char* debug_line_;
};

// Every object of `types` in a container view, with `paths`.
vsphere::PropertyFilterSpec viewSpec(const vsphere::ManagedObjectReference& view, const std::vector<std::string>& types,
                                     const std::vector<std::string>& paths) {
  vsphere::PropertyFilterSpec spec;
  vsphere::ObjectSpec os;
  os.Obj = view;
  // The view is only the starting point: skipping it keeps the view object itself out of the
  // result, and the traversal below leads to the objects it holds.
  os.Skip = true;
  vsphere::TraversalSpec ts;
  ts.Name = "traverseEntities";
  ts.Type = "ContainerView";
  ts.Path = "view";
  os.SelectSet.push_back(ts);
  spec.ObjectSet.push_back(std::move(os));
  for (const std::string& t : types) {
    vsphere::PropertySpec ps;
    ps.Type = t;
    ps.PathSet = paths;
    spec.PropSet.push_back(std::move(ps));
  }
  return spec;
}

}  // namespace

Result<std::vector<vsphere::ObjectContent>> modernClient::GetHostInfo(const std::vector<std::string>& types,
                                                                      const std::vector<std::string>& paths) {
  auto view = vmw_->CreateContainerView(ctx_, vmw_->Content().RootFolder, types, true);
  if (!view) {
    // Only an unauthenticated session asks for a new client, and only when a channel was set; the
    // error is returned either way, so this call does not retry.
    if (vsphere::IsNotAuthenticated(view.error()) && resetClientCh_) {
      // Waits until the hosts service takes it; gives up when the client's context ends.
      (void)resetClientCh_.Send(uuid_, ctx_);
    }
    return view.error();
  }
  // Created once the view is known to exist; the return expression is evaluated before the guard
  // is destroyed, so the view lasts through the retrieval.
  ViewGuard guard(log_, *vmw_, ctx_, *view, "vmware: GetHostInfo - destroying view");
  log_.Info("", "vmware: retrieving information about host %q", Host());
  return vmw_->RetrieveProperties(ctx_, viewSpec(*view, types, paths));
}

// Reads the VMs below the root folder, whichever host they run on;
// vCenterClient::BuildHostGuestMapping picks out those of its own host afterwards.
Result<std::vector<rm::VirtualMachine>> modernClient::GetVirtualMachines() {
  const std::vector<std::string> types = {"VirtualMachine"};
  auto view = vmw_->CreateContainerView(ctx_, vmw_->Content().RootFolder, types, true);
  if (!view) return view.error();
  ViewGuard guard(log_, *vmw_, ctx_, *view, "vmware: GetVM - destroying view");
  log_.Info("", "vmware: retrieving information about VMs from %q", Host());
  auto objects = vmw_->RetrieveProperties(ctx_, viewSpec(*view, types, {"summary", "config", "guest"}));
  if (!objects) return objects.error();
  std::vector<rm::VirtualMachine> vms;
  vms.reserve(objects->size());
  for (const vsphere::ObjectContent& o : *objects) vms.push_back(convertVirtualMachine(o));
  return vms;
}

// Puts the whole VM list under the first host without matching references, so it relies on a
// connection whose VMs belong to that host.
Result<rm::Server> modernClient::BuildHostGuestMapping() {
  auto objects = GetHostInfo({"HostSystem"}, {"config", "summary", "vm"});
  if (!objects) return Wrap(objects.error(), Sprintf("failed to get host properties (%q)", Host()));
  std::vector<rm::HostSystem> hosts = convertHosts(*objects, false);
  if (hosts.empty()) return Error::New("no host information available");

  rm::Server server;
  server.IsVCenter = IsVC();
  server.GUID = guid_;
  server.UUID = uuid_;
  server.Product = hosts.front().Product;
  server.Address = Host();
  server.Hosts = std::move(hosts);

  auto vms = GetVirtualMachines();
  if (!vms) return Wrap(vms.error(), Sprintf("failed to get VM list from host %q", Host()));
  server.Hosts.front().VirtualMachines = std::move(*vms);
  return server;
}

Result<rm::Server> vCenterClient::BuildHostGuestMapping() {
  auto objects = held_->GetHostInfo({"HostSystem"}, {"config", "summary", "vm"});
  if (!objects) return Wrap(objects.error(), Sprintf("failed to get host properties (%q)", held_->Host()));
  if (objects->empty()) return Error::New("no host information available");
  // The ESXi host this client stands for, found by its address or its name.
  const HostMatch match = MatchHostSystem(*objects, held_->GetAddress());
  if (!match) {
    return Wrap(Errorf("host %s matches no host system of %s, which offers %s", held_->GetAddress(), held_->Host(),
                       DescribeHostSystems(*objects)),
                "no host information available");
  }
  // Only the matched system is converted, so the tree has one host even when the server offers
  // many.
  std::vector<rm::HostSystem> hosts = convertHosts({*match.System}, true);

  rm::Server server;
  server.IsVCenter = held_->IsVC();
  server.GUID = held_->GetGUID();
  server.UUID = held_->GetUuid();
  // Without a connection the product type and version keep their defaults; the rest of the tree is
  // still built.
  if (vsphere::Client* conn = held_->GetVmw()) {
    server.Product.Type = mapProductName(conn->About().Name);
    server.Product.Version = conn->About().Version;
  }
  server.Address = held_->Host();
  server.Hosts = std::move(hosts);

  auto vms = held_->GetVirtualMachines();
  if (!vms) return Wrap(vms.error(), Sprintf("failed to get VM list from host %q", held_->Host()));
  std::map<std::string, const rm::VirtualMachine*> bySelfName;
  // The map points into vms, which must stay unchanged until the copies below are made; of two VMs
  // with the same SelfName the later one is kept.
  for (const rm::VirtualMachine& vm : *vms) bySelfName[vm.SelfName] = &vm;
  for (rm::HostSystem& host : server.Hosts) {
    // The host's own references decide which VMs it gets and in what order: with references a, b
    // and c and a list holding c, a and x, it gets a and c.
    for (const std::string& self : host.VirtualMachineSelfNames) {
      auto it = bySelfName.find(self);
      if (it != bySelfName.end()) host.VirtualMachines.push_back(*it->second);
    }
  }
  return server;
}

}  // namespace vmwp::vmware
