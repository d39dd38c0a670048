// The hosts-update request: answered at once, and a burst of requests while the hosts service is
// busy becomes at most two signals (one task), never one waiting task per request; no request is
// left without a signal taken after it arrived.
#include "listeners/hosts_listener.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fakes/capture_log.h"

namespace vmwp::listeners {
namespace {

using namespace std::chrono_literals;

protocol::Request UpdateRequest() {
  protocol::Request r;
  r.Path = "/vmware/hosts";
  r.Headers.Add(protocol::kRequestID, "tx-update");
  return r;
}

// True when a signal arrives within `d`.
bool Signalled(const Chan<bool>& event, Duration d) {
  return Select().OnRecv<bool>(event, [](std::optional<bool>) {}).OnTimeout(d).Wait() == 0;
}

TEST(HostsListenerTest, ABurstOfUpdatesWhileTheServiceIsBusyBecomesOneSignal) {
  auto [log, lines] = fakes::CaptureLogger();
  (void)lines;
  Chan<bool> event = Chan<bool>::Make();  // unbuffered: a signal waits until the service takes it
  auto [ctx, cancel] = WithCancel(Context::Background());
  TaskGroup tasks;
  auto signalling = std::make_shared<handleHostsListener::Signalling>();
  // Handler objects are made per connection, as the server makes them.
  auto handle = [&, ctx = ctx, log = log] {
    return handleHostsListener(event, tasks, ctx, *log, signalling).HandleHostsListener(UpdateRequest());
  };

  for (int i = 0; i < 300; ++i) {
    auto resp = handle();
    ASSERT_TRUE(resp.ok());
    ASSERT_EQ(resp->Status, 204);
  }
  // The service takes the first signal, then one more for the requests that came while it was
  // waiting; nothing else is behind them.
  ASSERT_TRUE(Signalled(event, 5s));
  ASSERT_TRUE(Signalled(event, 5s));
  EXPECT_FALSE(Signalled(event, 300ms)) << "more than two signals for one burst";

  // A request after the last signal was taken is a change the service has not seen: it signals.
  ASSERT_TRUE(handle().ok());
  EXPECT_TRUE(Signalled(event, 5s));
  // A lone request gets exactly one.
  EXPECT_FALSE(Signalled(event, 300ms));
  cancel();
}

}  // namespace
}  // namespace vmwp::listeners
