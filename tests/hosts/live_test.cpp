// Power actions of the hosts metrics facade against the vSphere simulator (machines that also
// answer RebootGuest and whose guest shutdown can be delayed): the machine is found by instance
// UUID, its state compared with the action's, the operation carried out and its effect visible
// on the server; refusals, unknown hosts and machines; and no session left behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/syscall.h>

#include <atomic>
#include <chrono>

#include "hosts/metrics.h"
#include "support/fakes/capture_log.h"
#include "support/vsphere_sim.h"
#include "testutil/blocked.h"
#include "vmware/metrics.h"

namespace vmwp::hosts {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using vmwp::testing::VsphereSim;
using vmwp::testing::VsphereSimOptions;
using Steady = std::chrono::steady_clock;

const std::string kUser = "operator";
const std::string kPassword = "p0wer:s3cret";

struct Machine {
  vsphere::ManagedObjectReference ref;
  std::string name, instanceUuid;
};

class PowerActions : public ::testing::Test {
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
    auto c = vsphere::Client::Connect(Context(), "https://" + testing::EscapeUserInfo(kUser) + ":" +
                                                     testing::EscapeUserInfo(kPassword) + "@" + sim_->HostPort() + "/sdk");
    ASSERT_TRUE(c.ok()) << c.error().Text();
    peer_ = std::move(*c);
    auto view = peer_->CreateContainerView(Context(), peer_->Content().RootFolder, {"VirtualMachine"}, true);
    ASSERT_TRUE(view.ok());
    auto vms = peer_->RetrieveView(Context(), *view, "VirtualMachine", {"name", "config.instanceUuid"});
    ASSERT_TRUE(vms.ok());
    (void)peer_->DestroyView(Context(), *view);
    for (auto& v : *vms) machines_.push_back({v.Obj(), v.String("name"), v.String("config.instanceUuid")});
    ASSERT_GE(machines_.size(), 2u);
    auto n = sim_->SessionCount();
    ASSERT_TRUE(n.ok());
    baseline_ = *n;
    hosts_.Replace({Host()});
  }
  void TearDown() override {
    (void)sim_->Request("POST", "/vmwp/guest-shutdown-delay?ms=0");
    facade_.reset();
    auto n = sim_->SessionCount();
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, baseline_) << "every action's connection is logged out";
  }

  static model::Host Host(const std::string& uuid = "host-uuid-1") {
    model::Host h;
    h.Address = sim_->HostPort();
    h.Username = kUser;
    h.Password = kPassword;
    h.UUID = uuid;
    h.RegID = "reg-1";
    return h;
  }
  Metrics& Facade() {
    if (!facade_) {
      MetricsDeps deps;
      deps.hosts = &hosts_;
      vmware::PowerActionTimings t;
      t.shutdownCheckInterval = 200ms;
      t.rebootWait = 300ms;
      deps.actions = std::make_unique<vmware::actionService>(t);
      facade_ = NewHostsMetrics(*log_, service_, nullptr, std::move(deps));
    }
    return *facade_;
  }
  vmware::ManageActions Action(const Machine& m, const std::string& type, const std::string& uuid = "host-uuid-1") {
    vmware::ManageActions a;
    a.UUID = uuid;
    a.IPAddress = sim_->HostPort();
    a.ActionType = type;
    a.InstanceID = m.instanceUuid;
    a.GuestName = m.name;
    a.CreatedBy = "tester";
    return a;
  }
  std::string State(const Machine& m) {
    auto oc = peer_->RetrieveOne(Context(), m.ref, {"runtime.powerState"});
    EXPECT_TRUE(oc.ok());
    return oc.ok() ? oc->String("runtime.powerState") : "";
  }
  Error Run(const vmware::ManageActions& a) { return Facade().HandlePowerAction(Context(), "tx-action", a); }

  static std::unique_ptr<VsphereSim> sim_;
  std::pair<logger::Log*, std::shared_ptr<fakes::CaptureWriter>> captured_ = fakes::CaptureLogger();
  logger::Log* log_ = captured_.first;
  vmware::metrics service_{*log_};
  model::ManagedHostList hosts_;
  std::unique_ptr<Metrics> facade_;
  std::unique_ptr<vsphere::Client> peer_;
  std::vector<Machine> machines_;
  int baseline_ = 0;
};
std::unique_ptr<VsphereSim> PowerActions::sim_;

