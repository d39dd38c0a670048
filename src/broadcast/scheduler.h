// The broadcast scheduler: the owner of the plugin's periodic work.
//
// Each start builds a fresh table of broadcasters (one per name below, from the configuration
// current at that moment) and starts one loop task per broadcaster whose name has an interval in
// `broadcastInterval`. A loop waits one interval, broadcasts under a fresh transaction id, and
// waits again; the wait is armed only after the broadcast returned, so two broadcasts of one loop
// are the interval plus the broadcast's duration apart. An interval that does not parse (or is not
// positive) means 10 minutes. A loop ends at its next wait once the shutdown or the reload context
// is cancelled; a running broadcast finishes first.
//
// With real-time events enabled a start also starts the real-time listener under a listener
// context derived from the reload context, and a restart task that, for every value on the
// reload-event queue, cancels the current listener context and starts the listener again under a
// new one. The restart task ends with the reload context.
//
// The broadcasters themselves and the real-time listener are supplied by builders (the table and
// the listener are the wiring seams); a name the table builder leaves out never runs.
//
// Thread-safety: `Start` may be called from any thread (start-up, then the reload handler). The
// scheduler owns every task it starts; its destructor waits for them, so the contexts given to
// `Start` must be cancelled before it is destroyed.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "broadcast/broadcaster.h"
#include "broadcast/common_broadcaster.h"
#include "common/logger/logger.h"
#include "common/runtime/context.h"
#include "common/runtime/tasks.h"
#include "config/config.h"
#include "util/agent/client.h"

namespace vmwp::hosts {
class Manager;
}

namespace vmwp::broadcast {

// The broadcaster names; also the keys looked up in `broadcastInterval`.
inline constexpr std::array<std::string_view, 13> kBroadcasterNames = {
    "hostsInfo", "vcenterInfo", "performance",    "services",  "events",           "sensors",
    "datastores", "asset",      "systemstate",    "hostsInventory", "relations", "hostsPerformance",
    "genericperformancecounterinfo"};

// The period used when an interval text does not parse.
inline constexpr Duration kFallbackInterval = std::chrono::minutes(10);

// What the broadcasters of one start are built from.
struct TableDeps {
  std::shared_ptr<const config::Config> cfg;  // current at the start; never null
  agent::Client* client = nullptr;
  std::shared_ptr<BroadcasterSer> common;     // the common broadcaster of this start
  hosts::Manager* hm = nullptr;
  // Ends with this start (a reload or a stop): the vSphere calls of its collections are aborted
  // then, so a stop never waits for a server that stopped answering.
  Context stop;
};

// Name -> broadcaster of one start.
using BroadcasterTable = std::map<std::string, std::shared_ptr<Broadcaster>, std::less<>>;
using TableBuilder = std::function<BroadcasterTable(const TableDeps&)>;

// The real-time event listener. It owns whatever tasks it starts; they end with `ctx`.
class RealTimeListener {
 public:
  virtual ~RealTimeListener() = default;
  // Starts listening for every managed host under `ctx` and returns once started.
  virtual void StartRealTimeEventListener(const Context& ctx, std::string_view tx,
                                          const config::BrokerPath& brokerPath) = 0;
};
// Builds the listener of one start; null when there is none.
using RealTimeBuilder = std::function<std::shared_ptr<RealTimeListener>(const TableDeps&)>;

// How a loop waits for its next broadcast (a seam for tests; the default waits on a timer).
class LoopTimer {
 public:
  enum class Outcome { kFired, kShutdown, kReload };
  virtual ~LoopTimer() = default;
  // Waits `interval` or until one of the contexts is cancelled, whichever comes first.
  virtual Outcome Wait(std::string_view name, Duration interval, const Context& shutdown,
                       const Context& reload) = 0;
};
std::shared_ptr<LoopTimer> RealLoopTimer();

struct SchedulerDeps {
  logger::Log* log = nullptr;  // required
  TableBuilder table;          // empty: no broadcaster exists
  RealTimeBuilder realTime;    // empty: no listener exists
  // The configuration current at a start; empty: the live configuration holder.
  std::function<std::shared_ptr<const config::Config>()> currentConfig;
  std::shared_ptr<LoopTimer> timer;  // empty: the real timer
};

// The interval of a loop: the parsed text, or kFallbackInterval when it does not parse or is
// not positive.
Duration LoopInterval(const std::string& text);

class Scheduler {
 public:
  explicit Scheduler(SchedulerDeps deps);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Builds the table and starts the loops (and the real-time listener); returns once every task
  // has been started. `common` is kept alive by the loops that send through it; `client` and
  // `hm` (null when no broadcaster needs the hosts service) must outlive the scheduler. `tx`
  // marks the scheduler's own log entries.
  void Start(const Context& shutdown, agent::Client& client, std::shared_ptr<BroadcasterSer> common,
             hosts::Manager* hm, const Context& reload, const std::string& tx, Chan<bool> reloadEvent);

  // Waits for every task started so far (their contexts must have been cancelled).
  void Join() { tasks_.Join(); }

 private:
  void Loop(std::string name, Duration interval, std::shared_ptr<Broadcaster> b,
            std::shared_ptr<BroadcasterSer> common, agent::Client* client, Context shutdown, Context reload,
            std::string tx);
  void RestartListener(std::shared_ptr<RealTimeListener> listener, Context reload, CancelFunc current,
                       Chan<bool> reloadEvent, std::string tx, config::BrokerPath brokerPath);

  logger::Log& log_;
  SchedulerDeps deps_;
  TaskGroup tasks_;
};

// The broadcast-start function that start-up and the reload handler call.
using StartFunc = std::function<void(const Context& shutdown, agent::Client& client,
                                     std::shared_ptr<BroadcasterSer> common, hosts::Manager* hm,
                                     const Context& reload, const std::string& tx, Chan<bool> reloadEvent)>;
// A start function bound to `s` (which must outlive every call).
StartFunc StartFunction(Scheduler& s);

}  // namespace vmwp::broadcast
