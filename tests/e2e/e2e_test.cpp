// The plugin as the agent core runs it: the real binary, the agent-core simulator on the pipes
// and vSphere simulators (one directly reached ESXi host, one vCenter with two hosts).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "e2e/plugin_e2e.h"
#include "support/proc/process.h"
#include "support/vsphere_sim.h"

namespace vmwp {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kEsxPassword = "p/a:s%s@1";  // every character that needs escaping in a URL
const std::string kVcPassword = "vc-secret-42";

using test::HardwareUUIDs;
using test::HostEntry;

struct Message {
  std::string path, host, method, counter, body, taskBody;
  int status = 0;
};

std::vector<Message> ReadRecord(const std::string& path) {
  std::vector<Message> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) continue;
    Message m;
    m.path = j.value("path", "");
    m.status = j.value("status", 0);
    auto h = [&](const char* k) {
      auto& hs = j["headers"];
      return hs.contains(k) && !hs[k].empty() ? hs[k][0].get<std::string>() : std::string();
    };
    m.host = h("Zelbarine-Esxi-Host-Id");
    m.method = h("Zelbarine-Communication-Method");
    m.counter = h("Zelbarine-Platform-Heartbeat-Counter");
    m.taskBody = h("Zelbarine-Plugin-Task-Body");
    if (j["body"].is_string()) m.body = j["body"].get<std::string>();
    out.push_back(m);
  }
  return out;
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("vmwp-e2e-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    testing::VsphereSimOptions esx;
    esx.model = "esx";
    esx.username = "root";
    esx.password = kEsxPassword;
    auto e = testing::VsphereSim::Start(esx);
    ASSERT_TRUE(e) << e.error().Text();
    esx_ = std::move(*e);
    testing::VsphereSimOptions vc;
    vc.model = "vcenter";
    vc.hosts = 2;
    vc.clusters = 0;
    vc.vms = 2;
    vc.username = "admin";
    vc.password = kVcPassword;
    auto v = testing::VsphereSim::Start(vc);
    ASSERT_TRUE(v) << v.error().Text();
    vc_ = std::move(*v);
    esxUUID_ = HardwareUUIDs(*esx_, "root", kEsxPassword).at(0);
    vcUUIDs_ = HardwareUUIDs(*vc_, "admin", kVcPassword);
    ASSERT_EQ(vcUUIDs_.size(), 2u);
  }

  // Every test ends with the plugin's exit code and standard error checked, whether it is still
  // running (it is stopped through its shutdown route) or ended before.
  void TearDown() override {
    if (plugin_) {
      if (plugin_->Running()) SendToPlugin("/vmware/shutdown");
      EXPECT_EQ(plugin_->Wait(30s), 0) << Read("plugin.err");
      ExpectNoSanitizerReport("plugin.err");
    }
    plugin_.reset();
    if (core_) {
      core_->Signal(SIGTERM);
      EXPECT_EQ(core_->Wait(30s), 0) << Read("core.err");
      ExpectNoSanitizerReport("core.err");
    }
    core_.reset();
    std::filesystem::remove_all(dir_);
  }
  void ExpectNoSanitizerReport(const std::string& name) {
    const std::string text = Read(name);
    for (const char* mark : {"Sanitizer", "runtime error:"}) EXPECT_THAT(text, Not(HasSubstr(mark))) << name;
  }

  std::string P(const std::string& n) { return (dir_ / n).string(); }

  void WriteHosts(const nlohmann::json& list) {
    std::ofstream(P("hosts.json.tmp")) << list.dump();
    std::filesystem::rename(P("hosts.json.tmp"), P("hosts.json"));
  }
  std::vector<std::string> Env() {
    return {"VMWP_PIPE_DIR=" + dir_.string(), "SSL_CERT_FILE=" + std::string(std::getenv("SSL_CERT_FILE"))};
  }
  // unknown_host_401: heartbeats of hosts the core has no registration of are refused with 401.
  void StartCore(bool unknown_host_401 = true) {
    std::vector<std::string> args{VMWP_CORE_SIM_BINARY, "--hosts", P("hosts.json"), "--record", P("record.jsonl"),
                                  "--pipe", P("core.sock")};
    if (unknown_host_401) args.insert(args.end(), {"--unknown-host-heartbeat-status", "401"});
    core_ = std::make_unique<test::Process>(args, dir_.string(), Env(), P("core.out"), P("core.err"));
    ASSERT_TRUE(test::WaitFor([&] { return std::filesystem::exists(P("core.sock")); }, 10s));
  }
  void StartPlugin(const std::string& ping_interval = "300ms") {
    // Sessions are counted per host here: no real-time listener holds one of its own.
    std::ofstream(P("cfg.json")) << R"({"logLevel":"debug","enableRealTimeEvent":false,"watchdog":{"pingInterval":")"
                                 << ping_interval << R"(","maxAttemptInterval":"2s"},"reconnectMaxInterval":"2s"})";
    plugin_ = std::make_unique<test::Process>(
        std::vector<std::string>{VMWP_PLUGIN_BINARY, P("cfg.json"), P("plugin.log"), P("plugin.sock"), P("core.sock")},
        dir_.string(), Env(), P("plugin.out"), P("plugin.err"));
  }
  std::string Read(const std::string& n) {
    std::ifstream in(P(n));
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  std::vector<Message> Heartbeats(const std::string& host) {
    std::vector<Message> out;
    for (auto& m : ReadRecord(P("record.jsonl")))
      if (m.path == "/vmware/heartbeat" && m.method == "POST" && m.host == host) out.push_back(m);
    return out;
  }
  int Accepted(const std::string& host) {
    int n = 0;
    for (auto& m : Heartbeats(host)) n += m.status == 200;
    return n;
  }
  // The counters of the accepted heartbeats of `host`, in sending order.
  std::vector<int> AcceptedCounters(const std::string& host) {
    std::vector<int> out;
    for (auto& m : Heartbeats(host))
      if (m.status == 200) out.push_back(std::stoi(m.counter));
    return out;
  }
  int Count(const std::string& file, const std::string& needle) {
    std::string text = Read(file);
    int n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
  }
  test::RunResult SendToPlugin(const std::string& path) {
    return test::RunProcess({VMWP_CORE_SIM_BINARY, "send", "--pipe", P("plugin.sock"), path}, dir_.string(), Env(), 60s);
  }

  std::filesystem::path dir_;
  std::unique_ptr<testing::VsphereSim> esx_, vc_;
  std::string esxUUID_;
  std::vector<std::string> vcUUIDs_;
  std::unique_ptr<test::Process> core_, plugin_;
};

