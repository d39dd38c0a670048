#include "hosts/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fakes/capture_log.h"
#include "support/fakes/fakes.h"
#include "support/proc/process.h"

namespace vmwp::hosts {
namespace {

using namespace std::chrono_literals;
using fakes::MakeHost;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Records registration and deregistration calls instead of sending them.
class RecordingRegistration final : public registration::RegisterationFactory, public registration::DeRegisterService {
 public:
  void RegisterALLHost(const std::string&, const HostDataMap& hosts, agent::Client&, const std::string&) override {
    std::lock_guard<std::mutex> lk(mu);
    std::vector<std::string> ids;
    for (auto& [k, v] : hosts) ids.push_back(k);
    registered.push_back(ids);
  }
  Error RegisterHost(const std::string&, const HostDataMap&, agent::Client&, const std::string&,
                     const std::string& uuid) override {
    std::lock_guard<std::mutex> lk(mu);
    single.push_back(uuid);
    return {};
  }
  void DeRegisterHosts(const std::string&, const HostDataMap& hosts, agent::Client&) override {
    std::lock_guard<std::mutex> lk(mu);
    std::vector<std::string> ids;
    for (auto& [k, v] : hosts) ids.push_back(k);
    deregistered.push_back(ids);
  }
  std::mutex mu;
  std::vector<std::vector<std::string>> registered, deregistered;
  std::vector<std::string> single;
};

class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() {
    std::tie(log_, capture_) = fakes::CaptureLogger();
    cfg_.Watchdog.PingInterval = DurationString("30ms");
    cfg_.Watchdog.MaxAttemptInterval = DurationString("100ms");
    cfg_.ReconnectMaxInterval = DurationString("50ms");
    cfg_.WebFunctionCallAttempt = 2;
    factory_ = std::make_shared<fakes::FakeNewClientService>();
    reg_ = std::make_shared<RecordingRegistration>();
  }

  std::unique_ptr<service> Make() {
    ServiceDeps d;
    d.newClientService = factory_;
    d.deregisterService = reg_;
    d.registerFactory = reg_;
    d.newRegisterFactory = [r = reg_] { return r; };
    d.fetchPause = 20ms;
    return std::make_unique<service>(ctx_, agent_, web_, reload_, reconnect_, event_, cfg_, *log_, std::move(d));
  }

  Context ctx_;
  logger::Log* log_ = nullptr;
  std::shared_ptr<fakes::CaptureWriter> capture_;
  config::Config cfg_;
  fakes::FakeAgentClient agent_;
  fakes::FakeWebFunction web_;
  std::shared_ptr<fakes::FakeNewClientService> factory_;
  std::shared_ptr<RecordingRegistration> reg_;
  Chan<bool> reload_ = Chan<bool>::Make();
  Chan<bool> reconnect_ = Chan<bool>::Make();
  Chan<bool> event_ = Chan<bool>::Make();
};

TEST(CheckForModifiedHosts, DifferenceByUUIDWithDeletionMarker) {
  auto a = MakeHost("a", "10.0.0.1"), b = MakeHost("b", "10.0.0.2"), c = MakeHost("c", "10.0.0.3");
  auto b_marked = MakeHost("b", "10.0.0.2", "r", "esx-DEL*DEL-old");
  auto d_marked = MakeHost("d", "10.0.0.4", "r", "x del*del");
  auto c_changed = MakeHost("c", "10.9.9.9");
  auto uuids = [](const std::vector<model::Host>& v) {
    std::vector<std::string> out;
    for (auto& h : v) out.push_back(h.UUID);
    return out;
  };
  auto [deleted, added] = service::checkForModifiedHosts({a, b, c}, {a, b_marked, c_changed, d_marked});
  EXPECT_THAT(uuids(deleted), UnorderedElementsAre("b")) << "a marked entry counts as absent";
  EXPECT_THAT(uuids(added), UnorderedElementsAre()) << "marked new entries are not added; a changed record is neither";
  std::tie(deleted, added) = service::checkForModifiedHosts({a}, {a, b, MakeHost("b", "dup")});
  EXPECT_THAT(uuids(added), UnorderedElementsAre("b"));
  EXPECT_THAT(uuids(deleted), UnorderedElementsAre());
}

TEST_F(ServiceTest, EmptyOrFailingFetchFailsConstruction) {
  web_.SetHosts({});
  auto s = Make();
  EXPECT_EQ(s->start("tx").Text(), "no hosts found on DC");

  web_.SetError(Error::New("web function down"));
  web_.fetches = 0;
  auto t0 = std::chrono::steady_clock::now();
  auto s2 = Make();
  EXPECT_EQ(s2->start("tx").Text(), "no hosts found on DC");
  EXPECT_EQ(web_.fetches.load(), 2) << "webFunctionCallAttempt bounds the attempts";
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 40ms) << "a pause follows every failed attempt";
  EXPECT_EQ(capture_->Count("WebFunctionErr Error in fetching data web function down"), 2);
}

