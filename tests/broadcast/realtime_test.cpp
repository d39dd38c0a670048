// The real-time event broadcaster over a real facade and simulated servers: what a change of a
// machine sends (relations, then the guest), in which order and with which headers; what a
// removal and an unrelated event send; that a cancelled start sends nothing more and leaves no
// session or event collector; that a restart answers each event once; that a lost session is
// logged in again; that the records of one server share one session, one event collector and a
// few threads, and a vCenter's events reach the handlers of their own host only; and that a
// listener heals by itself: a host that was down at start, and a server restarted on its port,
// are followed again once they answer.
#include "broadcast/realtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/fakes/capture_log.h"
#include "support/vsphere_sim.h"

namespace vmwp::broadcast {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using vmwp::testing::VsphereSim;
using vmwp::testing::VsphereSimOptions;
using Steady = std::chrono::steady_clock;

const std::string kUser = "watcher";
const std::string kPassword = "ev3nts/pass";

struct Sent {
  std::string group, path;
  agent::ExtraHeaders headers;
  nlohmann::json data;
  bool validate;
  Steady::time_point at;
  std::string H(const std::string& k) const {
    auto it = headers.find(k);
    return it == headers.end() ? "<absent>" : it->second;
  }
};

class RecordingBroadcaster final : public BroadcasterSer {
 public:
  Delivery BroadcastToAgentCore(std::string_view group, std::string_view path, const agent::ExtraHeaders& headers,
                                const agent::JSONValue& data, bool validate) override {
    auto text = data.Marshal();
    std::lock_guard<std::mutex> lk(mu_);
    sent_.push_back({std::string(group), std::string(path), headers,
                     nlohmann::json::parse(text ? *text : "null", nullptr, false), validate, Steady::now()});
    return Delivery::kAccepted;
  }
  std::vector<Sent> All() {
    std::lock_guard<std::mutex> lk(mu_);
    return sent_;
  }
  size_t Size() { return All().size(); }
  // What was sent since message `from`.
  std::vector<Sent> Since(size_t from) {
    auto all = All();
    return std::vector<Sent>(all.begin() + std::min(from, all.size()), all.end());
  }

 private:
  std::mutex mu_;
  std::vector<Sent> sent_;
};

// The relations stand-in: the host system it was given (name and machine count).
struct RelationsProbe {
  std::string HostSystem;
  int Machines = 0;
};
constexpr auto JsonFields(const RelationsProbe*) {
  return std::tuple{json::Field("hostSystem", &RelationsProbe::HostSystem),
                    json::Field("machines", &RelationsProbe::Machines)};
}
class relationsProbe final : public vmware::NonVirtualizationMetrics {
 public:
  model::AnyRecord GetData(const std::string&) override { return vmware::Envelope(*cli_, probe_); }
  void SetAttribute(const Context&, vsphere::Client& cli, const model::Host&, const vsphere::ObjectContent& mo,
                    const model::PerformanceCounterConfig&) override {
    cli_ = &cli;
    probe_ = {mo.String("summary.config.name"), static_cast<int>(mo.Refs("vm").size())};
  }

 private:
  vsphere::Client* cli_ = nullptr;
  RelationsProbe probe_;
};

struct GuestProbe {
  std::string Machine;
};
constexpr auto JsonFields(const GuestProbe*) { return std::tuple{json::Field("machine", &GuestProbe::Machine)}; }

bool WaitUntil(const std::function<bool()>& f, Duration limit) {
  for (auto until = Steady::now() + limit; Steady::now() < until; std::this_thread::sleep_for(50ms))
    if (f()) return true;
  return f();
}

// Threads of this process now.
int Threads() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// A port nobody listens on now, for a simulator to be started on later.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

std::unique_ptr<vsphere::Client> ConnectTo(const VsphereSim& sim, const std::string& user, const std::string& pass) {
  auto c = vsphere::Client::Connect(Context(), "https://" + testing::EscapeUserInfo(user) + ":" +
                                                   testing::EscapeUserInfo(pass) + "@" + sim.HostPort() + "/sdk");
  EXPECT_TRUE(c.ok()) << c.error().Text();
  return c.ok() ? std::move(*c) : nullptr;
}

// A machine of the server and the host system it runs on.
struct Machine {
  vsphere::ManagedObjectReference ref, host;
};
std::vector<Machine> Machines(vsphere::Client& peer) {
  std::vector<Machine> out;
  auto view = peer.CreateContainerView(Context(), peer.Content().RootFolder, {"VirtualMachine"}, true);
  EXPECT_TRUE(view.ok());
  if (!view.ok()) return out;
  auto vms = peer.RetrieveView(Context(), *view, "VirtualMachine", {"name", "runtime.host"});
  EXPECT_TRUE(vms.ok());
  (void)peer.DestroyView(Context(), *view);
  if (vms.ok())
    for (auto& v : *vms) out.push_back({v.Obj(), v.Ref("runtime.host")});
  return out;
}

// What every test here has: the recording sender, the facade and its broadcaster, the managed
// hosts and the starts.
class Listening : public ::testing::Test {
 protected:
  void SetUp() override {
    bp_.Relations = "/relations";
    bp_.HostsInventory = "/hostsInventory";
  }
  void TearDown() override { Stop(); }
  // Cancels every start and waits for everything of them.
  void Stop() {
    for (auto& c : cancels_) c();
    cancels_.clear();
    broadcaster_.reset();
  }

