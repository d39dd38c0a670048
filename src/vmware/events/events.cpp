#include "vmware/events/events.h"

#include <algorithm>
#include <utility>

#include "common/runtime/format.h"
#include "model/nonvirtualization.h"
#include "vmware/hostmatch.h"

namespace vmwp::vmware {

namespace {

constexpr int32_t kPageSize = 10;
constexpr int32_t kMaxWaitSeconds = 30;

// The session of the connection is gone (the server restarted or ended it).
bool sessionLost(const Error& err) {
  return vsphere::IsNotAuthenticated(err);
}

enum class Reaction { kIgnore, kRelations, kChange, kCreated };

Reaction reactionTo(std::string_view type) {
  if (type == "VmCreatedEvent") return Reaction::kCreated;
  if (type == "VmRemovedEvent") return Reaction::kRelations;
  static constexpr std::string_view kChanges[] = {"VmReconfiguredEvent", "VmPoweredOffEvent", "VmRenamedEvent",
                                                  "VmSuspendedEvent",    "VmMacChangedEvent", "VmPoweredOnEvent",
                                                  "VmResumingEvent",     "VmGuestRebootEvent"};
  for (std::string_view c : kChanges) {
    if (c == type) return Reaction::kChange;
  }
  return Reaction::kIgnore;
}

}  // namespace

const vsphere::ObjectContent* ChooseHostSystem(const std::vector<vsphere::ObjectContent>& systems,
                                               const std::string& address) {
  return MatchHostSystem(systems, address).System;
}

// --- ListenerGroup ------------------------------------------------------------------------------

ListenerGroup::ListenerGroup(Duration grace) : grace_(grace) {
  auto [keep, abandon] = WithCancel(Context::Background());
  keep_ = keep;
  abandon_ = abandon;
}

ListenerGroup::~ListenerGroup() {
  {
    std::unique_lock<std::mutex> lk(mu_);
    idle_.wait_for(lk, grace_, [&] { return running_ == 0; });
  }
  abandon_();
  tasks_.Join();
}

void ListenerGroup::Spawn(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    ++running_;
  }
  tasks_.Spawn([this, fn = std::move(fn)] {
    struct Done {
      ListenerGroup* g;
      ~Done() {
        {
          std::lock_guard<std::mutex> lk(g->mu_);
          --g->running_;
        }
        g->idle_.notify_all();
      }
    } done{this};
    fn();
  });
}

// --- realtimeEvent ------------------------------------------------------------------------------

realtimeEvent::realtimeEvent(logger::Log& log, vmware::Metrics& metrics, const RealTimeDeps& deps)
    : log_(log), metrics_(metrics), deps_(deps) {}

void realtimeEvent::SetAttribute(const Context& ctx, const Context& keep, std::unique_ptr<vsphere::Client> cli,
                                 const model::Host& host, vsphere::ObjectContent mo,
                                 Chan<EventChangeData> eventChange, const config::BrokerPath& brokerPath) {
  ctx_ = ctx;
  keep_ = keep;
  cli_ = std::move(cli);
  host_ = host;
  mo_ = std::move(mo);
  ip_ = host.Address;
  eventChange_ = std::move(eventChange);
  brokerPath_ = brokerPath;
}

void realtimeEvent::StartRealTimeEventListenerForHost(const std::string& tx) {
  transactionID_ = tx;
  Backoff retry(deps_.timings.retryBase, deps_.timings.retryCap);
  while (!ctx_.Cancelled()) {
    Error err = tail(retry);
    if (ctx_.Cancelled()) break;
    log_.Info(transactionID_, "Error Capturing Event : %s", err.Text());
    // A failing server is not asked again at once: the pause grows until a batch goes through.
    if (retry.wait(ctx_)) break;
    if (sessionLost(err)) {
      if (Error login = cli_->Login(ctx_)) log_.Debug(transactionID_, "real-time events: login again failed: %v", login);
    }
  }
  log_.Debug(transactionID_, "Real time Event Context Canceled");
  if (cli_) {
    if (Error err = cli_->Logout(keep_)) log_.Debug(transactionID_, "real-time events: logout failed: %v", err);
    cli_.reset();
  }
}

