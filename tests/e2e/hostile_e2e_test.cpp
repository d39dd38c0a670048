// Hostile input end to end: host lists and vSphere servers that try to crash the plugin, forge
// its log, make one host two, or take its memory. The plugin binary runs against the agent-core
// simulator and vSphere simulators; memory is read from /proc (VmHWM, VmRSS).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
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

const std::string kEsxPassword = "esx-secret-1";
const std::string kVcPassword = "vc-secret-2";

class HostileE2E : public test::PluginE2E {
 protected:
  HostileE2E() : PluginE2E("hostile") {}

  void WriteConfig(const nlohmann::json& extra = nlohmann::json::object()) {
    nlohmann::json cfg = {
        {"logLevel", "info"},
        {"watchdog", {{"pingInterval", "500ms"}, {"maxAttemptInterval", "1s"}}},
        {"reconnectMaxInterval", "1s"},
        {"enableRealTimeEvent", false},
    };
    cfg.merge_patch(extra);
    WriteFile("vmware_agent_plugin_cfg.json", cfg.dump(2));
  }
  // Heartbeats the core accepted for `uuid`.
  int Heartbeats(const std::string& uuid) const { return Heartbeats(std::vector<std::string>{uuid}); }
  // Heartbeats the core accepted for any of `uuids`, from one read of the record (it grows by
  // every message of the run, and reading it once per host made each look cost hosts times as
  // much).
  int Heartbeats(const std::vector<std::string>& uuids) const {
    int n = 0;
    for (const auto& m : Record())
      if (m.path == "/vmware/heartbeat" && m.status == 200 && m.H("Zelbarine-Communication-Method") != "DELETE" &&
          std::find(uuids.begin(), uuids.end(), m.H("Zelbarine-Esxi-Host-Id")) != uuids.end())
        ++n;
    return n;
  }
  int Count(const std::string& file, const std::string& needle) const {
    const std::string text = Read(file);
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }
  static std::string Deep(size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }
};

// A host list nested 100,000 levels deep: refused with a clear error, no crash. At start the
// plugin ends with exit code 1 and the error on standard error; on an update it keeps the list
// it has and its hosts go on.
TEST_F(HostileE2E, AHostListNestedTooDeepIsRefusedAtStartAndOnUpdate) {
  WriteFile("hosts.json", Deep(100000));
  ASSERT_NO_FATAL_FAILURE(StartCore());
  WriteConfig({{"webFunctionCallAttempt", 1}});
  auto r = test::RunProcess({VMWP_PLUGIN_BINARY, P("vmware_agent_plugin_cfg.json"), P("start.log"), P("plugin.sock"),
                             P("core.sock")},
                            dir_.string(), Env(), 60s);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("failed to create new hosts service: no hosts found on DC: the decipher answer cannot be "
                               "read: invalid JSON at line 1, column 513: nested deeper than 512 levels"));

  std::unique_ptr<testing::VsphereSim> esx, vc;
  ASSERT_NO_FATAL_FAILURE(test::StartEsxAndVCenter(esx, vc, kEsxPassword, kVcPassword, {}, 0));
  const std::string uuid = test::HardwareUUIDs(*esx, "root", kEsxPassword).at(0);
  WriteHosts(nlohmann::json::array({test::HostEntry(uuid, esx->HostPort(), "root", kEsxPassword, "", "reg-esx")}));
  WriteConfig();
  std::filesystem::remove(P("plugin.sock"));  // left by the first run
  ASSERT_NO_FATAL_FAILURE(StartPlugin());
  ASSERT_TRUE(test::WaitFor([&] { return Heartbeats(uuid) >= 2; }, 30s)) << Read("plugin.log");

  WriteFile("hosts.json", Deep(100000));
  EXPECT_EQ(Ask("/vmware/hostsUpdate").status, 204);
  // Two attempts (the default), each refused with the reason.
  ASSERT_TRUE(test::WaitFor([&] { return Count("plugin.log", "nested deeper than 512 levels") >= 2; }, 30s))
      << Read("plugin.log");
  const int before = Heartbeats(uuid);
  ASSERT_TRUE(test::WaitFor([&] { return Heartbeats(uuid) >= before + 3; }, 30s)) << "the old list is kept";
  EXPECT_TRUE(plugin_->Running());
  EXPECT_EQ(Count("plugin.log", "Updating hosts"), 0) << "no new list was taken";
  for (const auto& m : Record()) EXPECT_NE(m.H("Zelbarine-Communication-Method"), "DELETE") << "nothing deregistered";
}