  realTimeEventBroadcaster& Broadcaster() {
    if (!broadcaster_) {
      hosts::MetricsDeps deps;
      deps.hosts = &hosts_;
      deps.realTime.relations = vmware::MakeCollector<relationsProbe>();
      deps.realTime.guest = [](const Context&, const std::string&, vsphere::Client& conn,
                               const vsphere::ManagedObjectReference& vm,
                               const vsphere::ObjectContent&) -> Result<model::AnyRecord> {
        return vmware::Envelope(conn, GuestProbe{vm.Value});
      };
      deps.realTime.timings = timings_;
      std::shared_ptr<hosts::Metrics> facade = hosts::NewHostsMetrics(*log_, service_, nullptr, std::move(deps));
      broadcaster_ = std::make_unique<realTimeEventBroadcaster>(facade, "/vmware/data", common_, *log_);
    }
    return *broadcaster_;
  }
  // Starts listening under a new context; returns its cancel.
  CancelFunc Start(const std::string& tx) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancels_.push_back(cancel);
    Broadcaster().StartRealTimeEventListener(ctx, tx, bp_);
    return cancel;
  }
  // Waits until nothing has been sent for `quiet`.
  void Settle(Duration quiet = 1200ms) {
    size_t n = common_->Size();
    auto still = Steady::now();
    while (Steady::now() - still < quiet) {
      std::this_thread::sleep_for(100ms);
      if (common_->Size() != n) {
        n = common_->Size();
        still = Steady::now();
      }
    }
  }
  bool WaitForCount(size_t from, size_t n, Duration limit = 5s) {
    for (auto until = Steady::now() + limit; Steady::now() < until; std::this_thread::sleep_for(50ms))
      if (common_->Since(from).size() >= n) return true;
    return false;
  }
  // A simulator with the tests' credentials; null, with a failure, when it does not start.
  static std::unique_ptr<VsphereSim> StartSim(VsphereSimOptions o) {
    o.username = kUser;
    o.password = kPassword;
    auto sim = VsphereSim::Start(o);
    EXPECT_TRUE(sim.ok()) << sim.error().Text();
    return sim.ok() ? std::move(*sim) : nullptr;
  }
  static model::Host Record(const std::string& address, const std::string& uuid, const std::string& vcenter = "") {
    model::Host h;
    h.Address = address;
    h.VCenterIP = vcenter;
    h.Username = kUser;
    h.Password = kPassword;
    h.UUID = uuid;
    h.RegID = "reg-" + uuid;
    return h;
  }

  static vmware::RealTimeTimings ShortPauses() {
    vmware::RealTimeTimings t;
    t.guestDelay = 200ms;
    t.createdGuestDelay = 400ms;
    return t;
  }

  vmware::RealTimeTimings timings_ = ShortPauses();
  std::pair<logger::Log*, std::shared_ptr<fakes::CaptureWriter>> captured_ = fakes::CaptureLogger();
  logger::Log* log_ = captured_.first;
  std::shared_ptr<fakes::CaptureWriter> lines_ = captured_.second;
  vmware::metrics service_{*log_};
  model::ManagedHostList hosts_;
  config::BrokerPath bp_;
  std::shared_ptr<RecordingBroadcaster> common_ = std::make_shared<RecordingBroadcaster>();
  std::unique_ptr<realTimeEventBroadcaster> broadcaster_;
  std::vector<CancelFunc> cancels_;
};

