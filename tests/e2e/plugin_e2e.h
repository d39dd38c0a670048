// The common ground of the end-to-end programs: a run directory of its own, the agent-core
// simulator serving the plugin's outgoing pipe, the plugin binary, the core's record of every
// message it received, and requests to the plugin made as the core makes them.
//
//   class MyE2E : public test::PluginE2E {
//    protected:
//     MyE2E() : PluginE2E("my") {}        // run directory /tmp/vmwp-my-<pid>
//   };
//   WriteHosts(...); StartCore(); WriteFile("vmware_agent_plugin_cfg.json", cfg.dump(2)); StartPlugin();
//   for (const CoreMessage& m : Record()) ...;   Ask("/vmware/reloadConfig").status
//
// TearDown stops a running plugin through its shutdown route, then checks, whether the plugin
// was still running or had ended before, its exit code (0 unless ExpectPluginExit said
// otherwise) and that its standard error holds no sanitizer report; the core simulator is
// stopped in order and checked the same way.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/proc/process.h"
#include "support/vsphere_sim.h"
#include "vsphere/client.h"

namespace vmwp::test {

// One message the core received: the first value of each header, and the task body as sent
// and as JSON (null when the message has none, discarded when it is not JSON).
struct CoreMessage {
  std::string path;
  int status = 0;  // what the core answered
  double at = 0;   // when the core received it: seconds since the Unix epoch
  std::map<std::string, std::string> headers;
  std::string raw;
  nlohmann::json body;

  std::string H(const std::string& k) const;  // "<absent>" when the header is missing
  bool Has(const std::string& k) const { return headers.count(k) > 0; }
};

// The plugin's answer to one request.
struct PluginAnswer {
  int status = 0;  // 0: no answer (the failure is already reported)
  std::map<std::string, std::string> headers;
  std::string body;
  std::chrono::steady_clock::time_point at;  // when it arrived
};

class PluginE2E : public ::testing::Test {
 protected:
  explicit PluginE2E(std::string tag) : tag_(std::move(tag)) {}
  void SetUp() override;
  void TearDown() override;

  std::string P(const std::string& name) const { return (dir_ / name).string(); }
  std::string Read(const std::string& name) const;
  // Replaces the file whole (temporary file and rename), so a reader never sees half of it.
  void WriteFile(const std::string& name, const std::string& text) const;
  void WriteHosts(const nlohmann::json& list) const { WriteFile("hosts.json", list.dump()); }
  // The environment of both programs: the pipe directory and the simulators' certificates.
  std::vector<std::string> Env() const;

  // The agent-core simulator on core.sock, handing out hosts.json and recording to record.jsonl,
  // with further options `extra` (e.g. {"--answer-delay", "5s"}).
  void StartCore(const std::vector<std::string>& extra = {});
  // Stops the core simulator in order (SIGTERM), expecting exit code 0 and no sanitizer report.
  void StopCore();
  // The exit code TearDown expects of the plugin.
  void ExpectPluginExit(int code) { expectedExit_ = code; }
  // Fails the test when the file (standard error of a program) holds a sanitizer report.
  void ExpectNoSanitizerReport(const std::string& name) const;
  // The plugin with configuration file `config` (in the run directory), serving plugin.sock.
  void StartPlugin(const std::string& config = "vmware_agent_plugin_cfg.json", const std::string& binary = "");
  // The plugin binary in bin/ of the run directory with a counter configuration of its own
  // beside it (the generic performance loop reads it next to the executable); its path.
  std::string InstallBinaryWithCounters() const;

  // Every message of the core's record, in order. The record only grows (the core simulator
  // appends to it): each call parses only the lines completed since the last one.
  std::vector<CoreMessage> Record() const;
  // One request to the plugin's served pipe; the transaction id is "tx-<last path segment>"
  // unless given.
  PluginAnswer Ask(const std::string& path, std::optional<std::string> body = std::nullopt,
                   const std::string& tx = "");

