/*
 * Drives a single host's heartbeat through passing, refused, failing and hanging health checks,
 * and the host-down processor through a queue of status changes. The heartbeat tests share a
 * fixture that supplies a fake VMware client, a fake agent client, a registration recorder and the
 * stop and reconnect channels. A check asks the client for the host's health, posts a heartbeat to
 * the agent if the host is up, and puts the outcome on the reconnect channel, where true means
 * failed. Some tests call the check directly for exact counts, while others run the whole loop on
 * a manual or real clock.
 */
#include "hosts/heartbeat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "processors/hostdown.h"
#include "vmware/client.h"
#include "vsphere/async_http.h"
#include "support/fakes/capture_log.h"
#include "support/fakes/fakes.h"
#include "support/proc/process.h"
#include "testutil/silent_port.h"

namespace vmwp::hosts {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Stands in for the registration service and records what the heartbeat passes when the agent
// answers 401. The call count is atomic, but the other fields are plain, so a test reads them
// after destroying the heartbeat, which joins the registration task.
class CountingRegistration final : public registration::RegisterationFactory {
 public:
  void RegisterALLHost(const std::string&, const HostDataMap&, agent::Client&, const std::string&) override {}
  Error RegisterHost(const std::string& tx, const HostDataMap& hosts, agent::Client&, const std::string& path,
                     const std::string& uuid) override {
    ++calls;
    last_uuid = uuid;
    last_path = path;
    // Testing count() first keeps at() from throwing when the map lacks the UUID; such a call is
    // recorded as having no client.
    has_client = hosts.count(uuid) && hosts.at(uuid).Client;
    return {};
  }
  std::atomic<int> calls{0};
  std::string last_uuid, last_path;
  bool has_client = false;
};

// Owns what a heartbeat borrows, such as the agent client and the I/O core. A heartbeat made in a
// test body is a local, so it is gone before these members are destroyed.
class HeartbeatTest : public ::testing::Test {
 protected:
  // The drain thread starts in the constructor body, when all members exist. Started from the
  // initializer of drain_ it could touch mu_ and signals_ before they are constructed, because
  // both are declared after it.
  HeartbeatTest() {
    std::tie(log_, capture_) = fakes::CaptureLogger();
    client_ = std::make_shared<fakes::FakeVmwareClient>("10.0.0.7");
    reg_ = std::make_shared<CountingRegistration>();
    // Take every reconnect signal so that checks never wait for a hosts service.
    drain_ = std::thread([this] {
      for (;;) {
        auto v = reconnect_.Recv();
        // An empty result means the channel was closed, which is how the thread ends.
        if (!v) return;
        std::lock_guard<std::mutex> lk(mu_);
        signals_.push_back(*v);
      }
    });
  }
  ~HeartbeatTest() override {
    // Closing must come before the join: the drain thread sits in Recv and would otherwise never
    // return.
    reconnect_.Close();
    drain_.join();
  }

  // A heartbeat on `core` (the fixture's, on the steady clock, by default).
  std::unique_ptr<hostHeartbeat> Make(int64_t counter = 0, reactor::Reactor* core = nullptr,
                                      std::shared_ptr<vmware::Client> client = nullptr) {
    HeartbeatParams p;
    p.reactor = core != nullptr ? core : &core_;
    // A core passed in is expected to run on a manual clock, so a full second costs no real time
    // and gives round sums with the back-off. On the fixture's core the pause is really slept,
    // hence 10 ms.
    p.pingInterval = core != nullptr ? 1s : 10ms;
    p.maxAttemptInterval = 1s;
    p.client = client ? client : client_;
    p.hostInformation = HostInformation{"uuid-7", "guid", "10.0.0.7", "", "reg-7", "key"};
    p.agentClient = &agent_;
    p.heartbeatPath = "/vmware/heartbeat";
    // The heartbeat gets copies of the stop and reconnect handles that refer to the fixture's
    // channels, so a Send on stop_ reaches it.
    p.stopHeartbeat = stop_;
    p.counter = counter;
    p.registerFactory = reg_;
    p.registrationPath = "/vmware/registration";
    p.reconnect = reconnect_;
    return std::make_unique<hostHeartbeat>(*log_, std::move(p));
  }
  // The signals taken so far, once `n` have been taken (the hand-off completes before the
  // drain thread records the value).
  std::vector<bool> Signals(size_t n) {
    // The lock is taken anew for every poll, which lets the drain thread append in between. A
    // timeout is not reported here: the shorter list is returned and the caller's comparison
    // fails.
    test::WaitFor([&] {
      std::lock_guard<std::mutex> lk(mu_);
      return signals_.size() >= n;
    }, 5s);
    std::lock_guard<std::mutex> lk(mu_);
    return signals_;
  }