// One machine through every action: each one that applies changes the state on the server, each
// one that does not is refused with the machine's current state.
TEST_F(PowerActions, EveryActionMovesTheMachineOrIsRefusedWithItsState) {
  const Machine& vm = machines_[0];
  ASSERT_EQ(State(vm), "poweredOn");
  struct Step {
    const char* action;
    std::string error;  // empty: carried out
    const char* after;
  };
  const std::string conflict = "Power Action Request not supported, current state of vm is ";
  const std::vector<Step> steps = {
      {"START-VM", conflict + "poweredOn", "poweredOn"},
      {"RESUME-VM", conflict + "poweredOn", "poweredOn"},
      {"STOP-VM", "", "poweredOff"},
      {"STOP-VM", conflict + "poweredOff", "poweredOff"},
      {"SHUTDOWN-VM", conflict + "poweredOff", "poweredOff"},
      {"PAUSE-VM", "", "suspended"},
      {"PAUSE-VM", conflict + "suspended", "suspended"},
      {"START-VM", "", "poweredOn"},
      {"PAUSE-VM", "", "suspended"},
      {"RESUME-VM", "", "poweredOn"},
      {"SHUTDOWN-VM", "", "poweredOff"},
      {"RESUME-VM", "", "poweredOn"},
      {"REBOOT-VM", conflict + "poweredOn", "poweredOn"},  // not an action of the table
      {"", conflict + "poweredOn", "poweredOn"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.action);
    Error err = Run(Action(vm, s.action));
    if (s.error.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      EXPECT_EQ(err.Text(), s.error);
    }
    EXPECT_EQ(State(vm), s.after);
    EXPECT_EQ(State(machines_[1]), "poweredOn") << "only the requested machine is touched";
  }
}

TEST_F(PowerActions, RestartAsksTheGuestAndWaitsWithoutCheckingTheState) {
  const Machine& vm = machines_[1];
  ASSERT_EQ(State(vm), "poweredOn");
  const auto t0 = Steady::now();
  EXPECT_FALSE(Run(Action(vm, "RESTART-VM")));
  EXPECT_GE(Steady::now() - t0, 300ms) << "the pause after the reboot request";
  EXPECT_EQ(State(vm), "poweredOn");

  // Never refused for its state: on a powered-off machine the reboot request itself fails.
  ASSERT_FALSE(Run(Action(vm, "STOP-VM")));
  Error err = Run(Action(vm, "RESTART-VM"));
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("InvalidPowerState"));
  EXPECT_THAT(err.Text(), Not(HasSubstr("Power Action Request not supported")));
  ASSERT_FALSE(Run(Action(vm, "START-VM")));
}

// The guest takes its time: the state is checked every interval, at most seven times.
TEST_F(PowerActions, ShutdownChecksTheStateUntilTheGuestIsOff) {
  const Machine& vm = machines_[1];
  ASSERT_EQ(State(vm), "poweredOn");
  ASSERT_EQ(sim_->Request("POST", "/vmwp/guest-shutdown-delay?ms=500")->status, 200);
  auto t0 = Steady::now();
  EXPECT_FALSE(Run(Action(vm, "SHUTDOWN-VM")));
  const auto took = Steady::now() - t0;
  EXPECT_GE(took, 600ms) << "the third check is the first to see it off";
  EXPECT_LT(took, 1300ms) << "success as soon as a check sees it off, not after all seven";
  EXPECT_EQ(State(vm), "poweredOff");
  ASSERT_FALSE(Run(Action(vm, "START-VM")));

  ASSERT_EQ(sim_->Request("POST", "/vmwp/guest-shutdown-delay?ms=4000")->status, 200);
  t0 = Steady::now();
  Error err = Run(Action(vm, "SHUTDOWN-VM"));
  EXPECT_EQ(err.Text(), "ShutDown Guest Power Action Timeout, Expected State not matched within time");
  EXPECT_GE(Steady::now() - t0, 1400ms) << "seven checks";
  for (auto until = Steady::now() + 6s; State(vm) != "poweredOff" && Steady::now() < until;)
    std::this_thread::sleep_for(100ms);
  (void)sim_->Request("POST", "/vmwp/guest-shutdown-delay?ms=0");
  ASSERT_FALSE(Run(Action(vm, "START-VM")));
}

