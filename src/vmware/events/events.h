// Real-time events: the vSphere event stream of the managed hosts is followed, and every change
// of a virtual machine is answered with the host's relations and, except for a removal, the
// changed guest's inventory record.
//
//   VmCreatedEvent                          relations, 5 s later the guest
//   VmRemovedEvent                          relations
//   VmReconfiguredEvent, VmPoweredOffEvent, VmRenamedEvent, VmSuspendedEvent,
//   VmMacChangedEvent, VmPoweredOnEvent, VmResumingEvent, VmGuestRebootEvent
//                                           relations, 1 s later the guest
//   anything else                           ignored (a debug line)
//
// One listener per server and user (a vCenter, or a host reached directly), however many host
// records point at it: one session and one event history collector. The collector's filter
// holds the event types above only, of the host system itself for a directly reached host and
// of the root folder and everything below it for a vCenter. Each event goes to the handlers of
// the records whose host system it names ("host.host"); events of hosts that no record
// manages are dropped. Several records may stand for one host system: each gets the messages
// with its own identity headers.
//
// Following the stream: the collector's latest page (10 events for a directly reached host; 10
// per followed host and at most 100 for a vCenter) is watched through WaitForUpdatesEx on a
// property collector of its own. The wait for updates (poll) is apart from the handling
// (deliver): each change of the page hands the events that are new since the previous change
// to their hosts' handlers, newest first. The first hand-over is the page as it stands (up to
// ten past events per host); a stream followed again after a failure hands over only what is
// newer than the last event seen (a greater key, or, as the keys of a restarted server begin
// anew, a later creation time).
//
// Handling: each record's handler reads its host system again (by its reference) before each
// answer, so the relations describe the host as it is now; a read that fails or finds nothing
// keeps the previous host system, with a warning. The events of one host are handled in order,
// one after the other, with the pauses of the table; the hosts are handled side by side on a
// few worker threads (EventWorkers), so a slow host holds up only its own messages. Messages go
// to an event-change queue (a hand-off queue); whoever reads it sends them.
//
// Healing: a listener that cannot start (the server cannot be reached, refuses the login, or
// has no host system for a record) tries again after a pause that grows from 1 s, doubling, to
// 5 minutes, and to 30 s at most while the server (or a record's host) cannot be reached at all,
// so a host that comes back is followed within half a minute. Records without a host system
// are tried again on the same schedule while the others are followed. A stream that fails is
// followed again after such a pause; a lost session (the fault NotAuthenticated, also after
// the server restarted) is logged in again first. The pause goes back to 1 s once the server
// has answered a wait.
//
// Nothing is left on the server: the filter, the property collector and the event history
// collector are destroyed whenever a stream ends (a pending wait is cancelled on the server
// first), and the session is logged out when the listener ends, after the workers stopped
// using it. These calls run under the "keep" context of the listener group rather than the
// listener's own context, so they complete after the listener was cancelled; the group
// abandons them only when it is destroyed and they overrun its grace period (a server that
// stopped answering). Every other call runs under the listener's context, which a stop ends.
//
// Thread-safety: a realtimeListener runs on one task, its handlers' steps on the workers. A
// ListenerGroup may be used from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/logger/logger.h"
#include "common/protocol/headers.h"
#include "common/runtime/backoff.h"
#include "common/runtime/context.h"
#include "common/runtime/tasks.h"
#include "common/runtime/timeutil.h"
#include "config/config.h"
#include "model/any_record.h"
#include "model/host.h"
#include "vmware/collector/collector.h"
#include "vmware/events/workers.h"
#include "vmware/metrics.h"
#include "vsphere/client.h"

