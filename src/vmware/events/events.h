// Real-time events of one managed host: the host system's event stream is followed, and every
// change of a virtual machine is answered with the host's relations and, except for a removal,
// the changed guest's inventory record.
//
//   VmCreatedEvent                          relations, 5 s later the guest
//   VmRemovedEvent                          relations
//   VmReconfiguredEvent, VmPoweredOffEvent, VmRenamedEvent, VmSuspendedEvent,
//   VmMacChangedEvent, VmPoweredOnEvent, VmResumingEvent, VmGuestRebootEvent
//                                           relations, 1 s later the guest
//   anything else                           ignored (a debug line)
//
// Before each answer the host system is read again, so the relations describe the host as it is
// now. Messages go to an event-change queue (a hand-off queue); whoever reads it sends them.
//
// Following the stream: an event history collector of the host system and everything below it
// (recursion "all"), pages of 10 events, whose latest page is watched through WaitForUpdatesEx
// on a property collector of its own. Each change of the page hands the events that are new
// since the previous change to the handler, newest first; the first hand-over is the page as it
// stands (up to ten past events); a stream followed again after a failure hands over only the
// events newer than the last one handled. When the stream fails (a call fails, the session is lost)
// it is followed again after a pause that grows from 100 ms (doubling, capped) and goes back
// to 100 ms after a batch was handled; a lost session is logged in again first.
//
// Nothing is left on the server: the filter, the property collector and the event history
// collector are destroyed whenever the stream ends, and the listener's session is logged out
// when the listener ends. These calls run under the "keep" context of the listener group
// rather than the listener's own context, so they complete after the listener was cancelled;
// the group abandons them only when it is destroyed and they overrun its grace period (a
// server that stopped answering).
//
// Thread-safety: one realtimeEvent runs on one task. A ListenerGroup may be used from any
// thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/logger/logger.h"
#include "common/protocol/headers.h"
#include "common/runtime/backoff.h"
#include "common/runtime/context.h"
#include "common/runtime/tasks.h"
#include "config/config.h"
#include "model/any_record.h"
#include "model/host.h"
#include "vmware/collector/collector.h"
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

struct RealTimeTimings {
  Duration guestDelay = std::chrono::seconds(1);         // relations -> guest, for changes
  Duration createdGuestDelay = std::chrono::seconds(5);  // relations -> guest, for a new machine
  // first pause after a failed stream: a stream that fails at its login is never retried more
  // than once a second (a server that refuses logins may lock the account)
  Duration retryBase = std::chrono::seconds(1);
  Duration retryCap = std::chrono::seconds(30);          // longest pause
};

// What the listeners of a facade send and how they pause.
struct RealTimeDeps {
  CollectorFactory relations;  // empty: no relations message
  GuestMessage guest;          // empty: no guest message
  RealTimeTimings timings;
};

// The host system that stands for `address` (MatchHostSystem, vmware/hostmatch.h): matched by
// address or name, or the only one; null when none does.
const vsphere::ObjectContent* ChooseHostSystem(const std::vector<vsphere::ObjectContent>& systems,
                                               const std::string& address);

// The owner of the per-host listener tasks of one facade. Destroying it waits for the tasks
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

// The listener of one managed host.
class realtimeEvent {
 public:
  realtimeEvent(logger::Log& log, vmware::Metrics& metrics, const RealTimeDeps& deps);

  // What the listener follows and where its messages go. `keep` is the context of its clean-up
  // calls (ListenerGroup::Keep).
  void SetAttribute(const Context& ctx, const Context& keep, std::unique_ptr<vsphere::Client> cli,
                    const model::Host& host, vsphere::ObjectContent mo, Chan<EventChangeData> eventChange,
                    const config::BrokerPath& brokerPath);
  void SetTransactionID(std::string tx) { transactionID_ = std::move(tx); }

  // Follows the host's events until the listener context ends, then logs the session out.
  void StartRealTimeEventListenerForHost(const std::string& tx);

 private:
  Error tail(Backoff& retry);
  void handleEvent(const std::vector<vsphere::Value>& batch);
  void UpdateHostsystem();
  void updateRelationsOnVMPropertyChange();
  void updateGuestOnVMPropertyChange(const vsphere::ManagedObjectReference& vm);
  void put(model::AnyRecord data, const std::string& brokerPath);

  logger::Log& log_;
  vmware::Metrics& metrics_;
  const RealTimeDeps& deps_;

  std::string transactionID_;
  Context ctx_;
  Context keep_;
  std::unique_ptr<vsphere::Client> cli_;
  model::Host host_;
  vsphere::ObjectContent mo_;
  std::string ip_;
  Chan<EventChangeData> eventChange_;
  config::BrokerPath brokerPath_;
  // The newest event key handed to the handler (-1: none yet): a stream followed again after a
  // failure hands over only what is newer, so no event is answered twice.
  int64_t lastKey_ = -1;
  bool first_ = true;
};

}  // namespace vmwp::vmware