  std::filesystem::path dir_;
  std::unique_ptr<Process> core_, plugin_;

 private:
  std::string tag_;
  int expectedExit_ = 0;
  // The record parsed so far and the bytes it came from.
  mutable std::mutex recordMu_;
  mutable std::vector<CoreMessage> recorded_;
  mutable std::streamoff recordedBytes_ = 0;
};

// A directly reached ESXi host (user "root") and a vCenter managing one host (user "administrator",
// `vcVMs` machines), both started with the launcher arguments `extra`. A simulator that does not
// start fails the test (use it under ASSERT_NO_FATAL_FAILURE).
void StartEsxAndVCenter(std::unique_ptr<testing::VsphereSim>& esx, std::unique_ptr<testing::VsphereSim>& vc,
                        const std::string& esxPassword, const std::string& vcPassword,
                        const std::vector<std::string>& extra, int vcVMs);

// A simulator reached as a credential validation reaches its server, at the address alone (port
// 443): it listens on the loopback address 127.`net`.x.y of this test process, with a certificate
// made for that address, and `o` for the rest. Its address is put in `ip`. A simulator that does
// not start fails the test (use it under ASSERT_NO_FATAL_FAILURE).
void StartAtPort443(int net, const std::string& tlsDir, testing::VsphereSimOptions o,
                    std::unique_ptr<testing::VsphereSim>& sim, std::string& ip);

// Entry of the host list the core hands out.
nlohmann::json HostEntry(const std::string& uuid, const std::string& address, const std::string& user,
                         const std::string& pass, const std::string& vcenter, const std::string& regid);

// Reads a simulator's host systems with `paths`, in the server's order, through the plugin's own
// monitoring service, and hands them to `use` with the connection (a short login, logged out
// afterwards). A failure is reported as a test failure and `use` is not called.
void WithHostSystems(const testing::VsphereSim& sim, const std::string& user, const std::string& pass,
                     const std::vector<std::string>& paths,
                     const std::function<void(vsphere::Client&, const std::vector<vsphere::ObjectContent>&)>& use);

// The instance UUID of a powered-on machine of a simulator's first host system ("" when none).
std::string PoweredOnMachine(const testing::VsphereSim& sim, const std::string& user, const std::string& pass);

// The hardware UUIDs of a simulator's host systems, in the server's order.
std::vector<std::string> HardwareUUIDs(const testing::VsphereSim& sim, const std::string& user,
                                       const std::string& pass);

// A configuration that runs every broadcast loop and the heartbeats at `period`, with real-time
// events on, the groups under change detection due again every second, a broker path of its own
// for every kind of data (LoopBrokers()), and the action and reload routes.
nlohmann::json EveryLoopConfig(const std::string& period);
// Loop name -> the broker path EveryLoopConfig gives its messages (the host and vCenter
// information loops send under the default one).
const std::map<std::string, std::string>& LoopBrokers();
// The loop (or the kind of exchange) a message of the core's record under EveryLoopConfig
// belongs to: a loop name, "heartbeat", "deregistration", or the path of another exchange.
std::string Kind(const CoreMessage& m);
// What every cycle under EveryLoopConfig sends: heartbeats and every loop's data.
std::set<std::string> EveryKind();
// The kinds of the messages the core accepted (200) in `record` from line `from` on.
std::set<std::string> AcceptedKinds(const std::vector<CoreMessage>& record, size_t from);

// Threads, descriptors and resident memory of a running process.
struct ProcFigures {
  int threads = 0, fds = 0;
  long rssKiB = 0;
};
ProcFigures Figures(int pid);

// Open sessions and event history collectors on a simulator. A simulator that cannot tell fails
// the test (the -1 then returned must not pass a bound unnoticed).
int Sessions(const testing::VsphereSim& sim);
int EventCollectors(const testing::VsphereSim& sim);

}  // namespace vmwp::test
