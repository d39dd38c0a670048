// The real-time event broadcaster over a real facade and a simulated ESXi host: what a change
// of a machine sends (relations, then the guest), in which order and with which headers; what a
// removal and an unrelated event send; that a cancelled start sends nothing more and leaves no
// session or event collector; that a restart answers each event once; and that a lost session
// is logged in again.
#include "broadcast/realtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

class RealTime : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    VsphereSimOptions o;
    o.username = kUser;
    o.password = kPassword;
    o.extra_args = {"--host-ips=self", "--guest-ops"};
    auto sim = VsphereSim::Start(o);
    ASSERT_TRUE(sim.ok()) << sim.error().Text();
    sim_ = std::move(*sim);
  }
  static void TearDownTestSuite() { sim_.reset(); }

  void SetUp() override {
    ASSERT_NE(sim_, nullptr);
    ASSERT_NO_FATAL_FAILURE(Connect());
    auto view = peer_->CreateContainerView(Context(), peer_->Content().RootFolder, {"VirtualMachine"}, true);
    ASSERT_TRUE(view.ok());
    auto vms = peer_->RetrieveView(Context(), *view, "VirtualMachine", {"name"});
    ASSERT_TRUE(vms.ok());
    (void)peer_->DestroyView(Context(), *view);
    for (auto& v : *vms) machines_.push_back(v.Obj());
    ASSERT_FALSE(machines_.empty());
    baseline_ = Sessions();
    model::Host h;
    h.Address = sim_->HostPort();
    h.Username = kUser;
    h.Password = kPassword;
    h.UUID = "esx-uuid-7";
    h.RegID = "reg-7";
    hosts_.Replace({h});
    bp_.Relations = "/relations";
    bp_.HostsInventory = "/hostsInventory";
  }
  void TearDown() override {
    for (auto& c : cancels_) c();
    broadcaster_.reset();
    EXPECT_EQ(Sessions(), baseline_) << "the listeners' sessions are logged out";
    EXPECT_EQ(Collectors(), leftCollectors_) << "no event history collector is left";
    EXPECT_FALSE(lines_->Has(kPassword));
  }

  void Connect() {
    auto c = vsphere::Client::Connect(Context(), "https://" + testing::EscapeUserInfo(kUser) + ":" +
                                                     testing::EscapeUserInfo(kPassword) + "@" + sim_->HostPort() + "/sdk");
    ASSERT_TRUE(c.ok()) << c.error().Text();
    peer_ = std::move(*c);
  }
  static int Sessions() {
    auto n = sim_->SessionCount();
    return n.ok() ? *n : -1;
  }
  static int Collectors() {
    auto n = sim_->EventCollectorCount();
    return n.ok() ? *n : -1;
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
      deps.realTime.timings.guestDelay = 200ms;
      deps.realTime.timings.createdGuestDelay = 400ms;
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

  static std::unique_ptr<VsphereSim> sim_;
  std::pair<logger::Log*, std::shared_ptr<fakes::CaptureWriter>> captured_ = fakes::CaptureLogger();
  logger::Log* log_ = captured_.first;
  std::shared_ptr<fakes::CaptureWriter> lines_ = captured_.second;
  vmware::metrics service_{*log_};
  model::ManagedHostList hosts_;
  config::BrokerPath bp_;
  std::shared_ptr<RecordingBroadcaster> common_ = std::make_shared<RecordingBroadcaster>();
  std::unique_ptr<realTimeEventBroadcaster> broadcaster_;
  std::vector<CancelFunc> cancels_;
  std::unique_ptr<vsphere::Client> peer_;
  std::vector<vsphere::ManagedObjectReference> machines_;
  int baseline_ = 0;
  int leftCollectors_ = 0;
};
std::unique_ptr<VsphereSim> RealTime::sim_;

bool WaitUntil(const std::function<bool()>& f, Duration limit) {
  for (auto until = Steady::now() + limit; Steady::now() < until; std::this_thread::sleep_for(50ms))
    if (f()) return true;
  return f();
}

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
  EXPECT_TRUE(lines_->Has("Event Ignored VmBeingCreatedEvent")) << lines_->All();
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
  EXPECT_EQ(Sessions(), baseline_ + 1) << "one session per listened host";
  EXPECT_EQ(Collectors(), 1);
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
  EXPECT_TRUE(WaitUntil([&] { return Sessions() == baseline_ && Collectors() == 0; }, 10s));
  EXPECT_EQ(Sessions(), baseline_) << "the cancelled listener logged out";
  EXPECT_EQ(Collectors(), 0);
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

// A measurement, run by hand (--gtest_also_run_disabled_tests): fifty managed hosts on one
// simulated server, so every power change reaches fifty listeners; how long until each relations
// message is handed to the sender.
TEST_F(RealTime, DISABLED_FiftyListenersDelayFromAChangeToTheRelations) {
  std::vector<model::Host> list;
  for (int i = 0; i < 50; ++i) {
    model::Host h = hosts_.Get()->front();
    h.UUID = "esx-uuid-" + std::to_string(i);
    list.push_back(h);
  }
  hosts_.Replace(list);
  Start("tx-50");
  ASSERT_TRUE(WaitUntil([&] { return Sessions() == baseline_ + 50; }, 60s)) << Sessions();
  Settle(3s);
  std::vector<double> delays;
  for (int round = 0; round < 4; ++round) {
    const size_t from = common_->Size();
    const auto t0 = Steady::now();
    ASSERT_FALSE(round % 2 == 0 ? peer_->PowerOffVM(Context(), machines_[0]) : peer_->PowerOnVM(Context(), machines_[0]));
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
  for (auto& c : cancels_) c();
  broadcaster_.reset();
  baseline_ = Sessions();
}

}  // namespace
}  // namespace vmwp::broadcast
