// The link to the agent core under load and trouble, end to end: the plugin binary with the
// agent-core simulator on its pipes and vSphere simulators behind it (a directly reached ESXi host
// and a vCenter with one host). Many clients at once on the served pipe, requests that wait on a
// stalled vSphere server, a core that goes away and comes back, and a core that answers slowly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "e2e/plugin_e2e.h"
#include "support/base64.h"
#include "support/proc/process.h"
#include "support/vsphere_sim.h"
#include "vsphere/client.h"

namespace vmwp {
namespace {

#if defined(VMWP_SANITIZED)
// A sanitized plugin's resident set is the sanitizer's (shadow memory, a quarantine of freed
// blocks that grows to its limit): memory figures are printed, not judged.
constexpr bool kJudgeMemory = false;
#else
constexpr bool kJudgeMemory = true;
#endif

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Steady = std::chrono::steady_clock;
using Msg = test::CoreMessage;
using Answer = test::PluginAnswer;

const std::string kEsxPassword = "esx:link/1";
const std::string kVcPassword = "vc-link-42";

using test::AcceptedKinds;
using test::EveryKind;
using test::Figures;
using test::ProcFigures;

class AgentLinkE2E : public test::PluginE2E {
 protected:
  AgentLinkE2E() : PluginE2E("le2e") {}

  void SetUp() override {
    PluginE2E::SetUp();
    binary_ = InstallBinaryWithCounters();
    ASSERT_NO_FATAL_FAILURE(
        test::StartEsxAndVCenter(esx_, vc_, kEsxPassword, kVcPassword, {"--host-ips=self", "--guest-ops"}, 1));
    esxUUID_ = test::HardwareUUIDs(*esx_, "root", kEsxPassword).at(0);
    vcUUID_ = test::HardwareUUIDs(*vc_, "administrator", kVcPassword).at(0);
    WriteHosts(nlohmann::json::array(
        {test::HostEntry(esxUUID_, esx_->HostPort(), "root", kEsxPassword, "", "reg-esx"),
         test::HostEntry(vcUUID_, vc_->HostPort(), "administrator", kVcPassword, vc_->HostPort(), "reg-vc")}));
  }

  // Every loop and the heartbeats at `period`, real-time events on, and `extra` merged over it.
  void WriteConfig(const std::string& period, const nlohmann::json& extra = nullptr) {
    nlohmann::json cfg = test::EveryLoopConfig(period);
    cfg["pluginPath"]["validateConnection"] = "/vmware/validateConnection";
    if (extra.is_object()) cfg.merge_patch(extra);
    WriteFile("vmware_agent_plugin_cfg.json", cfg.dump(2));
  }
  // Starts the plugin and waits until its serving loop runs (start-up is over: it answers an
  // unknown path).
  void StartPlugin() {
    ASSERT_NO_FATAL_FAILURE(PluginE2E::StartPlugin("vmware_agent_plugin_cfg.json", binary_));
    ASSERT_EQ(Ask("/vmware/start-up-over").status, 404) << Read("plugin.log");
  }

  // The kinds of EveryKind() the core has not accepted (200) a message of since record line
  // `from`, as one text ("" when none).
  std::string Missing(size_t from = 0) const {
    const std::set<std::string> got = AcceptedKinds(Record(), from);
    std::string out;
    for (const auto& k : EveryKind())
      if (!got.count(k)) out += k + " ";
    return out;
  }