  reactor::Reactor core_{{.workers = 2}};
  logger::Log* log_;
  std::shared_ptr<fakes::CaptureWriter> capture_;
  std::shared_ptr<fakes::FakeVmwareClient> client_;
  std::shared_ptr<CountingRegistration> reg_;
  fakes::FakeAgentClient agent_;
  Chan<std::string> stop_ = Chan<std::string>::Make();
  Chan<bool> reconnect_ = Chan<bool>::Make();
  std::thread drain_;
  std::mutex mu_;
  std::vector<bool> signals_;
};

TEST_F(HeartbeatTest, CounterAdvancesOn200AndWrapsToOneAfterLimit) {
  // Starts at the limit: the first check sends 100000 and the next one wraps to 1, not to 0 or
  // 100001.
  auto hb = Make(100000);
  Context ctx;
  hb->checkHeartBeat(ctx, "tx");
  hb->checkHeartBeat(ctx, "tx");
  auto calls = agent_.CallsTo("/vmware/heartbeat");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].extra.at("Zelbarine-Platform-Heartbeat-Counter"), "100000");
  EXPECT_EQ(calls[1].extra.at("Zelbarine-Platform-Heartbeat-Counter"), "1");
  EXPECT_EQ(calls[0].extra.at("X-Request-Id"), "tx");
  EXPECT_EQ(calls[0].extra.at("Zelbarine-Regid"), "reg-7");
  EXPECT_EQ(calls[0].extra.at("Zelbarine-Ipaddress"), "10.0.0.7");
  EXPECT_EQ(Signals(2), (std::vector<bool>{false, false})) << "every passed check tells the service";
}

TEST_F(HeartbeatTest, Unauthorized401RegistersInBackgroundAndKeepsCounter) {
  // Declared before the heartbeat, so it outlives the heartbeat that triggers the answer callback
  // reading it.
  std::atomic<int> status{401};
  agent_.answer = [&](const fakes::AgentCall&, std::string&) { return status.load(); };
  auto hb = Make(5);
  Context ctx;
  hb->checkHeartBeat(ctx, "tx");
  EXPECT_EQ(hb->counter(), 5) << "a refused heartbeat does not advance the counter";
  // The next heartbeat repeats the refused counter; once accepted, the counter moves on.
  status = 200;
  hb->checkHeartBeat(ctx, "tx");
  EXPECT_EQ(hb->counter(), 6);
  auto calls = agent_.CallsTo("/vmware/heartbeat");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].extra.at("Zelbarine-Platform-Heartbeat-Counter"), "5");
  EXPECT_EQ(calls[1].extra.at("Zelbarine-Platform-Heartbeat-Counter"), "5");
  hb.reset();  // joins the registration task
  EXPECT_EQ(reg_->calls.load(), 1);
  EXPECT_EQ(reg_->last_uuid, "uuid-7");
  EXPECT_EQ(reg_->last_path, "/vmware/registration");
  EXPECT_TRUE(reg_->has_client);
  EXPECT_THAT(capture_->All(), HasSubstr("Response Not OK Unable to send heartbeat for : \"10.0.0.7\" - and the error is "
                                         "Unable to send heartbeat for host \"10.0.0.7\" and the response status is 401"));
}

TEST_F(HeartbeatTest, FailedChecksGrowTheBackoffAndPassingCheckResetsIt) {
  std::atomic<bool> fail{true};
  client_->health = [&] {
    vmware::HealthResult r;
    r.Status.Address = "10.0.0.7";
    if (fail) r.Err = Error::New("unexpected response code 503");
    else r.Status.State = "poweredOn";
    return r;
  };
  auto hb = Make();
  Context ctx;
  std::vector<Duration> pauses;
  EXPECT_FALSE(hb->lastCheckFailed()) << "no check yet";
  for (int i = 0; i < 3; ++i) {
    // The back-off is read before each check, so entry i is the pause that precedes check i: 100,
    // 200 and 400 ms. The reads after the loop give 800 ms following the third failure and 100 ms
    // following the pass.
    pauses.push_back(hb->backoff());
    hb->checkHeartBeat(ctx, "tx");
    EXPECT_TRUE(hb->lastCheckFailed());
  }
  pauses.push_back(hb->backoff());
  fail = false;
  hb->checkHeartBeat(ctx, "tx");
  EXPECT_FALSE(hb->lastCheckFailed());
  pauses.push_back(hb->backoff());
  EXPECT_EQ(pauses, (std::vector<Duration>{100ms, 200ms, 400ms, 800ms, 100ms}));
  EXPECT_TRUE(agent_.CallsTo("/vmware/heartbeat").size() == 1u) << "no heartbeat for failed checks";
  EXPECT_EQ(Signals(4), (std::vector<bool>{true, true, true, false}));
  EXPECT_EQ(capture_->Count("HostNotActiveError Host with IP \"10.0.0.7\" is not active Error : unexpected response code 503"), 3);
  // The back-off is capped by the maximum attempt interval.
  fail = true;
  // From 100 ms the five failures give 200, 400, 800, then 1000 instead of 1600, and 1000 again.
  for (int i = 0; i < 5; ++i) hb->checkHeartBeat(ctx, "tx");
  EXPECT_EQ(hb->backoff(), 1s);
}

