// Reading the properties of many objects in one round trip: a list view over the objects, one
// retrieval through it, and the view destroyed again.
//
//   auto got = vmware::RetrieveListed(ctx, cli, host.Refs("vm"), {"summary", "config"});
//   if (!got) return got.error();
//   for (const auto& ref : refs) if (auto it = got->find(ref); it != got->end()) use(it->second);
//
// A reference the server does not know fails the call (the view cannot be made); an object
// removed while the view exists is simply not in the result (the view drops it) instead of
// failing the whole retrieval. Objects of several types may be mixed; each type is read with
// the same paths.
//
// Nothing is left on the server: the view is destroyed before returning, also when the
// retrieval failed or `ctx` was cancelled meanwhile.
//
// Thread-safety: stateless; the client may be shared.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/runtime/context.h"
#include "common/runtime/result.h"
#include "vsphere/client.h"

namespace vmwp::vmware {

using ObjectsByRef = std::map<vsphere::ManagedObjectReference, vsphere::ObjectContent>;

// `paths` of every object of `refs` (duplicates read once). An empty list makes no call.
Result<ObjectsByRef> RetrieveListed(const Context& ctx, vsphere::Client& cli,
                                    const std::vector<vsphere::ManagedObjectReference>& refs,
                                    const std::vector<std::string>& paths);

// The context for cleanup calls: `ctx` itself, or a background context once `ctx` is
// cancelled, so a cancelled collection still removes what it created.
const Context& CleanupContext(const Context& ctx);

}  // namespace vmwp::vmware