  std::unique_ptr<testing::VsphereSim> esx_, vc_;
  std::string esxUUID_, vcUUID_, binary_;
};

// Fifty `curl --unix-socket` clients at once, as an agent core written with any HTTP library
// might connect: every one is let in and answered, half of them by tasks that read vSphere (the
// host list), half in line (an unknown path).
TEST_F(AgentLinkE2E, FiftyConcurrentCurlClientsAreAllAnswered) {
  ASSERT_NO_FATAL_FAILURE(StartCore());
  WriteConfig("30s", {{"enableRealTimeEvent", false}});
  ASSERT_NO_FATAL_FAILURE(StartPlugin());

  constexpr int kClients = 50;
  std::vector<std::unique_ptr<test::Process>> curls;
  const auto t0 = Steady::now();
  for (int i = 0; i < kClients; ++i) {
    const std::string path = i % 2 == 0 ? "/vmware/no-such-path" : "/vmware/hosts";
    curls.push_back(std::make_unique<test::Process>(
        std::vector<std::string>{"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "60",
                                 "--unix-socket", P("plugin.sock"), "-X", "POST", "-H",
                                 "X-Request-Id: curl-" + std::to_string(i), "http://plugin" + path},
        dir_.string(), Env(), P("curl-" + std::to_string(i) + ".out"), P("curl-" + std::to_string(i) + ".err")));
  }
  int answered = 0;
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE("client " + std::to_string(i));
    EXPECT_EQ(curls[i]->Wait(90s), 0) << Read("curl-" + std::to_string(i) + ".err");
    const std::string code = Read("curl-" + std::to_string(i) + ".out");
    EXPECT_EQ(code, i % 2 == 0 ? "404" : "200");
    answered += code == "404" || code == "200";
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - t0);
  std::printf("%d of %d concurrent curl clients answered in %lld ms\n", answered, kClients,
              static_cast<long long>(took.count()));
  EXPECT_EQ(answered, kClients);
}

// Waits until the simulator holds `n` calls under its fault rules; a count it cannot give fails
// the test.
bool HeldAt(const testing::VsphereSim& sim, int n) {
  return test::WaitFor([&] {
    auto applied = sim.FaultsApplied();
    EXPECT_TRUE(applied) << applied.error().Text();
    return applied && *applied >= n;
  }, 20s);
}

// A credential validation whose server logs it in and then holds its read: the serving loop
// answers a shutdown at once meanwhile, the validation is cut short by it (answered as a failed
// validation, as the core knows it), and the plugin ends in order.
TEST_F(AgentLinkE2E, AShutdownIsAnsweredAtOnceWhileAValidationWaitsOnAStalledServer) {
  // The validation reaches its server at the address alone (port 443): a simulator listens there
  // on a loopback address of its own.
  testing::VsphereSimOptions o;
  o.username = "root";
  o.password = kEsxPassword;
  std::unique_ptr<testing::VsphereSim> stalled;
  std::string ip;
  ASSERT_NO_FATAL_FAILURE(test::StartAtPort443(78, P("stalled-tls"), o, stalled, ip));
  ASSERT_NO_FATAL_FAILURE(StartCore());
  WriteConfig("30s", {{"enableRealTimeEvent", false}, {"allowUnverifiedHostCertificates", true}});
  ASSERT_NO_FATAL_FAILURE(StartPlugin());
  // The validation logs in, then its read of the host systems is held.
  Error fault = stalled->AddFault({.method = "RetrievePropertiesEx", .action = "stall", .seconds = 120});
  ASSERT_FALSE(fault) << fault.Text();

  const std::string cred = test::Base64(
      nlohmann::json{{"address", ip}, {"username", "root"}, {"password", kEsxPassword}}.dump());
  auto validation = std::async(std::launch::async, [&] { return Ask("/vmware/validateConnection", cred, "tx-val"); });
  ASSERT_TRUE(HeldAt(*stalled, 1)) << "the validation's read is held at its server";

  const auto t0 = Steady::now();
  Answer stop = Ask("/vmware/shutdown");
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(stop.at - t0);
  EXPECT_EQ(stop.status, 200);
  EXPECT_EQ(stop.body, "STOP NOW");
  std::printf("shutdown answered after %lld ms while the validation waited\n", static_cast<long long>(took.count()));
  EXPECT_LT(took, 1s);

  // The stop cuts the validation short: a failed validation.
  ASSERT_EQ(validation.wait_for(20s), std::future_status::ready);
  Answer v = validation.get();
  EXPECT_EQ(v.status, 404) << v.body;
  EXPECT_EQ(v.body, R"({"statuscode":404,"err":{}})");
  EXPECT_EQ(plugin_->Wait(20s), 0) << Read("plugin.log");
  EXPECT_THAT(Read("plugin.log"), HasSubstr("Validation of IP : " + ip + " Not Success Object"));
  EXPECT_FALSE(stalled->ClearFaults());
}

// A power action whose server holds the power-off call: a hosts update is answered at once
// meanwhile; once the server lets the call go the action completes, and only then is it answered
// (204) and its outcome sent.
TEST_F(AgentLinkE2E, AHostsUpdateIsAnsweredAtOnceWhileAnActionWaits) {
  ASSERT_NO_FATAL_FAILURE(StartCore());
  WriteConfig("30s", {{"enableRealTimeEvent", false}});
  ASSERT_NO_FATAL_FAILURE(StartPlugin());
  // A powered-on machine of the directly reached host.
  const std::string instance = test::PoweredOnMachine(*esx_, "root", kEsxPassword);
  ASSERT_FALSE(instance.empty());

  Error fault = esx_->AddFault({.method = "PowerOffVM_Task", .action = "stall", .count = 1, .seconds = 120});
  ASSERT_FALSE(fault) << fault.Text();
  const std::string body = test::Base64(nlohmann::json{{"uuid", esxUUID_},
                                                       {"ipAddress", esx_->HostPort()},
                                                       {"actionType", "STOP-VM"},
                                                       {"instanceId", instance},
                                                       {"guestName", "g"},
                                                       {"createdBy", "ops@example"}}
                                            .dump());
  auto action = std::async(std::launch::async, [&] { return Ask("/vmware/action", body, "tx-act"); });
  ASSERT_TRUE(HeldAt(*esx_, 1)) << "the power-off is held at the server\n" << Read("plugin.log");

  const auto t0 = Steady::now();
  Answer update = Ask("/vmware/hostsUpdate");
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(update.at - t0);
  EXPECT_EQ(update.status, 204);
  std::printf("hosts update answered after %lld ms while the action waited\n", static_cast<long long>(took.count()));
  EXPECT_LT(took, 1s);
  EXPECT_EQ(action.wait_for(0s), std::future_status::timeout) << "the action still waits on its server";

  const auto released = Steady::now();
  ASSERT_FALSE(esx_->ClearFaults());
  ASSERT_EQ(action.wait_for(60s), std::future_status::ready);
  Answer a = action.get();
  EXPECT_EQ(a.status, 204) << "answered once the action is done";
  EXPECT_GE(a.at, released);
  bool outcome = false;
  for (const Msg& m : Record())
    if (m.H("X-Request-Id") == "tx-act") {
      outcome = true;
      EXPECT_EQ(m.body.value("ActionStatus", ""), "SUCCESS") << m.raw;
    }
  EXPECT_TRUE(outcome) << "the outcome is sent before the answer";
}

// The core goes away while every loop, the heartbeats and the real-time listeners run, and comes
// back on the same pipe: nothing piles up meanwhile (threads, descriptors, memory), the log says
// what fails without a line per attempt, and every loop and heartbeat is accepted again within
// about one interval; the groups under change detection are sent again, their slots having stayed
// where the last accepted send left them. (The core stays away 10 s here rather than 30 s: the
// loops run every 2 s, so that is five cycles of every loop failing, as many as needed to see
// growth.)
TEST_F(AgentLinkE2E, EveryLoopResumesWhenTheCoreComesBack) {
  constexpr auto kPeriod = 2s;
  constexpr auto kAway = 10s;
  ASSERT_NO_FATAL_FAILURE(StartCore());
  WriteConfig("2s");
  ASSERT_NO_FATAL_FAILURE(StartPlugin());
  ASSERT_TRUE(test::WaitFor([&] { return Missing().empty(); }, 60s))
      << "not accepted yet: " << Missing() << "\n" << Read("plugin.log");
  // Settled: a few more cycles, then the figures before.
  const size_t settled = Record().size();
  ASSERT_TRUE(test::WaitFor([&] { return Missing(settled).empty(); }, 30s)) << Missing(settled);
  // The figures before: the most of a few seconds of samples, taken as those while away are
  // (each loop run collects its servers on short-lived tasks, so one sample sees more or fewer).
  ProcFigures before = Figures(plugin_->pid());
  for (const auto until = Steady::now() + 4s; Steady::now() < until;) {
    std::this_thread::sleep_for(500ms);
    const ProcFigures f = Figures(plugin_->pid());
    before = {std::max(before.threads, f.threads), std::max(before.fds, f.fds), std::max(before.rssKiB, f.rssKiB)};
  }

  const size_t logBefore = Read("plugin.log").size();
  StopCore();
  const auto awayAt = Steady::now();
  ProcFigures most = before;
  // The checksum file as the last accepted sends left it (slot changes reach it within a second).
  nlohmann::json checksumsBefore;
  while (Steady::now() - awayAt < kAway) {
    std::this_thread::sleep_for(500ms);
    const ProcFigures f = Figures(plugin_->pid());
    most = {std::max(most.threads, f.threads), std::max(most.fds, f.fds), std::max(most.rssKiB, f.rssKiB)};
    if (checksumsBefore.is_null() && Steady::now() - awayAt > 1500ms)
      checksumsBefore = nlohmann::json::parse(Read("platform_vmware_checksum_cfg.json"), nullptr, false);
  }
  const std::string awayLog = Read("plugin.log").substr(logBefore);
  const auto checksumsAway = nlohmann::json::parse(Read("platform_vmware_checksum_cfg.json"), nullptr, false);
  const size_t recordAway = Record().size();

  ASSERT_NO_FATAL_FAILURE(StartCore());
  const auto backAt = Steady::now();
  std::map<std::string, Steady::duration> resumed;
  ASSERT_TRUE(test::WaitFor(
      [&] {
        for (const auto& k : AcceptedKinds(Record(), recordAway))
          if (EveryKind().count(k) && !resumed.count(k)) resumed[k] = Steady::now() - backAt;
        return resumed.size() == EveryKind().size();
      },
      30s))
      << "not accepted again: " << Missing(recordAway) << "\n"
      << Read("plugin.log").substr(logBefore);
  const size_t back = Record().size();
  ASSERT_TRUE(test::WaitFor([&] { return Missing(back).empty(); }, 30s)) << Missing(back);
  const ProcFigures after = Figures(plugin_->pid());

  // Error lines: at most one per failed send (each loop's data of each host, each heartbeat).
  long errors = 0;
  {
    std::istringstream in(awayLog);
    for (std::string line; std::getline(in, line);) errors += line.find(" ERROR  ") != std::string::npos;
  }
  const long lines = std::count(awayLog.begin(), awayLog.end(), '\n');
  auto ms = [](Steady::duration d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  std::printf("threads %d before, at most %d away, %d after; descriptors %d, %d, %d; VmRSS %ld, %ld, %ld KiB\n",
              before.threads, most.threads, after.threads, before.fds, most.fds, after.fds, before.rssKiB, most.rssKiB,
              after.rssKiB);
  std::printf("%ld log lines, %ld of them errors, in %lld ms away\n", lines, errors, ms(kAway));
  std::string slowest;
  Steady::duration worst{};
  for (const auto& [k, d] : resumed) {
    if (d > worst) worst = d, slowest = k;
  }
  std::printf("every kind accepted again within %lld ms of the core's return (last: %s)\n", ms(worst), slowest.c_str());

  // Nothing grew while the core was away, and everything is back where it was.
  // Each loop run collects its servers on tasks that end with it, so how many threads a sample
  // catches varies by a few whether the core is there or not; a thread per failed send, or per
  // cycle, would show as growth well beyond that.
  EXPECT_LE(most.threads, before.threads + 8) << "threads while away";
  EXPECT_LE(most.fds, before.fds + 4) << "descriptors while away";
  if (kJudgeMemory) EXPECT_LE(most.rssKiB, before.rssKiB + before.rssKiB / 5) << "memory while away";
  EXPECT_LE(after.threads, before.threads + 2);
  EXPECT_LE(after.fds, before.fds + 4);
  // Every loop and heartbeat was accepted again within one interval, and the time of one
  // broadcast (a collection of its own) beside it.
  for (const auto& [k, d] : resumed) EXPECT_LE(d, kPeriod + 2s) << k;
  // What failed is said, without a line per attempt: each send fails once, when its loop or
  // heartbeat comes round (every kind, for each of the two hosts, once a period).
  EXPECT_THAT(awayLog, HasSubstr("failed to connect to pipe '" + P("core.sock") + "'"));
  const long attempts = static_cast<long>(EveryKind().size()) * 2 * (kAway / kPeriod + 1);
  EXPECT_LE(errors, attempts) << awayLog.substr(0, 4000);

  // The slots under change detection (host information, services, datastores) did not move
  // while the core was away, as nothing was accepted; so these groups were sent again on its
  // return (checked above with every other kind).
  ASSERT_TRUE(checksumsBefore.is_object() && checksumsAway.is_object());
  const nlohmann::json addresses = checksumsBefore.value("EsxiHostIP", nlohmann::json::object());
  for (const char* group : {"VMWareHostInfo", "VMWareServices", "VMWareDatastore"}) {
    int slots = 0;
    for (const auto& [address, groups] : addresses.items()) {
      if (!groups.contains(group)) continue;
      SCOPED_TRACE(address + " " + group);
      ++slots;
      EXPECT_EQ(checksumsAway["EsxiHostIP"][address][group], groups[group]) << "no slot moves while nothing is accepted";
    }
    EXPECT_GE(slots, 1) << group << " has a slot";
  }
}

// A core that answers every message only after 5 s: the loops wait for it one exchange at a time
// instead of piling up. Threads and memory stay level, and each loop's next broadcast begins only
// after its last one ended.
TEST_F(AgentLinkE2E, ASlowCoreMakesNothingPileUp) {
  ASSERT_NO_FATAL_FAILURE(StartCore({"--answer-delay", "5s"}));
  WriteConfig("1s");
  ASSERT_NO_FATAL_FAILURE(StartPlugin());
  // Figures every second for 30 s: the first 10 s are the plugin's warm-up; the next 10 s are
  // the level, which the last 10 s must not exceed.
  std::vector<ProcFigures> samples;
  const auto t0 = Steady::now();
  while (Steady::now() - t0 < 30s) {
    samples.push_back(Figures(plugin_->pid()));
    std::this_thread::sleep_for(1s);
  }
  auto most = [&](size_t from, size_t to) {
    ProcFigures m;
    for (size_t i = from; i < std::min(to, samples.size()); ++i)
      m = {std::max(m.threads, samples[i].threads), std::max(m.fds, samples[i].fds), std::max(m.rssKiB, samples[i].rssKiB)};
    return m;
  };
  const ProcFigures level = most(10, 20), late = most(20, samples.size());
  std::printf("slow core: threads %d then %d, descriptors %d then %d, VmRSS %ld then %ld KiB; %zu messages answered\n",
              level.threads, late.threads, level.fds, late.fds, level.rssKiB, late.rssKiB, Record().size());
  EXPECT_LE(late.threads, level.threads + 2) << "threads pile up";
  EXPECT_LE(late.fds, level.fds + 4) << "descriptors pile up";
  if (kJudgeMemory) EXPECT_LE(late.rssKiB, level.rssKiB + level.rssKiB / 10) << "memory piles up";

  // Each loop alternates: a broadcast starts ("Genrating new transation ID ... for NAME") only
  // after the last one of that loop has ended (its success or error line).
  const std::string log = Read("plugin.log");
  std::map<std::string, bool> running;
  std::map<std::string, int> cycles;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    for (const auto& name : EveryKind()) {
      if (name == "heartbeat") continue;
      if (line.find("Genrating new transation ID ") != std::string::npos && line.size() > name.size() &&
          line.compare(line.size() - name.size() - 4, name.size() + 4, "for " + name) == 0) {
        EXPECT_FALSE(running[name]) << name << " started again before its broadcast ended";
        running[name] = true;
        ++cycles[name];
      }
      if (line.find(name + "Broadcaster: message broadcast successful") != std::string::npos ||
          line.find(name + "Broadcaster: error - ") != std::string::npos)
        running[name] = false;
    }
  }
  for (const auto& [name, n] : cycles) std::printf("  %s: %d broadcasts begun\n", name.c_str(), n);
  EXPECT_FALSE(cycles.empty());
}

}  // namespace
}  // namespace vmwp
