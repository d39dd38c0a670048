// Host performance and generic performance counters end to end: the plugin binary with the
// agent-core simulator on its pipes and two vSphere simulators behind it (a directly reached
// ESXi host and a vCenter with one host). The plugin runs from a link of its own in the test's
// directory, so the counter configuration file next to it belongs to this test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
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
using Steady = std::chrono::steady_clock;

const std::string kEsxPassword = "esx:pa/ss@1";
const std::string kVcPassword = "vc-secret-42";
const std::string kPerfBroker = "/hosts-performance";
const std::string kGenericBroker = "/perf-counters";

using Msg = test::CoreMessage;
using Answer = test::PluginAnswer;
using test::HardwareUUIDs;
using test::HostEntry;
using test::Sessions;

struct Managed {
  std::string uuid, address, regid;
  bool vcenter;
};

class PerformanceE2E : public test::PluginE2E {
 protected:
  PerformanceE2E() : PluginE2E("pe2e") {}

  void SetUp() override {
    PluginE2E::SetUp();
    // The plugin looks for its counter configuration next to its own executable.
    std::filesystem::create_directories(dir_ / "bin");
    std::error_code ec;
    std::filesystem::create_hard_link(VMWP_PLUGIN_BINARY, Binary(), ec);
    if (ec) std::filesystem::copy_file(VMWP_PLUGIN_BINARY, Binary());

    ASSERT_NO_FATAL_FAILURE(test::StartEsxAndVCenter(esx_, vc_, kEsxPassword, kVcPassword, {"--host-ips=self"}, 1));
    auto esxUUIDs = HardwareUUIDs(*esx_, "root", kEsxPassword);
    auto vcUUIDs = HardwareUUIDs(*vc_, "administrator", kVcPassword);
    ASSERT_EQ(esxUUIDs.size(), 1u);
    ASSERT_EQ(vcUUIDs.size(), 1u);
    hosts_ = {{esxUUIDs[0], esx_->HostPort(), "reg-esx", false}, {vcUUIDs[0], vc_->HostPort(), "reg-vc", true}};
    WriteHosts(nlohmann::json::array(
        {HostEntry(hosts_[0].uuid, hosts_[0].address, "root", kEsxPassword, "", hosts_[0].regid),
         HostEntry(hosts_[1].uuid, hosts_[1].address, "administrator", kVcPassword, hosts_[1].address,
                   hosts_[1].regid)}));
    baseline_ = {Sessions(*esx_), Sessions(*vc_)};
  }

  std::string Binary() const { return (dir_ / "bin" / "vmware_agent_plugin").string(); }
  std::string CounterConfigPath() const { return (dir_ / "bin" / "vmware_perf_counter_cfg.json").string(); }
  void WriteCounterConfig(const std::string& text) const {
    const std::string tmp = CounterConfigPath() + ".tmp";
    std::ofstream(tmp) << text;
    std::filesystem::rename(tmp, CounterConfigPath());
  }

  // Quiet heartbeats, the broker paths of both kinds, the route of on-demand host performance,
  // and `extra` merged over it.
  void WriteConfig(const nlohmann::json& extra) {
    nlohmann::json cfg = {
        {"logLevel", "debug"},
        {"watchdog", {{"pingInterval", "30s"}, {"maxAttemptInterval", "2s"}}},
        {"reconnectMaxInterval", "2s"},
        {"enableRealTimeEvent", false},
        {"pluginPath",
         {{"reloadConfig", "/vmware/reloadConfig"}, {"hostsPerformance", "/vmware/metrics/hostsPerformance"}}},
        {"brokerPath", {{"hostsPerformance", kPerfBroker}, {"performanceCounterBrokerPath", kGenericBroker}}},
    };
    if (extra.is_object()) cfg.merge_patch(extra);
    WriteFile("vmware_agent_plugin_cfg.json", cfg.dump(2));
  }
  void StartPlugin() { PluginE2E::StartPlugin("vmware_agent_plugin_cfg.json", Binary()); }
  void Reload(const nlohmann::json& extra) {
    WriteConfig(extra);
    Answer a = Ask("/vmware/reloadConfig");
    ASSERT_EQ(a.status, 200) << Read("plugin.log");
  }

