/*
 * Turns one request into one power action and reports it twice: the outcome record goes out
 * through the broadcaster, while the answer to the request is the same empty one whether the
 * action worked or failed. The decoded record drives everything after it, naming the machine to
 * act on and filling the identity headers. The request id read at the start runs through the log
 * lines, the action and the outcome message, so the three can be matched.
 */
#include "listeners/action.h"

#include <chrono>

#include "common/protocol/headers.h"
#include "listeners/validate.h"
#include "util/agent/client.h"

namespace vmwp::listeners {

handleAction::handleAction(std::shared_ptr<hosts::Metrics> h,
                           std::shared_ptr<broadcast::BroadcasterSer> commonBroadcaster, std::string dataPath,
                           std::string brokerPath, Context ctx, logger::Log& log)
    : h_(std::move(h)),
      commonBroadcaster_(std::move(commonBroadcaster)),
      dataPath_(std::move(dataPath)),
      brokerPath_(std::move(brokerPath)),
      ctx_(std::move(ctx)),
      log_(log) {}

Result<vmware::ManageActions> handleAction::unmarshalManageActionRequest(const protocol::Request& req) {
  // The body has been read whole by the server's codec; an absent body reads as empty.
  auto decoded = DecodeBase64(req.Body.value_or(""));
  // Both decoding steps return an error under the same prefix, so the text after it tells whether
  // the Base64 or the JSON was at fault.
  if (!decoded) return Errorf("HandlePowerAction failed:Message Decoding Error %v", decoded.error());
  vmware::ManageActions action;
  if (Error e = json::Unmarshal(*decoded, action); e) return Errorf("HandlePowerAction failed: Unmarshal Error %v", e);
  return action;
}

Result<protocol::Response> handleAction::HandlePowerAction(const protocol::Request& req) {
  const std::string tx = req.Headers.GetKeyValue(std::string(protocol::kRequestID));
  auto action = unmarshalManageActionRequest(req);
  if (!action) {
    log_.Error(tx, "RequestReceiveError", "HandlePowerAction Error : %v", action.error());
    return action.error();
  }

  const agent::ExtraHeaders headers = {
      {std::string(protocol::kEsxiHostID), action->UUID},
      {std::string(protocol::kIPAddress), action->IPAddress},
      {std::string(protocol::kRegID), ""},
      {std::string(protocol::kBrokerPath), brokerPath_},
      {std::string(protocol::kRequestID), tx},
  };

  // A steady clock keeps the measured time right when the wall clock is set during a long action.
  // The count is in fractional seconds, so 1500 ms is logged as 1.5.
  const auto started = std::chrono::steady_clock::now();
  Error err = h_->HandlePowerAction(ctx_, tx, *action);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  log_.Info(tx, "time taken to execute power action task %v in Seconds", took.count());

  vmware::ManageActionStatus status;
  status.CreatedBy = action->CreatedBy;
  // A failed action is not returned as an error: it travels only in the status record, and control
  // goes on to the broadcast below.
  if (err) {
    log_.Error(tx, "PowerActionFail", "HandlePowerAction request for host %v on vm %v fail and error %v",
               action->IPAddress, action->GuestName, err);
    status.ActionStatus = "FAIL";
    status.Reason = err.Text();
  } else {
    log_.Info(tx, "HandlePowerAction request for host %v on vm %v successful", action->IPAddress, action->GuestName);
    status.ActionStatus = "SUCCESS";
  }
  commonBroadcaster_->BroadcastToAgentCore(kPowerActionGroup, dataPath_, headers, status, false);
  return agent::EmptyBodyResponse(req, "");
}

}  // namespace vmwp::listeners
