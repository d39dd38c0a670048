// Power actions and real-time listeners end to end: the plugin binary with the agent-core
// simulator on its pipes and a simulated ESXi host whose machines really change state. What the
// core receives is read from the simulator's record of every message.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "e2e/plugin_e2e.h"
#include "support/base64.h"
#include "support/proc/process.h"
#include "support/vsphere_sim.h"
#include "vsphere/client.h"

namespace vmwp {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kPassword = "esx:act/1on";

using Msg = test::CoreMessage;
using Answer = test::PluginAnswer;
using test::Base64;
using test::HostEntry;

class ActionsE2E : public test::PluginE2E {
 protected:
  ActionsE2E() : PluginE2E("ae2e") {}

  void SetUp() override {
    PluginE2E::SetUp();
    // Its certificate is kept, so that it can be restarted on its address as the same server.
    simOptions_.username = "root";
    simOptions_.password = kPassword;
    simOptions_.extra_args = {"--host-ips=self", "--guest-ops", "--tls-dir=" + P("esx-tls")};
    auto sim = testing::VsphereSim::Start(simOptions_);
    ASSERT_TRUE(sim) << sim.error().Text();
    sim_ = std::move(*sim);
    ASSERT_NO_FATAL_FAILURE(ConnectPeer());
    auto hs = peer_->CreateContainerView(Context(), peer_->Content().RootFolder, {"HostSystem"}, true);
    ASSERT_TRUE(hs);
    auto hosts = peer_->RetrieveView(Context(), *hs, "HostSystem", {"summary.hardware.uuid"});
    ASSERT_TRUE(hosts && hosts->size() == 1);
    uuid_ = (*hosts)[0].String("summary.hardware.uuid");
    (void)peer_->DestroyView(Context(), *hs);
    ASSERT_NO_FATAL_FAILURE(ReadMachines());
    WriteHosts(nlohmann::json::array({HostEntry(uuid_, sim_->HostPort(), "root", kPassword, "", "reg-esx")}));
    ASSERT_NO_FATAL_FAILURE(StartCore());
  }
  void TearDown() override {
    PluginE2E::TearDown();
    peer_.reset();
    sim_.reset();
  }

  void ConnectPeer() {
    auto c = vsphere::Client::Connect(Context(), "https://root:" + testing::EscapeUserInfo(kPassword) + "@" +
                                                     sim_->HostPort() + "/sdk");
    ASSERT_TRUE(c) << c.error().Text();
    peer_ = std::move(*c);
  }
  void ReadMachines() {
    machines_.clear();
    auto vs = peer_->CreateContainerView(Context(), peer_->Content().RootFolder, {"VirtualMachine"}, true);
    ASSERT_TRUE(vs);
    auto vms = peer_->RetrieveView(Context(), *vs, "VirtualMachine", {"name", "config.instanceUuid"});
    ASSERT_TRUE(vms && vms->size() >= 2);
    for (auto& v : *vms) machines_.push_back({v.Obj(), v.String("name"), v.String("config.instanceUuid")});
    (void)peer_->DestroyView(Context(), *vs);
  }

  // The real-time messages (those with a broker path) the core received from message `from` on.
  std::vector<Msg> Answers(size_t from) const {
    std::vector<Msg> got;
    auto all = Record();
    for (size_t i = from; i < all.size(); ++i)
      if (all[i].path == "/vmware/data" && all[i].H("Zelbarine-Plugin-Broker-Path") != "<absent>") got.push_back(all[i]);
    return got;
  }
  // Waits until no real-time message has come for `quiet`.
  void Quiet(std::chrono::milliseconds quiet) {
    for (auto [n, since] = std::pair{Answers(0).size(), std::chrono::steady_clock::now()};
         std::chrono::steady_clock::now() - since < quiet;) {
      std::this_thread::sleep_for(200ms);
      if (Answers(0).size() != n) std::tie(n, since) = std::pair{Answers(0).size(), std::chrono::steady_clock::now()};
    }
  }