// One simulated ESXi host, shared by the tests, with one managed host on it.
class RealTime : public Listening {
 protected:
  static void SetUpTestSuite() {
    VsphereSimOptions o;
    o.extra_args = {"--host-ips=self", "--guest-ops"};
    sim_ = StartSim(o);
  }
  static void TearDownTestSuite() { sim_.reset(); }

  void SetUp() override {
    Listening::SetUp();
    ASSERT_NE(sim_, nullptr);
    ASSERT_NO_FATAL_FAILURE(Connect());
    for (const Machine& m : Machines(*peer_)) machines_.push_back(m.ref);
    ASSERT_FALSE(machines_.empty());
    baseline_ = Sessions();
    // A collector of a session ended by an earlier test stays in the simulator.
    collectorsBase_ = leftCollectors_ = Collectors();
    model::Host h = Record(sim_->HostPort(), "esx-uuid-7");
    h.RegID = "reg-7";
    hosts_.Replace({h});
  }
  void TearDown() override {
    Stop();
    EXPECT_EQ(Sessions(), baseline_) << "the listeners' sessions are logged out";
    EXPECT_EQ(Collectors(), leftCollectors_) << "no event history collector is left";
    EXPECT_FALSE(lines_->Has(kPassword));
  }

  void Connect() {
    peer_ = ConnectTo(*sim_, kUser, kPassword);
    ASSERT_NE(peer_, nullptr);
  }
  // A count the simulator cannot give fails the test (and -1 then passes no bound silently).
  static int Sessions() {
    auto n = sim_->SessionCount();
    EXPECT_TRUE(n.ok()) << n.error().Text();
    return n.ok() ? *n : -1;
  }
  static int Collectors() {
    auto n = sim_->EventCollectorCount();
    EXPECT_TRUE(n.ok()) << n.error().Text();
    return n.ok() ? *n : -1;
  }

  static std::unique_ptr<VsphereSim> sim_;
  std::unique_ptr<vsphere::Client> peer_;
  std::vector<vsphere::ManagedObjectReference> machines_;
  int baseline_ = 0;
  int collectorsBase_ = 0;
  int leftCollectors_ = 0;
};
std::unique_ptr<VsphereSim> RealTime::sim_;

void ExpectIdentity(const Sent& m, const std::string& address, const std::string& broker, const std::string& tx) {
  EXPECT_EQ(m.group, "");
  EXPECT_EQ(m.path, "/vmware/data");
  EXPECT_FALSE(m.validate);
  EXPECT_EQ(m.H("Zelbarine-Esxi-Host-Id"), "esx-uuid-7");
  EXPECT_EQ(m.H("Zelbarine-Ipaddress"), address);
  EXPECT_EQ(m.H("Zelbarine-Regid"), "reg-7");
  EXPECT_EQ(m.H("Zelbarine-Plugin-Broker-Path"), broker);
  EXPECT_EQ(m.H("X-Request-Id"), tx);
}

TEST_F(RealTime, EveryPowerChangeSendsRelationsThenTheGuest) {
  // A start answers the events of the page as the server has it at once (machines created and
  // powered on when the simulator started).
  Start("tx-rt");
  ASSERT_TRUE(WaitForCount(0, 2)) << lines_->All();
  auto first = common_->All();
  EXPECT_EQ(first[0].H("Zelbarine-Plugin-Broker-Path"), "/relations");
  EXPECT_EQ(first[1].H("Zelbarine-Plugin-Broker-Path"), "/hostsInventory");
  Settle();

  struct Change {
    const char* name;
    std::function<Error()> act;
  };
  const std::vector<Change> changes = {
      {"power off", [&] { return peer_->PowerOffVM(Context(), machines_[0]); }},
      {"power on", [&] { return peer_->PowerOnVM(Context(), machines_[0]); }},
      {"suspend", [&] { return peer_->SuspendVM(Context(), machines_[0]); }},
      {"power on again", [&] { return peer_->PowerOnVM(Context(), machines_[0]); }},
      {"guest reboot", [&] { return peer_->RebootGuest(Context(), machines_[0]); }},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    const size_t from = common_->Size();
    ASSERT_FALSE(c.act());
    ASSERT_TRUE(WaitForCount(from, 2)) << lines_->All();
    Settle(600ms);
    auto got = common_->Since(from);
    ASSERT_EQ(got.size(), 2u) << "one relations and one guest message per change";
    ExpectIdentity(got[0], sim_->HostPort(), "/relations", "tx-rt");
    EXPECT_EQ(got[0].data["hostSystem"], "localhost.localdomain") << got[0].data;
    EXPECT_EQ(got[0].data["isVCenter"], false);
    ExpectIdentity(got[1], sim_->HostPort(), "/hostsInventory", "tx-rt");
    EXPECT_EQ(got[1].data["machine"], machines_[0].Value);
    EXPECT_GE(got[1].at - got[0].at, 180ms) << "the guest follows the relations after the pause";
  }
  EXPECT_EQ(Sessions(), baseline_ + 1) << "one session for the server";
  EXPECT_EQ(Collectors(), collectorsBase_ + 1);
}