namespace vmwp::vmware {

// One message of an event handler.
struct EventChangeData {
  std::string MetricsType;                             // group type; empty: no change detection
  std::map<protocol::HeaderKey, std::string> Header;   // identity headers of the host
  model::AnyRecord Data;                               // the body
  bool ValidateCheckSum = false;
  std::string BrokerPath;
};

// The guest message's body for the machine `vm` of the host system `hostSystem`.
using GuestMessage = std::function<Result<model::AnyRecord>(const Context& ctx, const std::string& tx,
                                                            vsphere::Client& conn,
                                                            const vsphere::ManagedObjectReference& vm,
                                                            const vsphere::ObjectContent& hostSystem)>;

// The check a record passes before its events are followed (the facade's API-version check);
// an error leaves the record to the next try.
using HostCheck = std::function<Error(const Context& ctx, const model::Host& host)>;

struct RealTimeTimings {
  Duration guestDelay = std::chrono::seconds(1);         // relations -> guest, for changes
  Duration createdGuestDelay = std::chrono::seconds(5);  // relations -> guest, for a new machine
  // Pauses before a listener (or a record) that could not start tries again, and before a
  // failed stream is followed again: from retryBase, doubling, up to retryCap; up to
  // unreachableCap when the server could not be reached at all.
  Duration retryBase = std::chrono::seconds(1);
  Duration retryCap = std::chrono::minutes(5);
  Duration unreachableCap = std::chrono::seconds(30);
  // Longest wait for updates of one call (a wait that ends without news is simply made again).
  int32_t maxWaitSeconds = 30;
  // Threads that handle the events of one start (fewer when there are fewer records).
  size_t workers = 4;
};

// What the listeners of a facade send and how they pause.
struct RealTimeDeps {
  CollectorFactory relations;  // empty: no relations message
  GuestMessage guest;          // empty: no guest message
  RealTimeTimings timings;
};

// The event types the handlers answer; the listeners' filters hold these only.
const std::vector<std::string>& RealTimeEventTypes();

// The host system that stands for `address` (MatchHostSystem, vmware/hostmatch.h): matched by
// address or name, or the only one; null when none does.
const vsphere::ObjectContent* ChooseHostSystem(const std::vector<vsphere::ObjectContent>& systems,
                                               const std::string& address);

// The owner of the listener and worker tasks of one facade. Destroying it waits for the tasks
// (whose listener contexts must have been cancelled): their clean-up gets `grace` to finish,
// then its calls are abandoned.
class ListenerGroup {
 public:
  explicit ListenerGroup(Duration grace = std::chrono::seconds(1));
  ~ListenerGroup();
  ListenerGroup(const ListenerGroup&) = delete;
  ListenerGroup& operator=(const ListenerGroup&) = delete;

  // The context of clean-up calls: cancelled only when the group abandons them.
  const Context& Keep() const { return keep_; }
  void Spawn(std::function<void()> fn);

 private:
  Duration grace_;
  Context keep_;
  CancelFunc abandon_;
  std::mutex mu_;  // guards running_
  std::condition_variable idle_;
  int running_ = 0;
  TaskGroup tasks_;
};

// The handler of one host record: answers the events of its host system on its strand of the
// workers.
class realtimeEvent {
 public:
  realtimeEvent(logger::Log& log, const RealTimeDeps& deps, EventWorkers& workers);

  // What the handler answers and where its messages go. `cli` is the listener's connection,
  // which outlives the handler's steps; `mo` the record's host system as the listener read it.
  void SetAttribute(const Context& ctx, vsphere::Client& cli, const model::Host& host, vsphere::ObjectContent mo,
                    Chan<EventChangeData> eventChange, const config::BrokerPath& brokerPath);
  void SetTransactionID(std::string tx) { transactionID_ = std::move(tx); }

  const vsphere::ManagedObjectReference& HostSystem() const { return ref_; }
  const model::Host& Host() const { return host_; }

  // Queues the answers to `batch` (events of this host, newest first) on the handler's strand.
  void handleEvent(const std::vector<vsphere::Value>& batch);

 private:
  void UpdateHostsystem();
  void updateRelationsOnVMPropertyChange();
  void updateGuestOnVMPropertyChange(const vsphere::ManagedObjectReference& vm);
  void put(model::AnyRecord data, const std::string& brokerPath);