TEST_F(HeartbeatTest, CyclePausesAreSleptOnTheClock) {
  // Three failed checks, then passing ones: each cycle pauses for the ping interval plus the
  // back-off of the failures so far, on the clock of the I/O core it runs on.
  std::atomic<int> checks{0};
  client_->health = [&] {
    vmware::HealthResult r;
    r.Status.Address = "10.0.0.7";
    if (++checks <= 3) r.Err = Error::New("unexpected response code 503");
    else r.Status.State = "poweredOn";
    return r;
  };
  ManualClock clock;
  reactor::Reactor core({.workers = 1, .clock = &clock});
  auto hb = Make(0, &core);
  auto [ctx, cancel] = WithCancel(Context());
  // The loop runs on its own thread because it blocks in its pauses until this thread moves the
  // clock.
  std::thread t([&, ctx = ctx] { hb->StartHearBeat(ctx, "tx"); });
  std::vector<Duration> slept;
  for (int i = 0; i < 6; ++i) {
    // Waiting for a sleeper first ensures that the loop has reached its pause; advancing earlier
    // would find no wake-up to move to.
    ASSERT_TRUE(clock.AwaitSleepers(1, 5s));
    slept.push_back(clock.AdvanceToNextWakeup());
  }
  ASSERT_TRUE(clock.AwaitSleepers(1, 5s)) << "the next cycle starts only once this one has ended";
  EXPECT_EQ(checks.load(), 6);
  cancel();
  t.join();
  // The pause comes before the check, so the first is already 1000 + 100 ms. Failures one to three
  // raise the next pauses to 1200, 1400 and 1800 ms; the fourth check passes and the last two
  // return to 1100 ms.
  EXPECT_EQ(slept, (std::vector<Duration>{1100ms, 1200ms, 1400ms, 1800ms, 1100ms, 1100ms}));
  EXPECT_EQ(agent_.CallsTo("/vmware/heartbeat").size(), 3u) << "heartbeats for the passed checks only";
}

TEST_F(HeartbeatTest, StopIsTakenAfterTheCurrentCheck) {
  // Checks pass; once the test says so, a check is held at the server until the gate opens.
  std::atomic<bool> hold{false};
  auto entered = Chan<bool>::Make();
  auto gate = Chan<bool>::Make();
  client_->health = [&] {
    // The exchange clears the flag as it reads it, so exactly one check is held and later ones
    // pass straight through.
    if (hold.exchange(false)) {
      entered.Send(true);
      gate.Recv();
    }
    vmware::HealthResult r;
    r.Status.Type = "ESXi";
    r.Status.Address = "10.0.0.7";
    r.Status.State = "poweredOn";
    return r;
  };
  auto hb = Make();
  std::thread t([&] { hb->StartHearBeat(Context(), "tx"); });
  ASSERT_TRUE(test::WaitFor([&] { return agent_.CallsTo("/vmware/heartbeat").size() >= 2; }, 5s));
  hold = true;
  ASSERT_TRUE(entered.Recv()) << "a check is under way";
  const size_t sent = agent_.CallsTo("/vmware/heartbeat").size();
  // Both figures are taken while the check is held: it is already in the health count but has not
  // sent its heartbeat. That is why the expected end values are the same count of checks and one
  // more heartbeat.
  const int checks = client_->healthChecks.load();

  // The stop arrives during the check: it is not taken until the check has finished.
  auto stopped = std::async(std::launch::async, [&] { return stop_.Send("10.0.0.7"); });
  // Send returns once the loop takes the value. 200 ms spans twenty ping intervals, enough for a
  // loop that polled for the stop during a check to have taken it.
  EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout) << "the stop was taken during the check";
  ASSERT_TRUE(gate.Send(true));
  EXPECT_TRUE(stopped.get());
  t.join();
  EXPECT_EQ(agent_.CallsTo("/vmware/heartbeat").size(), sent + 1) << "the check under way sends its heartbeat";
  EXPECT_EQ(client_->healthChecks.load(), checks) << "no check after the stop";
  EXPECT_THAT(capture_->All(), HasSubstr("Heartbeat Service for IP 10.0.0.7 stopped"));
  EXPECT_THAT(capture_->All(), HasSubstr("Started Heartbeat Service for IP 10.0.0.7"));
}

