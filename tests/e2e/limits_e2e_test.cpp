// The plugin at the edge of the process's resources: many managed hosts under a small
// open-descriptor limit that cannot be raised.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "support/proc/process.h"
#include "support/vsphere_sim.h"

namespace vmwp {
namespace {

using namespace std::chrono_literals;

class Limits : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("vmwp-limits-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    if (plugin_) {
      // How the plugin ended is part of the test, also when it ended early.
      EXPECT_EQ(plugin_->Wait(30s), 0) << Read("plugin.err");
      const std::string err = Read("plugin.err");
      for (const char* mark : {"Sanitizer", "runtime error:"})
        EXPECT_EQ(err.find(mark), std::string::npos) << "plugin.err holds a sanitizer report:\n" << err;
    }
    plugin_.reset();
    core_.reset();
    sim_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::string P(const std::string& n) { return (dir_ / n).string(); }
  std::string Read(const std::string& n) {
    std::ifstream in(P(n));
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  std::vector<std::string> Env() {
    return {"VMWP_PIPE_DIR=" + dir_.string(), "SSL_CERT_FILE=" + std::string(std::getenv("SSL_CERT_FILE"))};
  }
  // The hosts that have had a heartbeat accepted by the core.
  std::set<std::string> Heartbeating() {
    std::set<std::string> out;
    std::ifstream in(P("record.jsonl"));
    std::string line;
    while (std::getline(in, line)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_discarded() || j.value("path", "") != "/vmware/heartbeat" || j.value("status", 0) != 200) continue;
      auto& h = j["headers"]["Zelbarine-Esxi-Host-Id"];
      if (h.is_array() && !h.empty()) out.insert(h[0].get<std::string>());
    }
    return out;
  }

  std::filesystem::path dir_;
  std::unique_ptr<testing::VsphereSim> sim_;
  std::unique_ptr<test::Process> core_, plugin_;
};

TEST_F(Limits, EightyHostsHeartbeatAndObeyShutdownUnderADescriptorLimitOf128) {
  constexpr int kHosts = 80;
  testing::VsphereSimOptions vc;
  vc.model = "vcenter";
  vc.hosts = kHosts;
  vc.clusters = 0;
  vc.vms = 0;
  vc.username = "admin";
  vc.password = "vc-secret";
  vc.extra_args = {"--hosts-out", P("sim-hosts.json")};
  auto s = testing::VsphereSim::Start(vc);
  ASSERT_TRUE(s) << s.error().Text();
  sim_ = std::move(*s);

  nlohmann::json simHosts = nlohmann::json::parse(Read("sim-hosts.json"), nullptr, false);
  ASSERT_TRUE(simHosts.is_array());
  ASSERT_EQ(simHosts.size(), static_cast<size_t>(kHosts));
  nlohmann::json list = nlohmann::json::array();
  std::set<std::string> uuids;
  for (auto& h : simHosts) {
    const std::string uuid = h["uuid"].get<std::string>();
    uuids.insert(uuid);
    list.push_back({{"regID", "r-" + uuid.substr(0, 8)}, {"address", sim_->HostPort()}, {"username", "admin"},
                    {"password", "vc-secret"}, {"uuid", uuid}, {"guid", "g"}, {"targetIPs", nlohmann::json::array()},
                    {"vcenterIP", sim_->HostPort()}, {"KeyName", "k"}});
  }
  std::ofstream(P("hosts.json")) << list.dump();

  core_ = std::make_unique<test::Process>(
      std::vector<std::string>{VMWP_CORE_SIM_BINARY, "--hosts", P("hosts.json"), "--record", P("record.jsonl"),
                               "--pipe", P("core.sock")},
      dir_.string(), Env(), P("core.out"), P("core.err"));
  ASSERT_TRUE(test::WaitFor([&] { return std::filesystem::exists(P("core.sock")); }, 10s));

  std::ofstream(P("cfg.json"))
      << R"({"logLevel":"info","watchdog":{"pingInterval":"2s","maxAttemptInterval":"4s"},"reconnectMaxInterval":"4s"})";
  // Soft and hard limit both 128: the plugin cannot raise it.
  plugin_ = std::make_unique<test::Process>(
      std::vector<std::string>{"/usr/bin/prlimit", "--nofile=128:128", VMWP_PLUGIN_BINARY, P("cfg.json"), P("plugin.log"),
                               P("plugin.sock"), P("core.sock")},
      dir_.string(), Env(), P("plugin.out"), P("plugin.err"));

  ASSERT_TRUE(test::WaitFor([&] { return Heartbeating().size() == uuids.size(); }, 40s))
      << Heartbeating().size() << " of " << kHosts << " hosts heartbeat\n"
      << Read("plugin.log").substr(0, 3000) << "\n" << Read("plugin.err").substr(0, 2000) << "\n"
      << Read("core.err").substr(0, 1000);
  EXPECT_EQ(Heartbeating(), uuids);

  auto r = test::RunProcess({VMWP_CORE_SIM_BINARY, "send", "--pipe", P("plugin.sock"), "/vmware/shutdown"},
                            dir_.string(), Env(), 60s);
  EXPECT_THAT(r.out, ::testing::HasSubstr("200 OK")) << r.err;
  EXPECT_EQ(plugin_->Wait(30s), 0);
  // Descriptors run short while 80 hosts are set up and checked at once: a heartbeat or a check
  // may fail for a cycle ("too many open files") and is repeated the next; the plugin must not
  // wedge. The stop's logouts compete for the same descriptors, so at most a session or two may
  // be left behind at this limit (without it every session is logged out: see the other e2e
  // tests).
  auto sessions = sim_->SessionCount();
  ASSERT_TRUE(sessions);
  EXPECT_LE(*sessions, 2);
}

}  // namespace
}  // namespace vmwp