TEST_F(EndToEnd, HeartbeatsRegistrationsUpdatesAndShutdown) {
  const std::string vc = vc_->HostPort();
  WriteHosts({HostEntry(esxUUID_, esx_->HostPort(), "root", kEsxPassword, "", "reg-esx"),
              HostEntry(vcUUIDs_[0], vc, "admin", kVcPassword, vc, "")});
  ASSERT_NO_FATAL_FAILURE(StartCore());
  StartPlugin();

  // Every managed host heartbeats; the first heartbeat of an unknown host is answered 401, which
  // registers the host and does not advance the counter.
  for (const auto& host : {esxUUID_, vcUUIDs_[0]}) {
    SCOPED_TRACE(host);
    ASSERT_TRUE(test::WaitFor([&] { return Accepted(host) >= 4; }, 60s)) << Read("plugin.log");
    auto hb = Heartbeats(host);
    ASSERT_EQ(hb[0].status, 401);
    EXPECT_EQ(hb[0].counter, "0");
    EXPECT_EQ(hb[1].counter, "0") << "a refused heartbeat is sent again with the same counter";
    // The accepted counters run 0, 1, 2, ... (a client rebuild after start-up starts again at 0).
    std::vector<int> accepted;
    for (auto& m : hb)
      if (m.status == 200) accepted.push_back(std::stoi(m.counter));
    for (size_t i = 1; i < accepted.size(); ++i) EXPECT_TRUE(accepted[i] == accepted[i - 1] + 1 || accepted[i] == 0);
    EXPECT_EQ(accepted.back() - accepted[accepted.size() - 3], 2);
  }
  auto regs = ReadRecord(P("record.jsonl"));
  std::map<std::string, nlohmann::json> registration;
  for (auto& m : regs)
    if (m.path == "/vmware/registration") registration[m.host] = nlohmann::json::parse(m.taskBody);
  ASSERT_EQ(registration.count(esxUUID_), 1u);
  EXPECT_EQ(registration[esxUUID_]["sysInfo"]["endpointType"], "Vmware-Esxi");
  EXPECT_EQ(registration[esxUUID_]["legacyRegID"], "reg-esx");
  EXPECT_EQ(registration[esxUUID_]["vmHostUUID"], esxUUID_);
  ASSERT_EQ(registration.count(vcUUIDs_[0]), 1u);
  EXPECT_EQ(registration[vcUUIDs_[0]]["legacyRegID"], "0");

  // A host-list update: the direct host leaves, the second vCenter host joins.
  WriteHosts({HostEntry(vcUUIDs_[0], vc, "admin", kVcPassword, vc, ""),
              HostEntry(vcUUIDs_[1], vc, "admin", kVcPassword, vc, "reg-vc2")});
  auto r = SendToPlugin("/vmware/hostsUpdate");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, ::testing::StartsWith("204 No Content"));
  ASSERT_TRUE(test::WaitFor([&] { return Accepted(vcUUIDs_[1]) >= 2; }, 60s)) << Read("plugin.log");
  bool deregistered = false, registered = false;
  for (auto& m : ReadRecord(P("record.jsonl"))) {
    if (m.path == "/vmware/heartbeat" && m.method == "DELETE" && m.host == esxUUID_) deregistered = true;
    if (m.path == "/vmware/registration" && m.host == vcUUIDs_[1]) registered = true;
  }
  EXPECT_TRUE(deregistered);
  EXPECT_TRUE(registered);
  size_t esx_after = Heartbeats(esxUUID_).size();
  // The host kept by the update goes on heartbeating next to the added one.
  const int kept_after_update = Accepted(vcUUIDs_[0]);
  ASSERT_TRUE(test::WaitFor([&] { return Accepted(vcUUIDs_[0]) >= kept_after_update + 2 && Accepted(vcUUIDs_[1]) >= 4; }, 60s))
      << "kept host: " << Accepted(vcUUIDs_[0]) << " accepted, " << kept_after_update << " at the update\n"
      << Read("plugin.log");
  EXPECT_EQ(Heartbeats(esxUUID_).size(), esx_after) << "no heartbeats for a removed host";

  // vSphere sessions stay bounded by the managed hosts (one long-lived client each) and the
  // collections in flight; short-lived ones are logged out.
  auto sessions = vc_->SessionCount();
  ASSERT_TRUE(sessions);
  EXPECT_LE(*sessions, 4);

  // An unknown path gets the exact 404; shutdown answers and the process ends with code 0.
  r = SendToPlugin("/vmware/no-such-path");
  EXPECT_THAT(r.out, HasSubstr("404 Not Found"));
  EXPECT_THAT(r.out, HasSubstr("Zelbarine-Plugin-Error-Code: ErrInvalidPluginPath"));
  r = SendToPlugin("/vmware/shutdown");
  EXPECT_THAT(r.out, HasSubstr("200 OK"));
  EXPECT_EQ(plugin_->Wait(30s), 0);

  std::string log = Read("plugin.log");
  EXPECT_THAT(log, Not(HasSubstr(kEsxPassword)));
  EXPECT_THAT(log, Not(HasSubstr(kVcPassword)));
  EXPECT_THAT(log, Not(HasSubstr("p%2Fa")));
}