TEST_F(RealTime, RemovalSendsRelationsOnlyAndOtherEventsNothing) {
  Start("tx-rm");
  Settle();
  // A login is an event of the host's server, but not of a machine.
  auto other = vsphere::Client::Connect(Context(), "https://" + testing::EscapeUserInfo(kUser) + ":" +
                                                       testing::EscapeUserInfo(kPassword) + "@" + sim_->HostPort() + "/sdk");
  ASSERT_TRUE(other.ok());
  other->reset();
  size_t from = common_->Size();
  Settle(800ms);
  EXPECT_TRUE(common_->Since(from).empty());

  const vsphere::ManagedObjectReference victim = machines_.back();
  ASSERT_FALSE(peer_->PowerOffVM(Context(), victim));
  ASSERT_TRUE(WaitForCount(from, 2));
  Settle(600ms);
  const int before = common_->Since(from)[0].data.value("machines", 0);
  from = common_->Size();
  auto task = peer_->Invoke(Context(), "Destroy_Task", victim);
  ASSERT_TRUE(task.ok()) << task.error().Text();
  ASSERT_TRUE(peer_->WaitForTask(Context(), task->First().AsRef()).ok());
  ASSERT_TRUE(WaitForCount(from, 1));
  Settle(800ms);
  auto got = common_->Since(from);
  ASSERT_EQ(got.size(), 1u) << "relations only";
  ExpectIdentity(got[0], sim_->HostPort(), "/relations", "tx-rm");
  EXPECT_EQ(got[0].data["machines"], before - 1) << "the host system was read again before the message";
  machines_.pop_back();
}

TEST_F(RealTime, ACancelledStartSendsNothingMoreAndARestartAnswersOnce) {
  CancelFunc first = Start("tx-old");
  Settle();
  first();
  // The cancelled listener has ended: it said so, logged out and left no collector.
  EXPECT_TRUE(WaitUntil([&] { return lines_->Has("Real time Event Context Canceled"); }, 10s));
  EXPECT_TRUE(WaitUntil([&] { return Sessions() == baseline_ && Collectors() == collectorsBase_; }, 10s));
  EXPECT_EQ(Sessions(), baseline_) << "the cancelled listener logged out";
  EXPECT_EQ(Collectors(), collectorsBase_);
  EXPECT_TRUE(lines_->Has("Config reload stopping listening to previous event change"));
  size_t from = common_->Size();
  ASSERT_FALSE(peer_->PowerOffVM(Context(), machines_[0]));
  Settle(800ms);
  EXPECT_TRUE(common_->Since(from).empty()) << "nothing of a cancelled start";

  Start("tx-new");
  Settle();
  from = common_->Size();
  ASSERT_FALSE(peer_->PowerOnVM(Context(), machines_[0]));
  ASSERT_TRUE(WaitForCount(from, 2));
  Settle(800ms);
  auto got = common_->Since(from);
  ASSERT_EQ(got.size(), 2u);
  for (const Sent& m : got) EXPECT_EQ(m.H("X-Request-Id"), "tx-new");
}

TEST_F(RealTime, ALostSessionIsLoggedInAgainAndNoEventIsAnsweredTwice) {
  Start("tx-lost");
  Settle();
  ASSERT_TRUE(sim_->TerminateSessions().ok());
  ASSERT_NO_FATAL_FAILURE(Connect());
  baseline_ = 1;  // this test's own client
  // The simulator keeps the collector of the ended session (no session can reach it any
  // more); a real server drops a session's collectors with the session.
  leftCollectors_ = Collectors();
  ASSERT_FALSE(peer_->PowerOffVM(Context(), machines_[0]));
  ASSERT_TRUE(WaitUntil([&] { return lines_->Has("Error Capturing Event : "); }, 10s)) << lines_->All();
  Settle();
  const size_t from = common_->Size();
  ASSERT_FALSE(peer_->PowerOnVM(Context(), machines_[0]));
  ASSERT_TRUE(WaitForCount(from, 2, 10s)) << lines_->All();
  Settle(800ms);
  auto got = common_->Since(from);
  ASSERT_EQ(got.size(), 2u) << "the stream followed again hands over only what is new";
  EXPECT_EQ(got[1].data["machine"], machines_[0].Value);
}

