// The event manager and its history collectors: collecting pages and following new events.
#include <algorithm>
#include <unordered_set>

#include "common/runtime/format.h"
#include "vsphere/internal/session.h"
#include "vsphere/internal/soap_decode.h"
#include "vsphere/internal/soap_encode.h"

namespace vmwp::vsphere {

Result<ManagedObjectReference> Client::CreateCollectorForEvents(const Context& ctx, const EventFilterSpec& filter) {
  std::string args;
  detail::EncodeEventFilter(args, filter);
  return detail::RefResult(impl_->Call(ctx, "CreateCollectorForEvents", content_->EventManager, args),
                           "CreateCollectorForEvents");
}

Error Client::SetCollectorPageSize(const Context& ctx, const ManagedObjectReference& collector, int32_t size) {
  std::string args;
  detail::IntElem(args, "maxCount", size);
  return impl_->CallVoid(ctx, "SetCollectorPageSize", collector, args);
}

Error Client::RewindCollector(const Context& ctx, const ManagedObjectReference& collector) {
  return impl_->CallVoid(ctx, "RewindCollector", collector);
}

Error Client::ResetCollector(const Context& ctx, const ManagedObjectReference& collector) {
  return impl_->CallVoid(ctx, "ResetCollector", collector);
}

Result<std::vector<Value>> Client::ReadNextEvents(const Context& ctx, const ManagedObjectReference& collector,
                                                  int32_t max_count) {
  std::string args;
  detail::IntElem(args, "maxCount", max_count);
  auto r = impl_->Call(ctx, "ReadNextEvents", collector, args);
  if (!r) return r.error();
  return std::move(r->Returns);
}

Result<std::vector<Value>> Client::ReadPreviousEvents(const Context& ctx, const ManagedObjectReference& collector,
                                                      int32_t max_count) {
  std::string args;
  detail::IntElem(args, "maxCount", max_count);
  auto r = impl_->Call(ctx, "ReadPreviousEvents", collector, args);
  if (!r) return r.error();
  return std::move(r->Returns);
}

Result<std::vector<Value>> Client::LatestPage(const Context& ctx, const ManagedObjectReference& collector) {
  auto oc = RetrieveOne(ctx, collector, {"latestPage"});
  if (!oc) return oc.error();
  return oc->All("latestPage");
}

Error Client::DestroyCollector(const Context& ctx, const ManagedObjectReference& collector) {
  return impl_->CallVoid(ctx, "DestroyCollector", collector);
}

Result<std::vector<Value>> Client::CollectEvents(const Context& ctx, const EventFilterSpec& filter, int32_t page_size) {
  auto collector = CreateCollectorForEvents(ctx, filter);
  if (!collector) return collector.error();
  auto read = [&]() -> Result<std::vector<Value>> {
    if (Error err = RewindCollector(ctx, *collector)) return err;
    std::vector<Value> all;
    std::unordered_set<int64_t> keys;  // every event key read so far
    // The pages read stay charged to the answer budget until the events are handed over.
    AnswerBudget::Charge pages_held;
    std::string args;
    detail::IntElem(args, "maxCount", page_size > 0 ? page_size : 100);
    for (int page = 1;; ++page) {
      if (page > kMaxEventPages || all.size() > kMaxCollectedEvents) {
        return Errorf("ReadNextEvents: %q answers more than %d pages or %d events", impl_->endpoint.Redacted(),
                      kMaxEventPages, kMaxCollectedEvents);
      }
      auto r = impl_->Call(ctx, "ReadNextEvents", *collector, args, Duration{0}, nullptr, nullptr, &pages_held);
      if (!r) return r.error();
      if (r->Returns.empty()) break;
      // Reading moves forward through the window: events come once. A page of events already
      // read is a server answering the same page again, which would go on for ever.
      bool fresh = false;
      for (const Value& e : r->Returns) fresh = keys.insert(e.Int("key")).second || fresh;
      if (!fresh) {
        return Errorf("ReadNextEvents: %q answers a page of events already read (page %d)", impl_->endpoint.Redacted(),
                      page);
      }
      all.insert(all.end(), std::make_move_iterator(r->Returns.begin()), std::make_move_iterator(r->Returns.end()));
    }
    return all;
  };
  auto events = read();
  // Collectors outlive the session: destroy it even when the context is already cancelled.
  Error derr = DestroyCollector(ctx.Cancelled() ? Context::Background() : ctx, *collector);
  if (!events) return events.error();
  if (derr) impl_->Debug("vsphere: DestroyCollector on %v failed: %v", impl_->endpoint, derr);
  return events;
}

Error Client::TailEvents(const Context& ctx, const EventFilterSpec& filter, int32_t page_size,
                         const std::function<Error(const std::vector<Value>& events)>& handler) {
  auto collector = CreateCollectorForEvents(ctx, filter);
  if (!collector) return collector.error();
  ManagedObjectReference pc;
  auto cleanup = [&] {
    Context bg = Context::Background();
    if (!pc.IsZero()) (void)DestroyPropertyCollector(bg, pc);  // takes its filter along
    (void)DestroyCollector(bg, *collector);
  };
  auto run = [&]() -> Error {
    if (page_size > 0) {
      if (Error err = SetCollectorPageSize(ctx, *collector, page_size)) return err;
    }
    auto created = CreatePropertyCollector(ctx);
    if (!created) return created.error();
    pc = *created;
    PropertyFilterSpec spec;
    spec.PropSet.push_back(PropertySpec{collector->Type, false, {"latestPage"}});
    spec.ObjectSet.push_back(ObjectSpec{*collector, false, {}});
    auto f = CreateFilter(ctx, pc, spec, false);
    if (!f) return f.error();
    std::string version;
    bool first = true;
    int64_t last_key = -1;
    while (!ctx.Cancelled()) {
      WaitOptions wo;
      wo.MaxWaitSeconds = 30;
      auto up = WaitForUpdatesEx(ctx, pc, version, wo);
      if (!up) return ctx.Cancelled() ? Error() : up.error();
      if (!*up) continue;  // nothing new within the wait
      version = (*up)->Version;
      for (const auto& fu : (*up)->FilterSet) {
        for (const auto& ou : fu.ObjectSet) {
          for (const auto& ch : ou.ChangeSet) {
            if (ch.Name != "latestPage") continue;
            std::vector<Value> page = ch.Val.All("");
            // Event keys grow with time: the new events are those above the last key seen,
            // handed newest first whatever order the page has.
            std::vector<Value> fresh;
            for (const Value& e : page) {
              if (first || e.Int("key") > last_key) fresh.push_back(e);
            }
            std::stable_sort(fresh.begin(), fresh.end(),
                             [](const Value& a, const Value& b) { return a.Int("key") > b.Int("key"); });
            for (const Value& e : page) last_key = std::max(last_key, e.Int("key"));
            first = false;
            if (fresh.empty()) continue;
            if (Error err = handler(fresh)) return err;
          }
        }
      }
    }
    return Error();
  };
  Error err = run();
  cleanup();
  return err;
}

}  // namespace vmwp::vsphere