  // Data messages with broker path `broker`, for host `uuid` when given.
  std::vector<Msg> Sent(const std::string& broker, const std::string& uuid = "") const {
    std::vector<Msg> out;
    for (auto& m : Record())
      if (m.path == "/vmware/data" && m.H("Zelbarine-Plugin-Broker-Path") == broker &&
          (uuid.empty() || m.H("Zelbarine-Esxi-Host-Id") == uuid))
        out.push_back(std::move(m));
    return out;
  }

  std::unique_ptr<testing::VsphereSim> esx_, vc_;
  std::vector<Managed> hosts_;
  std::pair<int, int> baseline_;
};

void ExpectIdentity(const Msg& m, const Managed& h, const std::string& broker) {
  EXPECT_EQ(m.H("Zelbarine-Esxi-Host-Id"), h.uuid);
  EXPECT_EQ(m.H("Zelbarine-Ipaddress"), h.address);
  EXPECT_EQ(m.H("Zelbarine-Regid"), h.regid);
  EXPECT_EQ(m.H("Zelbarine-Plugin-Broker-Path"), broker);
  EXPECT_THAT(m.H("X-Request-Id"), ::testing::MatchesRegex("[0-9a-f-]{36}"));
}

std::set<std::string> Keys(const nlohmann::json& j) {
  std::set<std::string> out;
  for (auto& [k, v] : j.items()) out.insert(k);
  return out;
}

// A host-performance record as read from a simulator.
void ExpectPerformanceRecord(const Msg& m, const Managed& h) {
  const nlohmann::json& b = m.body;
  ASSERT_TRUE(b.is_object()) << m.raw;
  EXPECT_THAT(m.raw, ::testing::StartsWith(std::string(R"({"isVCenter":)") + (h.vcenter ? "true" : "false")));
  EXPECT_EQ(Keys(b), (std::set<std::string>{"isVCenter", "createTimeUTC", "createdBy", "name", "type", "endpointID",
                                            "partnerID", "clientID", "siteID", "processors", "memory", "storages",
                                            "network", "processes", "pagingfile"}));
  EXPECT_EQ(b["name"], "performanceCollection");
  EXPECT_EQ(b["createdBy"], "/agent/plugin/vmware");
  EXPECT_TRUE(b["network"].is_null());
  EXPECT_TRUE(b["processes"].is_null());
  EXPECT_EQ(b["pagingfile"]["createTimeUTC"], "0001-01-01T00:00:00Z");

  // The simulator answers "all instances" with one aggregate series, which counts as a core.
  ASSERT_EQ(b["processors"].size(), 1u) << b["processors"];
  const auto& cpu0 = b["processors"][0]["cpus"][0];
  EXPECT_EQ(cpu0["name"], "cpu0");
  EXPECT_EQ(cpu0["numOfCores"], cpu0["cores"].size());
  ASSERT_EQ(cpu0["cores"].size(), 1u);
  EXPECT_EQ(cpu0["cores"][0]["name"], "core*");
  EXPECT_TRUE(cpu0["cores"][0]["metric"]["percentUtil"].is_number());

  ASSERT_EQ(b["memory"].size(), 1u);
  const auto& mem = b["memory"][0];
  EXPECT_GT(mem["physicalTotalBytes"].get<int64_t>(), 0);
  EXPECT_EQ(mem["physicalInUseBytes"].get<int64_t>() % 1048576, 0) << "megabytes in bytes";
  EXPECT_EQ(mem["physicalAvailableBytes"].get<int64_t>(),
            mem["physicalTotalBytes"].get<int64_t>() - mem["physicalInUseBytes"].get<int64_t>());

  ASSERT_EQ(b["storages"].size(), 1u) << b["storages"];
  const auto& partitions = b["storages"][0]["storages"][0]["partitions"];
  ASSERT_GE(partitions.size(), 1u);
  for (size_t i = 0; i < partitions.size(); ++i) {
    const auto& p = partitions[i];
    EXPECT_EQ(p["index"], i);
    EXPECT_THAT(p["name"].get<std::string>(), Not(::testing::IsEmpty()));
    const int64_t total = p["metric"]["totalSpaceBytes"], free = p["metric"]["freeSpaceBytes"];
    EXPECT_GT(total, 0);
    EXPECT_EQ(p["metric"]["usedSpaceBytes"].get<int64_t>(), free < total ? total - free : 0);
  }
}