TEST_F(PowerActions, UnknownHostsAndMachinesAreReportedByName) {
  const Machine& vm = machines_[0];
  struct Case {
    const char* name;
    std::vector<model::Host> list;
    vmware::ManageActions action;
    std::string error;
  };
  model::Host dead = Host();
  dead.Address = "127.0.0.1:1";  // the first record with the UUID is the only one tried
  vmware::ManageActions unknownVM = Action(vm, "STOP-VM");
  unknownVM.InstanceID = "00000000-0000-0000-0000-000000000000";
  unknownVM.GuestName = vm.name;  // the name is only reported, never matched
  const std::vector<Case> cases = {
      {"no managed host", {}, Action(vm, "STOP-VM"), "no hosts found for performing handle power action"},
      {"unknown host UUID", {Host()}, Action(vm, "STOP-VM", "other-uuid"),
       "No such host UUID other-uuid found in data center"},
      {"unknown instance UUID", {Host()}, unknownVM,
       "Error: InstanceID 00000000-0000-0000-0000-000000000000 and Guest Name " + vm.name + " not found for host " +
           sim_->HostPort()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hosts_.Replace(c.list);
    EXPECT_EQ(Run(c.action).Text(), c.error);
  }
  hosts_.Replace({dead, Host()});
  Error err = Run(Action(vm, "STOP-VM"));
  EXPECT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("127.0.0.1:1"));
  EXPECT_EQ(State(vm), "poweredOn");
  EXPECT_TRUE(captured_.second->Has("HandlePowerActionError"));
  EXPECT_FALSE(captured_.second->Has(kPassword));
}

// The plugin's end cuts the pauses of a running action short.
TEST_F(PowerActions, AStopEndsTheWaitOfARunningAction) {
  MetricsDeps deps;
  deps.hosts = &hosts_;
  vmware::PowerActionTimings t;
  t.rebootWait = 30s;
  deps.actions = std::make_unique<vmware::actionService>(t);
  auto facade = NewHostsMetrics(*log_, service_, nullptr, std::move(deps));
  auto [ctx, stop] = WithCancel(Context::Background());
  // Stopped once the action waits for the guest: the reboot was asked for (with a session of
  // the action's own) and the caller waits on a condition, not on the server.
  std::atomic<pid_t> caller{testutil::ThisThreadId()};
  Steady::time_point stopped_at;
  auto sessions = [] {
    auto n = sim_->SessionCount();
    EXPECT_TRUE(n.ok()) << n.error().Text();  // a failed count must not pass a bound
    return n.ok() ? *n : -1;
  };
  std::thread stopper([&, stop = stop] {
    for (auto until = Steady::now() + 20s; sessions() <= baseline_ && Steady::now() < until;)
      std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(testutil::WaitUntilBlocked(caller, 20s, SYS_futex)) << "the action waits";
    stopped_at = Steady::now();
    stop();
  });
  (void)facade->HandlePowerAction(ctx, "tx", Action(machines_[0], "RESTART-VM"));
  const auto ended = Steady::now();
  stopper.join();
  EXPECT_LT(ended - stopped_at, 5s) << "the 30 s pause ends with the stop";
}

}  // namespace
}  // namespace vmwp::hosts
