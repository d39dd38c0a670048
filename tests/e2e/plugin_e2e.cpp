/*
 * Test harness that runs the plugin binary as a child process against a simulated agent core and
 * vSphere simulators, all inside one scratch directory per test. SetUp creates the directory, the
 * test writes its configuration, StartCore and then StartPlugin launch the processes, and TearDown
 * stops them in the reverse order and checks how they ended. Requests go to the plugin through Ask
 * on its pipe; what the plugin sends on its own is read back from the file the core simulator
 * records, through Record. The free functions start simulators, query them for expected values and
 * sort recorded messages into kinds.
 */
#include "e2e/plugin_e2e.h"

#include <signal.h>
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

// A missing header reads as a visible marker instead of an empty string, so a failed comparison
// shows whether the header was absent or just empty.
std::string CoreMessage::H(const std::string& k) const {
  auto it = headers.find(k);
  return it == headers.end() ? "<absent>" : it->second;
}

void PluginE2E::SetUp() {
  // The process id keeps test binaries running at the same time apart. Within one process the same
  // tag gives the same path, hence the removal of leftovers first.
  dir_ = std::filesystem::path("/tmp") / ("vmwp-" + tag_ + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(dir_);
}

// The plugin is stopped while the core still runs, so the other end of its pipe is there during
// its shutdown.
void PluginE2E::TearDown() {
  if (plugin_) {
    // Asked only of a running plugin: Ask expects a connection and would add a failure of its own
    // that hides the exit code.
    if (plugin_->Running()) Ask("/vmware/shutdown");
    // Also when the plugin ended before: how it ended is part of every test.
    EXPECT_EQ(plugin_->Wait(30s), expectedExit_) << "the plugin's exit code\n" << Read("plugin.err");
    ExpectNoSanitizerReport("plugin.err");
  }
  plugin_.reset();
  if (core_) StopCore();
  // VMWP_E2E_KEEP=1 keeps the run directory (logs, record) for a look after the run.
  if (const char* keep = std::getenv("VMWP_E2E_KEEP"); keep == nullptr || std::string(keep) != "1")
    std::filesystem::remove_all(dir_);
}

// May be called in the middle of a test. The process handle is dropped at the end, so TearDown
// then finds nothing left to stop.
void PluginE2E::StopCore() {
  if (!core_) return;
  if (core_->Running()) core_->Signal(SIGTERM);
  EXPECT_EQ(core_->Wait(30s), 0) << "the core simulator's exit code\n" << Read("core.err");
  ExpectNoSanitizerReport("core.err");
  core_.reset();
}

void PluginE2E::ExpectNoSanitizerReport(const std::string& name) const {
  const std::string text = Read(name);
  // AddressSanitizer, LeakSanitizer, ThreadSanitizer ("WARNING: ThreadSanitizer") and UBSan.
  for (const char* mark : {"Sanitizer", "runtime error:"}) {
    EXPECT_EQ(text.find(mark), std::string::npos) << name << " holds a sanitizer report:\n" << text;
  }
}

// A file that does not exist reads as an empty string, so a log can be polled before its process
// has created it.
std::string PluginE2E::Read(const std::string& name) const {
  std::ifstream in(P(name));
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

void PluginE2E::WriteFile(const std::string& name, const std::string& text) const {
  // Written beside the target and renamed over it, so a process reading the file at that moment
  // sees the old text or the new one, not a part.
  const std::string tmp = P(name) + ".tmp";
  std::ofstream(tmp) << text;
  std::filesystem::rename(tmp, P(name));
}

std::vector<std::string> PluginE2E::Env() const {
  const char* certs = std::getenv("SSL_CERT_FILE");
  return {"VMWP_PIPE_DIR=" + dir_.string(), "SSL_CERT_FILE=" + std::string(certs ? certs : "")};
}

void PluginE2E::StartCore(const std::vector<std::string>& extra) {
  std::vector<std::string> argv{VMWP_CORE_SIM_BINARY, "--hosts", P("hosts.json"), "--record", P("record.jsonl"),
                                "--pipe", P("core.sock")};
  argv.insert(argv.end(), extra.begin(), extra.end());
  core_ = std::make_unique<Process>(argv, dir_.string(), Env(), P("core.out"), P("core.err"));
  // The socket file appearing is the sign that the simulator is up. A fatal failure here only
  // leaves this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE.
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(P("core.sock")); }, 10s)) << Read("core.err");
}