const char* kCpuAndUnknown =
    R"({"performancePaths":[
        {"type":"host","path":{"object":"cpu","counter":"usage.average","instance":"*","datatype":"int"}},
        {"type":"host","path":{"object":"disk","counter":"nothing.average","instance":"*"}},
        {"type":"host","path":{"object":"mem","instance":"*"}}]})";

// Both loops every 4 seconds: each managed host, direct and through the vCenter, yields the
// performance record and the generic record with their broker paths; the servers keep no
// session of the collections.
TEST_F(PerformanceE2E, BothRecordsEveryFourSecondsForEveryHost) {
  WriteCounterConfig(kCpuAndUnknown);
  ASSERT_NO_FATAL_FAILURE(StartCore());
  WriteConfig({{"broadcastInterval", {{"hostsPerformance", "4s"}, {"genericperformancecounterinfo", "4s"}}}});
  ASSERT_NO_FATAL_FAILURE(StartPlugin());

  int maxEsx = 0, maxVc = 0;
  ASSERT_TRUE(test::WaitFor(
      [&] {
        maxEsx = std::max(maxEsx, Sessions(*esx_));
        maxVc = std::max(maxVc, Sessions(*vc_));
        for (const Managed& h : hosts_)
          if (Sent(kPerfBroker, h.uuid).size() < 3 || Sent(kGenericBroker, h.uuid).size() < 3) return false;
        return true;
      },
      40s))
      << Read("plugin.log");
  // The long-lived client of each server, the two loops' collections at most.
  EXPECT_LE(maxEsx, baseline_.first + 1 + 2);
  EXPECT_LE(maxVc, baseline_.second + 1 + 2);

  for (const Managed& h : hosts_) {
    SCOPED_TRACE(h.address);
    for (const Msg& m : Sent(kPerfBroker, h.uuid)) {
      ExpectIdentity(m, h, kPerfBroker);
      ExpectPerformanceRecord(m, h);
    }
    for (const Msg& m : Sent(kGenericBroker, h.uuid)) {
      ExpectIdentity(m, h, kGenericBroker);
      EXPECT_THAT(m.raw, ::testing::StartsWith(std::string(R"({"isVCenter":)") + (h.vcenter ? "true" : "false") +
                                                   R"(,"createTimeUTC":")"));
      // The configured object with its counter; the unknown counter and the entry without a
      // counter report nothing. The simulator's all-instances series is named "*".
      EXPECT_EQ(Keys(m.body), (std::set<std::string>{"isVCenter", "createTimeUTC", "object"})) << m.raw;
      ASSERT_EQ(m.body["object"].size(), 1u) << m.raw;
      const auto& obj = m.body["object"][0];
      EXPECT_EQ(obj["name"], "cpu");
      ASSERT_EQ(obj["counters"].size(), 1u);
      EXPECT_EQ(obj["counters"][0]["name"], "usage.average");
      EXPECT_FALSE(obj["counters"][0].contains("value"));
      ASSERT_EQ(obj["counters"][0]["instances"].size(), 1u);
      const auto& inst = obj["counters"][0]["instances"][0];
      EXPECT_EQ(inst["name"], "*");
      EXPECT_EQ(inst["value"]["type"], 1);
      EXPECT_TRUE(inst["value"]["valueInt64"].is_number_integer());
      EXPECT_EQ(inst["value"]["valueFloat64"], 0);
      EXPECT_EQ(inst["value"]["valueString"], "");
    }
  }
  const std::string log = Read("plugin.log");
  EXPECT_THAT(log, HasSubstr("counter disk.nothing.average not a valid"));
  EXPECT_THAT(log, HasSubstr("hostsGenericPerformance-info-broadcaster: Processing Completed"));
  EXPECT_THAT(log, HasSubstr("hostsPerformance-info-broadcaster: Processing Completed"));
  EXPECT_THAT(log, Not(HasSubstr("Error in getting")));
  EXPECT_THAT(log, Not(HasSubstr("DataNotRetrivedErr")));

  // Without loops every collection's session is gone again.
  ASSERT_NO_FATAL_FAILURE(Reload({{"broadcastInterval", nullptr}}));
  EXPECT_TRUE(test::WaitFor(
      [&] { return Sessions(*esx_) == baseline_.first + 1 && Sessions(*vc_) == baseline_.second + 1; }, 20s))
      << "esx " << Sessions(*esx_) << " vc " << Sessions(*vc_);
  EXPECT_THAT(Read("plugin.log"), Not(HasSubstr(kVcPassword)));
  EXPECT_THAT(Read("plugin.log"), Not(HasSubstr(kEsxPassword)));
}

// The counter configuration is read every cycle: a missing, unreadable or malformed file ends
// the cycle with a clear error and sends nothing, a good file is taken at the next cycle, and
// the plugin runs on throughout.
TEST_F(PerformanceE2E, CounterConfigurationChangesTakeEffectOnTheNextCycle) {
  ASSERT_NO_FATAL_FAILURE(StartCore());
  WriteConfig({{"broadcastInterval", {{"genericperformancecounterinfo", "1s"}}}});
  ASSERT_NO_FATAL_FAILURE(StartPlugin());
  auto errors = [&](const std::string& code) {
    const std::string log = Read("plugin.log");
    size_t n = 0;
    for (size_t at = log.find("failed to load/read performance counter config; error " + code); at != std::string::npos;
         at = log.find("failed to load/read performance counter config; error " + code, at + 1))
      ++n;
    return n;
  };

  struct Bad {
    const char* name;
    std::function<void()> make;
    const char* code;
  } bad[] = {
      {"missing", [] {}, "JSONFileNotFound"},
      {"malformed", [&] { WriteCounterConfig(R"({"performancePaths": [ {"path": )"); }, "JSONFailedToDeserialize"},
      {"unreadable",
       [&] {
         std::filesystem::remove(CounterConfigPath());
         std::filesystem::create_directory(CounterConfigPath());
       },
       "JSONInvalidFilePathOrUnableToRead"},
      {"no counters", [&] {
         std::filesystem::remove_all(CounterConfigPath());
         WriteCounterConfig(R"({"performancePaths":[]})");
       },
       "no performance counters configured"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    b.make();
    const size_t before = errors(b.code);
    ASSERT_TRUE(test::WaitFor([&] { return errors(b.code) >= before + 2; }, 15s)) << Read("plugin.log");
    EXPECT_THAT(Read("plugin.log"), HasSubstr("ERROR-PERF-CONFIG-FILE"));
    EXPECT_TRUE(Sent(kGenericBroker).empty());
    EXPECT_TRUE(plugin_->Running());
  }
  // The missing file's error names it.
  EXPECT_THAT(Read("plugin.log"), HasSubstr("open " + CounterConfigPath() + ": "));

  WriteCounterConfig(R"({"performancePaths":[{"path":{"object":"cpu","counter":"usage.average"}}]})");
  ASSERT_TRUE(test::WaitFor([&] { return Sent(kGenericBroker).size() >= 4; }, 15s)) << Read("plugin.log");
  for (const Msg& m : Sent(kGenericBroker)) EXPECT_EQ(m.body["object"][0]["name"], "cpu") << m.raw;

  // An edit is taken at the next cycle.
  WriteCounterConfig(R"({"performancePaths":[{"path":{"object":"mem","counter":"usage.average"}},)"
                     R"({"path":{"object":" cpu","counter":"usage.average"}}]})");
  const size_t edited = Sent(kGenericBroker).size();
  ASSERT_TRUE(test::WaitFor([&] { return Sent(kGenericBroker).size() >= edited + 6; }, 15s)) << Read("plugin.log");
  auto after = Sent(kGenericBroker);
  for (size_t i = edited + 2; i < after.size(); ++i) {
    // " cpu" is sampled as cpu.usage.average but matches no series by its written name.
    ASSERT_EQ(after[i].body["object"].size(), 1u) << after[i].raw;
    EXPECT_EQ(after[i].body["object"][0]["name"], "mem");
    EXPECT_EQ(after[i].body["object"][0]["counters"][0]["name"], "usage.average");
  }

  // Deleting the file stops the kind again.
  std::filesystem::remove(CounterConfigPath());
  const size_t missing = errors("JSONFileNotFound");
  ASSERT_TRUE(test::WaitFor([&] { return errors("JSONFileNotFound") >= missing + 2; }, 15s));
  const size_t stopped = Sent(kGenericBroker).size();
  ASSERT_TRUE(test::WaitFor([&] { return errors("JSONFileNotFound") >= missing + 4; }, 15s));
  EXPECT_LE(Sent(kGenericBroker).size(), stopped + 2) << "at most the cycle in flight when the file went";
  EXPECT_TRUE(plugin_->Running());
}

// Host performance on demand: 204 at once, the records of both hosts a second later under the
// request's transaction id. The generic counters have no route.
TEST_F(PerformanceE2E, HostPerformanceOnDemandAnswers204AndSendsTheDataAfterwards) {
  WriteCounterConfig(kCpuAndUnknown);
  ASSERT_NO_FATAL_FAILURE(StartCore());
  WriteConfig({});
  ASSERT_NO_FATAL_FAILURE(StartPlugin());

  for (const std::string tx : {"00000000-0000-4000-8000-000000000001", "00000000-0000-4000-8000-000000000002"}) {
    SCOPED_TRACE(tx);
    auto forTx = [&] {
      std::vector<Msg> out;
      for (auto& m : Sent(kPerfBroker))
        if (m.H("X-Request-Id") == tx) out.push_back(m);
      return out;
    };
    Answer a = Ask("/vmware/metrics/hostsPerformance", std::nullopt, tx);
    EXPECT_EQ(a.status, 204);
    EXPECT_EQ(a.headers["Zelbarine-Plugin-Broker-Path"], kPerfBroker);
    EXPECT_EQ(a.headers["X-Request-Id"], tx);
    EXPECT_TRUE(forTx().empty()) << "the data follows the answer";
    ASSERT_TRUE(test::WaitFor([&] { return forTx().size() == 2; }, 5s)) << Read("plugin.log");
    EXPECT_GE(Steady::now() - a.at, 900ms);
    auto got = forTx();
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(hosts_[i].address);
      EXPECT_EQ(got[i].H("Zelbarine-Esxi-Host-Id"), hosts_[i].uuid) << "in the order of the host list";
      EXPECT_EQ(got[i].H("Zelbarine-Ipaddress"), hosts_[i].address);
      EXPECT_EQ(got[i].H("Zelbarine-Regid"), hosts_[i].regid);
      ExpectPerformanceRecord(got[i], hosts_[i]);
    }
  }
  EXPECT_EQ(Ask("/vmware/generic_performance_counter").status, 404);
  EXPECT_TRUE(Sent(kGenericBroker).empty());
  EXPECT_TRUE(test::WaitFor(
      [&] { return Sessions(*esx_) == baseline_.first + 1 && Sessions(*vc_) == baseline_.second + 1; }, 20s))
      << "esx " << Sessions(*esx_) << " vc " << Sessions(*vc_);
}

}  // namespace
}  // namespace vmwp
