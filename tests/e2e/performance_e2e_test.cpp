// Host performance and generic performance counters end to end: the plugin binary with the
// agent-core simulator on its pipes and two vSphere simulators behind it (a directly reached
// ESXi host and a vCenter with one host). The plugin runs from a link of its own in the test's
// directory, so the counter configuration file next to it belongs to this test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/pipes/pipe.h"
#include "common/protocol/http.h"
#include "support/proc/process.h"
#include "support/vsphere_sim.h"
#include "vmware/metrics.h"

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

// One message the core received.
struct Msg {
  std::string path;
  std::map<std::string, std::string> headers;  // first value of each header
  nlohmann::json body;                         // the task body's JSON (null when none)
  std::string rawBody;

  std::string H(const std::string& k) const {
    auto it = headers.find(k);
    return it == headers.end() ? "<absent>" : it->second;
  }
};

struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;
  Steady::time_point at;
};

struct Managed {
  std::string uuid, address, regid;
  bool vcenter;
};

class PerformanceE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path("/tmp") / ("vmwp-pe2e-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "bin");
    // The plugin looks for its counter configuration next to its own executable.
    std::error_code ec;
    std::filesystem::create_hard_link(VMWP_PLUGIN_BINARY, Binary(), ec);
    if (ec) std::filesystem::copy_file(VMWP_PLUGIN_BINARY, Binary());

    testing::VsphereSimOptions esx;
    esx.username = "root";
    esx.password = kEsxPassword;
    esx.extra_args = {"--host-ips=self"};
    auto e = testing::VsphereSim::Start(esx);
    ASSERT_TRUE(e) << e.error().Text();
    esx_ = std::move(*e);
    testing::VsphereSimOptions vc;
    vc.model = "vcenter";
    vc.hosts = 1;
    vc.clusters = 0;
    vc.vms = 1;
    vc.username = "administrator";
    vc.password = kVcPassword;
    vc.extra_args = {"--host-ips=self"};
    auto v = testing::VsphereSim::Start(vc);
    ASSERT_TRUE(v) << v.error().Text();
    vc_ = std::move(*v);
    hosts_ = {{HardwareUUID(*esx_, "root", kEsxPassword), esx_->HostPort(), "reg-esx", false},
              {HardwareUUID(*vc_, "administrator", kVcPassword), vc_->HostPort(), "reg-vc", true}};
    nlohmann::json list = nlohmann::json::array();
    for (const Managed& h : hosts_) {
      const bool vcenter = h.vcenter;
      list.push_back({{"regID", h.regid},
                      {"address", h.address},
                      {"username", vcenter ? "administrator" : "root"},
                      {"password", vcenter ? kVcPassword : kEsxPassword},
                      {"uuid", h.uuid},
                      {"guid", "guid-" + h.uuid.substr(0, 8)},
                      {"targetIPs", nlohmann::json::array()},
                      {"vcenterIP", vcenter ? h.address : ""},
                      {"KeyName", "entry-" + h.uuid.substr(0, 4)}});
    }
    std::ofstream(P("hosts.json")) << list.dump();
    baseline_ = {Sessions(*esx_), Sessions(*vc_)};
  }
  void TearDown() override {
    if (plugin_ && plugin_->Running()) {
      Ask("/vmware/shutdown");
      EXPECT_EQ(plugin_->Wait(30s), 0);
    }
    plugin_.reset();
    core_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::string P(const std::string& n) const { return (dir_ / n).string(); }
  std::string Binary() const { return (dir_ / "bin" / "vmware_agent_plugin").string(); }
  std::string CounterConfigPath() const { return (dir_ / "bin" / "vmware_perf_counter_cfg.json").string(); }
  std::string Read(const std::string& n) const {
    std::ifstream in(P(n));
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  void WriteCounterConfig(const std::string& text) const {
    const std::string tmp = CounterConfigPath() + ".tmp";
    std::ofstream(tmp) << text;
    std::filesystem::rename(tmp, CounterConfigPath());
  }

  static std::string HardwareUUID(const testing::VsphereSim& sim, const std::string& user, const std::string& pass) {
    logger::Config lc;
    lc.Name = "pe2e-probe-" + sim.HostPort();
    lc.Dest = logger::Destination::Discard;
    auto log = logger::Create(lc);
    vmware::metrics m(log ? **log : logger::Get());
    model::Host h;
    h.Address = sim.HostPort();
    h.Username = user;
    h.Password = pass;
    auto conn = m.NewClient(Context(), h);
    EXPECT_TRUE(conn) << conn.error().Text();
    if (!conn) return "missing";
    auto systems = m.HostSystems(Context(), **conn, h, {"summary"});
    EXPECT_TRUE(systems && systems->size() == 1);
    return systems && !systems->empty() ? (*systems)[0].String("summary.hardware.uuid") : "missing";
  }
  static int Sessions(const testing::VsphereSim& sim) {
    auto n = sim.SessionCount();
    return n ? *n : -1;
  }

  std::vector<std::string> Env() const {
    return {"VMWP_PIPE_DIR=" + dir_.string(), "SSL_CERT_FILE=" + std::string(std::getenv("SSL_CERT_FILE"))};
  }
  void StartCore() {
    core_ = std::make_unique<test::Process>(
        std::vector<std::string>{VMWP_CORE_SIM_BINARY, "--hosts", P("hosts.json"), "--record", P("record.jsonl"),
                                 "--pipe", P("core.sock")},
        dir_.string(), Env(), P("core.out"), P("core.err"));
    ASSERT_TRUE(test::WaitFor([&] { return std::filesystem::exists(P("core.sock")); }, 10s));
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
    std::ofstream(P("cfg.json.tmp")) << cfg.dump(2);
    std::filesystem::rename(P("cfg.json.tmp"), P("vmware_agent_plugin_cfg.json"));
  }
  void StartPlugin() {
    plugin_ = std::make_unique<test::Process>(
        std::vector<std::string>{Binary(), P("vmware_agent_plugin_cfg.json"), P("plugin.log"), P("plugin.sock"),
                                 P("core.sock")},
        dir_.string(), Env(), P("plugin.out"), P("plugin.err"));
    ASSERT_TRUE(test::WaitFor([&] { return std::filesystem::exists(P("plugin.sock")); }, 30s)) << Read("plugin.log");
  }
  void Reload(const nlohmann::json& extra) {
    WriteConfig(extra);
    Answer a = Ask("/vmware/reloadConfig");
    ASSERT_EQ(a.status, 200) << Read("plugin.log");
  }

  // Data messages with broker path `broker`, for host `uuid` when given.
  std::vector<Msg> Sent(const std::string& broker, const std::string& uuid = "") const {
    std::vector<Msg> out;
    std::ifstream in(P("record.jsonl"));
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_discarded() || j.value("path", "") != "/vmware/data") continue;
      Msg m;
      m.path = j.value("path", "");
      for (auto& [k, v] : j["headers"].items())
        if (v.is_array() && !v.empty()) m.headers[k] = v[0].get<std::string>();
      if (m.H("Zelbarine-Plugin-Broker-Path") != broker) continue;
      if (!uuid.empty() && m.H("Zelbarine-Esxi-Host-Id") != uuid) continue;
      m.rawBody = m.H("Zelbarine-Plugin-Task-Body");
      m.body = nlohmann::json::parse(m.rawBody, nullptr, false);
      out.push_back(std::move(m));
    }
    return out;
  }

  Answer Ask(const std::string& path, const std::string& tx = "") {
    Answer a;
    protocol::Request req;
    req.Path = path;
    req.Headers.SetKeyValue("X-Request-Id", tx.empty() ? "tx-" + path.substr(path.rfind('/') + 1) : tx);
    auto conn = pipes::GetPipeClient().DialPipe(P("plugin.sock"), 30s);
    EXPECT_TRUE(conn) << conn.error().Text();
    if (!conn) return a;
    (*conn)->SetDeadline(pipes::Clock::now() + 2min);
    protocol::clientHTTP codec(**conn, **conn);
    EXPECT_FALSE(codec.SendRequest(req));
    auto resp = codec.ReceiveResponse();
    a.at = Steady::now();
    (void)(*conn)->Close();
    EXPECT_TRUE(resp) << resp.error().Text();
    if (!resp) return a;
    a.status = resp->Status;
    for (const auto& [k, vs] : resp->Headers)
      if (!vs.empty()) a.headers[k] = vs[0];
    return a;
  }

  std::filesystem::path dir_;
  std::unique_ptr<testing::VsphereSim> esx_, vc_;
  std::vector<Managed> hosts_;
  std::pair<int, int> baseline_;
  std::unique_ptr<test::Process> core_, plugin_;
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
  ASSERT_TRUE(b.is_object()) << m.rawBody;
  EXPECT_THAT(m.rawBody, ::testing::StartsWith(std::string(R"({"isVCenter":)") + (h.vcenter ? "true" : "false")));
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
      EXPECT_THAT(m.rawBody, ::testing::StartsWith(std::string(R"({"isVCenter":)") + (h.vcenter ? "true" : "false") +
                                                   R"(,"createTimeUTC":")"));
      // The configured object with its counter; the unknown counter and the entry without a
      // counter report nothing. The simulator's all-instances series is named "*".
      EXPECT_EQ(Keys(m.body), (std::set<std::string>{"isVCenter", "createTimeUTC", "object"})) << m.rawBody;
      ASSERT_EQ(m.body["object"].size(), 1u) << m.rawBody;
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
  for (const Msg& m : Sent(kGenericBroker)) EXPECT_EQ(m.body["object"][0]["name"], "cpu") << m.rawBody;

  // An edit is taken at the next cycle.
  WriteCounterConfig(R"({"performancePaths":[{"path":{"object":"mem","counter":"usage.average"}},)"
                     R"({"path":{"object":" cpu","counter":"usage.average"}}]})");
  const size_t edited = Sent(kGenericBroker).size();
  ASSERT_TRUE(test::WaitFor([&] { return Sent(kGenericBroker).size() >= edited + 6; }, 15s)) << Read("plugin.log");
  auto after = Sent(kGenericBroker);
  for (size_t i = edited + 2; i < after.size(); ++i) {
    // " cpu" is sampled as cpu.usage.average but matches no series by its written name.
    ASSERT_EQ(after[i].body["object"].size(), 1u) << after[i].rawBody;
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
    Answer a = Ask("/vmware/metrics/hostsPerformance", tx);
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
