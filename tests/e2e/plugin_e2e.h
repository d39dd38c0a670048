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
// TearDown stops a running plugin through its shutdown route and expects exit code 0.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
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

  // The agent-core simulator on core.sock, handing out hosts.json and recording to record.jsonl;
  // `extra`: further options of the simulator.
  void StartCore(const std::vector<std::string>& extra = {});
  // The plugin with configuration file `config` (in the run directory), serving plugin.sock.
  void StartPlugin(const std::string& config = "vmware_agent_plugin_cfg.json", const std::string& binary = "");

  // Every message of the core's record, in order.
  std::vector<CoreMessage> Record() const;
  // One request to the plugin's served pipe; the transaction id is "tx-<last path segment>"
  // unless given.
  PluginAnswer Ask(const std::string& path, std::optional<std::string> body = std::nullopt,
                   const std::string& tx = "");

  std::filesystem::path dir_;
  std::unique_ptr<Process> core_, plugin_;

 private:
  std::string tag_;
};

// A directly reached ESXi host (user "root") and a vCenter managing one host (user "administrator",
// `vcVMs` machines), both started with the launcher arguments `extra`. A simulator that does not
// start fails the test (use it under ASSERT_NO_FATAL_FAILURE).
void StartEsxAndVCenter(std::unique_ptr<testing::VsphereSim>& esx, std::unique_ptr<testing::VsphereSim>& vc,
                        const std::string& esxPassword, const std::string& vcPassword,
                        const std::vector<std::string>& extra, int vcVMs);

// Entry of the host list the core hands out.
nlohmann::json HostEntry(const std::string& uuid, const std::string& address, const std::string& user,
                         const std::string& pass, const std::string& vcenter, const std::string& regid);

// Reads a simulator's host systems with `paths`, in the server's order, through the plugin's own
// monitoring service, and hands them to `use` with the connection (a short login, logged out
// afterwards). A failure is reported as a test failure and `use` is not called.
void WithHostSystems(const testing::VsphereSim& sim, const std::string& user, const std::string& pass,
                     const std::vector<std::string>& paths,
                     const std::function<void(vsphere::Client&, const std::vector<vsphere::ObjectContent>&)>& use);

// The hardware UUIDs of a simulator's host systems, in the server's order.
std::vector<std::string> HardwareUUIDs(const testing::VsphereSim& sim, const std::string& user,
                                       const std::string& pass);

// Open sessions and event history collectors on a simulator; -1 when it cannot tell.
int Sessions(const testing::VsphereSim& sim);
int EventCollectors(const testing::VsphereSim& sim);

}  // namespace vmwp::test
