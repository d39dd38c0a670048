/*
 * Checks one host's health again and again and, when the host answers as powered on, sends a
 * heartbeat for it through the agent client. A cycle runs from timer to asynchronous health check
 * to evaluation, and only its end sets the next timer, so cycles of the loop never overlap. Failed
 * checks lengthen the pause through the shared backoff. Every way the loop can finish goes through
 * one end marker, which is what a waiting caller blocks on.
 */
#include "hosts/heartbeat.h"

#include "common/protocol/headers.h"

namespace vmwp::hosts {

namespace {

// Highest counter value kept: a 200 answer at 99999 gives 100000, and the next one wraps through 0
// to 1.
constexpr int64_t kCounterLimit = 100000;
constexpr Duration kBackoffBase = std::chrono::milliseconds(100);

}  // namespace

hostHeartbeat::hostHeartbeat(logger::Log& log, HeartbeatParams p)
    : log_(log),
      p_(std::move(p)),
      backoff_(kBackoffBase, p_.maxAttemptInterval, Backoff::AtCap::kStay),
      registrations_(*p_.reactor) {
  // Derived from the background context, not from the one given to Start, so it ends only through
  // markEnded_.
  std::tie(ended_, markEnded_) = WithCancel(Context::Background());
}

hostHeartbeat::~hostHeartbeat() {
  // Stop goes first, since a running cycle can still add to registrations_ on a 401 answer.
  Stop();
  registrations_.Drain();
  registrations_.Close();
}

Duration hostHeartbeat::backoff() const { return backoff_.peek(); }

Duration hostHeartbeat::probeLimit() const { return std::min(p_.pingInterval, kProbeLimit); }

std::string hostHeartbeat::probeAddress() const {
  return p_.client->IsVC() ? p_.hostInformation.HostIPAddress : std::string();
}

void hostHeartbeat::Start(const Context& ctx, const std::string& tx) {
  tx_ = tx;
  // A child context lets Stop end this heartbeat without cancelling the caller's context.
  std::tie(ctx_, cancel_) = WithCancel(ctx);
  scope_ = std::make_unique<reactor::Scope>(*p_.reactor, ctx_);
  log_.Debug(tx_, "Started Heartbeat Service for IP %v", p_.hostInformation.HostIPAddress);
  // The end of the context ends the heartbeat where it stands (nothing is logged).
  onEnd_ = CancelHook(ctx_, [this] { ended(); });
  scheduleNext();
}

void hostHeartbeat::Wait() { ended_.Wait(); }

void hostHeartbeat::StartHearBeat(const Context& ctx, const std::string& tx) {
  Start(ctx, tx);
  Wait();
}

void hostHeartbeat::Stop() {
  // The null checks allow a Stop without a Start, as when the destructor runs on a heartbeat never
  // started.
  if (cancel_) cancel_();
  if (scope_) scope_->Close();
  onEnd_.Reset();
  ended();
}

void hostHeartbeat::ended() { markEnded_(); }

void hostHeartbeat::scheduleNext() {
  // With a 60 s interval and a current backoff of 400 ms, the next probe comes after 60.4 s. If no
  // timer could be set, no cycle would follow, so the end is marked here or Wait would block on.
  if (scope_->After(p_.pingInterval + backoff(), [this] { probe(); }) == 0) ended();
}

void hostHeartbeat::probe() {
  // The answer may come after this heartbeat has gone: it reaches the heartbeat only through
  // its scope.
  p_.client->HealthAsync(*scope_, probeAddress(), probeLimit(), [this, ref = scope_->Ref()](vmware::HealthResult h) {
    ref.Enter([&] {
      if (!scope_->Run([this, h = std::move(h)] {
            // Evaluated before endOfCycle, because scheduleNext reads the backoff that this step
            // updates.
            afterCheck(h, ctx_, tx_);
            endOfCycle();
          })) {
        ended();
      }
    });
  });
}

void hostHeartbeat::endOfCycle() {
  bool stop = false;
  // Polls without blocking, so a stop message is noticed only after a check has been evaluated,
  // not during the pause.
  Select()
      .OnDone(ctx_, [&] { stop = true; })
      .OnRecv<std::string>(p_.stopHeartbeat,
                           [&](std::optional<std::string>) {
                             log_.Debug(tx_, "Heartbeat Service for IP %v stopped", p_.hostInformation.HostIPAddress);
                             stop = true;
                           })
      .Poll();
  if (stop) {
    ended();
    return;
  }
  scheduleNext();
}

void hostHeartbeat::checkHeartBeat(const Context& ctx, const std::string& tx) {
  reactor::Scope scope(*p_.reactor, ctx);
  // Room for one answer, so TrySend succeeds even if it comes before Recv is waiting.
  auto result = Chan<vmware::HealthResult>::Make(1);
  p_.client->HealthAsync(scope, probeAddress(), probeLimit(),
                         [result](vmware::HealthResult h) { result.TrySend(std::move(h)); });
  auto h = result.Recv(ctx);
  if (!h) return;
  afterCheck(*h, ctx, tx);
}

void hostHeartbeat::afterCheck(const vmware::HealthResult& h, const Context& ctx, const std::string& tx) {
  const auto& info = p_.hostInformation;
  if (h.Err) {
    log_.Error(tx, "HostNotActiveError", "Host with IP %q is not active Error : %v", info.HostIPAddress, h.Err);
    backoff_.failed();
    lastCheckFailed_.store(true);
    // Sent after every check, not just on a change; ctx bounds the wait for the receiver.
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
    // Reset even when the heartbeat could not be sent: the backoff follows the host's health, not
    // the agent's. A reachable host that is not powered on leaves it unchanged.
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
    // In the background: its result is not waited for.
    HostDataMap one{{info.UUID, HostData{info, p_.client}}};
    // Captures copies and not `this`; the 401 still falls through to the error below, leaving the
    // counter as it was.
    registrations_.Run([factory = p_.registerFactory, one = std::move(one), client = p_.agentClient,
                        path = p_.registrationPath, uuid = info.UUID, tx] {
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
