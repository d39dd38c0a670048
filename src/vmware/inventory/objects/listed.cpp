/*
 * Reads many objects through a temporary list view in three steps: create the view, retrieve
 * through it, destroy it. The result is keyed by reference, so callers that need their own order
 * walk their reference list and look each one up.
 */
#include "vmware/inventory/objects/listed.h"

#include <algorithm>

namespace vmwp::vmware {

// Returns a reference to the argument or to a static context, so the argument has to outlive the
// use of the result.
const Context& CleanupContext(const Context& ctx) {
  static const Context background = Context::Background();
  return ctx.Cancelled() ? background : ctx;
}

Result<ObjectsByRef> RetrieveListed(const Context& ctx, vsphere::Client& cli,
                                    const std::vector<vsphere::ManagedObjectReference>& refs,
                                    const std::vector<std::string>& paths) {
  ObjectsByRef out;
  if (refs.empty()) return out;
  auto view = cli.CreateListView(ctx, refs);
  if (!view) return view.error();

  vsphere::PropertyFilterSpec spec;
  // One property spec per distinct type suffices; empty `paths` sets the flag that asks for all
  // properties.
  for (const vsphere::ManagedObjectReference& r : refs) {
    bool known = std::any_of(spec.PropSet.begin(), spec.PropSet.end(),
                             [&](const vsphere::PropertySpec& p) { return p.Type == r.Type; });
    if (!known) spec.PropSet.push_back(vsphere::PropertySpec{r.Type, paths.empty(), paths});
  }
  vsphere::ObjectSpec os;
  os.Obj = *view;
  // The view is only the starting point: it is skipped itself, and the traversal of its "view"
  // property reaches the objects.
  os.Skip = true;
  os.SelectSet.push_back(vsphere::TraversalSpec{"traverseList", view->Type, "view", false, {}});
  spec.ObjectSet.push_back(std::move(os));

  auto got = cli.RetrieveProperties(ctx, spec);
  // Destroying comes before either error check, so a failed retrieval cannot leave the view
  // behind. If both calls fail, the retrieval's error is the one returned.
  Error destroyed = cli.DestroyView(CleanupContext(ctx), *view);
  if (!got) return got.error();
  if (destroyed) return destroyed;
  for (vsphere::ObjectContent& oc : *got) {
    vsphere::ManagedObjectReference key = oc.Obj();
    out.emplace(std::move(key), std::move(oc));
  }
  return out;
}

}  // namespace vmwp::vmware