  logger::Log& log_;
  const RealTimeDeps& deps_;
  EventWorkers& workers_;
  std::shared_ptr<EventWorkers::Strand> strand_;

  std::string transactionID_;
  Context ctx_;
  vsphere::Client* cli_ = nullptr;
  model::Host host_;
  vsphere::ManagedObjectReference ref_;  // the host system's reference (mo_ belongs to the strand)
  vsphere::ObjectContent mo_;            // replaced by every refresh that finds it
  std::string ip_;
  Chan<EventChangeData> eventChange_;
  config::BrokerPath brokerPath_;
  bool full_ = false;  // the strand refused steps (logged once until it takes steps again)
};

// The listener of one server and user: its session, its event stream and the handlers of the
// host records behind it.
class realtimeListener {
 public:
  // `workers` run the handlers' steps; `check` is the check a record passes before it is
  // followed.
  realtimeListener(logger::Log& log, vmware::Metrics& metrics, const RealTimeDeps& deps,
                   std::shared_ptr<EventWorkers> workers, HostCheck check);
  ~realtimeListener();
  realtimeListener(const realtimeListener&) = delete;
  realtimeListener& operator=(const realtimeListener&) = delete;

  // The records of one server and user (the first one's credentials open the session). `keep`
  // is the context of the clean-up calls (ListenerGroup::Keep).
  void SetAttribute(const Context& ctx, const Context& keep, std::vector<model::Host> hosts,
                    Chan<EventChangeData> eventChange, const config::BrokerPath& brokerPath);

  // Follows the server's events until the listener context ends, then waits for the workers
  // and logs the session out.
  void StartRealTimeEventListenerForServer(const std::string& tx);

 private:
  struct record {
    model::Host host;
    std::unique_ptr<realtimeEvent> handler;  // null while not followed
    bool reported = false;                   // its failure to start was logged
  };
  struct stream {
    vsphere::ManagedObjectReference collector, pc, pf;
    size_t pageSize = 0;
  };

  Error follow(Backoff& retry);
  Error connect();
  // Reads the host systems once and checks and matches every record not followed yet.
  Error attach();
  // Logs that the records not followed yet, or `r`, could not start.
  void failPending(const Error& err);
  void reportFailure(record& r, const Error& err);
  size_t pending() const;
  Error open(stream& s);
  void close(stream& s);
  // One wait for updates of the stream (the long poll), apart from their handling.
  Result<std::optional<vsphere::UpdateSet>> poll(const stream& s, const std::string& version, Duration wait);
  // Hands the new events of an update to their hosts' handlers.
  void deliver(const vsphere::UpdateSet& update, size_t pageSize);
  void handPage(const std::vector<vsphere::Value>& page, size_t pageSize);
  // The next pause of `b`, held to the short cap when the server could not be reached.
  Duration nextPause(Backoff& b, bool unreachableServer) const;

  logger::Log& log_;
  vmware::Metrics& metrics_;
  const RealTimeDeps& deps_;
  std::shared_ptr<EventWorkers> workers_;
  HostCheck check_;

  std::string transactionID_;
  Context ctx_;
  Context keep_;
  std::vector<record> records_;
  std::string server_;  // for the log: the address the session is opened to
  Chan<EventChangeData> eventChange_;
  config::BrokerPath brokerPath_;

  std::unique_ptr<vsphere::Client> cli_;  // made once; logged in again after a lost session
  bool sessionLost_ = false;
  // The handlers by the value of their host system's reference.
  std::map<std::string, std::vector<realtimeEvent*>> byHostSystem_;
  Backoff attachRetry_;
  std::chrono::steady_clock::time_point nextAttach_{};
  bool pendingUnreachable_ = false;  // the last try of the pending records could not reach them

  // What was seen of the stream: the greatest event key and the latest creation time (-1 and
  // zero: nothing yet); `fresh_` while no page of the present stream was handed over.
  int64_t lastKey_ = -1;
  Time lastTime_;
  bool everHanded_ = false;
  bool fresh_ = true;
};

}  // namespace vmwp::vmware