Error realtimeEvent::tail(Backoff& retry) {
  vsphere::EventFilterSpec filter;
  filter.Entity = mo_.Obj();
  filter.Recursion = "all";
  // Creation and clean-up run under the keep context: whatever the server created is known,
  // and destroyed, also when the listener is cancelled meanwhile.
  auto collector = cli_->CreateCollectorForEvents(keep_, filter);
  if (!collector) return collector.error();
  vsphere::ManagedObjectReference pc, pf;
  auto run = [&]() -> Error {
    if (Error err = cli_->SetCollectorPageSize(keep_, *collector, kPageSize)) return err;
    auto created = cli_->CreatePropertyCollector(keep_);
    if (!created) return created.error();
    pc = *created;
    vsphere::PropertyFilterSpec spec;
    spec.PropSet.push_back(vsphere::PropertySpec{collector->Type, false, {"latestPage"}});
    spec.ObjectSet.push_back(vsphere::ObjectSpec{*collector, false, {}});
    auto f = cli_->CreateFilter(keep_, pc, spec, false);
    if (!f) return f.error();
    pf = *f;

    std::string version;
    while (!ctx_.Cancelled()) {
      vsphere::WaitOptions wo;
      wo.MaxWaitSeconds = kMaxWaitSeconds;
      auto up = cli_->WaitForUpdatesEx(ctx_, pc, version, wo);
      if (!up) return ctx_.Cancelled() ? Error() : up.error();
      if (!*up) continue;  // nothing new within the wait
      version = (*up)->Version;
      for (const auto& fu : (*up)->FilterSet) {
        for (const auto& ou : fu.ObjectSet) {
          for (const auto& ch : ou.ChangeSet) {
            if (ch.Name != "latestPage") continue;
            // Event keys grow with time: the new events are those above the last key seen,
            // newest first whatever order the page has.
            std::vector<vsphere::Value> fresh;
            for (const vsphere::Value& e : ch.Val.All("")) {
              if (first_ || e.Int("key") > lastKey_) fresh.push_back(e);
              lastKey_ = std::max(lastKey_, e.Int("key"));
            }
            first_ = false;
            if (fresh.empty()) continue;
            std::stable_sort(fresh.begin(), fresh.end(), [](const vsphere::Value& a, const vsphere::Value& b) {
              return a.Int("key") > b.Int("key");
            });
            handleEvent(fresh);
            retry.reset();
          }
        }
      }
    }
    return Error();
  };
  Error err = run();
  // A wait the listener gave up (its context ended) may still be pending on the server, which
  // answers it only at the end of its wait: end it there too, so that the server lets go of the
  // collector before it is destroyed.
  if (!pc.IsZero() && ctx_.Cancelled()) (void)cli_->CancelWaitForUpdates(keep_, pc);
  if (!pf.IsZero()) (void)cli_->DestroyPropertyFilter(keep_, pf);
  if (!pc.IsZero()) (void)cli_->DestroyPropertyCollector(keep_, pc);
  if (Error d = cli_->DestroyCollector(keep_, *collector)) {
    log_.Debug(transactionID_, "real-time events: DestroyCollector failed: %v", d);
  }
  return err;
}

void realtimeEvent::handleEvent(const std::vector<vsphere::Value>& batch) {
  for (const vsphere::Value& e : batch) {
    if (ctx_.Cancelled()) return;
    const Reaction r = reactionTo(e.Type());
    if (r == Reaction::kIgnore) {
      log_.Debug(transactionID_, "Event Ignored %s", e.Type());
      continue;
    }
    UpdateHostsystem();
    updateRelationsOnVMPropertyChange();
    if (r == Reaction::kRelations) continue;
    const Duration pause = r == Reaction::kCreated ? deps_.timings.createdGuestDelay : deps_.timings.guestDelay;
    if (ctx_.WaitFor(pause)) return;
    updateGuestOnVMPropertyChange(e.Ref("vm.vm"));
  }
}

void realtimeEvent::UpdateHostsystem() {
  // The listener's own host system only, by its reference: reading every host system of a
  // vCenter for each event of one host would make each event cost as much as the vCenter's size.
  auto system = cli_->RetrieveOne(ctx_, mo_.Obj(), {"summary", "config", "hardware", "vm", "network"});
  if (!system) {
    log_.Error(transactionID_, "DataNotRetrivedErr", "Eroor in host system %v", system.error());
    return;
  }
  mo_ = std::move(*system);
}

void realtimeEvent::put(model::AnyRecord data, const std::string& brokerPath) {
  EventChangeData m;
  m.Header = model::IdentityHeaders(host_);
  m.Header[std::string(protocol::kIPAddress)] = ip_;
  m.Data = std::move(data);
  m.BrokerPath = brokerPath;
  // A message nobody takes any more (the listener was cancelled) is dropped.
  (void)eventChange_.Send(std::move(m), ctx_);
}

void realtimeEvent::updateRelationsOnVMPropertyChange() {
  if (!deps_.relations) return;
  std::unique_ptr<NonVirtualizationMetrics> relations = deps_.relations();
  relations->SetAttribute(ctx_, *cli_, host_, mo_, model::PerformanceCounterConfig{});
  put(relations->GetData(transactionID_), brokerPath_.Relations);
}

void realtimeEvent::updateGuestOnVMPropertyChange(const vsphere::ManagedObjectReference& vm) {
  if (!deps_.guest) return;
  auto body = deps_.guest(ctx_, transactionID_, *cli_, vm, mo_);
  if (!body) {
    log_.Error(transactionID_, "DataNotRetrivedErr", "guest %v of host %s: %v", vm, ip_, body.error());
    return;
  }
  put(std::move(*body), brokerPath_.HostsInventory);
}

}  // namespace vmwp::vmware