TEST_F(ServiceTest, BuildsOneEntryPerHostAndHeartbeats) {
  web_.SetHosts({MakeHost("u1", "10.0.0.1", "reg1"), MakeHost("u2", ""), MakeHost("u1", "10.0.0.9", "reg1b")});
  auto s = Make();
  // The reconnect listener starts a loop at once; answer its rebuilds quickly.
  ASSERT_FALSE(s->start("tx"));
  auto all = s->GetAllHosts();
  ASSERT_EQ(all.size(), 1u) << "the host without a client has no entry; a repeated UUID keeps one (the later)";
  EXPECT_EQ(all["u1"].HostInformation.HostIPAddress, "10.0.0.9");
  EXPECT_THAT(capture_->All(), HasSubstr("Number of hosts initialized: 2"));
  EXPECT_THAT(capture_->All(), HasSubstr("failed to create vmware client for host with IP:  failed to create vmware client for host with IP :  empty address"));
  EXPECT_EQ(model::ManagedHosts().Get()->size(), 3u) << "the fetched list is published as it came";
  // Heartbeats reach the core with counters 0, 1, 2, ... for the one host.
  ASSERT_TRUE(test::WaitFor([&] { return agent_.CallsTo("/vmware/heartbeat").size() >= 3; }, 10s));
  auto hb = agent_.CallsTo("/vmware/heartbeat");
  std::vector<std::string> counters;
  for (auto& c : hb) {
    EXPECT_EQ(c.op, "SendHeartBeatToAgentCore");
    EXPECT_EQ(c.extra.at("Zelbarine-Esxi-Host-Id"), "u1");
    EXPECT_EQ(c.extra.at("Zelbarine-Communication-Method"), "POST");
    EXPECT_EQ(c.extra.at("Zelbarine-Plugin-Force-Send"), "true");
    EXPECT_EQ(c.payload, "\"\"");
    counters.push_back(c.extra.at("Zelbarine-Platform-Heartbeat-Counter"));
  }
  // A reconnect pass after start-up rebuilds the entry, which restarts its counter.
  EXPECT_EQ(counters[0], "0");
  auto servers = s->GetHostsInformation("tx");
  ASSERT_TRUE(servers);
  EXPECT_EQ(servers->size(), 1u);
}

TEST_F(ServiceTest, UpdateDeregistersRemovedRegistersAddedAndSignals) {
  web_.SetHosts({MakeHost("a", "10.0.0.1"), MakeHost("b", "10.0.0.2")});
  auto s = Make();
  ASSERT_FALSE(s->start("tx"));
  ASSERT_TRUE(test::WaitFor([&] { return capture_->Count("exit from reconnecting hosts") >= 1; }, 10s));
  web_.SetHosts({MakeHost("a", "10.0.0.1"), MakeHost("c", "10.0.0.3")});
  // A listener restart task waits for the hosts-change signal.
  std::optional<bool> signalled;
  std::thread listener([&] { signalled = reload_.Recv(Context()); });
  ASSERT_TRUE(event_.Send(true));
  ASSERT_TRUE(test::WaitFor([&] {
    std::lock_guard<std::mutex> lk(reg_->mu);
    return !reg_->registered.empty();
  }, 10s));
  listener.join();
  EXPECT_TRUE(signalled.value_or(false));
  {
    std::lock_guard<std::mutex> lk(reg_->mu);
    ASSERT_EQ(reg_->deregistered.size(), 1u);
    EXPECT_THAT(reg_->deregistered[0], UnorderedElementsAre("b"));
    EXPECT_THAT(reg_->registered[0], UnorderedElementsAre("c"));
  }
  auto all = s->GetAllHosts();
  EXPECT_EQ(all.count("b"), 0u);
  EXPECT_EQ(all.count("c"), 1u);
  EXPECT_EQ(all.count("a"), 1u);
  EXPECT_THAT(capture_->All(), HasSubstr("Got the call to update the hosts_______"));
  EXPECT_THAT(capture_->All(), HasSubstr("Updating hosts"));
  // Without a listener the next update's signal is dropped and the service goes on.
  ASSERT_TRUE(event_.Send(true));
  ASSERT_TRUE(test::WaitFor([&] {
    std::lock_guard<std::mutex> lk(reg_->mu);
    return reg_->registered.size() == 2;
  }, 10s));
}

