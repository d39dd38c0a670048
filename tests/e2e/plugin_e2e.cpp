#include "e2e/plugin_e2e.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "common/logger/logger.h"
#include "common/pipes/pipe.h"
#include "common/protocol/http.h"
#include "common/runtime/context.h"
#include "common/runtime/timeutil.h"
#include "model/host.h"
#include "vmware/metrics.h"

namespace vmwp::test {

using namespace std::chrono_literals;

std::string CoreMessage::H(const std::string& k) const {
  auto it = headers.find(k);
  return it == headers.end() ? "<absent>" : it->second;
}

void PluginE2E::SetUp() {
  dir_ = std::filesystem::path("/tmp") / ("vmwp-" + tag_ + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(dir_);
}

void PluginE2E::TearDown() {
  if (plugin_ && plugin_->Running()) {
    Ask("/vmware/shutdown");
    EXPECT_EQ(plugin_->Wait(30s), 0);
  }
  plugin_.reset();
  core_.reset();
  std::filesystem::remove_all(dir_);
}

std::string PluginE2E::Read(const std::string& name) const {
  std::ifstream in(P(name));
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

void PluginE2E::WriteFile(const std::string& name, const std::string& text) const {
  const std::string tmp = P(name) + ".tmp";
  std::ofstream(tmp) << text;
  std::filesystem::rename(tmp, P(name));
}

std::vector<std::string> PluginE2E::Env() const {
  const char* certs = std::getenv("SSL_CERT_FILE");
  return {"VMWP_PIPE_DIR=" + dir_.string(), "SSL_CERT_FILE=" + std::string(certs ? certs : "")};
}

void PluginE2E::StartCore(const std::vector<std::string>& extra) {
  std::vector<std::string> args{VMWP_CORE_SIM_BINARY, "--hosts", P("hosts.json"), "--record", P("record.jsonl"),
                                "--pipe", P("core.sock")};
  args.insert(args.end(), extra.begin(), extra.end());
  core_ = std::make_unique<Process>(args, dir_.string(), Env(), P("core.out"), P("core.err"));
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(P("core.sock")); }, 10s)) << Read("core.err");
}

void PluginE2E::StartPlugin(const std::string& config, const std::string& binary) {
  plugin_ = std::make_unique<Process>(
      std::vector<std::string>{binary.empty() ? VMWP_PLUGIN_BINARY : binary, P(config), P("plugin.log"),
                               P("plugin.sock"), P("core.sock")},
      dir_.string(), Env(), P("plugin.out"), P("plugin.err"));
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(P("plugin.sock")); }, 30s)) << Read("plugin.log");
}

std::vector<CoreMessage> PluginE2E::Record() const {
  std::vector<CoreMessage> out;
  std::ifstream in(P("record.jsonl"));
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object()) continue;  // a line still being written
    CoreMessage m;
    m.path = j.value("path", "");
    m.status = j.value("status", 0);
    if (auto t = ParseRFC3339(j.value("time", "")); t) m.at = static_cast<double>(t->unix_sec) + t->nsec / 1e9;
    if (j.contains("headers") && j["headers"].is_object())
      for (auto& [k, v] : j["headers"].items())
        if (v.is_array() && !v.empty() && v[0].is_string()) m.headers[k] = v[0].get<std::string>();
    if (m.Has("Zelbarine-Plugin-Task-Body")) {
      m.raw = m.H("Zelbarine-Plugin-Task-Body");
      m.body = nlohmann::json::parse(m.raw, nullptr, false);
    }
    out.push_back(std::move(m));
  }
  return out;
}

