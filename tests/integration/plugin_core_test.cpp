// The plugin binary started the way the agent core starts it, talking to the agent-core
// simulator over real pipes (and, where a host is managed, to a vSphere simulator): start-up
// fetches the host list, requests are served, a shutdown request or an interrupt ends the
// process promptly with every vSphere session logged out, a taken pipe name is reported to the
// core.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/pipes/pipe.h"
#include "common/protocol/http.h"
#include "support/proc/process.h"
#include "support/vsphere_sim.h"
#include "testutil/fake_core.h"

namespace vmwp {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The time of the first log line holding `needle` ("2024/01/31 10:15:00.123456 ..."), as a
// duration since the epoch; empty when no line holds it.
std::optional<std::chrono::microseconds> LineTime(const std::string& log, const std::string& needle) {
  const size_t at = log.find(needle);
  if (at == std::string::npos) return std::nullopt;
  const size_t start = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
  std::tm tm{};
  int us = 0;
  if (std::sscanf(log.c_str() + start, "%d/%d/%d %d:%d:%d.%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &us) != 7)
    return std::nullopt;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return std::chrono::seconds(::timegm(&tm)) + std::chrono::microseconds(us);
}

class PluginWithCore : public ::testing::Test {
 protected:
  void SetUp() override {
    // This process dials the same Windows-style names as the plugin and the simulator.
    ::setenv("VMWP_PIPE_DIR", dir.path().c_str(), 1);
    // The data center lists one host (start-up refuses an empty list); nothing answers at its
    // address, so the plugin serves while its hosts service keeps trying to reach it.
    std::ofstream(dir / "hosts.json")
        << R"([{"regID":"r1","address":"127.0.0.1:9","username":"root","password":"not-a-secret","uuid":"u1"}])";
    std::ofstream(dir / "cfg.json") << "{}";
  }
  void TearDown() override { ::unsetenv("VMWP_PIPE_DIR"); }

  void StartSim(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {VMWP_CORE_SIM_BINARY, "--hosts", dir / "hosts.json", "--record",
                                     dir / "record.jsonl"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    sim = std::make_unique<test::Process>(argv, dir.path(), env(), dir / "sim.out", dir / "sim.err");
    ASSERT_TRUE(test::WaitFor([&] { return fs::exists(dir / "VmwareToCore"); }, 10s)) << "simulator did not start";
  }

  std::unique_ptr<test::Process> StartPlugin(const std::string& log) {
    return std::make_unique<test::Process>(
        std::vector<std::string>{VMWP_PLUGIN_BINARY, dir / "cfg.json", dir / log}, dir.path(), env(),
        dir / (log + ".out"), dir / (log + ".err"));
  }

  std::vector<std::string> env() const { return {"VMWP_PIPE_DIR=" + dir.path()}; }

  // One request to the plugin's served pipe (waits while the plugin is still starting).
  Result<protocol::Response> Send(const std::string& path, const std::string& rid = "rid") {
    auto c = pipes::GetPipeClient().DialPipe(R"(\\.\pipe\CoreToVmware)", 30s);
    if (!c) return c.error();
    (*c)->SetDeadline(pipes::Clock::now() + 30s);
    protocol::clientHTTP codec(**c, **c);
    protocol::Request req;
    req.Path = path;
    req.Headers.SetKeyValue(protocol::kRequestID, rid);
    if (Error e = codec.SendRequest(req); e) return e;
    return codec.ReceiveResponse();
  }

  std::vector<nlohmann::json> Records() {
    std::vector<nlohmann::json> out;
    std::ifstream f(dir / "record.jsonl");
    std::string line;
    while (std::getline(f, line)) out.push_back(nlohmann::json::parse(line, nullptr, false));
    return out;
  }
  size_t CountPath(const std::string& path) {
    size_t n = 0;
    for (const auto& r : Records())
      if (r.value("path", "") == path) ++n;
    return n;
  }
  bool PluginServing() { return fs::exists(dir / "CoreToVmware"); }

  testutil::TempDir dir;
  std::unique_ptr<test::Process> sim;
};

TEST_F(PluginWithCore, StartsServesAndStopsOnShutdown) {
  StartSim();
  auto plugin = StartPlugin("plugin.log");
  ASSERT_TRUE(test::WaitFor([&] { return PluginServing(); }, 20s)) << "the plugin did not create its pipe";

  auto notfound = Send("/vmware/nothing", "rid-404");
  ASSERT_TRUE(notfound) << notfound.error().Text();
  EXPECT_EQ(notfound->Status, 404);
  EXPECT_EQ(notfound->Headers.GetKeyValue("Zelbarine-Plugin-Error-Code"), "ErrInvalidPluginPath");
  EXPECT_EQ(notfound->Headers.GetKeyValue("Content-Type"), "text/plain");
  EXPECT_EQ(notfound->Body, "ErrInvalidPluginPath");

  // Start-up fetched the host list: web function on the core's pipe, then the decipher channel.
  ASSERT_TRUE(test::WaitFor([&] { return CountPath("/data") >= 1; }, 10s));
  auto recs = Records();
  ASSERT_GE(recs.size(), 3u);
  EXPECT_EQ(recs[0]["path"], "/vmware/webfunction");
  EXPECT_EQ(recs[0]["headers"]["Zelbarine-Plugin-Web-Function-Name"][0], "GetVmwareHosts");
  EXPECT_EQ(recs[0]["headers"]["Zelbarine-Plugin-Provider-Name"][0], "VmwareHostsDetails");
  EXPECT_EQ(recs[0]["headers"]["User-Agent"][0], "longRunningPlugin");
  EXPECT_EQ(recs[0]["headers"]["X-Request-Id"][0].get<std::string>().size(), 36u);
  EXPECT_EQ(recs[1]["path"], "/handshake");
  EXPECT_EQ(recs[2]["path"], "/data");

  // A hosts-update request is answered at once and makes the plugin fetch the list again.
  auto update = Send("/vmware/hostsUpdate", "rid-upd");
  ASSERT_TRUE(update) << update.error().Text();
  EXPECT_EQ(update->Status, 204);
  EXPECT_TRUE(test::WaitFor([&] { return CountPath("/vmware/webfunction") >= 2; }, 10s));

  auto stop = Send("/vmware/shutdown", "rid-stop");
  ASSERT_TRUE(stop) << stop.error().Text();
  EXPECT_EQ(stop->Status, 200);
  EXPECT_EQ(stop->Body, "STOP NOW");
  EXPECT_EQ(stop->Headers.GetKeyValue("X-Request-Id"), "rid-stop");
  EXPECT_EQ(plugin->Wait(15s), 0) << "the plugin ends with code 0 after a shutdown request";
  EXPECT_FALSE(PluginServing());
}

TEST_F(PluginWithCore, AnInterruptEndsAnIdlePluginAtOnce) {
  StartSim();
  auto plugin = StartPlugin("plugin.log");
  ASSERT_TRUE(test::WaitFor([&] { return PluginServing(); }, 20s));
  auto probe = Send("/vmware/nothing");  // the serving loop is running
  ASSERT_TRUE(probe) << probe.error().Text();
  plugin->Signal(SIGINT);
  EXPECT_EQ(plugin->Wait(5s), 0) << "no further request is needed to end the plugin";
  EXPECT_FALSE(PluginServing());
}

TEST_F(PluginWithCore, ATakenPipeNameIsReportedToTheCoreAndStartUpFails) {
  StartSim();
  auto first = StartPlugin("first.log");
  ASSERT_TRUE(test::WaitFor([&] { return PluginServing(); }, 20s));
  auto probe = Send("/vmware/nothing");
  ASSERT_TRUE(probe) << probe.error().Text();

  auto second = StartPlugin("second.log");
  EXPECT_EQ(second->Wait(30s), 1);
  const std::string want = R"(open \\.\pipe\CoreToVmware: permission denied)";
  bool reported = false;
  for (const auto& r : Records()) {
    if (r.value("path", "") == "/vmware/data" && r["headers"].contains("Zelbarine-Plugin-Task-Body") &&
        r["headers"]["Zelbarine-Plugin-Task-Body"][0] == want)
      reported = true;
  }
  EXPECT_TRUE(reported) << "the failure reaches the core";
  std::ifstream log(dir / "second.log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_THAT(text, HasSubstr("failed to create pipe '\\\\.\\pipe\\CoreToVmware' - " + want));
  EXPECT_THAT(text, HasSubstr("send error to agent"));

  // The first plugin still serves.
  auto again = Send("/vmware/shutdown");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(first->Wait(15s), 0);
}

// A TCP relay in front of a server that can be frozen: from Freeze on it passes nothing in
// either direction but keeps every connection open, as a server that stopped answering.
class FreezableRelay {
 public:
  explicit FreezableRelay(int target_port) : target_(target_port) {
    if (::pipe2(freeze_, O_CLOEXEC) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0) return;
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 16) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] { AcceptLoop(); });
  }
  ~FreezableRelay() {
    if (stop_[1] >= 0) (void)!::write(stop_[1], "x", 1);  // stays readable: every loop ends
    if (accept_.joinable()) accept_.join();
    for (auto& t : relays_) t.join();
    for (int fd : {listen_, freeze_[0], freeze_[1], stop_[0], stop_[1]})
      if (fd >= 0) ::close(fd);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  void Freeze() { (void)!::write(freeze_[1], "x", 1); }  // stays readable from now on

 private:
  void AcceptLoop() {
    for (;;) {
      pollfd p[2] = {{listen_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents) return;
      int in = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (in < 0) continue;
      int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(target_));
      if (::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(in);
        ::close(out);
        continue;
      }
      relays_.emplace_back([this, in, out] { Relay(in, out); });
    }
  }
  void Relay(int a, int b) {
    char buf[16384];
    for (;;) {
      pollfd p[4] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {freeze_[0], POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 4, -1) < 0) continue;
      if (p[3].revents) break;
      if (p[2].revents) {  // frozen: hold the connection until the end
        pollfd s{stop_[0], POLLIN, 0};
        while (::poll(&s, 1, -1) <= 0) {
        }
        break;
      }
      bool closed = false;
      for (int i = 0; i < 2 && !closed; ++i) {
        if (!p[i].revents) continue;
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0 || ::send(p[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) closed = true;
      }
      if (closed) break;
    }
    ::close(a);
    ::close(b);
  }

  int target_;
  int port_ = 0;
  int listen_ = -1;
  int freeze_[2] = {-1, -1};
  int stop_[2] = {-1, -1};
  std::thread accept_;
  std::vector<std::thread> relays_;  // added to by the accept loop only; joined after it has ended
};

// The plugin managing one ESXi host: however it is stopped, it ends promptly with code 0 and
// leaves no session on the host.
class PluginWithHost : public PluginWithCore {
 protected:
  void SetUp() override {
    PluginWithCore::SetUp();
    testing::VsphereSimOptions o;
    o.model = "esx";
    o.username = "root";
    o.password = kPassword;
    auto e = testing::VsphereSim::Start(o);  // before any thread of this test: it sets SSL_CERT_FILE
    ASSERT_TRUE(e) << e.error().Text();
    esx = std::move(*e);
    ManageHostAt(esx->HostPort());
  }

  void ManageHostAt(const std::string& address) {
    nlohmann::json hosts = nlohmann::json::array(
        {{{"regID", "r1"}, {"address", address}, {"username", "root"}, {"password", kPassword}, {"uuid", "u1"}}});
    std::ofstream(dir / "hosts.json") << hosts.dump();
  }

  std::string Read(const std::string& name) {
    std::ifstream in(dir / name);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  static constexpr const char* kPassword = "esx-S3cret!";
  std::unique_ptr<testing::VsphereSim> esx;
};

TEST_F(PluginWithHost, EveryWayOfStoppingIsPromptAndLogsTheSessionsOut) {
  struct Case {
    const char* name;
    int signal;  // 0: a shutdown request
  };
  const Case cases[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"shutdown request", 0}};
  StartSim();
  auto baseline = esx->SessionCount();
  ASSERT_TRUE(baseline) << baseline.error().Text();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log = std::string("plugin-") + std::to_string(c.signal) + ".log";
    auto plugin = StartPlugin(log);
    ASSERT_TRUE(test::WaitFor([&] { return PluginServing(); }, 20s)) << Read(log);
    auto probe = Send("/vmware/nothing");  // start-up is over: the plugin serves
    ASSERT_TRUE(probe) << probe.error().Text();
    ASSERT_TRUE(test::WaitFor([&] { auto n = esx->SessionCount(); return n && *n > *baseline; }, 20s))
        << "the plugin keeps a logged-in client for its host\n" << Read(log);

    auto t0 = std::chrono::steady_clock::now();
    if (c.signal != 0) {
      plugin->Signal(c.signal);
    } else {
      auto stop = Send("/vmware/shutdown");
      ASSERT_TRUE(stop) << stop.error().Text();
      EXPECT_EQ(stop->Body, "STOP NOW");
    }
    // The end of the process is the event waited for; how long the stop took is read from the
    // plugin's own log (from its first stop line to its last), which the time the process then
    // needs to exit (a sanitizer's leak check, say) does not stretch.
    EXPECT_EQ(plugin->Wait(10s), 0) << Read(log);
    auto took = std::chrono::steady_clock::now() - t0;
    const std::string text = Read(log);
    auto begun = LineTime(text, "INFO   Stopping vmware plugin...");
    auto ended = LineTime(text, "INFO   vmware plugin stopped");
    ASSERT_TRUE(begun && ended) << text;
    const auto stop = *ended - *begun;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(stop).count();
    RecordProperty(std::string("stop_ms_") + c.name, std::to_string(ms));
    EXPECT_LT(stop, 1s) << ms << " ms";
    EXPECT_LT(took, 5s) << "from the request to the end of the process";
    auto left = esx->SessionCount();
    ASSERT_TRUE(left) << left.error().Text();
    EXPECT_EQ(*left, *baseline) << "every session of the plugin is logged out before it ends";
    EXPECT_FALSE(PluginServing());
  }
}

TEST_F(PluginWithHost, AServerThatStopsAnsweringDoesNotHoldTheStop) {
  FreezableRelay relay(esx->Port());
  ManageHostAt(relay.Address());
  StartSim();
  auto baseline = esx->SessionCount();
  ASSERT_TRUE(baseline) << baseline.error().Text();
  auto plugin = StartPlugin("plugin.log");
  ASSERT_TRUE(test::WaitFor([&] { return PluginServing(); }, 20s)) << Read("plugin.log");
  auto probe = Send("/vmware/nothing");
  ASSERT_TRUE(probe) << probe.error().Text();
  ASSERT_TRUE(test::WaitFor([&] { auto n = esx->SessionCount(); return n && *n > *baseline; }, 20s))
      << Read("plugin.log");

  relay.Freeze();  // the logout will get no answer
  auto t0 = std::chrono::steady_clock::now();
  plugin->Signal(SIGTERM);
  EXPECT_EQ(plugin->Wait(15s), 0) << Read("plugin.log");
  auto took = std::chrono::steady_clock::now() - t0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  RecordProperty("stop_ms", std::to_string(ms));
  EXPECT_LT(took, 5s) << ms << " ms";
  EXPECT_THAT(Read("plugin.log"), HasSubstr("INFO   Stopping vmware plugin..."));
}

}  // namespace
}  // namespace vmwp