// A server that takes the connection and never answers: the probe gives up at the ping interval
// (not at the transport's limits of tens of seconds), so the failure is reported and the next
// cycle comes at its cadence.
TEST_F(HeartbeatTest, AProbeEndsWithinItsPingInterval) {
  testutil::SilentPort silent;
  ASSERT_NE(silent.Port(), 0);
  const std::string address = silent.HostPort();
  // Declared before the client and the heartbeat, so it is destroyed after them; the client keeps
  // a plain pointer to it.
  vsphere::AsyncHttpsClient probes(core_);
  auto url = vsphere::SdkURL(address, "", "");
  ASSERT_TRUE(url.ok());
  auto client = std::make_shared<vmware::modernClient>(*log_, nullptr, *url, Context(), "guid", "uuid-7", "",
                                                       vmware::ResetClientChan(), &probes);
  auto hb = Make(0, nullptr, client);
  const auto t0 = std::chrono::steady_clock::now();
  hb->Start(Context(), "tx");
  // With a ping interval of 10 ms: pauses of 10 ms plus 100, 200 and 400 ms, probes of 10 ms.
  // The transport's own limit of the handshake alone is ten seconds.
  ASSERT_TRUE(test::WaitFor([&] { return hb->attempts() >= 3; }, 5s)) << capture_->All();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // Stopping falls into the fourth pause, 10 + 800 ms long, so the signal list ends at exactly
  // three.
  hb->Stop();
  EXPECT_EQ(Signals(3), (std::vector<bool>{true, true, true}));
  EXPECT_GE(capture_->Count("HostNotActiveError Host with IP \"10.0.0.7\" is not active Error : GET \"https://" +
                            address + "/sdk/vimService.wsdl\": "),
            3)
      << capture_->All();
  EXPECT_GE(capture_->Count("timed out"), 3) << capture_->All();
  EXPECT_TRUE(agent_.CallsTo("/vmware/heartbeat").empty());
}

TEST(HostDownProcessor, SubmitsAlertsUntilQueueCloses) {
  auto [log, capture] = fakes::CaptureLogger();
  fakes::FakeAgentClient agent;
  agent.answer = [](const fakes::AgentCall& c, std::string&) { return c.payload.find("bad") != std::string::npos ? 500 : 200; };
  processors::HostDownProcessor p(*log, config::AgentPath{}, agent, nullptr);
  // Room for two lets both sends finish before anything receives. With no buffer the first Send
  // would block, since Handle runs later on this same thread.
  auto q = Chan<resourceModel::vmware::HostStatus>::Make(2);
  resourceModel::vmware::HostStatus s;
  s.Address = "10.0.0.7";
  s.Type = "ESXi";
  s.State = "poweredOff";
  ASSERT_TRUE(q.Send(s));
  s.Address = "bad";
  ASSERT_TRUE(q.Send(s));
  // Closing leaves the two queued values readable: Handle submits both, then sees the end of the
  // queue and returns.
  q.Close();
  p.Handle(Context(), q, "tx");
  auto calls = agent.CallsTo("/vmware/data");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].op, "SendJSON");
  EXPECT_THAT(calls[0].payload, ::testing::StartsWith("{\"Message\":{\"type\":\"ESXi\""));
  EXPECT_THAT(capture->All(), HasSubstr("host-down-processor: failed to submit status changed for host \"bad\" - server response code 500"));
  EXPECT_THAT(capture->All(), HasSubstr("host-down-processor: channel closed, processor stopped"));
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  // This queue is open and empty, so the cancelled context is the one thing that can make Handle
  // return.
  p.Handle(ctx, Chan<resourceModel::vmware::HostStatus>::Make(1), "tx");
  EXPECT_THAT(capture->All(), HasSubstr("host-down-processor: context is dead, processor stopped"));
}

}  // namespace
}  // namespace vmwp::hosts
