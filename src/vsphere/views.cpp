// Views, property retrieval (with paging), property collectors, filters and updates.
#include <algorithm>
#include <set>

#include "common/runtime/format.h"
#include "vsphere/internal/session.h"
#include "vsphere/internal/soap_decode.h"
#include "vsphere/internal/soap_encode.h"

namespace vmwp::vsphere {

using detail::BoolElem;
using detail::Elem;
using detail::IntElem;
using detail::RefElem;
using detail::RefResult;

// --- Views ---------------------------------------------------------------------------------

Result<ManagedObjectReference> Client::CreateContainerView(const Context& ctx, const ManagedObjectReference& container,
                                                           const std::vector<std::string>& types, bool recursive) {
  std::string args;
  RefElem(args, "container", container);
  for (const auto& t : types) Elem(args, "type", t);
  BoolElem(args, "recursive", recursive);
  return RefResult(impl_->Call(ctx, "CreateContainerView", content_->ViewManager, args), "CreateContainerView");
}

Result<ManagedObjectReference> Client::CreateListView(const Context& ctx, const std::vector<ManagedObjectReference>& objs) {
  std::string args;
  for (const auto& o : objs) RefElem(args, "obj", o);
  return RefResult(impl_->Call(ctx, "CreateListView", content_->ViewManager, args), "CreateListView");
}

Error Client::DestroyView(const Context& ctx, const ManagedObjectReference& view) {
  return impl_->CallVoid(ctx, "DestroyView", view);
}

// --- Property retrieval --------------------------------------------------------------------

Result<std::vector<ObjectContent>> Client::RetrieveProperties(const Context& ctx, const PropertyFilterSpec& spec,
                                                              RetrieveOptions options) {
  std::string args;
  detail::EncodeFilterSpec(args, "specSet", spec);
  args += "<options>";
  if (options.MaxObjects > 0) IntElem(args, "maxObjects", options.MaxObjects);
  args += "</options>";
  const std::vector<std::string>* read = options.Read.empty() ? nullptr : &options.Read;
  // The pages read so far stay charged to the answer budget until the result is handed over: a
  // server that pages without end runs into the budget, besides the bounds below.
  AnswerBudget::Charge pages_held;
  auto r = impl_->Call(ctx, "RetrievePropertiesEx", content_->PropertyCollector, args, Duration{0}, nullptr, read,
                       &pages_held);
  if (!r) return r.error();
  std::vector<ObjectContent> out;
  std::string token = detail::TakeRetrieveResult(*r, out);
  std::set<std::string> tokens;
  for (int page = 2; !token.empty(); ++page) {
    std::string next;
    Elem(next, "token", token);
    // A server that hands out a token it gave before, or pages past any real inventory, would
    // be asked forever: the retrieval ends with an error naming it.
    Error bound;
    if (!tokens.insert(token).second) {
      bound = Errorf("RetrievePropertiesEx: %q repeats a continuation token (page %d)", impl_->endpoint.Redacted(), page);
    } else if (page > kMaxRetrievePages) {
      bound = Errorf("RetrievePropertiesEx: %q answers more than %d pages", impl_->endpoint.Redacted(),
                     kMaxRetrievePages);
    } else if (out.size() > kMaxRetrieveObjects) {
      bound = Errorf("RetrievePropertiesEx: %q answers more than %d objects", impl_->endpoint.Redacted(),
                     kMaxRetrieveObjects);
    }
    Result<InvokeResult> more =
        bound ? Result<InvokeResult>(bound)
              : impl_->Call(ctx, "ContinueRetrievePropertiesEx", content_->PropertyCollector, next, Duration{0},
                            nullptr, read, &pages_held);
    if (!more) {
      // Release the server's paging state; the result is abandoned.
      (void)impl_->Call(Context::Background(), "CancelRetrievePropertiesEx", content_->PropertyCollector, next,
                        std::chrono::seconds(10));
      return more.error();
    }
    token = detail::TakeRetrieveResult(*more, out);
  }
  return out;
}

Result<std::vector<ObjectContent>> Client::RetrieveView(const Context& ctx, const ManagedObjectReference& view,
                                                        std::string_view type, const std::vector<std::string>& paths,
                                                        RetrieveOptions options) {
  PropertyFilterSpec spec;
  spec.PropSet.push_back(PropertySpec{std::string(type), paths.empty(), paths});
  ObjectSpec os;
  os.Obj = view;
  os.Skip = true;
  os.SelectSet.push_back(TraversalSpec{"traverseView", view.Type, "view", false, {}});
  spec.ObjectSet.push_back(std::move(os));
  return RetrieveProperties(ctx, spec, options);
}

Result<std::vector<ObjectContent>> Client::Retrieve(const Context& ctx, const std::vector<ManagedObjectReference>& objs,
                                                    const std::vector<std::string>& paths) {
  PropertyFilterSpec spec;
  for (const auto& o : objs) {
    bool known = std::any_of(spec.PropSet.begin(), spec.PropSet.end(), [&](const PropertySpec& p) { return p.Type == o.Type; });
    if (!known) spec.PropSet.push_back(PropertySpec{o.Type, paths.empty(), paths});
    spec.ObjectSet.push_back(ObjectSpec{o, false, {}});
  }
  if (objs.empty()) return std::vector<ObjectContent>();
  return RetrieveProperties(ctx, spec);
}

Result<ObjectContent> Client::RetrieveOne(const Context& ctx, const ManagedObjectReference& obj,
                                          const std::vector<std::string>& paths) {
  auto r = Retrieve(ctx, {obj}, paths);
  if (!r) return r.error();
  for (auto& oc : *r) {
    if (oc.Obj() == obj) return std::move(oc);
  }
  return Error::New(Sprintf("object %v not found", obj));
}

// --- Property filters and updates ----------------------------------------------------------

Result<ManagedObjectReference> Client::CreatePropertyCollector(const Context& ctx) {
  return RefResult(impl_->Call(ctx, "CreatePropertyCollector", content_->PropertyCollector, {}),
                   "CreatePropertyCollector");
}

Error Client::DestroyPropertyCollector(const Context& ctx, const ManagedObjectReference& collector) {
  return impl_->CallVoid(ctx, "DestroyPropertyCollector", collector);
}

Result<ManagedObjectReference> Client::CreateFilter(const Context& ctx, const ManagedObjectReference& collector,
                                                    const PropertyFilterSpec& spec, bool partial_updates) {
  std::string args;
  detail::EncodeFilterSpec(args, "spec", spec);
  BoolElem(args, "partialUpdates", partial_updates);
  const ManagedObjectReference& pc = collector.IsZero() ? content_->PropertyCollector : collector;
  return RefResult(impl_->Call(ctx, "CreateFilter", pc, args), "CreateFilter");
}

Error Client::DestroyPropertyFilter(const Context& ctx, const ManagedObjectReference& filter) {
  return impl_->CallVoid(ctx, "DestroyPropertyFilter", filter);
}

namespace {

// The arguments of a WaitForUpdatesEx call.
std::string WaitArgs(const std::string& version, const WaitOptions& options) {
  std::string args;
  if (!version.empty()) Elem(args, "version", version);
  if (options.MaxWaitSeconds || options.MaxObjectUpdates) {
    args += "<options>";
    if (options.MaxWaitSeconds) IntElem(args, "maxWaitSeconds", *options.MaxWaitSeconds);
    if (options.MaxObjectUpdates) IntElem(args, "maxObjectUpdates", *options.MaxObjectUpdates);
    args += "</options>";
  }
  return args;
}

// What a WaitForUpdatesEx answer comes to: no update set when the wait passed without a change.
Result<std::optional<UpdateSet>> WaitResult(Result<InvokeResult> r) {
  if (!r) return r.error();
  Value v = r->First();
  if (!v.Present()) return std::optional<UpdateSet>();
  return std::optional<UpdateSet>(detail::DecodeUpdateSet(v));
}

}  // namespace

Duration Client::WaitLimit(const WaitOptions& options) const {
  // The call legitimately stays silent for the whole wait: its limit is the wait plus the
  // ordinary call limit. An unbounded wait is cut after a day; callers end it earlier through
  // their context.
  return options.MaxWaitSeconds ? std::chrono::seconds(*options.MaxWaitSeconds) + options_.CallTimeout
                                : std::chrono::hours(24);
}

Result<std::optional<UpdateSet>> Client::WaitForUpdatesEx(const Context& ctx, const ManagedObjectReference& collector,
                                                          const std::string& version, const WaitOptions& options) {
  const ManagedObjectReference& pc = collector.IsZero() ? content_->PropertyCollector : collector;
  return WaitResult(impl_->Call(ctx, "WaitForUpdatesEx", pc, WaitArgs(version, options), WaitLimit(options)));
}

void Client::WaitForUpdatesExAsync(const Context& ctx, const ManagedObjectReference& collector,
                                   const std::string& version, const WaitOptions& options, WaitCallback done) {
  const ManagedObjectReference& pc = collector.IsZero() ? content_->PropertyCollector : collector;
  impl_->CallAsync(ctx, "WaitForUpdatesEx", pc, WaitArgs(version, options), WaitLimit(options),
                   [done = std::move(done)](Result<InvokeResult> r) { done(WaitResult(std::move(r))); });
}

Error Client::CancelWaitForUpdates(const Context& ctx, const ManagedObjectReference& collector) {
  const ManagedObjectReference& pc = collector.IsZero() ? content_->PropertyCollector : collector;
  return impl_->CallVoid(ctx, "CancelWaitForUpdates", pc);
}

}  // namespace vmwp::vsphere