// A hundred records of one server: one session, one event collector and a few threads follow
// them all, and every change reaches every record, each with its own identity, relations first.
TEST_F(RealTime, AHundredRecordsOfOneServerShareOneSessionOneCollectorAndAFewThreads) {
  std::vector<model::Host> list;
  for (int i = 0; i < 100; ++i) list.push_back(Record(sim_->HostPort(), "rec-" + std::to_string(i)));
  hosts_.Replace(list);
  const int threadsBefore = Threads();
  Start("tx-100");
  ASSERT_TRUE(WaitUntil([&] { return Sessions() == baseline_ + 1 && Collectors() == collectorsBase_ + 1; }, 20s))
      << Sessions() << " sessions, " << Collectors() << " collectors\n" << lines_->All();
  Settle();
  // The forwarder, the server's listener and the workers (and, on a slow run, a start task still
  // ending): no thread per record.
  const int threads = Threads() - threadsBefore;
  EXPECT_LE(threads, 2 + 4 + 2) << "threads added by the start";
  EXPECT_GE(threads, 2);

  const size_t from = common_->Size();
  ASSERT_FALSE(peer_->PowerOffVM(Context(), machines_[0]));
  ASSERT_TRUE(WaitForCount(from, 200, 30s)) << common_->Since(from).size() << " messages";
  Settle(600ms);
  auto got = common_->Since(from);
  EXPECT_EQ(got.size(), 200u);
  std::map<std::string, std::vector<std::string>> byRecord;
  for (const Sent& m : got) {
    EXPECT_EQ(m.H("Zelbarine-Regid"), "reg-" + m.H("Zelbarine-Esxi-Host-Id"));
    byRecord[m.H("Zelbarine-Esxi-Host-Id")].push_back(m.H("Zelbarine-Plugin-Broker-Path"));
  }
  EXPECT_EQ(byRecord.size(), 100u);
  for (auto& [uuid, paths] : byRecord) {
    SCOPED_TRACE(uuid);
    EXPECT_EQ(paths, (std::vector<std::string>{"/relations", "/hostsInventory"}));
  }
  EXPECT_EQ(Sessions(), baseline_ + 1);
  EXPECT_EQ(Collectors(), collectorsBase_ + 1);
}

// A measurement, run by hand (--gtest_also_run_disabled_tests): fifty managed hosts on one
// simulated server share one listener, so every power change reaches fifty handlers on the few
// workers; how long until each relations message is handed to the sender.
TEST_F(RealTime, DISABLED_FiftyRecordsDelayFromAChangeToTheRelations) {
  std::vector<model::Host> list;
  for (int i = 0; i < 50; ++i) list.push_back(Record(sim_->HostPort(), "esx-uuid-" + std::to_string(i)));
  hosts_.Replace(list);
  Start("tx-50");
  ASSERT_TRUE(WaitUntil([&] { return Sessions() == baseline_ + 1 && Collectors() == collectorsBase_ + 1; }, 60s))
      << Sessions();
  Settle(3s);
  std::vector<double> delays;
  auto state = peer_->RetrieveOne(Context(), machines_[0], {"runtime.powerState"});
  ASSERT_TRUE(state.ok());
  bool on = state->String("runtime.powerState") == "poweredOn";
  for (int round = 0; round < 4; ++round) {
    const size_t from = common_->Size();
    const auto t0 = Steady::now();
    ASSERT_FALSE(on ? peer_->PowerOffVM(Context(), machines_[0]) : peer_->PowerOnVM(Context(), machines_[0]));
    on = !on;
    ASSERT_TRUE(WaitForCount(from, 100, 60s));
    Settle(1500ms);
    for (const Sent& m : common_->Since(from))
      if (m.H("Zelbarine-Plugin-Broker-Path") == "/relations")
        delays.push_back(std::chrono::duration<double>(m.at - t0).count());
  }
  std::sort(delays.begin(), delays.end());
  const double p50 = delays[delays.size() / 2], p95 = delays[delays.size() * 95 / 100], max = delays.back();
  std::printf("relations messages: %zu; delay p50 %.3f s, p95 %.3f s, max %.3f s\n", delays.size(), p50, p95, max);
  RecordProperty("p95_ms", std::to_string(static_cast<int>(p95 * 1000)));
}

