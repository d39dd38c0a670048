/*
 * Carries out one power action on one virtual machine. HandlerPowerActions finds the machine among
 * the host's references and passes it, with the power state just read, to executePowerAction,
 * which maps the action name to a target state and picks the vSphere call from that. Refusals and
 * failed calls come back as errors, while a machine that is not found is the value false.
 */
#include "vmware/actions/actions.h"

#include <array>
#include <utility>

#include "common/runtime/format.h"

namespace vmwp::vmware {

namespace {

constexpr std::string_view kPoweredOn = "poweredOn";
constexpr std::string_view kPoweredOff = "poweredOff";
constexpr std::string_view kSuspended = "suspended";
// Not a power state that vSphere reports, so the test for a machine already in its target state
// can't refuse a restart.
constexpr std::string_view kRestart = "restart";

constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kActions = {{
    {"START-VM", kPoweredOn},
    {"STOP-VM", kPoweredOff},
    {"SHUTDOWN-VM", kPoweredOff},
    {"PAUSE-VM", kSuspended},
    {"RESUME-VM", kPoweredOn},
    {"RESTART-VM", kRestart},
}};

Error stateConflict(const std::string& current) {
  return Errorf("Power Action Request not supported, current state of vm is %v", current);
}

}  // namespace

// Names match exactly, case included. The returned view refers to a string literal, so it stays
// valid after the call.
std::string_view TargetState(std::string_view actionType) {
  for (const auto& [name, state] : kActions) {
    if (name == actionType) return state;
  }
  return {};
}

Result<bool> actionService::HandlerPowerActions(const Context& ctx, vsphere::Client& conn,
                                                const vsphere::ObjectContent& hostSystem, const ManageActions& req) {
  const std::vector<vsphere::ManagedObjectReference> refs = hostSystem.Refs("vm");
  if (refs.empty()) return false;
  // One retrieval reads every machine's identity and power state.
  auto machines = conn.Retrieve(ctx, refs, {"config.instanceUuid", "runtime.powerState"});
  if (!machines) return machines.error();
  for (const vsphere::ObjectContent& m : *machines) {
    // A machine without configuration data never matches.
    if (!m.Has("config.instanceUuid") || m.String("config.instanceUuid") != req.InstanceID) continue;
    auto state = m.GetString("runtime.powerState");
    if (!state) return Wrap(state.error(), "power state of the virtual machine");
    if (Error err = executePowerAction(ctx, conn, m.Obj(), *state, req)) return err;
    return true;
  }
  return false;
}

Error actionService::executePowerAction(const Context& ctx, vsphere::Client& conn,
                                        const vsphere::ManagedObjectReference& vm, const std::string& current,
                                        const ManageActions& req) {
  const std::string_view target = TargetState(req.ActionType);
  // STOP-VM on a machine that is poweredOff has target equal to current and ends here, before any
  // request is sent.
  if (target.empty() || target == current) return stateConflict(current);

  if (target == kRestart) {
    if (Error err = conn.RebootGuest(ctx, vm)) return err;
    // The guest restarts on its own; the pause gives it time to come back. The outcome is the
    // accepted request, whatever the state afterwards.
    ctx.WaitFor(timings_.rebootWait);
    return {};
  }
  if (target == kPoweredOn) return conn.PowerOnVM(ctx, vm);
  if (target == kSuspended) return conn.SuspendVM(ctx, vm);
  // STOP-VM and SHUTDOWN-VM share the target poweredOff, so only the action name can tell them
  // apart.
  if (req.ActionType == "SHUTDOWN-VM") {
    if (Error err = conn.ShutdownGuest(ctx, vm)) return err;
    for (int check = 0; check < timings_.shutdownChecks; ++check) {
      // The wait comes before the read: with the default timings the first check is 5 s after the
      // request and the seventh at 35 s, plus the time the reads take.
      if (ctx.WaitFor(timings_.shutdownCheckInterval)) {
        return Errorf("ShutDown Guest Power Action interrupted: %v", ctx.Err());
      }
      auto now = conn.RetrieveOne(ctx, vm, {"runtime.powerState"});
      // A failed read counts as a check that did not see the machine off.
      if (now && now->String("runtime.powerState") == kPoweredOff) return {};
    }
    return Error::New("ShutDown Guest Power Action Timeout, Expected State not matched within time");
  }
  return conn.PowerOffVM(ctx, vm);
}

}  // namespace vmwp::vmware