// The configuration is named relative to the run directory, while a given binary is used as a full
// path; an empty one means the built plugin.
void PluginE2E::StartPlugin(const std::string& config, const std::string& binary) {
  plugin_ = std::make_unique<Process>(
      std::vector<std::string>{binary.empty() ? VMWP_PLUGIN_BINARY : binary, P(config), P("plugin.log"),
                               P("plugin.sock"), P("core.sock")},
      dir_.string(), Env(), P("plugin.out"), P("plugin.err"));
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(P("plugin.sock")); }, 30s)) << Read("plugin.log");
}

std::string PluginE2E::InstallBinaryWithCounters() const {
  std::filesystem::create_directories(dir_ / "bin");
  const std::string binary = (dir_ / "bin" / "vmware_agent_plugin").string();
  std::error_code ec;
  std::filesystem::create_hard_link(VMWP_PLUGIN_BINARY, binary, ec);
  // Hard links cannot cross file systems, so a build tree on another one than /tmp gets a copy.
  if (ec) std::filesystem::copy_file(VMWP_PLUGIN_BINARY, binary);
  std::ofstream(dir_ / "bin" / "vmware_perf_counter_cfg.json")
      << R"({"performancePaths":[{"type":"host","path":{"object":"cpu","counter":"usage.average","instance":"*"}}]})";
  return binary;
}

// Reads only what was added since the last call and keeps the parsed messages, since tests poll
// this many times a second on a growing file. The result is a copy, so callers may move messages
// out of it.
std::vector<CoreMessage> PluginE2E::Record() const {
  std::lock_guard<std::mutex> lk(recordMu_);
  std::ifstream in(P("record.jsonl"), std::ios::binary);
  if (in) {
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < recordedBytes_) {  // a new record file: start over
      recorded_.clear();
      recordedBytes_ = 0;
    }
    in.seekg(recordedBytes_);
    for (std::string line; std::getline(in, line);) {
      // The offset is not advanced for such a line, so the next call reads it again from its first
      // byte.
      if (in.eof()) break;  // no line end yet: a line still being written, read it next time
      // The extra one is the line feed getline removed: a line of 120 bytes moves the offset by
      // 121. Advancing before the parse means a line that is not JSON is skipped once, not
      // retried.
      recordedBytes_ += static_cast<std::streamoff>(line.size()) + 1;
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_object()) continue;
      CoreMessage m;
      m.path = j.value("path", "");
      m.status = j.value("status", 0);
      // Seconds since the Unix epoch with the nanoseconds as fraction: 10 s and 500000000 ns give
      // 10.5.
      if (auto t = ParseRFC3339(j.value("time", "")); t) m.at = static_cast<double>(t->unix_sec) + t->nsec / 1e9;
      if (j.contains("headers") && j["headers"].is_object())
        for (auto& [k, v] : j["headers"].items())
          if (v.is_array() && !v.empty() && v[0].is_string()) m.headers[k] = v[0].get<std::string>();
      if (m.Has("Zelbarine-Plugin-Task-Body")) {
        m.raw = m.H("Zelbarine-Plugin-Task-Body");
        // A task body that is not JSON leaves a discarded value here, which is neither object nor
        // array; raw still holds the text.
        m.body = nlohmann::json::parse(m.raw, nullptr, false);
      }
      recorded_.push_back(std::move(m));
    }
  }
  return recorded_;
}