TEST_F(EndToEnd, SurvivesAVsphereOutageWithoutRestart) {
  // A directly reached host whose simulator can be restarted on the same address with the same
  // certificate.
  std::string tls = P("esx2-tls");
  testing::VsphereSimOptions o;
  o.model = "esx";
  o.username = "root";
  o.password = kEsxPassword;
  o.extra_args = {"--tls-dir=" + tls};
  auto first = testing::VsphereSim::Start(o);
  ASSERT_TRUE(first) << first.error().Text();
  const std::string address = (*first)->HostPort();
  WriteHosts(nlohmann::json::array({HostEntry(esxUUID_, address, "root", kEsxPassword, "", "reg-esx")}));
  ASSERT_NO_FATAL_FAILURE(StartCore());
  StartPlugin();
  ASSERT_TRUE(test::WaitFor([&] { return Accepted(esxUUID_) >= 3; }, 60s)) << Read("plugin.log");

  (*first)->Stop();
  ASSERT_TRUE(test::WaitFor([&] {
    std::string log = Read("plugin.log");
    size_t n = 0;
    for (size_t p = log.find("HostNotActiveError"); p != std::string::npos; p = log.find("HostNotActiveError", p + 1)) ++n;
    // Failed checks start rebuilding; while the host is down no client can be built, so the
    // rebuilds go on with growing pauses.
    return n >= 1 && log.find("reconnect after : 800ms") != std::string::npos;
  }, 60s)) << Read("plugin.log");
  int before = Accepted(esxUUID_);

  o.extra_args.push_back("--listen=" + address);
  auto second = testing::VsphereSim::Start(o);
  ASSERT_TRUE(second) << second.error().Text();
  ASSERT_TRUE(test::WaitFor([&] { return Accepted(esxUUID_) >= before + 3; }, 90s)) << Read("plugin.log");
  EXPECT_TRUE(plugin_->Running());
  auto sessions = (*second)->SessionCount();
  ASSERT_TRUE(sessions);
  EXPECT_LE(*sessions, 2) << "the rebuilt clients leave no extra sessions";

  auto r = SendToPlugin("/vmware/shutdown");
  EXPECT_EQ(plugin_->Wait(30s), 0);
}