  void StartPlugin(bool realTime) {
    nlohmann::json cfg = {
        {"logLevel", "debug"},
        {"watchdog", {{"pingInterval", "1s"}, {"maxAttemptInterval", "2s"}}},  // a host-list update waits one interval
        {"reconnectMaxInterval", "2s"},
        {"enableRealTimeEvent", realTime},
        {"pluginPath", {{"action", "/vmware/action"}, {"reloadConfig", "/vmware/reloadConfig"}}},
        {"brokerPath", {{"action", "/action"}, {"relations", "/relations"}, {"hostsInventory", "/hostsInventory"}}},
    };
    WriteFile("cfg.json", cfg.dump(2));
    ASSERT_NO_FATAL_FAILURE(PluginE2E::StartPlugin("cfg.json"));
  }

  std::vector<Msg> Outcomes(const std::string& tx) const {
    std::vector<Msg> out;
    for (auto& m : Record())
      if (m.path == "/vmware/data" && m.H("X-Request-Id") == tx) out.push_back(m);
    return out;
  }

  Answer Act(const std::string& action, const std::string& instance, const std::string& tx,
             const std::string& host = "") {
    nlohmann::json req = {{"name", "n"},
                          {"uuid", host.empty() ? uuid_ : host},
                          {"ipAddress", sim_->HostPort()},
                          {"hostType", "ESXi"},
                          {"actionType", action},
                          {"timeOut", "60"},
                          {"transactionId", "ignored"},
                          {"instanceId", instance},
                          {"guestName", "guest-of-" + instance.substr(0, 4)},
                          {"machineName", "m"},
                          {"createdBy", "ops@example"}};
    return Ask("/vmware/action", Base64(req.dump()), tx);
  }
  std::string State(size_t i) {
    auto oc = peer_->RetrieveOne(Context(), machines_[i].ref, {"runtime.powerState"});
    return oc ? oc->String("runtime.powerState") : "<error>";
  }
  int Sessions() const { return test::Sessions(*sim_); }
  int Collectors() const { return test::EventCollectors(*sim_); }

  struct Machine {
    vsphere::ManagedObjectReference ref;
    std::string name, instance;
  };
  testing::VsphereSimOptions simOptions_;
  std::unique_ptr<testing::VsphereSim> sim_;
  std::unique_ptr<vsphere::Client> peer_;
  std::string uuid_;
  std::vector<Machine> machines_;
};

TEST_F(ActionsE2E, PowerActionsChangeTheMachineAndReportTheOutcome) {
  ASSERT_NO_FATAL_FAILURE(StartPlugin(false));
  ASSERT_EQ(State(0), "poweredOn");
  struct Step {
    const char* action;
    size_t machine;
    std::string reason;  // empty: SUCCESS
    const char* after;
  };
  const std::string conflict = "Power Action Request not supported, current state of vm is ";
  const std::vector<Step> steps = {
      {"STOP-VM", 0, "", "poweredOff"},
      {"STOP-VM", 0, conflict + "poweredOff", "poweredOff"},
      {"START-VM", 0, "", "poweredOn"},
      {"PAUSE-VM", 0, "", "suspended"},
      {"RESUME-VM", 0, "", "poweredOn"},
      {"START-VM", 0, conflict + "poweredOn", "poweredOn"},
      {"SHUTDOWN-VM", 1, "", "poweredOff"},
      {"RESTART-VM", 1, "InvalidPowerState", "poweredOff"},
      {"START-VM", 1, "", "poweredOn"},
  };
  int n = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.action) + " on " + machines_[s.machine].name);
    const std::string tx = "00000000-0000-4000-8000-0000000000" + std::to_string(10 + n++);
    Answer a = Act(s.action, machines_[s.machine].instance, tx);
    EXPECT_EQ(a.status, 204);
    EXPECT_TRUE(a.body.empty());
    EXPECT_EQ(State(s.machine), s.after);
    ASSERT_TRUE(test::WaitFor([&] { return Outcomes(tx).size() == 1; }, 5s)) << Read("plugin.log");
    const Msg m = Outcomes(tx)[0];
    EXPECT_EQ(m.H("Zelbarine-Esxi-Host-Id"), uuid_);
    EXPECT_EQ(m.H("Zelbarine-Ipaddress"), sim_->HostPort());
    EXPECT_TRUE(m.Has("Zelbarine-Regid"));
    EXPECT_EQ(m.H("Zelbarine-Regid"), "");
    EXPECT_EQ(m.H("Zelbarine-Plugin-Broker-Path"), "/action");
    if (s.reason.empty()) {
      EXPECT_EQ(m.body, nlohmann::json::parse(R"({"ActionStatus":"SUCCESS","CreatedBy":"ops@example"})"));
    } else {
      EXPECT_EQ(m.body["ActionStatus"], "FAIL");
      EXPECT_THAT(m.body.value("Reason", ""), HasSubstr(s.reason));
      EXPECT_EQ(m.body["CreatedBy"], "ops@example");
    }
  }

  // Unknown host and machine: FAIL with the reason; an undecodable body: 500 and nothing sent.
  Act("STOP-VM", machines_[0].instance, "tx-nohost", "no-such-uuid");
  ASSERT_TRUE(test::WaitFor([&] { return Outcomes("tx-nohost").size() == 1; }, 5s));
  EXPECT_EQ(Outcomes("tx-nohost")[0].body["Reason"], "No such host UUID no-such-uuid found in data center");
  Act("STOP-VM", "4200aaaa-0000-0000-0000-000000000000", "tx-novm");
  ASSERT_TRUE(test::WaitFor([&] { return Outcomes("tx-novm").size() == 1; }, 5s));
  EXPECT_EQ(Outcomes("tx-novm")[0].body["Reason"],
            "Error: InstanceID 4200aaaa-0000-0000-0000-000000000000 and Guest Name guest-of-4200 not found for host " +
                sim_->HostPort());
  EXPECT_EQ(State(0), "poweredOn");
  Answer bad = Ask("/vmware/action", R"({"actionType":"STOP-VM"})", "tx-bad");
  EXPECT_EQ(bad.status, 500);
  EXPECT_THAT(bad.headers["Zelbarine-Plugin-Error-Code"], HasSubstr("HandlePowerAction failed:Message Decoding Error"));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(Outcomes("tx-bad").empty());

  EXPECT_EQ(Sessions(), 2) << "the hosts service's client and this test's: every action logged out";
  const std::string log = Read("plugin.log");
  EXPECT_THAT(log, HasSubstr("time taken to execute power action task"));
  EXPECT_THAT(log, Not(HasSubstr(kPassword)));
}