// A vCenter with three hosts: two are managed (one of them by two records), the third is not.
// One session and one collector follow them; each event reaches the handlers of its own host.
class RealTimeVCenter : public Listening {
 protected:
  static void SetUpTestSuite() {
    port_ = FreePort();
    ASSERT_GT(port_, 0);
    VsphereSimOptions o;
    o.model = "vcenter";
    o.hosts = 3;
    o.clusters = 0;
    o.vms = 1;
    // Hosts in name order: DC0_H0 at the simulator's own address, DC0_H1 at its name, DC0_H2
    // somewhere nobody manages.
    const std::string p = std::to_string(port_);
    o.extra_args = {"--listen=127.0.0.1:" + p, "--host-ips=127.0.0.1:" + p + ",localhost:" + p + ",127.0.0.9:1"};
    sim_ = StartSim(o);
  }
  static void TearDownTestSuite() { sim_.reset(); }

  void SetUp() override {
    Listening::SetUp();
    ASSERT_NE(sim_, nullptr);
    peer_ = ConnectTo(*sim_, kUser, kPassword);
    ASSERT_NE(peer_, nullptr);
    auto view = peer_->CreateContainerView(Context(), peer_->Content().RootFolder, {"HostSystem"}, true);
    ASSERT_TRUE(view.ok());
    auto systems = peer_->RetrieveView(Context(), *view, "HostSystem", {"name"});
    ASSERT_TRUE(systems.ok());
    (void)peer_->DestroyView(Context(), *view);
    for (auto& h : *systems) hostNames_[h.Obj().Value] = h.String("name");
    machines_ = Machines(*peer_);
  }
  void TearDown() override {
    Stop();
    auto n = sim_->SessionCount();
    EXPECT_TRUE(n.ok() && *n == 1) << "only this test's own session is left";
    auto c = sim_->EventCollectorCount();
    EXPECT_TRUE(c.ok() && *c == 0);
  }
  // The machine of the host system named `name`.
  vsphere::ManagedObjectReference MachineOn(const std::string& name) {
    for (const Machine& m : machines_)
      if (hostNames_[m.host.Value] == name) return m.ref;
    ADD_FAILURE() << "no machine on " << name;
    return {};
  }

  static int port_;
  static std::unique_ptr<VsphereSim> sim_;
  std::unique_ptr<vsphere::Client> peer_;
  std::map<std::string, std::string> hostNames_;  // host system reference -> name
  std::vector<Machine> machines_;
};
int RealTimeVCenter::port_ = 0;
std::unique_ptr<VsphereSim> RealTimeVCenter::sim_;

