#include "hosts/heartbeat.h"

#include "common/protocol/headers.h"

namespace vmwp::hosts {

namespace {

constexpr int64_t kCounterLimit = 100000;
constexpr Duration kBackoffBase = std::chrono::milliseconds(100);

}  // namespace

hostHeartbeat::hostHeartbeat(logger::Log& log, HeartbeatParams p)
    : log_(log), p_(std::move(p)), backoff_(kBackoffBase, p_.maxAttemptInterval, Backoff::AtCap::kStay, *p_.clock) {}

hostHeartbeat::~hostHeartbeat() { registrations_.Join(); }

Duration hostHeartbeat::backoff() const { return backoff_.peek(); }

void hostHeartbeat::StartHearBeat(const Context& ctx, const std::string& tx) {
  log_.Debug(tx, "Started Heartbeat Service for IP %v", p_.hostInformation.HostIPAddress);
  for (;;) {
    if (p_.clock->SleepFor(ctx, p_.pingInterval)) return;
    if (p_.clock->SleepFor(ctx, backoff())) return;
    checkHeartBeat(ctx, tx);
    bool stop = false;
    Select()
        .OnDone(ctx, [&] { stop = true; })
        .OnRecv<std::string>(p_.stopHeartbeat,
                             [&](std::optional<std::string>) {
                               log_.Debug(tx, "Heartbeat Service for IP %v stopped", p_.hostInformation.HostIPAddress);
                               stop = true;
                             })
        .Poll();
    if (stop) return;
  }
}

void hostHeartbeat::checkHeartBeat(const Context& ctx, const std::string& tx) {
  const auto& info = p_.hostInformation;
  vmware::HealthResult h = p_.client->IsVC() ? p_.client->VCManagedHostHealth(info.HostIPAddress)
                                             : p_.client->Health();
  if (h.Err) {
    log_.Error(tx, "HostNotActiveError", "Host with IP %q is not active Error : %v", info.HostIPAddress, h.Err);
    backoff_.failed();
    lastCheckFailed_.store(true);
    p_.reconnect.Send(true, ctx);
    return;
  }
  log_.Debug(tx, "connection succesfull");
  lastCheckFailed_.store(false);
  p_.reconnect.Send(false, ctx);
  if (h.Status.State == resourceModel::vmware::kPoweredOn) {
    if (Error err = send(tx); err) {
      log_.Error(tx, "Response Not OK", "Unable to send heartbeat for : %q - and the error is %v", info.HostIPAddress,
                 err);
    } else {
      log_.Debug(tx, "Successfully send heartbeat for: %q", info.HostIPAddress);
    }
    backoff_.reset();
  }
}

Error hostHeartbeat::send(const std::string& tx) {
  const auto& info = p_.hostInformation;
  agent::ExtraHeaders headers{
      {std::string(protocol::kEsxiHostID), info.UUID},
      {std::string(protocol::kRegID), info.RegID},
      {std::string(protocol::kIPAddress), info.HostIPAddress},
      {std::string(protocol::kRequestID), tx},
      {std::string(protocol::kForceSend), "true"},
      {std::string(protocol::kCommunicationMethod), "POST"},
      {std::string(protocol::kHeartbeatCounter), std::to_string(p_.counter)},
  };
  auto resp = p_.agentClient->SendHeartBeatToAgentCore(tx, p_.heartbeatPath, std::string(), headers);
  if (!resp) {
    return Errorf("Unable to send heartbeat for host %q and the error is %v", info.HostIPAddress, resp.error());
  }
  const int status = resp->Status;
  if (status == 401) {
    HostDataMap one{{info.UUID, HostData{info, p_.client}}};
    auto factory = p_.registerFactory;
    agent::Client* client = p_.agentClient;
    std::string path = p_.registrationPath, uuid = info.UUID;
    registrations_.Spawn([factory, one, client, path, uuid, tx] {
      (void)factory->RegisterHost(tx, one, *client, path, uuid);
    });
  }
  if (status == 200) {
    if (p_.counter < 0 || p_.counter >= kCounterLimit) p_.counter = 0;
    ++p_.counter;
    return {};
  }
  return Errorf("Unable to send heartbeat for host %q and the response status is %d", info.HostIPAddress, status);
}

}  // namespace vmwp::hosts