// Host addresses holding line ends, a NUL or 100 KB of text: every log entry stays one line, no
// NUL reaches the file, and a huge value is cut.
TEST_F(HostileE2E, AnAddressCannotForgeLogLinesOrFloodTheLog) {
  const std::string forged = "2024/01/31 10:15:00.123456 HOST01 VMWARE-PLUGIN tx forged/line.cpp:1: ERROR  FORGED";
  const std::string huge(100 * 1024, 'h');
  nlohmann::json list = nlohmann::json::array(
      {test::HostEntry("u-crlf-00", "127.0.0.1:1\r\n" + forged, "root", "pw", "", "r1"),
       test::HostEntry("u-lf-0000", "127.0.0.1:1\n" + forged, "root", "pw", "", "r2"),
       test::HostEntry("u-nul-000", std::string("127.0.0.1:1\0NUL", 15), "root", "pw", "", "r3"),
       test::HostEntry("u-huge-00", huge, "root", "pw", "", "r4")});
  WriteHosts(list);
  ASSERT_NO_FATAL_FAILURE(StartCore());
  WriteConfig({{"logLevel", "debug"}});
  ASSERT_NO_FATAL_FAILURE(StartPlugin());
  // Several rounds of failed client creation, each logging every address.
  ASSERT_TRUE(test::WaitFor([&] { return Count("plugin.log", "FORGED") >= 6; }, 30s)) << Read("plugin.log");
  ASSERT_TRUE(test::WaitFor([&] { return Count("plugin.log", "...[cut: 102400 bytes]") >= 2; }, 30s));
  const std::string log = Read("plugin.log");
  EXPECT_EQ(log.find('\0'), std::string::npos) << "a NUL reached the log file";
  EXPECT_EQ(log.find('\r'), std::string::npos);
  EXPECT_THAT(log, HasSubstr("127.0.0.1:1\\x00NUL"));
  EXPECT_THAT(log, HasSubstr("127.0.0.1:1\\r\\n2024/01/31"));
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    SCOPED_TRACE(line.substr(0, 200));
    EXPECT_NE(line.rfind("2024/01/31 10:15:00.123456 HOST01", 0), 0u) << "a forged line";
    EXPECT_LT(line.size(), 70u * 1024) << "a line longer than the message bound";
  }
  // 100 KB a line would be megabytes by now.
  EXPECT_LT(std::filesystem::file_size(P("plugin.log")), 2u << 20);
}

// A UUID listed twice is one host: its first entry is the one heartbeated, collected and
// broadcast; the second entry's server never speaks for it.
TEST_F(HostileE2E, AUUIDListedTwiceIsOneHostFromItsFirstEntry) {
  std::unique_ptr<testing::VsphereSim> esx, vc;
  ASSERT_NO_FATAL_FAILURE(test::StartEsxAndVCenter(esx, vc, kEsxPassword, kVcPassword, {"--host-ips=self"}, 1));
  const std::string uuid = test::HardwareUUIDs(*esx, "root", kEsxPassword).at(0);
  WriteHosts(nlohmann::json::array(
      {test::HostEntry(uuid, esx->HostPort(), "root", kEsxPassword, "", "reg-first"),
       test::HostEntry(uuid, vc->HostPort(), "administrator", kVcPassword, vc->HostPort(), "reg-second")}));
  ASSERT_NO_FATAL_FAILURE(StartCore());
  WriteConfig({{"broadcastInterval", {{"systemstate", "1s"}, {"services", "1s"}, {"hostsInfo", "1s"}}}});
  ASSERT_NO_FATAL_FAILURE(StartPlugin());
  auto data = [&] {
    std::vector<test::CoreMessage> out;
    for (auto& m : Record())
      if (m.path == "/vmware/data" && m.H("Zelbarine-Esxi-Host-Id") == uuid) out.push_back(m);
    return out;
  };
  ASSERT_TRUE(test::WaitFor([&] {
    int services = 0, systemstate = 0;
    for (const auto& m : data()) {
      services += m.body.is_object() && m.body.value("monitoringGroupType", "") == "VMWareServices";
      systemstate += m.body.is_object() && m.body.contains("isVCenter") && !m.body.contains("monitoringGroupType");
    }
    return services >= 2 && systemstate >= 2 && Heartbeats(uuid) >= 2;
  }, 60s)) << Read("plugin.log");
  for (const auto& m : data()) {
    SCOPED_TRACE(m.raw.substr(0, 200));
    EXPECT_EQ(m.H("Zelbarine-Ipaddress"), esx->HostPort()) << "data from the second entry's server";
    EXPECT_EQ(m.H("Zelbarine-Regid"), "reg-first");
    if (m.body.is_object() && m.body.contains("isVCenter")) EXPECT_FALSE(m.body["isVCenter"].get<bool>());
  }
  EXPECT_THAT(Read("plugin.log"), HasSubstr("host list entry 1 (address " + vc->HostPort() + ") repeats UUID " + uuid +
                                            " of an earlier entry; only the first entry is used"));
}

