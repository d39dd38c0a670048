/*
 * Runs each configured broadcaster in a task of its own, which waits one interval, broadcasts, and
 * waits again until shutdown or reload ends it. Start builds the broadcasters and the optional
 * real-time listener from one configuration snapshot and returns without waiting for the tasks. A
 * reload event replaces just the listener's context, while the end of the reload context stops the
 * loops and the listener's restarts. The tasks borrow the scheduler and the agent client, so both
 * must outlive them.
 */
#include "broadcast/scheduler.h"

#include "common/runtime/duration.h"
#include "common/runtime/txid.h"

namespace vmwp::broadcast {

namespace {

constexpr std::string_view kBroadcastError = "BroadcastError";

class realLoopTimer final : public LoopTimer {
 public:
  Outcome Wait(std::string_view, Duration interval, const Context& shutdown, const Context& reload) override {
    // A timeout has no handler of its own: it leaves this initial value in place.
    Outcome out = Outcome::kFired;
    Select()
        .OnDone(shutdown, [&] { out = Outcome::kShutdown; })
        .OnDone(reload, [&] { out = Outcome::kReload; })
        .OnTimeout(interval)
        .Wait();
    return out;
  }
};

}  // namespace

std::shared_ptr<LoopTimer> RealLoopTimer() { return std::make_shared<realLoopTimer>(); }

Duration LoopInterval(const std::string& text) {
  // Unparsable text and "0s" both end up with kFallbackInterval, so a bad setting slows or speeds
  // a loop but does not disable it.
  auto d = ParseDuration(text);
  // A zero or negative period would broadcast without pause; it is treated as malformed.
  if (!d || d->count() <= 0) return kFallbackInterval;
  return *d;
}

Scheduler::Scheduler(SchedulerDeps deps) : log_(*deps.log), deps_(std::move(deps)) {
  // Called again on every Start, so a start after a reload picks up the configuration of that
  // moment.
  if (!deps_.currentConfig) deps_.currentConfig = [] { return config::sConfig().Get(); };
  if (!deps_.timer) deps_.timer = RealLoopTimer();
}

// Waits for all loops and listener tasks, so the shutdown or reload context must have ended
// before, or this blocks.
Scheduler::~Scheduler() { tasks_.Join(); }

void Scheduler::Start(const Context& shutdown, agent::Client& client, std::shared_ptr<BroadcasterSer> common,
                      hosts::Manager* hm, const Context& reload, const std::string& tx, Chan<bool> reloadEvent) {
  TableDeps td;
  td.cfg = deps_.currentConfig();
  if (!td.cfg) td.cfg = std::make_shared<const config::Config>();
  td.client = &client;
  td.common = common;
  td.hm = hm;
  td.stop = reload;
  const config::Config& cfg = *td.cfg;

  // Without a table factory the table is empty, and the loop below logs the configured names as
  // unavailable.
  BroadcasterTable table = deps_.table ? deps_.table(td) : BroadcasterTable{};

  if (cfg.EnableRealTimeEvent && deps_.realTime) {
    if (auto listener = deps_.realTime(td)) {
      // The listener gets a child of the reload context: it can be cancelled alone for a restart,
      // and still ends with the reload.
      auto child = WithCancel(reload);
      Context lctx = child.first;
      CancelFunc lcancel = child.second;
      tasks_.Spawn([this, listener, reload, lcancel, reloadEvent, tx, bp = cfg.BrokerPath] {
        RestartListener(listener, reload, lcancel, reloadEvent, tx, bp);
      });
      tasks_.Spawn([listener, lctx, tx, bp = cfg.BrokerPath] { listener->StartRealTimeEventListener(lctx, tx, bp); });
    }
  }

  // Only names in this list are looked up, so an interval configured under another name starts
  // nothing. A missing interval disables a broadcaster, unlike a malformed one, which falls back.
  for (std::string_view name : kBroadcasterNames) {
    auto interval = cfg.BroadcastInterval.find(std::string(name));
    if (interval == cfg.BroadcastInterval.end()) {
      log_.Warn(tx, "%sBroadcaster: undefined broadcast interval, broadcaster is disabled!", name);
      continue;
    }
    auto b = table.find(name);
    if (b == table.end() || !b->second) {
      log_.Warn(tx, "%sBroadcaster: no broadcaster available, broadcaster is disabled!", name);
      continue;
    }
    // Captures copies, since the configuration snapshot and the table are locals of Start.
    tasks_.Spawn([this, n = std::string(name), d = LoopInterval(interval->second.str()), bc = b->second, common,
                  c = &client, shutdown, reload, tx] { Loop(n, d, bc, common, c, shutdown, reload, tx); });
  }
}

void Scheduler::Loop(std::string name, Duration interval, std::shared_ptr<Broadcaster> b,
                     std::shared_ptr<BroadcasterSer> common, agent::Client* client, Context shutdown,
                     Context reload, std::string tx) {
  (void)common;  // held so that the common broadcaster outlives every send of this loop
  log_.Info(tx, "started broadcast loop for %sBroadcaster with %s timeout", name, FormatDuration(interval));
  for (;;) {
    // The wait comes first, so nothing is sent right at start. It restarts after each run: a 60 s
    // interval and a 5 s run give 65 s between two starts.
    switch (deps_.timer->Wait(name, interval, shutdown, reload)) {
      case LoopTimer::Outcome::kShutdown:
        log_.Info(tx, "%sBroadcaster: cancel signal received", name);
        return;
      case LoopTimer::Outcome::kReload:
        log_.Info(tx, "%s Broadcaster: reload signal received", name);
        return;
      case LoopTimer::Outcome::kFired:
        break;
    }
    const std::string id = GetTransactionID();
    // Links the loop's own id, used in its log entries, to the fresh id that the run sends with.
    log_.Info(tx, "Genrating new transation ID %s for %s", id, name);
    // The run gets the shutdown context, not the reload one; a reload during a run is noticed at
    // the next wait. An error is logged and the loop goes on.
    if (Error err = b->Broadcast(id, shutdown, *client); err) {
      log_.Error(tx, kBroadcastError, "%sBroadcaster: error - %s", name, err.Text());
    } else {
      log_.Debug(tx, "%sBroadcaster: message broadcast successful", name);
    }
  }
}

void Scheduler::RestartListener(std::shared_ptr<RealTimeListener> listener, Context reload, CancelFunc current,
                                Chan<bool> reloadEvent, std::string tx, config::BrokerPath brokerPath) {
  for (;;) {
    // Just the arrival counts: the received value is not looked at, so false restarts the listener
    // too.
    auto v = reloadEvent.Recv(reload);
    // Ends with the reload context; a closed queue never delivers again.
    if (!v || reload.Cancelled()) return;
    // The old context is cancelled before the new start, so that two starts do not deliver the
    // same events side by side.
    current();
    auto [lctx, lcancel] = WithCancel(reload);
    current = lcancel;
    // A separate task, so a start that blocks cannot keep this loop from the next event.
    tasks_.Spawn([listener, lctx = lctx, tx, brokerPath] { listener->StartRealTimeEventListener(lctx, tx, brokerPath); });
  }
}

StartFunc StartFunction(Scheduler& s) {
  // Holds the scheduler by reference, so it must outlive the returned function.
  return [&s](const Context& shutdown, agent::Client& client, std::shared_ptr<BroadcasterSer> common,
              hosts::Manager* hm, const Context& reload, const std::string& tx, Chan<bool> reloadEvent) {
    s.Start(shutdown, client, std::move(common), hm, reload, tx, std::move(reloadEvent));
  };
}

}  // namespace vmwp::broadcast
