// Virtual-machine power operations and waiting for their tasks.
#include <algorithm>

#include "common/runtime/format.h"
#include "vsphere/internal/session.h"
#include "vsphere/internal/soap_decode.h"

namespace vmwp::vsphere {

using detail::RefResult;

// Returns as soon as the server hands out the task, not when the machine is on. The method name
// must match the entry in SmallAnswer, or the answer gets the large size limit.
Result<ManagedObjectReference> Client::PowerOnVMTask(const Context& ctx, const ManagedObjectReference& vm) {
  return RefResult(impl_->Call(ctx, "PowerOnVM_Task", vm, {}), "PowerOnVM_Task");
}

Result<ManagedObjectReference> Client::PowerOffVMTask(const Context& ctx, const ManagedObjectReference& vm) {
  return RefResult(impl_->Call(ctx, "PowerOffVM_Task", vm, {}), "PowerOffVM_Task");
}

Result<ManagedObjectReference> Client::SuspendVMTask(const Context& ctx, const ManagedObjectReference& vm) {
  return RefResult(impl_->Call(ctx, "SuspendVM_Task", vm, {}), "SuspendVM_Task");
}

// There is no task to wait for: success means the request was accepted, not that the guest is
// down.
Error Client::ShutdownGuest(const Context& ctx, const ManagedObjectReference& vm) {
  return impl_->CallVoid(ctx, "ShutdownGuest", vm);
}

Error Client::RebootGuest(const Context& ctx, const ManagedObjectReference& vm) {
  return impl_->CallVoid(ctx, "RebootGuest", vm);
}

// Polls the task with pauses of 100, 200, 400 and 800 ms, then 1 s each. It has no time limit of
// its own, so ctx must bound it. Cancelling ends the wait but not the task on the server.
Result<TaskInfo> Client::WaitForTask(const Context& ctx, const ManagedObjectReference& task) {
  Duration pause = std::chrono::milliseconds(100);
  for (;;) {
    auto oc = RetrieveOne(ctx, task, {"info"});
    if (!oc) return oc.error();
    TaskInfo info = detail::DecodeTaskInfo(task, oc->Get("info"));
    // Any state other than "success" and "error", such as queued or running, leads to another
    // round.
    if (info.State == "success") return info;
    if (info.State == "error") {
      // The fault message is the server's text: it passes the scrubber like every fault.
      return impl_->scrub.Clean(
          Error::New(info.ErrorMessage.empty() ? std::string("task failed") : info.ErrorMessage));
    }
    if (ctx.WaitFor(pause)) return Wrap(ErrContextCanceled, Sprintf("waiting for task %v", task));
    pause = std::min<Duration>(pause * 2, std::chrono::seconds(1));
  }
}

namespace {

// The task is already started when this is called; a failed start is returned without polling.
Error Await(Client& c, const Context& ctx, Result<ManagedObjectReference> task) {
  if (!task) return task.error();
  auto r = c.WaitForTask(ctx, *task);
  return r ? Error() : r.error();
}

}  // namespace

Error Client::PowerOnVM(const Context& ctx, const ManagedObjectReference& vm) {
  return Await(*this, ctx, PowerOnVMTask(ctx, vm));
}

Error Client::PowerOffVM(const Context& ctx, const ManagedObjectReference& vm) {
  return Await(*this, ctx, PowerOffVMTask(ctx, vm));
}

Error Client::SuspendVM(const Context& ctx, const ManagedObjectReference& vm) {
  return Await(*this, ctx, SuspendVMTask(ctx, vm));
}

}  // namespace vmwp::vsphere
