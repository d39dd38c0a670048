#include "vmware/events/events.h"

#include <algorithm>
#include <utility>

#include "common/runtime/format.h"
#include "model/nonvirtualization.h"
#include "vmware/hostmatch.h"

namespace vmwp::vmware {

namespace {

// Events of a directly reached host per page, and per followed host (at most kMaxPage) for a
// vCenter, whose one collector serves every host behind it.
constexpr size_t kHostPage = 10;
constexpr size_t kMaxPage = 100;
// Past events a host is answered at the start of a listener.
constexpr size_t kFirstEventsPerHost = 10;

const Error ErrNoHostSystem = Error::New("no matching host system");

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

// The server did not answer at all (no connection, no TLS, no SOAP answer), as opposed to an
// answer that refused (a fault) or a server without the host system: trying again soon costs
// nothing and finds it as soon as it is back.
bool unreachable(const Error& err) { return err && err.Fault().empty() && !Is(err, ErrNoHostSystem); }

}  // namespace

const std::vector<std::string>& RealTimeEventTypes() {
  static const std::vector<std::string> kTypes = {
      "VmCreatedEvent",    "VmRemovedEvent",   "VmReconfiguredEvent", "VmPoweredOffEvent",
      "VmRenamedEvent",    "VmSuspendedEvent", "VmMacChangedEvent",   "VmPoweredOnEvent",
      "VmResumingEvent",   "VmGuestRebootEvent"};
  return kTypes;
}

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

realtimeEvent::realtimeEvent(logger::Log& log, const RealTimeDeps& deps, EventWorkers& workers)
    : log_(log), deps_(deps), workers_(workers), strand_(workers.NewStrand()) {}

void realtimeEvent::SetAttribute(const Context& ctx, vsphere::Client& cli, const model::Host& host,
                                 vsphere::ObjectContent mo, Chan<EventChangeData> eventChange,
                                 const config::BrokerPath& brokerPath) {
  ctx_ = ctx;
  cli_ = &cli;
  host_ = host;
  ref_ = mo.Obj();
  mo_ = std::move(mo);
  ip_ = host.Address;
  eventChange_ = std::move(eventChange);
  brokerPath_ = brokerPath;
}

void realtimeEvent::handleEvent(const std::vector<vsphere::Value>& batch) {
  for (const vsphere::Value& e : batch) {
    if (ctx_.Cancelled()) return;
    const Reaction r = reactionTo(e.Type());
    if (r == Reaction::kIgnore) {
      log_.Debug(transactionID_, "Event Ignored %s", e.Type());
      continue;
    }
    // The host system is read again before the relations, and the guest follows after its
    // pause; the next event's answers come after these.
    bool queued = workers_.Add(strand_, Duration::zero(), [this] {
      UpdateHostsystem();
      updateRelationsOnVMPropertyChange();
    });
    if (queued && r != Reaction::kRelations) {
      const Duration pause = r == Reaction::kCreated ? deps_.timings.createdGuestDelay : deps_.timings.guestDelay;
      queued = workers_.Add(strand_, pause, [this, vm = e.Ref("vm.vm")] { updateGuestOnVMPropertyChange(vm); });
    }
    if (!queued) {
      if (ctx_.Cancelled()) return;
      if (!full_) {
        log_.Warn(transactionID_, "real-time events of host %s: %d answers are waiting; %s and later events are dropped",
                  ip_, EventWorkers::kMaxPendingSteps, e.Type());
      }
      full_ = true;
      continue;
    }
    full_ = false;
  }
}

void realtimeEvent::UpdateHostsystem() {
  // The record's own host system only, by its reference: reading every host system of a
  // vCenter for each event of one host would make each event cost as much as the vCenter's size.
  // And only what the messages read of it (its machines, its networks and network settings for
  // the switches, its name): the whole configuration and hardware of a host are hundreds of
  // kilobytes, which each followed host would otherwise keep until its next event.
  auto system = cli_->RetrieveOne(ctx_, ref_, {"summary.config.name", "vm", "network", "config.network"});
  if (ctx_.Cancelled()) return;
  if (!system) {
    log_.Warn(transactionID_, "real-time events of host %s: host system %v not read again, the previous one is used: %v",
              ip_, ref_, system.error());
    return;
  }
  if (system->Props().empty()) {
    log_.Warn(transactionID_, "real-time events of host %s: host system %v read with nothing in it, the previous one is used",
              ip_, ref_);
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
  if (!deps_.relations || ctx_.Cancelled()) return;
  std::unique_ptr<NonVirtualizationMetrics> relations = deps_.relations();
  relations->SetAttribute(ctx_, *cli_, host_, mo_, model::PerformanceCounterConfig{});
  put(relations->GetData(transactionID_), brokerPath_.Relations);
}

void realtimeEvent::updateGuestOnVMPropertyChange(const vsphere::ManagedObjectReference& vm) {
  if (!deps_.guest || ctx_.Cancelled()) return;
  auto body = deps_.guest(ctx_, transactionID_, *cli_, vm, mo_);
  if (!body) {
    if (!ctx_.Cancelled()) {
      log_.Error(transactionID_, "DataNotRetrivedErr", "guest %v of host %s: %v", vm, ip_, body.error());
    }
    return;
  }
  put(std::move(*body), brokerPath_.HostsInventory);
}

// --- realtimeListener ---------------------------------------------------------------------------

realtimeListener::realtimeListener(logger::Log& log, vmware::Metrics& metrics, const RealTimeDeps& deps,
                                   std::shared_ptr<EventWorkers> workers, HostCheck check)
    : log_(log),
      metrics_(metrics),
      deps_(deps),
      workers_(std::move(workers)),
      check_(std::move(check)),
      attachRetry_(deps.timings.retryBase, deps.timings.retryCap) {}

realtimeListener::~realtimeListener() = default;

void realtimeListener::SetAttribute(const Context& ctx, const Context& keep, std::vector<model::Host> hosts,
                                    Chan<EventChangeData> eventChange, const config::BrokerPath& brokerPath) {
  ctx_ = ctx;
  keep_ = keep;
  records_.clear();
  for (model::Host& h : hosts) records_.push_back(record{std::move(h), nullptr, false});
  server_.clear();
  if (!records_.empty()) {
    const model::Host& first = records_.front().host;
    server_ = first.VCenterIP.empty() ? first.Address : first.VCenterIP;
  }
  eventChange_ = std::move(eventChange);
  brokerPath_ = brokerPath;
}

void realtimeListener::StartRealTimeEventListenerForServer(const std::string& tx) {
  transactionID_ = tx;
  Backoff retry(deps_.timings.retryBase, deps_.timings.retryCap);
  while (!ctx_.Cancelled() && !records_.empty()) {
    Error err = follow(retry);
    if (ctx_.Cancelled()) break;
    log_.Info(transactionID_, "Error Capturing Event : %s", err.Text());
    if (vsphere::IsNotAuthenticated(err)) sessionLost_ = true;
    // A failing server is not asked again at once: the pause grows until it answers again.
    const Duration p = nextPause(retry, unreachable(err) || (Is(err, ErrNoHostSystem) && pendingUnreachable_));
    log_.Debug(transactionID_, "real-time events of %s: next try in %v", server_, p);
    if (retry.clock().SleepFor(ctx_, p)) break;
  }
  log_.Debug(transactionID_, "Real time Event Context Canceled");
  // The handlers' steps use the session: it is logged out only once none runs any more.
  workers_->Quiesce();
  if (cli_) {
    if (Error err = cli_->Logout(keep_)) log_.Debug(transactionID_, "real-time events: logout failed: %v", err);
    cli_.reset();
  }
}

Duration realtimeListener::nextPause(Backoff& b, bool unreachableServer) const {
  const Duration p = b.next();
  return unreachableServer ? std::min(p, deps_.timings.unreachableCap) : p;
}

size_t realtimeListener::pending() const {
  return static_cast<size_t>(std::count_if(records_.begin(), records_.end(), [](const record& r) { return !r.handler; }));
}

void realtimeListener::failPending(const Error& err) {
  for (record& r : records_) {
    if (!r.handler) reportFailure(r, err);
  }
}

void realtimeListener::reportFailure(record& r, const Error& err) {
  // Once per record until it is followed: its later tries are quiet.
  if (!r.reported) {
    log_.Error(transactionID_, "RealTimeEventErr", "Unable to start real time event listener for host with Ip %s error %v",
               r.host.Address, err);
    r.reported = true;
  } else {
    log_.Debug(transactionID_, "real-time events: host %s still not followed: %v", r.host.Address, err);
  }
}

Error realtimeListener::connect() {
  if (!cli_) {
    auto c = metrics_.NewClient(ctx_, records_.front().host);
    if (!c) return c.error();
    cli_ = std::move(*c);
    sessionLost_ = false;
    return Error();
  }
  if (sessionLost_) {
    if (Error err = cli_->Login(ctx_)) return err;
    sessionLost_ = false;
    log_.Info(transactionID_, "real-time events of %s: logged in again", server_);
  }
  return Error();
}

Error realtimeListener::attach() {
  if (pending() == 0) return Error();
  const auto now = std::chrono::steady_clock::now();
  // The host systems are read once for every record waiting; the names and the addresses are
  // what the records are matched by.
  auto systems = metrics_.HostSystems(ctx_, *cli_, records_.front().host, {"name", "config.network"});
  if (!systems) {
    pendingUnreachable_ = unreachable(systems.error());
    return systems.error();
  }
  pendingUnreachable_ = false;
  size_t left = 0;
  for (record& r : records_) {
    if (r.handler) continue;
    if (ctx_.Cancelled()) return ctx_.Err();
    Error err = check_ ? check_(ctx_, r.host) : Error();
    if (ctx_.Cancelled()) return ctx_.Err();
    const vsphere::ObjectContent* chosen = nullptr;
    if (!err) {
      chosen = ChooseHostSystem(*systems, r.host.Address);
      // Without the host system there is nothing to follow: the record waits for the next try.
      if (chosen == nullptr) err = Wrap(ErrNoHostSystem, Sprintf("%s offers no host system with the address %s", server_, r.host.Address));
    }
    if (err) {
      ++left;
      if (unreachable(err)) pendingUnreachable_ = true;
      reportFailure(r, err);
      continue;
    }
    auto h = std::make_unique<realtimeEvent>(log_, deps_, *workers_);
    h->SetAttribute(ctx_, *cli_, r.host, *chosen, eventChange_, brokerPath_);
    h->SetTransactionID(transactionID_);
    byHostSystem_[h->HostSystem().Value].push_back(h.get());
    if (r.reported) {
      log_.Info(transactionID_, "real-time events: host %s is followed now (host system %v on %s)", r.host.Address,
                h->HostSystem(), server_);
    } else {
      log_.Debug(transactionID_, "real-time events: host %s is followed (host system %v on %s)", r.host.Address,
                 h->HostSystem(), server_);
    }
    r.handler = std::move(h);
    r.reported = false;
  }
  if (left == 0) {
    attachRetry_.reset();
  } else {
    nextAttach_ = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            nextPause(attachRetry_, pendingUnreachable_));
  }
  return Error();
}

Error realtimeListener::open(stream& s) {
  const bool vc = cli_->IsVC();
  vsphere::EventFilterSpec filter;
  if (vc) {
    // One collector for every host behind the vCenter: the root folder and everything below it,
    // and only the event types that are answered, so that other events (every login and logout
    // of every collection posts one) never push them out of the page.
    filter.Entity = cli_->Content().RootFolder;
    s.pageSize = std::clamp(kHostPage * byHostSystem_.size(), kHostPage, kMaxPage);
  } else {
    // A directly reached host has one host system, which every record behind it follows.
    filter.Entity = byHostSystem_.begin()->second.front()->HostSystem();
    s.pageSize = kHostPage;
  }
  filter.Recursion = "all";
  filter.EventTypeId = RealTimeEventTypes();
  // Made under the listener's context, so that a stop never waits for a server that holds a
  // creation (what it made is destroyed below, and ends with the session in any case); the
  // clean-up runs under the keep context.
  auto collector = cli_->CreateCollectorForEvents(ctx_, filter);
  if (!collector) return collector.error();
  s.collector = *collector;
  if (Error err = cli_->SetCollectorPageSize(ctx_, s.collector, static_cast<int32_t>(s.pageSize))) return err;
  auto pc = cli_->CreatePropertyCollector(ctx_);
  if (!pc) return pc.error();
  s.pc = *pc;
  vsphere::PropertyFilterSpec spec;
  spec.PropSet.push_back(vsphere::PropertySpec{s.collector.Type, false, {"latestPage"}});
  spec.ObjectSet.push_back(vsphere::ObjectSpec{s.collector, false, {}});
  auto pf = cli_->CreateFilter(ctx_, s.pc, spec, false);
  if (!pf) return pf.error();
  s.pf = *pf;
  return Error();
}

void realtimeListener::close(stream& s) {
  // A wait the listener gave up (its context ended) may still be pending on the server, which
  // answers it only at the end of its wait: end it there too, so that the server lets go of the
  // collector before it is destroyed.
  if (!s.pc.IsZero() && ctx_.Cancelled()) (void)cli_->CancelWaitForUpdates(keep_, s.pc);
  if (!s.pf.IsZero()) (void)cli_->DestroyPropertyFilter(keep_, s.pf);
  if (!s.pc.IsZero()) (void)cli_->DestroyPropertyCollector(keep_, s.pc);
  if (!s.collector.IsZero()) {
    if (Error d = cli_->DestroyCollector(keep_, s.collector)) {
      log_.Debug(transactionID_, "real-time events: DestroyCollector failed: %v", d);
    }
  }
  s = stream{};
}

Result<std::optional<vsphere::UpdateSet>> realtimeListener::poll(const stream& s, const std::string& version,
                                                                 Duration wait) {
  vsphere::WaitOptions wo;
  const auto secs = std::chrono::ceil<std::chrono::seconds>(wait).count();
  wo.MaxWaitSeconds = static_cast<int32_t>(std::clamp<int64_t>(secs, 1, deps_.timings.maxWaitSeconds));
  return cli_->WaitForUpdatesEx(ctx_, s.pc, version, wo);
}

Error realtimeListener::follow(Backoff& retry) {
  if (Error err = connect()) {
    if (!ctx_.Cancelled()) failPending(err);
    return err;
  }
  // A session the server no longer knows shows at the first call: logged in again at once.
  Error err = attach();
  if (vsphere::IsNotAuthenticated(err) && !ctx_.Cancelled()) {
    sessionLost_ = true;
    if (Error login = connect()) err = login;
    else err = attach();
  }
  if (err) {
    if (!ctx_.Cancelled()) failPending(err);
    return err;
  }
  if (byHostSystem_.empty()) return Wrap(ErrNoHostSystem, Sprintf("no managed host is followed on %s", server_));

  stream s;
  err = open(s);
  if (vsphere::IsNotAuthenticated(err) && !ctx_.Cancelled()) {
    close(s);
    sessionLost_ = true;
    if (Error login = connect()) err = login;
    else err = open(s);
  }
  fresh_ = true;
  std::string version;
  while (!err && !ctx_.Cancelled()) {
    Duration wait = std::chrono::seconds(deps_.timings.maxWaitSeconds);
    if (pending() > 0) wait = std::min<Duration>(wait, nextAttach_ - std::chrono::steady_clock::now());
    auto up = poll(s, version, wait);
    if (!up) {
      if (!ctx_.Cancelled()) err = up.error();
      break;
    }
    // The server answers again: a later failure pauses from the start.
    retry.reset();
    if (*up) {
      version = (*up)->Version;
      deliver(**up, s.pageSize);
    }
    if (pending() > 0 && std::chrono::steady_clock::now() >= nextAttach_) {
      // Records still waiting for their host system: the others are followed meanwhile.
      if (Error a = attach(); a && !ctx_.Cancelled()) {
        failPending(a);
        if (vsphere::IsNotAuthenticated(a)) err = a;
        nextAttach_ = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                            nextPause(attachRetry_, unreachable(a)));
      }
    }
  }
  close(s);
  return err;
}