TEST_F(EndToEnd, OneHostsOutageStaysThatHostsProblem) {
  // Two directly reached hosts; "b" can be restarted on the same address with its certificate.
  testing::VsphereSimOptions o;
  o.model = "esx";
  o.username = "root";
  o.password = kEsxPassword;
  o.extra_args = {"--tls-dir=" + P("b-tls")};
  auto b = testing::VsphereSim::Start(o);
  ASSERT_TRUE(b) << b.error().Text();
  const std::string a_addr = esx_->HostPort(), b_addr = (*b)->HostPort();
  const std::string a = "host-a-0000", bu = "host-b-0000";
  WriteHosts({HostEntry(a, a_addr, "root", kEsxPassword, "", "reg-a"),
              HostEntry(bu, b_addr, "root", kEsxPassword, "", "reg-b")});
  auto a_sessions = esx_->SessionCount();
  ASSERT_TRUE(a_sessions);
  ASSERT_NO_FATAL_FAILURE(StartCore(false));
  StartPlugin("1s");
  ASSERT_TRUE(test::WaitFor([&] { return Accepted(a) >= 3 && Accepted(bu) >= 3; }, 60s)) << Read("plugin.log");

  using Clock = std::chrono::steady_clock;
  const int at_max = Count("plugin.log", "reconnect after : 2s");
  auto t_down = Clock::now();
  (*b)->Stop();
  // "b" fails its checks, its entry is dropped and its client cannot be built again; it is
  // tried again with pauses that grow to the maximum although "a" passes its checks meanwhile.
  const std::string not_built = "failed to create vmware client for host with IP: " + b_addr;
  ASSERT_TRUE(test::WaitFor([&] {
    return Count("plugin.log", not_built) >= 4 && Count("plugin.log", "reconnect after : 2s") > at_max;
  }, 60s)) << Read("plugin.log");
  const int a_during = Accepted(a);
  auto t_up = Clock::now();
  o.extra_args.push_back("--listen=" + b_addr);
  auto b2 = testing::VsphereSim::Start(o);
  ASSERT_TRUE(b2) << b2.error().Text();
  const int b_before = Accepted(bu);
  ASSERT_TRUE(test::WaitFor([&] { return Accepted(bu) > b_before; }, 30s)) << Read("plugin.log");
  auto t_back = Clock::now();
  ASSERT_TRUE(test::WaitFor([&] { return Accepted(bu) >= b_before + 2 && Accepted(a) >= a_during + 2; }, 30s));

  auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::printf("b down for %lld ms; first heartbeat of b %lld ms after its return; a sent %d heartbeats meanwhile\n",
              static_cast<long long>(ms(t_up - t_down)), static_cast<long long>(ms(t_back - t_up)), a_during);
  EXPECT_LT(t_back - t_up, 6s) << "b heartbeats again within a few ping intervals";

  // "a" kept its client, session and heartbeat: its counter ran on without a reset.
  auto counters = AcceptedCounters(a);
  for (size_t i = 0; i < counters.size(); ++i) ASSERT_EQ(counters[i], static_cast<int>(i)) << "heartbeat " << i;
  auto sessions = esx_->SessionCount();
  ASSERT_TRUE(sessions);
  EXPECT_EQ(*sessions, *a_sessions + 1) << "one session for a, never rebuilt";
  EXPECT_EQ(Count("plugin.log", "failed to create vmware client for host with IP: " + a_addr), 0);
  sessions = (*b2)->SessionCount();
  ASSERT_TRUE(sessions);
  EXPECT_EQ(*sessions, 1) << "one session for the rebuilt b";

  SendToPlugin("/vmware/shutdown");
  EXPECT_EQ(plugin_->Wait(30s), 0);
}

}  // namespace
}  // namespace vmwp