// The listener keeps one session and one event history collector per server while it runs; a
// host-list update and a reload replace them, and a shutdown leaves nothing on the server.
TEST_F(ActionsE2E, RealTimeListenersHoldOneSessionAndCollectorAndLeaveNothing) {
  ASSERT_NO_FATAL_FAILURE(StartPlugin(true));
  // The hosts service's client, the listener's session and this test's.
  ASSERT_TRUE(test::WaitFor([&] { return Sessions() == 3 && Collectors() == 1; }, 20s))
      << Sessions() << " sessions, " << Collectors() << " collectors\n"
      << Read("plugin.log");
  EXPECT_EQ(Ask("/vmware/hostsUpdate").status, 204);
  ASSERT_TRUE(test::WaitFor([&] { return Read("plugin.log").find("Real time Event Context Canceled") != std::string::npos; }, 20s))
      << Read("plugin.log");
  ASSERT_TRUE(test::WaitFor([&] { return Sessions() == 3 && Collectors() == 1; }, 20s))
      << Sessions() << " sessions, " << Collectors() << " collectors";
  EXPECT_EQ(Ask("/vmware/reloadConfig").status, 200);
  ASSERT_TRUE(test::WaitFor([&] { return Sessions() == 3 && Collectors() == 1; }, 20s))
      << Sessions() << " sessions, " << Collectors() << " collectors";

  // Every power change while listening: the host's relations, then the machine's guest record,
  // with no relations broadcast configured. The listener started by the reload first answers the
  // server's latest events (a machine creation among them pauses 5 s): wait until it is quiet.
  Quiet(6s);
  for (const char* change : {"off", "on"}) {
    SCOPED_TRACE(change);
    const size_t before = Record().size();
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_FALSE(change == std::string("off") ? peer_->PowerOffVM(Context(), machines_[0].ref)
                                              : peer_->PowerOnVM(Context(), machines_[0].ref));
    std::vector<Msg> got;
    ASSERT_TRUE(test::WaitFor([&] {
      got = Answers(before);
      return got.size() >= 2;
    }, 10s)) << Read("plugin.log");
    ASSERT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_EQ(got[0].H("Zelbarine-Plugin-Broker-Path"), "/relations");
    EXPECT_EQ(got[0].H("Zelbarine-Esxi-Host-Id"), uuid_);
    EXPECT_EQ(got[0].H("Zelbarine-Regid"), "reg-esx");
    EXPECT_EQ(got[0].body.value("isVCenter", true), false) << got[0].body;
    EXPECT_EQ(got[1].H("Zelbarine-Plugin-Broker-Path"), "/hostsInventory");
    EXPECT_EQ(got[1].H("Zelbarine-Ipaddress"), sim_->HostPort());
    ASSERT_TRUE(got[1].body.contains("guests")) << got[1].body;
    ASSERT_EQ(got[1].body["guests"].size(), 1u);
    EXPECT_EQ(got[1].body["guests"][0].value("instanceId", ""), machines_[0].instance);
    EXPECT_EQ(got[1].body.value("hostType", ""), "ESXi");
    EXPECT_EQ(got[0].H("X-Request-Id"), got[1].H("X-Request-Id")) << "one listener start";
  }

  Answer stop = Ask("/vmware/shutdown");
  EXPECT_EQ(stop.status, 200);
  EXPECT_EQ(plugin_->Wait(30s), 0);
  EXPECT_EQ(Sessions(), 1) << "only this test's own session";
  EXPECT_EQ(Collectors(), 0);
  EXPECT_THAT(Read("plugin.log"), Not(HasSubstr("did not stop within")));
  EXPECT_THAT(Read("plugin.err"), Not(HasSubstr("Sanitizer")));
}

