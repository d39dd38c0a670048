// One server that stops answering must not take down the monitoring of the others: the plugin
// binary with two simulated servers behind it, one of which is made to hold its property
// retrievals (the fault route of the simulator launcher) while the other's host is watched for
// its heartbeat cadence and its data.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "e2e/plugin_e2e.h"
#include "support/proc/process.h"
#include "support/vsphere_sim.h"

namespace vmwp {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Msg = test::CoreMessage;
using Steady = std::chrono::steady_clock;

const std::string kEsxPassword = "esx-isolation-1";
const std::string kVcPassword = "vc-isolation-2";

int CountOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

double Now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class Isolation : public test::PluginE2E {
 protected:
  Isolation() : PluginE2E("iso") {}

  void SetUp() override {
    PluginE2E::SetUp();
    ASSERT_NO_FATAL_FAILURE(test::StartEsxAndVCenter(esx_, vc_, kEsxPassword, kVcPassword, {"--host-ips=self"}, 1));
    esxUUID_ = test::HardwareUUIDs(*esx_, "root", kEsxPassword).at(0);
    vcUUID_ = test::HardwareUUIDs(*vc_, "administrator", kVcPassword).at(0);
    WriteHosts(nlohmann::json::array(
        {test::HostEntry(esxUUID_, esx_->HostPort(), "root", kEsxPassword, "", "reg-esx"),
         test::HostEntry(vcUUID_, vc_->HostPort(), "administrator", kVcPassword, vc_->HostPort(), "reg-vc")}));
  }

  // When the core received each message of `uuid` that `keep` selects, in order.
  std::vector<double> Times(const std::string& uuid, const std::function<bool(const Msg&)>& keep) const {
    std::vector<double> out;
    for (const Msg& m : Record())
      if (m.H("Zelbarine-Esxi-Host-Id") == uuid && keep(m)) out.push_back(m.at);
    return out;
  }
  static bool Heartbeat(const Msg& m) { return m.path == "/vmware/heartbeat" && m.status == 200; }
  static bool Performance(const Msg& m) {
    return m.path == "/vmware/data" && m.body.is_object() && m.body.value("monitoringGroupType", "") == "VMWarePerformance";
  }
  static bool Systemstate(const Msg& m) {
    return m.path == "/vmware/data" && m.H("Zelbarine-Plugin-Broker-Path") == "/systemstate";
  }
  // The longest pause between `from` and `to` among `times`, the window's ends included.
  static double LongestGap(std::vector<double> times, double from, double to) {
    double last = from, gap = 0;
    for (double t : times) {
      if (t < from || t > to) continue;
      gap = std::max(gap, t - last);
      last = t;
    }
    return std::max(gap, to - last);
  }

  std::unique_ptr<testing::VsphereSim> esx_, vc_;
  std::string esxUUID_, vcUUID_;
};

// The vCenter holds every property retrieval for a while (its heartbeat probe and logins still
// answer): the directly reached host keeps its heartbeat every ping interval and gets its
// records of every loop cycle, with collections and real-time listeners running against both
// servers. Once the vCenter answers again its host's records come, none twice in one run, and a
// stop while retrievals are held again ends in time and leaves no session on either server.
TEST_F(Isolation, AServerThatHoldsItsRetrievalsStopsNobodyElse) {
  ASSERT_NO_FATAL_FAILURE(StartCore());
  // Every loop that reads host systems: more retrievals held at once than any one server may
  // have in flight.
  nlohmann::json loops = nlohmann::json::object();
  for (const char* n : {"performance", "services", "datastores", "sensors", "events", "asset", "systemstate",
                        "hostsInventory", "relations", "hostsPerformance"})
    loops[n] = "2s";
  WriteFile("vmware_agent_plugin_cfg.json", nlohmann::json{{"logLevel", "info"},
                                                           {"watchdog", {{"pingInterval", "1s"}, {"maxAttemptInterval", "2s"}}},
                                                           {"reconnectMaxInterval", "2s"},
                                                           {"enableRealTimeEvent", true},
                                                           {"brokerPath", {{"systemstate", "/systemstate"}}},
                                                           {"broadcastInterval", loops}}
                                                .dump());
  ASSERT_NO_FATAL_FAILURE(StartPlugin());
  for (const auto& uuid : {vcUUID_, esxUUID_}) {
    for (auto kind : {Performance, Systemstate})
      ASSERT_TRUE(test::WaitFor([&] { return Times(uuid, kind).size() >= 2; }, 60s)) << Read("plugin.log");
  }

  ASSERT_FALSE(vc_->AddFault({.method = "RetrievePropertiesEx", .action = "stall", .seconds = 60}));
  const double from = Now();
  std::this_thread::sleep_for(12s);
  const double to = Now();

  EXPECT_LE(LongestGap(Times(esxUUID_, Heartbeat), from, to), 2.0) << "two ping intervals at most";
  EXPECT_GE(Times(vcUUID_, Heartbeat).size(), 1u);
  // The healthy host's data every cycle: no pause over two loop intervals.
  EXPECT_LE(LongestGap(Times(esxUUID_, Performance), from, to), 4.0) << Read("plugin.log");
  EXPECT_LE(LongestGap(Times(esxUUID_, Systemstate), from, to), 4.0) << Read("plugin.log");
  // The stalled server is named once per loop, and no second collection of it is started.
  const std::string slow = "server " + vc_->HostPort() + " is slow: its ";
  for (const char* loop : {"performance", "systemstate"}) {
    EXPECT_EQ(CountOf(Read("plugin.log"), slow + loop + " collection"), 1) << loop;
  }

  // The vCenter answers again: the held collections end, and their records come with the next
  // run of their loops.
  ASSERT_FALSE(vc_->ClearFaults());
  const double cleared = Now();
  for (auto kind : {Performance, Systemstate}) {
    ASSERT_TRUE(test::WaitFor([&] { return !Times(vcUUID_, kind).empty() && Times(vcUUID_, kind).back() > cleared; },
                              30s))
        << Read("plugin.log");
  }
  EXPECT_THAT(Read("plugin.log"), HasSubstr("server " + vc_->HostPort() + " ended its performance collection after"));
  // No run sends a host's record of a loop twice.
  std::map<std::string, int> perRun;
  for (const Msg& m : Record()) {
    if (!Performance(m) && !Systemstate(m)) continue;
    const int n = ++perRun[m.H("X-Request-Id") + " " + m.H("Zelbarine-Esxi-Host-Id") + " " +
                           m.H("Zelbarine-Plugin-Broker-Path")];
    EXPECT_EQ(n, 1) << m.H("Zelbarine-Plugin-Broker-Path") << " of " << m.H("Zelbarine-Esxi-Host-Id");
  }

  // The stop comes while the vCenter holds retrievals of the plugin's sessions again.
  const int appliedBefore = vc_->FaultsApplied().value_or(0);
  ASSERT_FALSE(vc_->AddFault({.method = "RetrievePropertiesEx", .action = "stall", .seconds = 60}));
  ASSERT_TRUE(test::WaitFor([&] { return vc_->FaultsApplied().value_or(0) > appliedBefore; }, 20s));
  const auto stopAt = Steady::now();
  plugin_->Signal(SIGTERM);
  EXPECT_EQ(plugin_->Wait(10s), 0);
  EXPECT_LT(Steady::now() - stopAt, 5s);
  ASSERT_FALSE(vc_->ClearFaults());
  auto sessions = [](const testing::VsphereSim& sim) {
    auto n = sim.SessionCount();
    EXPECT_TRUE(n.ok()) << n.error().Text();
    return n.ok() ? *n : -1;
  };
  EXPECT_EQ(sessions(*esx_), 0);
  EXPECT_EQ(sessions(*vc_), 0);
  EXPECT_THAT(Read("plugin.log"), Not(HasSubstr("did not stop within")));
  EXPECT_THAT(Read("plugin.err"), Not(HasSubstr("Sanitizer")));
}

// One server holds its Login at start: the other server's host starts at once and heartbeats
// within two ping intervals of the plugin's start; the held host follows once its login goes
// through, and a stop afterwards leaves no session on either server.
TEST_F(Isolation, AStalledLoginAtStartDelaysNoOtherHost) {
  ASSERT_NO_FATAL_FAILURE(StartCore());
  WriteFile("vmware_agent_plugin_cfg.json", nlohmann::json{{"logLevel", "info"},
                                                           {"watchdog", {{"pingInterval", "1s"}, {"maxAttemptInterval", "2s"}}},
                                                           {"reconnectMaxInterval", "2s"},
                                                           {"enableRealTimeEvent", false}}
                                                .dump());
  ASSERT_FALSE(esx_->AddFault({.method = "Login", .action = "stall", .seconds = 25}));
  const double started = Now();
  ASSERT_NO_FATAL_FAILURE(StartPlugin());
  ASSERT_TRUE(test::WaitFor([&] { return !Times(vcUUID_, Heartbeat).empty(); }, 20s)) << Read("plugin.log");
  EXPECT_LE(Times(vcUUID_, Heartbeat).front() - started, 2.0) << "two ping intervals at most";
  EXPECT_TRUE(Times(esxUUID_, Heartbeat).empty()) << "its login is still held";

  ASSERT_FALSE(esx_->ClearFaults());
  ASSERT_TRUE(test::WaitFor([&] { return !Times(esxUUID_, Heartbeat).empty(); }, 20s)) << Read("plugin.log");
  plugin_->Signal(SIGTERM);
  EXPECT_EQ(plugin_->Wait(10s), 0);
  for (const auto* sim : {esx_.get(), vc_.get()}) {
    auto n = sim->SessionCount();
    ASSERT_TRUE(n.ok()) << n.error().Text();
    EXPECT_EQ(*n, 0);
  }
}

}  // namespace
}  // namespace vmwp
