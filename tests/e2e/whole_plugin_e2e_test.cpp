// The whole plugin at once, for the race detectors: every loop and the heartbeats at a short
// period with the real-time listeners on, while the core asks for a power action, a host-list
// update, a configuration reload and finally a shutdown. The program also runs in the
// ThreadSanitizer build, where the plugin binary is instrumented: a race anywhere in it ends the
// plugin with a report on its standard error, which the fixture's tear-down turns into a failure.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
using Msg = test::CoreMessage;
using Answer = test::PluginAnswer;

const std::string kEsxPassword = "esx:whole/1";
const std::string kVcPassword = "vc-whole-42";

class WholePluginE2E : public test::PluginE2E {
 protected:
  WholePluginE2E() : PluginE2E("we2e") {}

  // The kinds of EveryKind() not accepted since record line `from`.
  std::string Missing(size_t from) const {
    const std::set<std::string> got = test::AcceptedKinds(Record(), from);
    std::string out;
    for (const auto& k : test::EveryKind())
      if (!got.count(k)) out += k + " ";
    return out;
  }
};

TEST_F(WholePluginE2E, EveryLoopWithRealTimeEventsActionsUpdatesReloadAndShutdown) {
  std::unique_ptr<testing::VsphereSim> esx, vc;
  ASSERT_NO_FATAL_FAILURE(
      test::StartEsxAndVCenter(esx, vc, kEsxPassword, kVcPassword, {"--host-ips=self", "--guest-ops"}, 1));
  const std::string esxUUID = test::HardwareUUIDs(*esx, "root", kEsxPassword).at(0);
  const std::string vcUUID = test::HardwareUUIDs(*vc, "administrator", kVcPassword).at(0);
  WriteHosts(nlohmann::json::array(
      {test::HostEntry(esxUUID, esx->HostPort(), "root", kEsxPassword, "", "reg-esx"),
       test::HostEntry(vcUUID, vc->HostPort(), "administrator", kVcPassword, vc->HostPort(), "reg-vc")}));
  const std::string instance = test::PoweredOnMachine(*esx, "root", kEsxPassword);
  ASSERT_FALSE(instance.empty());

  ASSERT_NO_FATAL_FAILURE(StartCore());
  WriteFile("vmware_agent_plugin_cfg.json", test::EveryLoopConfig("1s").dump(2));
  ASSERT_NO_FATAL_FAILURE(StartPlugin("vmware_agent_plugin_cfg.json", InstallBinaryWithCounters()));
  // Instrumented builds run several times slower: the first cycles of every loop take a while.
  ASSERT_TRUE(test::WaitFor([&] { return Missing(0).empty(); }, 120s))
      << "not accepted yet: " << Missing(0) << "\n" << Read("plugin.log");

  // A power action while everything runs: the machine stops, the outcome is sent, the real-time
  // listener reports the change.
  Answer act = Ask("/vmware/action",
                   test::Base64(nlohmann::json{{"uuid", esxUUID},
                                               {"ipAddress", esx->HostPort()},
                                               {"actionType", "STOP-VM"},
                                               {"instanceId", instance},
                                               {"guestName", "g"},
                                               {"createdBy", "ops@example"}}
                                    .dump()),
                   "tx-act");
  EXPECT_EQ(act.status, 204) << Read("plugin.log");
  bool stopped = false;
  for (const Msg& m : Record())
    if (m.H("X-Request-Id") == "tx-act") stopped = m.body.value("ActionStatus", "") == "SUCCESS";
  EXPECT_TRUE(stopped) << "the action's outcome";

  // A host-list update: the list is fetched again from the core.
  auto fetches = [&] {
    int n = 0;
    for (const Msg& m : Record()) n += m.path == "/vmware/webfunction";
    return n;
  };
  const int fetched = fetches();
  EXPECT_EQ(Ask("/vmware/hostsUpdate").status, 204);
  EXPECT_TRUE(test::WaitFor([&] { return fetches() > fetched; }, 60s)) << "the hosts service fetches the list again";

  // A reload: every loop ends and starts again, and sends again.
  Answer reload = Ask("/vmware/reloadConfig");
  EXPECT_EQ(reload.status, 200);
  EXPECT_EQ(reload.body, "CONFIG RELOAD SUCCESS");
  const size_t afterReload = Record().size();
  EXPECT_TRUE(test::WaitFor([&] { return Missing(afterReload).empty(); }, 120s))
      << "not accepted after the reload: " << Missing(afterReload);
  EXPECT_THAT(Read("plugin.log"), HasSubstr("Broadcaster: reload signal received"));

  // The shutdown answers and the plugin ends with code 0 and a clean standard error (the
  // tear-down checks both).
  Answer stop = Ask("/vmware/shutdown");
  EXPECT_EQ(stop.status, 200);
  EXPECT_EQ(plugin_->Wait(60s), 0) << Read("plugin.log");
}

}  // namespace
}  // namespace vmwp