TEST_F(RealTimeVCenter, EachEventReachesTheHandlersOfItsOwnHostOnly) {
  const std::string vc = sim_->HostPort(), p = std::to_string(port_);
  hosts_.Replace({Record("127.0.0.1:" + p, "h0-a", vc), Record("127.0.0.1:" + p, "h0-b", vc),
                  Record("localhost:" + p, "h1", vc)});
  Start("tx-vc");
  ASSERT_TRUE(WaitUntil([&] {
    auto s = sim_->SessionCount();
    auto c = sim_->EventCollectorCount();
    return s.ok() && *s == 2 && c.ok() && *c == 1;
  }, 20s)) << lines_->All();
  Settle();

  struct Case {
    const char* host;
    std::set<std::string> records;  // which records answer a change of its machine
  };
  const std::vector<Case> cases = {
      {"DC0_H2", {}},
      {"DC0_H1", {"h1"}},
      {"DC0_H0", {"h0-a", "h0-b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    const size_t from = common_->Size();
    ASSERT_FALSE(peer_->PowerOffVM(Context(), MachineOn(c.host)));
    if (!c.records.empty()) {
      ASSERT_TRUE(WaitForCount(from, 2 * c.records.size())) << lines_->All();
    }
    Settle(800ms);
    std::map<std::string, std::vector<const Sent*>> byRecord;
    auto got = common_->Since(from);
    for (const Sent& m : got) byRecord[m.H("Zelbarine-Esxi-Host-Id")].push_back(&m);
    std::set<std::string> answered;
    for (auto& [uuid, ms] : byRecord) answered.insert(uuid);
    EXPECT_EQ(answered, c.records);
    for (auto& [uuid, ms] : byRecord) {
      ASSERT_EQ(ms.size(), 2u) << uuid;
      EXPECT_EQ(ms[0]->H("Zelbarine-Plugin-Broker-Path"), "/relations");
      EXPECT_EQ(ms[0]->data["hostSystem"], c.host) << "the relations of the event's host";
      EXPECT_EQ(ms[0]->data["isVCenter"], true);
      EXPECT_EQ(ms[1]->data["machine"], MachineOn(c.host).Value);
    }
  }
  // A login is an event of the vCenter, not of a machine of a managed host.
  const size_t from = common_->Size();
  EXPECT_NE(ConnectTo(*sim_, kUser, kPassword), nullptr);
  Settle(800ms);
  EXPECT_TRUE(common_->Since(from).empty());
  auto s = sim_->SessionCount();
  EXPECT_TRUE(s.ok() && *s == 2) << "one session for the three records and this test's";
}

// A listener heals by itself: simulators stopped and started again on the same address with
// the same certificate.
class RealTimeHealing : public Listening {
 protected:
  void SetUp() override {
    Listening::SetUp();
    char tmpl[] = "/tmp/vmwp-rt-tls-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tls_ = tmpl;
    opts_.extra_args = {"--host-ips=self", "--guest-ops", "--tls-dir=" + tls_};
    // The simulator's stop waits for the requests it serves: short waits for updates keep it
    // quick.
    timings_.maxWaitSeconds = 2;
  }
  void TearDown() override {
    Stop();
    if (sim_) {
      auto n = sim_->SessionCount();
      EXPECT_TRUE(n.ok() && *n == (peer_ ? 1 : 0)) << "only this test's own session is left";
      auto c = sim_->EventCollectorCount();
      EXPECT_TRUE(c.ok() && *c == 0);
    }
    EXPECT_FALSE(lines_->Has(kPassword));
    std::error_code ec;
    std::filesystem::remove_all(tls_, ec);
  }
  // Starts the simulator, on the address of the first one when there was one.
  void Up() {
    VsphereSimOptions o = opts_;
    if (!address_.empty()) o.extra_args.push_back("--listen=" + address_);
    sim_ = StartSim(o);
    ASSERT_NE(sim_, nullptr);
    address_ = sim_->HostPort();
  }
  void Down() {
    peer_.reset();
    sim_.reset();
  }
  // Powers the first machine of the simulator off, through a client of its own.
  void Change() {
    peer_ = ConnectTo(*sim_, kUser, kPassword);
    ASSERT_NE(peer_, nullptr);
    auto ms = Machines(*peer_);
    ASSERT_FALSE(ms.empty());
    machine_ = ms[0].ref;
    ASSERT_FALSE(peer_->PowerOffVM(Context(), machine_));
  }
  // The relations and then the guest of the changed machine, for the one record.
  void ExpectChangeAnswered(size_t from) {
    ASSERT_TRUE(WaitForCount(from, 2, 10s)) << lines_->All();
    Settle(600ms);
    auto got = common_->Since(from);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].H("Zelbarine-Plugin-Broker-Path"), "/relations");
    EXPECT_EQ(got[0].H("Zelbarine-Ipaddress"), address_);
    EXPECT_EQ(got[1].data["machine"], machine_.Value);
  }

  // SOAP calls of `method` the simulator has been sent so far (held ones included).
  int Requests(const std::string& method) {
    auto r = sim_->Request("GET", "/vmwp/requests");
    if (!r.ok()) return -1;
    // One line per kind of request: its name (which may hold blanks), a blank, its count.
    std::istringstream in(r->body);
    for (std::string line; std::getline(in, line);) {
      const size_t blank = line.rfind(' ');
      if (blank != std::string::npos && line.compare(0, blank, method) == 0 && blank == method.size())
        return std::stoi(line.substr(blank + 1));
    }
    return 0;
  }

  std::string tls_, address_;
  VsphereSimOptions opts_;
  std::unique_ptr<VsphereSim> sim_;
  std::unique_ptr<vsphere::Client> peer_;
  vsphere::ManagedObjectReference machine_;
};

