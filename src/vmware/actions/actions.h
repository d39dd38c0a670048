// Virtual-machine power actions: the agent core's request record, the outcome record sent back,
// and the service that carries one action out on a host's machine.
//
// An action names the power state it leads to:
//
//   START-VM    poweredOn     PowerOnVM_Task, awaited (resumes a suspended machine)
//   RESUME-VM   poweredOn     the same
//   STOP-VM     poweredOff    PowerOffVM_Task, awaited
//   SHUTDOWN-VM poweredOff    ShutdownGuest, then the power state is read up to 7 times, 5 s
//                             apart, until it is poweredOff
//   PAUSE-VM    suspended     SuspendVM_Task, awaited
//   RESTART-VM  restart       RebootGuest, then a 40 s pause for the guest to come back
//
// A machine already in the action's state is refused ("Power Action Request not supported,
// current state of vm is ..."), and so is an action name outside the table.
//
// The machine is found among the host system's "vm" references by its instance UUID, with one
// property retrieval that also reads every machine's power state.
//
// Thread-safety: an actionService keeps no state between calls; calls may run in parallel.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <tuple>

#include "common/json/json.h"
#include "common/runtime/context.h"
#include "common/runtime/result.h"
#include "vsphere/client.h"

namespace vmwp::vmware {

// The request of the action route (JSON, decoded from the Base64 body). Every member is text.
struct ManageActions {
  std::string Name;
  std::string UUID;           // the managed host's UUID
  std::string IPAddress;      // the host's address (headers, log and error texts)
  std::string HostType;
  std::string ActionType;     // START-VM, STOP-VM, ...
  std::string Timeout;
  std::string TransactionID;
  std::string InstanceID;     // the machine's instance UUID (config.instanceUuid)
  std::string GuestName;      // the machine's name (log and error texts only, never matched)
  std::string MachineName;
  std::string CreatedBy;      // copied into the outcome
};

constexpr auto JsonFields(const ManageActions*) {
  using json::Field;
  using M = ManageActions;
  return std::tuple{Field("name", &M::Name),
                    Field("uuid", &M::UUID),
                    Field("ipAddress", &M::IPAddress),
                    Field("hostType", &M::HostType),
                    Field("actionType", &M::ActionType),
                    Field("timeOut", &M::Timeout),
                    Field("transactionId", &M::TransactionID),
                    Field("instanceId", &M::InstanceID),
                    Field("guestName", &M::GuestName),
                    Field("machineName", &M::MachineName),
                    Field("createdBy", &M::CreatedBy)};
}

// The outcome sent to the agent core.
struct ManageActionStatus {
  std::string ActionStatus;  // "SUCCESS" or "FAIL"
  std::string Reason;        // the failure's text; none on success
  std::string CreatedBy;
};

constexpr auto JsonFields(const ManageActionStatus*) {
  using json::Field;
  using json::kOmitEmpty;
  using S = ManageActionStatus;
  return std::tuple{Field("ActionStatus", &S::ActionStatus, kOmitEmpty), Field("Reason", &S::Reason, kOmitEmpty),
                    Field("CreatedBy", &S::CreatedBy, kOmitEmpty)};
}

// The power state an action leads to; "" for a name outside the table.
std::string_view TargetState(std::string_view actionType);

// How long the guest operations are given. Tests shorten them.
struct PowerActionTimings {
  // Pause before each power-state check after ShutdownGuest, and the number of checks.
  Duration shutdownCheckInterval = std::chrono::seconds(5);
  int shutdownChecks = 7;
  // Pause after a successful RebootGuest before success is reported.
  Duration rebootWait = std::chrono::seconds(40);
};

class ActionService {
 public:
  virtual ~ActionService() = default;
  // Carries `req` out on the machine of `hostSystem` whose instance UUID is req.InstanceID.
  // The value tells whether such a machine exists (an error takes precedence). Calls run under
  // `ctx`; its end also ends the pauses of the guest operations.
  virtual Result<bool> HandlerPowerActions(const Context& ctx, vsphere::Client& conn,
                                           const vsphere::ObjectContent& hostSystem, const ManageActions& req) = 0;
};

class actionService final : public ActionService {
 public:
  explicit actionService(PowerActionTimings timings = {}) : timings_(timings) {}

  Result<bool> HandlerPowerActions(const Context& ctx, vsphere::Client& conn, const vsphere::ObjectContent& hostSystem,
                                   const ManageActions& req) override;

 private:
  Error executePowerAction(const Context& ctx, vsphere::Client& conn, const vsphere::ManagedObjectReference& vm,
                           const std::string& current, const ManageActions& req);

  PowerActionTimings timings_;
};

}  // namespace vmwp::vmware