// The server restarts (every session and collector it had is gone) while the plugin listens:
// the listener comes back by itself, and a power change after the restart is answered with the
// relations and the guest.
TEST_F(ActionsE2E, RealTimeListenerComesBackAfterTheServerRestarts) {
  ASSERT_NO_FATAL_FAILURE(StartPlugin(true));
  ASSERT_TRUE(test::WaitFor([&] { return Sessions() == 3 && Collectors() == 1; }, 20s))
      << Sessions() << " sessions, " << Collectors() << " collectors\n"
      << Read("plugin.log");

  const std::string address = sim_->HostPort();
  peer_.reset();
  sim_.reset();
  testing::VsphereSimOptions again = simOptions_;
  again.extra_args.push_back("--listen=" + address);
  auto sim = testing::VsphereSim::Start(again);
  ASSERT_TRUE(sim) << sim.error().Text();
  sim_ = std::move(*sim);
  const auto back = std::chrono::steady_clock::now();
  // The listener's session and collector come back. (The hosts service's client logs in again
  // only when a health check failed during the restart: its probes need no session, so whether
  // it does depends on how fast the server came back.)
  ASSERT_TRUE(test::WaitFor([&] { return Sessions() >= 1 && Collectors() == 1; }, 60s))
      << Sessions() << " sessions, " << Collectors() << " collectors\n"
      << Read("plugin.log");
  std::printf("listener back %.1f s after the server\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count());
  ASSERT_NO_FATAL_FAILURE(ConnectPeer());
  ASSERT_NO_FATAL_FAILURE(ReadMachines());
  Quiet(6s);  // the restarted server's own events, answered as the stream is followed again

  const size_t before = Record().size();
  ASSERT_FALSE(peer_->PowerOffVM(Context(), machines_[0].ref));
  std::vector<Msg> got;
  ASSERT_TRUE(test::WaitFor([&] {
    got = Answers(before);
    return got.size() >= 2;
  }, 10s)) << Read("plugin.log");
  EXPECT_EQ(got[0].H("Zelbarine-Plugin-Broker-Path"), "/relations");
  EXPECT_EQ(got[0].H("Zelbarine-Esxi-Host-Id"), uuid_);
  EXPECT_EQ(got[1].H("Zelbarine-Plugin-Broker-Path"), "/hostsInventory");
  ASSERT_EQ(got[1].body["guests"].size(), 1u) << got[1].body;
  EXPECT_EQ(got[1].body["guests"][0].value("instanceId", ""), machines_[0].instance);

  EXPECT_EQ(Ask("/vmware/shutdown").status, 200);
  EXPECT_EQ(plugin_->Wait(30s), 0);
  EXPECT_EQ(Sessions(), 1) << "only this test's own session";
  EXPECT_EQ(Collectors(), 0);
  EXPECT_THAT(Read("plugin.log"), Not(HasSubstr("did not stop within")));
}

}  // namespace
}  // namespace vmwp