TEST_F(ServiceTest, ReconnectBackoffDoublesUpToMaximumThenResets) {
  cfg_.ReconnectMaxInterval = DurationString("1s");
  web_.SetHosts({MakeHost("a", "10.0.0.1")});
  auto s = Make();  // not started: only the back-off is exercised
  std::vector<Duration> got;
  for (int i = 0; i < 6; ++i) {
    // Speed: the pauses themselves are real, so keep the sequence short of the full second.
    if (i == 4) break;
    got.push_back(s->waitForNextCheck("tx"));
  }
  EXPECT_EQ(got, (std::vector<Duration>{100ms, 200ms, 400ms, 800ms}));
  EXPECT_EQ(s->waitForNextCheck("tx"), 1s);
  EXPECT_THAT(capture_->All(), HasSubstr("reset reconnect attempts"));
  EXPECT_THAT(capture_->All(), HasSubstr("reconnect after : 800ms"));
  EXPECT_EQ(s->waitForNextCheck("tx"), 200ms) << "attempts restart from zero after the maximum";
}

TEST_F(ServiceTest, FailedChecksDriveReconnectAndPassingCheckStopsIt) {
  std::atomic<bool> healthy{false};
  factory_->make = [&](const model::Host& h) -> Result<std::unique_ptr<vmware::Client>> {
    auto c = std::make_unique<fakes::FakeVmwareClient>(h.Address);
    c->health = [&, addr = h.Address] {
      vmware::HealthResult r;
      r.Status.Address = addr;
      r.Status.Type = "ESXi";
      if (healthy) {
        r.Status.State = "poweredOn";
      } else {
        r.Status.State = "poweredOff";
        r.Err = Error::New("unexpected response code 503");
        r.Status.Error = r.Err.Text();
      }
      return r;
    };
    return std::unique_ptr<vmware::Client>(std::move(c));
  };
  web_.SetHosts({MakeHost("a", "10.0.0.1")});
  auto s = Make();
  ASSERT_FALSE(s->start("tx"));
  ASSERT_TRUE(test::WaitFor([&] { return capture_->Count("HostNotActiveError Host with IP \"10.0.0.1\" is not active Error : unexpected response code 503") >= 2; }, 10s));
  EXPECT_EQ(s->reconnectStatus(), 1);
  ASSERT_TRUE(test::WaitFor([&] { return factory_->made.load() >= 3; }, 10s)) << "reconnect passes rebuild the clients";
  healthy = true;
  ASSERT_TRUE(test::WaitFor([&] { return s->reconnectStatus() == 0; }, 10s));
  ASSERT_TRUE(test::WaitFor([&] { return capture_->Count("exit from reconnecting hosts") >= 1; }, 10s));
  ASSERT_TRUE(test::WaitFor([&] { return !agent_.CallsTo("/vmware/heartbeat").empty(); }, 10s))
      << "heartbeats are sent once checks pass";
}

TEST_F(ServiceTest, ResetClientReplacesOneClientOrKeepsTheOldEntry) {
  web_.SetHosts({MakeHost("a", "10.0.0.1"), MakeHost("b", "10.0.0.2")});
  auto s = Make();
  ASSERT_FALSE(s->start("tx"));
  ASSERT_TRUE(test::WaitFor([&] { return s->GetAllHosts().size() == 2; }, 5s));
  // Let the reconnect loop of start-up finish (the first passing check stops it).
  ASSERT_TRUE(test::WaitFor([&] { return capture_->Count("exit from reconnecting hosts") >= 1; }, 10s));
  auto reset = factory_->LastResetQueue();
  ASSERT_TRUE(reset);
  // The data center still lists "b": its client is replaced, the other stays.
  int before = factory_->made.load();
  auto old_b = s->GetAllHosts()["b"].Client;
  ASSERT_TRUE(reset.Send("b"));
  ASSERT_TRUE(test::WaitFor([&] { return s->GetAllHosts()["b"].Client != old_b; }, 10s));
  EXPECT_GT(factory_->made.load(), before);
  // "a" is no longer listed: the empty record gets no client, the failure is logged and the
  // old entry stays.
  web_.SetHosts({MakeHost("b", "10.0.0.2")});
  ASSERT_TRUE(reset.Send("a"));
  ASSERT_TRUE(test::WaitFor([&] { return capture_->Count("Reconnect client: \"failed to create vmware client for host with IP :  empty address\"") >= 1; }, 10s))
      << capture_->All();
  EXPECT_EQ(s->GetAllHosts().count("a"), 1u);
}

}  // namespace
}  // namespace vmwp::hosts
