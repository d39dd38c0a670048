// The power-action request: the agent core asks to start, stop, shut down, pause, resume or
// restart a virtual machine of a managed host.
//
// The body is a Base64 text (standard alphabet, padded; line breaks ignored) of a JSON
// ManageActions record. A body that cannot be decoded is the handler's error (the server
// answers 500) and nothing is sent. Otherwise the action is carried out while the request is
// handled (the serving loop waits for it), its outcome goes to the agent data path as
// {"ActionStatus":"SUCCESS"|"FAIL","Reason":...,"CreatedBy":...} with the host's identity
// headers ("Zelbarine-Regid" empty) under the group type "HandlePowerAction", never held
// back, and the request is answered 204.
#pragma once

#include <memory>
#include <string>

#include "broadcast/common_broadcaster.h"
#include "common/logger/logger.h"
#include "common/protocol/message.h"
#include "common/runtime/context.h"
#include "hosts/metrics.h"
#include "vmware/actions/actions.h"

namespace vmwp::listeners {

// The group type of the outcome message.
inline constexpr std::string_view kPowerActionGroup = "HandlePowerAction";

class handleAction {
 public:
  // `ctx` is the shutdown context: the plugin's end cuts a running action short.
  handleAction(std::shared_ptr<hosts::Metrics> h, std::shared_ptr<broadcast::BroadcasterSer> commonBroadcaster,
               std::string dataPath, std::string brokerPath, Context ctx, logger::Log& log);

  Result<protocol::Response> HandlePowerAction(const protocol::Request& req);

  // The request record of a body.
  static Result<vmware::ManageActions> unmarshalManageActionRequest(const protocol::Request& req);

 private:
  std::shared_ptr<hosts::Metrics> h_;
  std::shared_ptr<broadcast::BroadcasterSer> commonBroadcaster_;
  std::string dataPath_;
  std::string brokerPath_;
  Context ctx_;
  logger::Log& log_;
};

}  // namespace vmwp::listeners