// Sends one request over a connection of its own and waits for the answer. On failure the test is
// marked failed and the answer comes back without a status from the plugin. Without a transaction
// id one is made from the last path segment: "/vmware/shutdown" gives "tx-shutdown".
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
  // The call returns an error value, so false means the request was sent.
  EXPECT_FALSE(codec.SendRequest(req));
  auto resp = codec.ReceiveResponse();
  // Taken as soon as the answer is in, so tests can measure how long afterwards the data follows.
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

void StartAtPort443(int net, const std::string& tlsDir, testing::VsphereSimOptions o,
                    std::unique_ptr<testing::VsphereSim>& sim, std::string& ip) {
  ip = "127." + std::to_string(net) + "." + std::to_string((::getpid() >> 8) & 255) + "." +
       std::to_string(::getpid() % 253 + 1);
  std::filesystem::create_directories(tlsDir);
  // The address goes into subjectAltName because TLS clients match an IP address against that, not
  // against the common name.
  auto gen = RunProcess({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                         "-nodes", "-days", "2", "-subj", "/CN=vsphere-sim", "-addext", "subjectAltName=IP:" + ip,
                         "-keyout", tlsDir + "/key.pem", "-out", tlsDir + "/cert.pem"},
                        tlsDir);
  ASSERT_EQ(gen.exit_code, 0) << gen.err;
  o.extra_args.push_back("--listen=" + ip + ":443");
  o.extra_args.push_back("--tls-dir=" + tlsDir);
  auto s = testing::VsphereSim::Start(o);
  ASSERT_TRUE(s) << s.error().Text();
  sim = std::move(*s);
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

// Connects with the plugin's own vSphere code and hands the host systems to the callback, which
// runs before this returns; the client and objects it receives must not be kept beyond it. If
// connecting or reading fails, the callback is not run and the caller's result stays empty.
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

// Looks at the first host only. With several machines powered on the last one listed wins; with
// none the result is empty.
std::string PoweredOnMachine(const testing::VsphereSim& sim, const std::string& user, const std::string& pass) {
  std::string instance;
  WithHostSystems(sim, user, pass, {"vm"}, [&](vsphere::Client& c, const std::vector<vsphere::ObjectContent>& hs) {
    auto vms = c.Retrieve(Context(), hs.at(0).Refs("vm"), {"config.instanceUuid", "runtime.powerState"});
    ASSERT_TRUE(vms) << vms.error().Text();
    for (const auto& vm : *vms)
      if (vm.String("runtime.powerState") == "poweredOn") instance = vm.String("config.instanceUuid");
  });
  return instance;
}

std::vector<std::string> HardwareUUIDs(const testing::VsphereSim& sim, const std::string& user,
                                       const std::string& pass) {
  std::vector<std::string> out;
  WithHostSystems(sim, user, pass, {"summary"}, [&](vsphere::Client&, const std::vector<vsphere::ObjectContent>& hs) {
    for (const auto& s : hs) out.push_back(s.String("summary.hardware.uuid"));
  });
  return out;
}

// Maps loop names, as used in broadcastInterval, to broker paths. The paths must stay distinct,
// because Kind searches this map backwards from path to name.
const std::map<std::string, std::string>& LoopBrokers() {
  static const std::map<std::string, std::string> brokers = {
      {"performance", "/performance"},       {"services", "/services"},
      {"events", "/events"},                 {"sensors", "/sensors"},
      {"datastores", "/datastores"},         {"asset", "/asset"},
      {"systemstate", "/systemstate"},       {"hostsInventory", "/hostsInventory"},
      {"relations", "/relations"},           {"hostsPerformance", "/hostsPerformance"},
      {"genericperformancecounterinfo", "/generic"}};
  return brokers;
}

nlohmann::json EveryLoopConfig(const std::string& period) {
  const auto& b = LoopBrokers();
  // These two loops have no broker path in the map, so they are added by hand.
  nlohmann::json intervals = {{"hostsInfo", period}, {"vcenterInfo", period}};
  for (const auto& [name, broker] : b) intervals[name] = period;
  // The brokerPath keys differ from the loop names in places, such as "service" for "services", so
  // they are spelled out; at() throws if a loop is renamed in the map only.
  return {
      {"logLevel", "debug"},
      {"watchdog", {{"pingInterval", period}, {"maxAttemptInterval", "2s"}}},
      {"reconnectMaxInterval", "2s"},
      {"enableRealTimeEvent", true},
      {"broadcastInterval", intervals},
      {"snapshotIntervalInSecond", {{"hostsInfo", 1}, {"services", 1}, {"datastore", 1}}},
      {"brokerPath",
       {{"performance", b.at("performance")},
        {"service", b.at("services")},
        {"event", b.at("events")},
        {"sensor", b.at("sensors")},
        {"datastore", b.at("datastores")},
        {"asset", b.at("asset")},
        {"systemstate", b.at("systemstate")},
        {"hostsInventory", b.at("hostsInventory")},
        {"relations", b.at("relations")},
        {"hostsPerformance", b.at("hostsPerformance")},
        {"performanceCounterBrokerPath", b.at("genericperformancecounterinfo")},
        {"action", "/action"}}},
      {"pluginPath", {{"action", "/vmware/action"}, {"reloadConfig", "/vmware/reloadConfig"}}},
  };
}

// The order of the checks matters: the vCenter header and the broker path are tried first, and
// only a data message matching neither is judged by its body being an array.
std::string Kind(const CoreMessage& m) {
  if (m.path == "/vmware/heartbeat")
    return m.H("Zelbarine-Communication-Method") == "DELETE" ? "deregistration" : "heartbeat";
  if (m.path != "/vmware/data") return m.path;
  if (m.Has("Zelbarine-Vcenter-Id")) return "vcenterInfo";
  const std::string broker = m.H("Zelbarine-Plugin-Broker-Path");
  for (const auto& [name, b] : LoopBrokers())
    if (b == broker) return name;
  if (m.body.is_array()) return "hostsInfo";
  return "data " + broker;
}

// The kinds a run with EveryLoopConfig can be checked against: the eleven loops of the map and
// three without a broker. Deregistration is left out, as it is no loop.
std::set<std::string> EveryKind() {
  std::set<std::string> out = {"heartbeat", "hostsInfo", "vcenterInfo"};
  for (const auto& [name, broker] : LoopBrokers()) out.insert(name);
  return out;
}

// Passing the record's size at some moment as `from` limits the result to messages the core
// answered with 200 after it.
std::set<std::string> AcceptedKinds(const std::vector<CoreMessage>& record, size_t from) {
  std::set<std::string> out;
  for (size_t i = from; i < record.size(); ++i)
    if (record[i].status == 200) out.insert(Kind(record[i]));
  return out;
}

namespace {
// The error_code forms keep a process that ends during the scan from throwing; a directory that
// cannot be opened counts as 0.
int Entries(const std::string& dir) {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}
}  // namespace

// Threads, open descriptors and resident memory, the first two counted as entries under /proc.
ProcFigures Figures(int pid) {
  const std::string p = "/proc/" + std::to_string(pid);
  return {Entries(p + "/task"), Entries(p + "/fd"), StatusKiB(pid, "VmRSS")};
}

// A failed query gives -1, which no real count equals, and also marks the test failed, even when a
// polling caller succeeds on a later try.
int Sessions(const testing::VsphereSim& sim) {
  auto n = sim.SessionCount();
  EXPECT_TRUE(n) << n.error().Text();
  return n ? *n : -1;
}

int EventCollectors(const testing::VsphereSim& sim) {
  auto n = sim.EventCollectorCount();
  EXPECT_TRUE(n) << n.error().Text();
  return n ? *n : -1;
}

}  // namespace vmwp::test