// Memory stays bounded whatever a server sends: gzip bombs that inflate to a GiB at Login, at
// RetrieveServiceContent and at RetrievePropertiesEx, and a server whose every property page
// carries the same continuation token, each while eight hosts heartbeat and four loops collect
// every second. Each fails with an error naming the cause and the server; the plugin's peak
// resident set stays under 512 MB, and once the server is normal again what the answers took is
// given back.
TEST_F(HostileE2E, HostileAnswersKeepMemoryBounded) {
  constexpr int kHosts = 8;
#if defined(VMWP_SANITIZED)
  // A sanitized plugin's resident set is the sanitizer's (shadow memory, a quarantine of freed
  // blocks): the figures are printed, not judged.
  constexpr bool kJudgeMemory = false;
#else
  constexpr bool kJudgeMemory = true;
#endif
  testing::VsphereSimOptions vo;
  vo.model = "vcenter";
  vo.hosts = kHosts;
  vo.clusters = 0;
  vo.vms = 1;
  vo.username = "administrator";
  vo.password = kVcPassword;
  auto started = testing::VsphereSim::Start(vo);
  ASSERT_TRUE(started) << started.error().Text();
  std::unique_ptr<testing::VsphereSim> vc = std::move(*started);
  const std::vector<std::string> uuids = test::HardwareUUIDs(*vc, "administrator", kVcPassword);
  ASSERT_EQ(uuids.size(), static_cast<size_t>(kHosts));
  nlohmann::json list = nlohmann::json::array();
  for (const auto& u : uuids)
    list.push_back(test::HostEntry(u, vc->HostPort(), "administrator", kVcPassword, vc->HostPort(), "r-" + u.substr(0, 4)));
  WriteHosts(list);
  ASSERT_NO_FATAL_FAILURE(StartCore());
  WriteConfig({{"watchdog", {{"pingInterval", "1s"}, {"maxAttemptInterval", "2s"}}},
               {"reconnectMaxInterval", "2s"},
               {"broadcastInterval", {{"services", "1s"}, {"sensors", "1s"}, {"systemstate", "1s"}, {"hostsInventory", "1s"}}}});
  ASSERT_NO_FATAL_FAILURE(StartPlugin());
  const pid_t pid = plugin_->pid();
  auto accepted = [&] { return Heartbeats(uuids); };
  // Resident memory once settled: the least of ten readings over two seconds.
  auto settled = [&] {
    long least = -1;
    for (int i = 0; i < 10; ++i) {
      const long r = test::StatusKiB(pid, "VmRSS");
      if (least < 0 || r < least) least = r;
      std::this_thread::sleep_for(200ms);
    }
    return least;
  };
  ASSERT_TRUE(test::WaitFor([&] { return accepted() >= 3 * kHosts; }, 60s)) << Read("plugin.log").substr(0, 4000);
  // The baseline is taken after the same turmoil with small answers: the same faults, with
  // answers that inflate to 2 MiB, make the plugin fail, rebuild its clients and retry as the
  // phases below do, and fill its caches of connections and buffers; what the phases add beyond
  // that is what their large answers left.
  auto fails = [&] {
    return Count("plugin.log", "answer larger than 1 MiB after decompression") +
           Count("plugin.log", "RetrievePropertiesEx: empty answer from");
  };
  ASSERT_FALSE(vc->AddFault({"Login", "gzip-bomb", 0, 0, 0, "", "", 2}));
  ASSERT_FALSE(vc->AddFault({"RetrievePropertiesEx", "gzip-bomb", 0, 0, 0, "", "", 2}));
  const bool failed = test::WaitFor([&] { return fails() >= 2 * kHosts; }, 60s);
  ASSERT_FALSE(vc->ClearFaults());
  ASSERT_TRUE(failed) << Read("plugin.log").substr(0, 4000);
  const int settledAt = accepted();
  ASSERT_TRUE(test::WaitFor([&] { return accepted() >= settledAt + 2 * kHosts; }, 60s));
  std::this_thread::sleep_for(5s);
  const long before = settled();

  struct Phase {
    const char* name;
    testing::VsphereSim::Fault fault;
    std::vector<std::string> causes;  // the error names one of these
  } phases[] = {
      {"gzip bomb at Login", {"Login", "gzip-bomb"}, {"answer larger than 1 MiB after decompression"}},
      {"gzip bomb at RetrieveServiceContent", {"RetrieveServiceContent", "gzip-bomb"},
       {"answer larger than 1 MiB after decompression"}},
      {"gzip bomb at RetrievePropertiesEx", {"RetrievePropertiesEx", "gzip-bomb"},
       {"answer larger than 128 MiB after decompression", "answers in flight take the whole memory budget"}},
      {"endless continuation token", {"RetrievePropertiesEx", "endless-token"}, {"repeats a continuation token"}},
  };
  for (const auto& ph : phases) {
    SCOPED_TRACE(ph.name);
    auto errors = [&] {
      int n = 0;
      for (const auto& cause : ph.causes) n += Count("plugin.log", cause);
      return n;
    };
    const int seen = errors();
    ASSERT_FALSE(vc->AddFault(ph.fault));
    const bool hit = test::WaitFor([&] { return errors() >= seen + kHosts; }, 60s);
    ASSERT_FALSE(vc->ClearFaults());
    EXPECT_TRUE(hit) << Read("plugin.log").substr(0, 4000);
    // The error names the server as well as the cause.
    bool named = false;
    std::istringstream lines(Read("plugin.log"));
    for (std::string line; std::getline(lines, line);)
      for (const auto& cause : ph.causes)
        named = named || (line.find(cause) != std::string::npos && line.find(vc->HostPort()) != std::string::npos);
    EXPECT_TRUE(named) << "no error names both the cause and the server";
    const long peak = test::StatusKiB(pid, "VmHWM");
    if (kJudgeMemory) EXPECT_LT(peak, 512 * 1024) << "peak VmHWM " << peak << " KiB";
    std::printf("%s: peak VmHWM %ld KiB so far\n", ph.name, peak);
    ASSERT_TRUE(plugin_->Running());
    // The server is normal again: heartbeats go on.
    const int now = accepted();
    ASSERT_TRUE(test::WaitFor([&] { return accepted() >= now + 2 * kHosts; }, 60s)) << ph.name;
  }
  // Once the server is normal and the hosts heartbeat again, the hundreds of megabytes the
  // answers took are gone (the least reading of a quiet moment while the loops go on). What
  // remains above the baseline is the allocator's keeping of what the threads of the failed
  // checks' client rebuilds freed, a few megabytes that vary from run to run; the bound leaves
  // room for it and catches answers' memory held.
  const long after = settled();
  std::printf("VmRSS before %ld KiB, after %ld KiB (%+.1f%%), peak VmHWM %ld KiB\n", before, after,
              100.0 * static_cast<double>(after - before) / static_cast<double>(before), test::StatusKiB(pid, "VmHWM"));
  if (kJudgeMemory) EXPECT_LT(after, before + 32 * 1024) << "VmRSS before " << before << " KiB, after " << after << " KiB";
}

}  // namespace
}  // namespace vmwp
