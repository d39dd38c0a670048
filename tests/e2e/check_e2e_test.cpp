// End to end: `vmware_agent_plugin Check` against the vSphere simulators, with the host list of
// the demonstration (a directly reached ESXi host and two hosts behind a vCenter, each at an
// address of its own) and hosts that fail for the reasons operators meet.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "e2e/plugin_e2e.h"
#include "support/proc/process.h"
#include "support/vsphere_sim.h"

namespace vmwp::test {
namespace {

using namespace std::chrono_literals;

const std::string kEsxPass = "Demo:esx%pass@1";
const std::string kVcPass = "Demo#vCenter/2026";

// A free TCP port of 127.0.0.1 (the vCenter simulator's hosts carry its address).
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return 0;
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

nlohmann::json ReadJSON(const std::string& path) {
  std::ifstream in(path);
  return nlohmann::json::parse(in, nullptr, false);
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The report's block of host `i` (from 1) of `n`.
std::string Block(const std::string& out, int i, int n) {
  const std::string head = "host " + std::to_string(i) + " of " + std::to_string(n) + ":";
  size_t from = out.find(head);
  if (from == std::string::npos) return {};
  size_t to = out.find("\n\n", from);
  return out.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

class CheckE2E : public PluginE2E {
 protected:
  CheckE2E() : PluginE2E("check") {}

  // The demonstration's simulators and host list: the ESXi host at its simulator's own address,
  // the vCenter's two hosts at 127.0.0.1:PORT and localhost:PORT, reached through the vCenter.
  void StartDemo() {
    testing::VsphereSimOptions e;
    e.username = "root";
    e.password = kEsxPass;
    e.extra_args = {"--host-ips=self", "--hosts-out=" + P("esx-hosts.json")};
    auto es = testing::VsphereSim::Start(e);
    ASSERT_TRUE(es) << es.error().Text();
    esx_ = std::move(*es);

    const int port = FreePort();
    ASSERT_NE(port, 0);
    const std::string vcAddr = "127.0.0.1:" + std::to_string(port);
    testing::VsphereSimOptions v;
    v.model = "vcenter";
    v.hosts = 2;
    v.clusters = 0;
    v.vms = 2;
    v.username = "administrator@vsphere.local";
    v.password = kVcPass;
    v.extra_args = {"--listen=" + vcAddr, "--host-ips=" + vcAddr + ",localhost:" + std::to_string(port),
                    "--hosts-out=" + P("vcenter-hosts.json")};
    auto vs = testing::VsphereSim::Start(v);
    ASSERT_TRUE(vs) << vs.error().Text();
    vc_ = std::move(*vs);

    nlohmann::json list = nlohmann::json::array();
    for (const auto& h : ReadJSON(P("esx-hosts.json"))) {
      auto entry = HostEntry(h["uuid"], esx_->HostPort(), "root", kEsxPass, "", "reg-esx-1");
      entry["KeyName"] = "esx " + h["name"].get<std::string>();
      list.push_back(entry);
    }
    for (const auto& h : ReadJSON(P("vcenter-hosts.json"))) {
      auto entry = HostEntry(h["uuid"], h["ip"], "administrator@vsphere.local", kVcPass, vc_->HostPort(), "");
      entry["KeyName"] = "vcenter " + h["name"].get<std::string>();
      list.push_back(entry);
    }
    ASSERT_EQ(list.size(), 3u);
    WriteHosts(list);
    WriteFile("vmware_agent_plugin_cfg.json", DemoConfig().dump(2));
    // What the running plugin has stored; the check must leave it as it is.
    WriteFile("platform_vmware_checksum_cfg.json",
              R"({"VMWareServices": {"127.0.0.1": {"checksum": "0123456789abcdef0123456789abcdef", "time": "2026-01-01T00:00:00Z"}}})");
  }

  // The demonstration's own configuration file.
  static nlohmann::json DemoConfig() {
    std::ifstream in(VMWP_DEMO_CONFIG);
    return nlohmann::json::parse(in);
  }

  RunResult Check(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                  std::chrono::milliseconds limit = 120s) {
    std::vector<std::string> argv{VMWP_PLUGIN_BINARY, "Check"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> e = env.empty() ? Env() : env;
    RunResult r = RunProcess(argv, dir_.string(), e, limit);
    // AddressSanitizer, LeakSanitizer and UBSan reports of a sanitized build.
    for (const char* mark : {"Sanitizer", "runtime error:"}) EXPECT_EQ(r.err.find(mark), std::string::npos) << r.err;
    return r;
  }

  // Nothing of the check is left on the simulators.
  void ExpectNothingLeft() {
    for (const testing::VsphereSim* sim : {esx_.get(), vc_.get(), extra_.get()}) {
      if (sim == nullptr) continue;
      SCOPED_TRACE(sim->URL());
      // A logout is sent when the check ends its work; give the server a moment to take it.
      EXPECT_TRUE(WaitFor([&] { return Sessions(*sim) == 0; }, 5s)) << Sessions(*sim) << " sessions left";
      EXPECT_EQ(sim->ViewCount().value_or(-1), 0);
      EXPECT_EQ(EventCollectors(*sim), 0);
    }
  }

  void ExpectNoSecret(const RunResult& r) {
    for (const std::string& secret : {kEsxPass, kVcPass, std::string("wrong-Pa55word")}) {
      EXPECT_EQ(r.out.find(secret), std::string::npos) << "password on standard output";
      EXPECT_EQ(r.err.find(secret), std::string::npos) << "password on standard error";
    }
  }

  std::unique_ptr<testing::VsphereSim> esx_, vc_, extra_;
};

// The demonstration's hosts: one block each, in list order, every enabled group ok, exit 0; the
// messages with --json are those the core would get; nothing is left behind.
TEST_F(CheckE2E, DemonstrationHostsAreComplete) {
  ASSERT_NO_FATAL_FAILURE(StartDemo());
  const std::string checksumsBefore = Read("platform_vmware_checksum_cfg.json");
  const auto mtimeBefore = std::filesystem::last_write_time(P("platform_vmware_checksum_cfg.json"));

  RunResult r = Check({P("vmware_agent_plugin_cfg.json"), P("hosts.json")});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("3 hosts: 3 complete, 0 with errors"), std::string::npos) << r.out;
  const nlohmann::json hosts = ReadJSON(P("hosts.json"));
  const std::vector<std::string> groups = {"hostsInfo",      "performance", "services",  "events",
                                           "sensors",        "datastores",  "asset",     "systemstate",
                                           "hostsInventory", "relations",   "hostsPerformance"};
  size_t last = 0;
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE("host " + std::to_string(i));
    const std::string b = Block(r.out, i, 3);
    ASSERT_FALSE(b.empty()) << r.out;
    const size_t at = r.out.find(b);
    EXPECT_GT(at + 1, last) << "blocks out of order";
    last = at;
    EXPECT_NE(b.find(hosts[i - 1]["uuid"].get<std::string>()), std::string::npos) << b;
    EXPECT_NE(b.find("login:        accepted"), std::string::npos) << b;
    EXPECT_NE(b.find("verified against the system roots + SSL_CERT_FILE"), std::string::npos) << b;
    EXPECT_NE(b.find("version:      API 6.5 at " + hosts[i - 1]["address"].get<std::string>() +
                     ", accepted by the version check"),
              std::string::npos)
        << b;
    EXPECT_NE(b.find("result:       complete"), std::string::npos) << b;
    for (const std::string& g : groups) {
      EXPECT_TRUE(std::regex_search(b, std::regex("\n +" + g + " +ok +[0-9]+ bytes, .+"))) << g << "\n" << b;
    }
    // The summary counts what the message holds.
    EXPECT_TRUE(std::regex_search(b, std::regex("\n +services +ok +[0-9]+ bytes, [1-9][0-9]* services \\([1-9][0-9]* running\\)")))
        << b;
    // Every host is at an address of its own, which its host system reports.
    EXPECT_NE(b.find("by address"), std::string::npos) << b;
    if (i == 1) {
      EXPECT_TRUE(std::regex_search(b, std::regex("\n +vcenterInfo +not applicable"))) << b;
    } else {
      EXPECT_TRUE(std::regex_search(b, std::regex("\n +vcenterInfo +ok "))) << b;
    }
  }
  ExpectNoSecret(r);

  // The messages themselves: one JSON line each, as the core would receive them.
  RunResult j = Check({"--json", P("vmware_agent_plugin_cfg.json"), P("hosts.json")});
  EXPECT_EQ(j.exit_code, 0) << j.err;
  EXPECT_NE(j.err.find("3 hosts: 3 complete, 0 with errors"), std::string::npos) << j.err;
  std::map<std::string, std::set<std::string>> brokersByHost;
  std::istringstream lines(j.out);
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) {
    ++n;
    auto m = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(m.is_discarded()) << line;
    ASSERT_TRUE(m.contains("headers") && m.contains("body") && m.contains("path")) << line;
    EXPECT_EQ(m["path"], "/vmware/data") << line;
    brokersByHost[m["host"]].insert(m["headers"].value("Zelbarine-Plugin-Broker-Path", "?"));
    if (m.value("groupType", "") == "VMWareServices") {
      EXPECT_EQ(m["headers"]["Zelbarine-Esxi-Host-Id"], m["host"]) << line;
    }
  }
  EXPECT_GT(n, 30);
  for (const auto& h : hosts) {
    const auto& b = brokersByHost[h["uuid"]];
    for (const char* broker : {"/services", "/performance", "/events", "/asset", "/hostsInventory", "/relations"}) {
      EXPECT_TRUE(b.count(broker)) << h["uuid"] << " has no " << broker;
    }
  }
  ExpectNoSecret(j);

  ExpectNothingLeft();
  EXPECT_EQ(Read("platform_vmware_checksum_cfg.json"), checksumsBefore);
  EXPECT_EQ(std::filesystem::last_write_time(P("platform_vmware_checksum_cfg.json")), mtimeBefore);
}

// The failures operators meet, each named with its reason: a refused password, a certificate
// nobody trusts, a record no host system stands for. Exit code 1, no secret in the output.
TEST_F(CheckE2E, FailuresNameTheirReason) {
  ASSERT_NO_FATAL_FAILURE(StartDemo());
  testing::VsphereSimOptions u;
  u.username = "root";
  u.password = kEsxPass;
  auto us = testing::VsphereSim::Start(u);
  ASSERT_TRUE(us) << us.error().Text();
  extra_ = std::move(*us);
  // Trusted: the demonstration's two simulators, not the third.
  WriteFile("trusted.pem", Read(esx_->CertFile()) + Read(vc_->CertFile()));

  nlohmann::json list = nlohmann::json::array();
  list.push_back(HostEntry("uuid-wrong-password", esx_->HostPort(), "root", "wrong-Pa55word", "", "r1"));
  list.push_back(HostEntry("uuid-untrusted", extra_->HostPort(), "root", kEsxPass, "", "r2"));
  // The ESXi host's own address, looked for among the vCenter's hosts: none has it.
  list.push_back(HostEntry("uuid-unmatched", esx_->HostPort(), "administrator@vsphere.local", kVcPass,
                           vc_->HostPort(), "r3"));
  WriteFile("failing.json", list.dump());

  RunResult r = Check({P("vmware_agent_plugin_cfg.json"), P("failing.json")},
                      {"VMWP_PIPE_DIR=" + dir_.string(), "SSL_CERT_FILE=" + P("trusted.pem")});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("3 hosts: 0 complete, 3 with errors"), std::string::npos) << r.out;
  struct Case {
    int index;
    const char* reason;
  };
  for (const Case& c : {Case{1, "login:        REFUSED by " /* + address */},
                        Case{2, "certificate:  NOT TRUSTED at "},
                        Case{3, "matched:      NONE: "}}) {
    SCOPED_TRACE(c.reason);
    const std::string b = Block(r.out, c.index, 3);
    EXPECT_NE(b.find(c.reason), std::string::npos) << b;
    EXPECT_NE(b.find("result:       errors"), std::string::npos) << b;
  }
  EXPECT_NE(Block(r.out, 1, 3).find("the user name or password is not accepted"), std::string::npos);
  EXPECT_NE(Block(r.out, 2, 3).find("self-signed and not among the trusted roots"), std::string::npos);
  EXPECT_NE(Block(r.out, 3, 3).find("matches no host system of " + vc_->HostPort() + " by address or name"),
            std::string::npos);
  EXPECT_NE(Block(r.out, 3, 3).find("host systems: 2 offered"), std::string::npos);
  ExpectNoSecret(r);
  ExpectNothingLeft();
}

// A host whose server stops answering is ended at the time limit; the others are reported in
// full meanwhile, and its session is still logged out.
TEST_F(CheckE2E, StalledHostIsBounded) {
  ASSERT_NO_FATAL_FAILURE(StartDemo());
  ASSERT_FALSE(esx_->AddFault({.method = "RetrievePropertiesEx", .action = "stall"}));
  const auto start = std::chrono::steady_clock::now();
  RunResult r = Check({"--timeout", "3s", P("vmware_agent_plugin_cfg.json"), P("hosts.json")}, {}, 60s);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_LT(took, 20s);
  EXPECT_NE(Block(r.out, 1, 3).find("took longer than 3s"), std::string::npos) << r.out;
  EXPECT_NE(Block(r.out, 2, 3).find("result:       complete"), std::string::npos) << r.out;
  EXPECT_NE(Block(r.out, 3, 3).find("result:       complete"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("3 hosts: 2 complete, 1 with errors"), std::string::npos) << r.out;
  ASSERT_FALSE(esx_->ClearFaults());
  ExpectNothingLeft();
}

// A server that answers slowly, but within the host's time, still gives its records: a check has
// no later run to bring them, so it does not hold them back as a loop run does.
TEST_F(CheckE2E, SlowServerStillGivesItsRecords) {
  ASSERT_NO_FATAL_FAILURE(StartDemo());
  // Loops of 2 s wait 1 s for a server; the first performance query takes 2 s.
  nlohmann::json cfg = DemoConfig();
  for (auto& [name, interval] : cfg["broadcastInterval"].items()) interval = "2s";
  WriteFile("vmware_agent_plugin_cfg.json", cfg.dump());
  ASSERT_FALSE(esx_->AddFault({.method = "QueryPerf", .action = "stall", .count = 1, .seconds = 2}));
  RunResult r = Check({P("vmware_agent_plugin_cfg.json"), P("hosts.json")});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(esx_->FaultsApplied().value_or(0), 1);
  EXPECT_NE(r.out.find("3 hosts: 3 complete, 0 with errors"), std::string::npos) << r.out;
  ExpectNothingLeft();
}

// Without a hosts file the list comes from the agent core through the configured pipes; a core
// that is not listening is named on standard error.
TEST_F(CheckE2E, HostListFromTheCore) {
  ASSERT_NO_FATAL_FAILURE(StartDemo());
  RunResult none = Check({P("vmware_agent_plugin_cfg.json")}, {}, 60s);
  EXPECT_EQ(none.exit_code, 1) << none.out << none.err;
  EXPECT_NE(none.err.find("Check: no host list: the agent core's host list (pipe"), std::string::npos) << none.err;

  ASSERT_NO_FATAL_FAILURE(StartCore());
  // The core simulator listens at core.sock; the plugin dials its default pipe name.
  std::filesystem::create_symlink(P("core.sock"), P("VmwareToCore"));
  RunResult r = Check({P("vmware_agent_plugin_cfg.json")});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("3 hosts: 3 complete, 0 with errors"), std::string::npos) << r.out;
  ExpectNoSecret(r);
  ExpectNothingLeft();
}

// Mistakes on the command line or in the inputs end the check at once with exit code 1 and the
// reason on standard error.
TEST_F(CheckE2E, InputMistakesAreNamed) {
  WriteFile("vmware_agent_plugin_cfg.json", DemoConfig().dump());
  WriteFile("not-a-list.json", R"({"address": "10.0.0.5"})");
  struct Case {
    std::vector<std::string> args;
    std::string reason;
  };
  for (const Case& c : std::vector<Case>{
           {{"--verbose"}, "Check: unknown flag \"--verbose\"; usage: "},
           {{"--timeout", "0s"}, "--timeout \"0s\": want a positive duration"},
           {{"a", "b", "c"}, "too many arguments"},
           {{P("absent_cfg.json"), P("hosts.json")}, "Check: configuration " + P("absent_cfg.json") + ": "},
           {{P("vmware_agent_plugin_cfg.json"), P("absent.json")}, "Check: no host list: hosts file " + P("absent.json")},
           {{P("vmware_agent_plugin_cfg.json"), P("not-a-list.json")}, "Check: no host list: hosts file"},
       }) {
    SCOPED_TRACE(c.reason);
    RunResult r = Check(c.args, {}, 30s);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find(" hosts: "), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace vmwp::test