TEST_F(RealTimeHealing, AHostDownAtStartIsFollowedOnceItComesBack) {
  ASSERT_NO_FATAL_FAILURE(Up());
  Down();
  hosts_.Replace({Record(address_, "down-1")});
  Start("tx-down");
  ASSERT_TRUE(WaitUntil([&] { return lines_->Has("Unable to start real time event listener for host with Ip " + address_); }, 10s))
      << lines_->All();
  // Tried again while it is down: logged once, the later tries quietly.
  ASSERT_TRUE(WaitUntil([&] { return lines_->Count("still not followed") >= 2; }, 20s)) << lines_->All();
  EXPECT_EQ(lines_->Count("Unable to start real time event listener"), 1);

  const auto back = Steady::now();
  ASSERT_NO_FATAL_FAILURE(Up());
  // Once followed, the start's first page is answered: the server's machines as they came up.
  ASSERT_TRUE(WaitForCount(0, 2, 60s)) << lines_->All();
  const auto delay = Steady::now() - back;
  std::printf("first real-time message %.1f s after the host came back\n", std::chrono::duration<double>(delay).count());
  EXPECT_LT(delay, 60s);
  ASSERT_TRUE(WaitUntil([&] { return sim_->EventCollectorCount().value_or(-1) == 1; }, 10s));
  Settle();
  const size_t from = common_->Size();
  ASSERT_NO_FATAL_FAILURE(Change());
  ExpectChangeAnswered(from);
}

TEST_F(RealTimeHealing, AServerRestartedOnItsAddressIsFollowedAgain) {
  ASSERT_NO_FATAL_FAILURE(Up());
  hosts_.Replace({Record(address_, "restart-1")});
  Start("tx-restart");
  ASSERT_TRUE(WaitUntil([&] { return sim_->EventCollectorCount().value_or(-1) == 1; }, 20s)) << lines_->All();
  Settle();

  // The server goes away with every session and collector, and comes back as new.
  Down();
  ASSERT_TRUE(WaitUntil([&] { return lines_->Has("Error Capturing Event : "); }, 40s)) << lines_->All();
  ASSERT_NO_FATAL_FAILURE(Up());
  ASSERT_TRUE(WaitUntil([&] {
    return sim_->SessionCount().value_or(-1) == 1 && sim_->EventCollectorCount().value_or(-1) == 1;
  }, 60s)) << lines_->All();
  EXPECT_TRUE(lines_->Has("logged in again")) << lines_->All();
  Settle();
  const size_t from = common_->Size();
  ASSERT_NO_FATAL_FAILURE(Change());
  ExpectChangeAnswered(from);
}

// A stop while the server holds one of the listener's calls ends within the plugin's stop bound
// (4.5 s), and leaves nothing on the server unless the held call is one of the clean-up's, which
// is abandoned after the listener group's grace period.
TEST_F(RealTimeHealing, AStopWhileTheServerHoldsACallEndsInTime) {
  struct Case {
    const char* method;
    bool cleanUp;  // a call of the clean-up: held only once the listener follows the server
  };
  const std::vector<Case> cases = {
      {"RetrievePropertiesEx", false},      // the host systems read at the start
      {"CreateCollectorForEvents", false},  // the stream made
      {"WaitForUpdatesEx", false},          // the wait for updates
      {"DestroyPropertyFilter", true},      // the clean-up
  };
  ASSERT_NO_FATAL_FAILURE(Up());
  hosts_.Replace({Record(address_, "stall-1")});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    const int before = Requests(c.method);
    if (!c.cleanUp) ASSERT_FALSE(sim_->AddFault({.method = c.method, .action = "stall"}));
    Start(std::string("tx-") + c.method);
    if (c.cleanUp) {
      ASSERT_TRUE(WaitUntil([&] { return sim_->EventCollectorCount().value_or(-1) == 1; }, 20s)) << lines_->All();
      ASSERT_FALSE(sim_->AddFault({.method = c.method, .action = "stall"}));
    } else {
      ASSERT_TRUE(WaitUntil([&] { return Requests(c.method) > before; }, 20s)) << lines_->All();
    }
    const auto t0 = Steady::now();
    Stop();
    const auto took = Steady::now() - t0;
    std::printf("%s held: stopped in %.2f s\n", c.method, std::chrono::duration<double>(took).count());
    EXPECT_LT(took, 4500ms);
    ASSERT_FALSE(sim_->ClearFaults());
    if (!c.cleanUp) {
      EXPECT_TRUE(WaitUntil([&] {
        return sim_->SessionCount().value_or(-1) == 0 && sim_->EventCollectorCount().value_or(-1) == 0;
      }, 10s)) << sim_->SessionCount().value_or(-1) << " sessions, " << sim_->EventCollectorCount().value_or(-1)
               << " collectors";
    }
  }
  Down();  // what the abandoned clean-up left
}

}  // namespace
}  // namespace vmwp::broadcast