void realtimeListener::deliver(const vsphere::UpdateSet& update, size_t pageSize) {
  for (const auto& fu : update.FilterSet) {
    for (const auto& ou : fu.ObjectSet) {
      for (const auto& ch : ou.ChangeSet) {
        if (ch.Name == "latestPage") handPage(ch.Val.All(""), pageSize);
      }
    }
  }
}

void realtimeListener::handPage(const std::vector<vsphere::Value>& page, size_t pageSize) {
  const bool first = !everHanded_;
  const bool again = everHanded_ && fresh_;  // the first page of a stream followed again
  std::vector<vsphere::Value> news;
  int64_t maxKey = -1;
  Time maxTime = lastTime_;
  for (const vsphere::Value& e : page) {
    const int64_t key = e.Int("key");
    const Time created = e.Timestamp("createdTime");
    // Keys grow with time on one server; a restarted server numbers its events anew, so the
    // first page of a stream followed again also takes what was created after the last event
    // seen.
    if (first || key > lastKey_ || (again && lastTime_ < created)) news.push_back(e);
    maxKey = std::max(maxKey, key);
    if (maxTime < created) maxTime = created;
  }
  if (!first && !again && !news.empty() && news.size() == page.size() && page.size() >= pageSize) {
    log_.Warn(transactionID_,
              "real-time events of %s: more than %d events came between two reads; the older ones are not answered",
              server_, pageSize);
  }
  lastKey_ = again && maxKey < lastKey_ ? maxKey : std::max(lastKey_, maxKey);
  lastTime_ = maxTime;
  everHanded_ = true;
  fresh_ = false;
  if (news.empty()) return;

  // Newest first, whatever order the page has; each host's events go to its handlers together.
  std::stable_sort(news.begin(), news.end(),
                   [](const vsphere::Value& a, const vsphere::Value& b) { return a.Int("key") > b.Int("key"); });
  const bool direct = !cli_->IsVC();
  std::map<std::string, std::vector<vsphere::Value>> byHost;
  for (const vsphere::Value& e : news) {
    std::string host = e.Ref("host.host").Value;
    // A directly reached host has one host system: its events are its own.
    if (direct && byHostSystem_.size() == 1) host = byHostSystem_.begin()->first;
    auto& batch = byHost[host];
    if (first && batch.size() >= kFirstEventsPerHost) continue;
    batch.push_back(e);
  }
  for (auto& [host, batch] : byHost) {
    auto handlers = byHostSystem_.find(host);
    if (handlers == byHostSystem_.end()) {
      log_.Debug(transactionID_, "real-time events of %s: %d events of host system %s dropped: no managed host", server_,
                 batch.size(), host);
      continue;
    }
    for (realtimeEvent* h : handlers->second) h->handleEvent(batch);
  }
}

}  // namespace vmwp::vmware