PluginAnswer PluginE2E::Ask(const std::string& path, std::optional<std::string> body, const std::string& tx) {
  PluginAnswer a;
  protocol::Request req;
  req.Path = path;
  req.Headers.SetKeyValue("X-Request-Id", tx.empty() ? "tx-" + path.substr(path.rfind('/') + 1) : tx);
  req.Body = std::move(body);
  auto conn = pipes::GetPipeClient().DialPipe(P("plugin.sock"), 30s);
  EXPECT_TRUE(conn) << conn.error().Text();
  if (!conn) return a;
  (*conn)->SetDeadline(pipes::Clock::now() + 2min);
  protocol::clientHTTP codec(**conn, **conn);
  EXPECT_FALSE(codec.SendRequest(req));
  auto resp = codec.ReceiveResponse();
  a.at = std::chrono::steady_clock::now();
  (void)(*conn)->Close();
  EXPECT_TRUE(resp) << resp.error().Text();
  if (!resp) return a;
  a.status = resp->Status;
  for (const auto& [k, vs] : resp->Headers)
    if (!vs.empty()) a.headers[k] = vs[0];
  a.body = resp->Body.value_or("");
  return a;
}

void StartEsxAndVCenter(std::unique_ptr<testing::VsphereSim>& esx, std::unique_ptr<testing::VsphereSim>& vc,
                        const std::string& esxPassword, const std::string& vcPassword,
                        const std::vector<std::string>& extra, int vcVMs) {
  testing::VsphereSimOptions e;
  e.username = "root";
  e.password = esxPassword;
  e.extra_args = extra;
  auto es = testing::VsphereSim::Start(e);
  ASSERT_TRUE(es) << es.error().Text();
  esx = std::move(*es);
  testing::VsphereSimOptions v;
  v.model = "vcenter";
  v.hosts = 1;
  v.clusters = 0;
  v.vms = vcVMs;
  v.username = "administrator";
  v.password = vcPassword;
  v.extra_args = extra;
  auto vs = testing::VsphereSim::Start(v);
  ASSERT_TRUE(vs) << vs.error().Text();
  vc = std::move(*vs);
}

nlohmann::json HostEntry(const std::string& uuid, const std::string& address, const std::string& user,
                         const std::string& pass, const std::string& vcenter, const std::string& regid) {
  return {{"regID", regid},
          {"address", address},
          {"username", user},
          {"password", pass},
          {"uuid", uuid},
          {"guid", "guid-" + uuid.substr(0, 8)},
          {"targetIPs", nlohmann::json::array()},
          {"vcenterIP", vcenter},
          {"KeyName", "entry-" + uuid.substr(0, 4)}};
}

void WithHostSystems(const testing::VsphereSim& sim, const std::string& user, const std::string& pass,
                     const std::vector<std::string>& paths,
                     const std::function<void(vsphere::Client&, const std::vector<vsphere::ObjectContent>&)>& use) {
  logger::Config lc;
  lc.Name = "e2e-probe-" + sim.HostPort();
  lc.Dest = logger::Destination::Discard;
  auto log = logger::Create(lc);
  vmware::metrics m(log ? **log : logger::Get());
  model::Host h;
  h.Address = sim.HostPort();
  h.Username = user;
  h.Password = pass;
  auto conn = m.NewClient(Context(), h);
  EXPECT_TRUE(conn) << conn.error().Text();
  if (!conn) return;
  auto systems = m.HostSystems(Context(), **conn, h, paths);
  EXPECT_TRUE(systems) << systems.error().Text();
  if (systems) use(**conn, *systems);
}

std::vector<std::string> HardwareUUIDs(const testing::VsphereSim& sim, const std::string& user,
                                       const std::string& pass) {
  std::vector<std::string> out;
  WithHostSystems(sim, user, pass, {"summary"}, [&](vsphere::Client&, const std::vector<vsphere::ObjectContent>& hs) {
    for (const auto& s : hs) out.push_back(s.String("summary.hardware.uuid"));
  });
  return out;
}

int Sessions(const testing::VsphereSim& sim) {
  auto n = sim.SessionCount();
  return n ? *n : -1;
}

int EventCollectors(const testing::VsphereSim& sim) {
  auto n = sim.EventCollectorCount();
  return n ? *n : -1;
}

}  // namespace vmwp::test
