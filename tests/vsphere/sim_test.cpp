// The vSphere client layer against the govmomi simulator: sessions, views and retrieval,
// performance, events and the event tail, updates, licences, power operations, concurrency.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <set>
#include <thread>

#include "support/vsphere_sim.h"
#include "testutil/blocked.h"
#include "common/reactor/reactor.h"
#include "vsphere/async_http.h"
#include "vsphere/client.h"

namespace vmwp::vsphere {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using vmwp::testing::VsphereSim;
using vmwp::testing::VsphereSimOptions;

// The characters @, /, :, %, # and ? in these two values are all URL delimiters, so a login
// succeeds only if SdkURL escapes the user info and the client decodes it again before sending it.
constexpr const char* kUser = "admin@vsphere.local";
constexpr const char* kPassword = "p@ss/w:rd%#?";

// One simulator serves every test of this fixture, so what a test changes on the server is there
// for the next one. Tests that power a machine off turn it on again before they end, and clients
// must log out when destroyed, or the session counts go wrong. Throughout, an Error that converts
// to true means failure, so EXPECT_FALSE around a call expects success.
class SimTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    VsphereSimOptions o;
    o.model = "vcenter";
    // These numbers fix the totals asserted below: 2 standalone hosts plus the cluster's 3 give 5
    // hosts, and with 2 for vms the inventory holds 6 machines. Change them together with those
    // assertions.
    o.hosts = 2;           // standalone hosts, besides the cluster's three
    o.vms = 2;
    o.username = kUser;
    o.password = kPassword;
    auto s = VsphereSim::Start(o);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    // Ownership passes to the static pointer, which TearDownTestSuite deletes. If the start fails,
    // the assertion returns before this line and the pointer stays null.
    sim_ = std::move(*s).release();
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  // A fatal failure here skips the test body, so the tests can use the simulator without checking
  // the pointer themselves.
  void SetUp() override { ASSERT_NE(sim_, nullptr); }

  // Opens a session of its own for the caller, who owns the client. A failed connection is
  // recorded as a test failure and returned as null, which is why callers assert the pointer
  // before using it.
  static std::unique_ptr<Client> Connect(const std::string& password = kPassword) {
    auto url = SdkURL(sim_->HostPort(), kUser, password);
    EXPECT_TRUE(url.ok());
    auto c = Client::Connect(Context::Background(), *url);
    EXPECT_TRUE(c.ok()) << c.error().Text();
    return c.ok() ? std::move(*c) : nullptr;
  }

  // Asks the simulator itself, not a client, so counting opens no session. On failure it returns
  // -1, which no expected count equals, so the caller's comparison fails as well.
  static int Sessions() {
    auto n = sim_->SessionCount();
    EXPECT_TRUE(n.ok()) << n.error().Text();
    return n.ok() ? *n : -1;
  }

  // Retrieves the given properties of all objects of one type, by way of a temporary view that
  // starts at the root folder and is destroyed before the return. Failures give an empty vector,
  // so callers check the size before indexing.
  static std::vector<ObjectContent> All(Client& c, const std::string& type, const std::vector<std::string>& paths) {
    auto view = c.CreateContainerView(Context::Background(), c.Content().RootFolder, {type}, true);
    EXPECT_TRUE(view.ok()) << view.error().Text();
    if (!view.ok()) return {};
    auto objs = c.RetrieveView(Context::Background(), *view, type, paths);
    EXPECT_TRUE(objs.ok()) << objs.error().Text();
    EXPECT_FALSE(c.DestroyView(Context::Background(), *view));
    return objs.ok() ? *objs : std::vector<ObjectContent>();
  }

  // Null before the suite is set up and after it is torn down.
  static VsphereSim* sim_;
};

VsphereSim* SimTest::sim_ = nullptr;

// Follows the server's session count through a client's life: 0 at the start, 2 with two clients,
// 1 once the second is destroyed, and 0 again when the first leaves its scope.
TEST_F(SimTest, SessionsAreOpenedClosedAndRecovered) {
  // Holds only if clients of tests that ran earlier have closed their sessions.
  ASSERT_EQ(Sessions(), 0);
  {
    auto a = Connect();
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->IsVC());
    EXPECT_EQ(a->About().ApiType, "VirtualCenter");
    EXPECT_EQ(a->APIVersion(), a->About().ApiVersion);
    auto b = Connect();
    ASSERT_TRUE(b);
    EXPECT_EQ(Sessions(), 2);
    // Nothing calls Logout here: destroying the client has to end its session.
    b.reset();
    EXPECT_EQ(Sessions(), 1);

    // A lost session reads as such; logging in again recovers the connection.
    auto ended = sim_->TerminateSessions();
    ASSERT_TRUE(ended.ok());
    // The client still holds its service content, so the request can be built and sent. It is the
    // server that refuses it.
    auto view = a->CreateContainerView(Context::Background(), a->Content().RootFolder, {"HostSystem"}, true);
    ASSERT_FALSE(view.ok());
    EXPECT_THAT(view.error().Text(), HasSubstr("The session is not authenticated"));
    // No credentials are passed, so the client must have kept those it connected with. The same
    // object then goes on working, without a new Connect.
    ASSERT_FALSE(a->Login(Context::Background()));
    view = a->CreateContainerView(Context::Background(), a->Content().RootFolder, {"HostSystem"}, true);
    ASSERT_TRUE(view.ok()) << view.error().Text();
    EXPECT_FALSE(a->DestroyView(Context::Background(), *view));
  }
  // The session opened by the second login must be closed by the destructor too, not just the one
  // from Connect.
  EXPECT_EQ(Sessions(), 0);

  // Wrong credentials: an error without them, and no session.
  auto url = SdkURL(sim_->HostPort(), kUser, "wrong-Passw0rd");
  auto bad = Client::Connect(Context::Background(), *url);
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().Text(), HasSubstr("ServerFaultCode"));
  EXPECT_THAT(bad.error().Text(), Not(HasSubstr("wrong-Passw0rd")));
  // A refused login must not leave a half-open session behind on the server.
  EXPECT_EQ(Sessions(), 0);
}

TEST_F(SimTest, HostsAndMachinesAreRetrievedThroughViews) {
  auto c = Connect();
  ASSERT_TRUE(c);
  // Whole top-level properties are requested here, and the checks below reach into them with
  // longer paths such as summary.config.name.
  auto hosts = All(*c, "HostSystem", {"summary", "config", "hardware", "vm", "datastore"});
  ASSERT_EQ(hosts.size(), 5u);
  // Collects the machines named by the hosts, to be compared with the machines the view finds. A
  // set removes duplicates and makes the order irrelevant.
  std::set<MoRef> host_vms;
  for (const auto& h : hosts) {
    SCOPED_TRACE(h.Obj().Value);
    EXPECT_EQ(h.Obj().Type, "HostSystem");
    EXPECT_FALSE(h.String("summary.config.name").empty());
    EXPECT_EQ(h.String("summary.runtime.powerState"), "poweredOn");
    EXPECT_GT(h.Int("hardware.memorySize"), 0);
    EXPECT_GT(h.Int("summary.hardware.numCpuCores"), 0);
    EXPECT_EQ(h.String("config.product.name"), "VMware ESXi");
    // All lists the elements found at a path, while Get, used on the same path below, must still
    // yield an object.
    EXPECT_FALSE(h.All("config.network.vnic").empty());
    EXPECT_EQ(h.Get("config").Type(), "HostConfigInfo");
    EXPECT_TRUE(h.Get("config.network.vnic").IsObject());
    for (const auto& r : h.Refs("vm")) host_vms.insert(r);
  }
  auto vms = All(*c, "VirtualMachine", {"summary", "config", "guest"});
  ASSERT_EQ(vms.size(), 6u);
  std::set<MoRef> vm_refs;
  for (const auto& v : vms) {
    SCOPED_TRACE(v.Obj().Value);
    vm_refs.insert(v.Obj());
    EXPECT_FALSE(v.String("summary.config.name").empty());
    EXPECT_FALSE(v.String("config.uuid").empty());
    EXPECT_FALSE(v.String("config.instanceUuid").empty());
    EXPECT_TRUE(v.Has("guest"));
  }
  // Equality checks both directions: no machine is without a host, and no host names a machine the
  // view did not return.
  EXPECT_EQ(vm_refs, host_vms);

  // A list view over one host's datastores, in reference order.
  auto ds = hosts[0].Refs("datastore");
  ASSERT_FALSE(ds.empty());
  auto list = c->CreateListView(Context::Background(), ds);
  ASSERT_TRUE(list.ok()) << list.error().Text();
  auto summaries = c->RetrieveView(Context::Background(), *list, "Datastore", {"summary"});
  ASSERT_TRUE(summaries.ok()) << summaries.error().Text();
  // Must be fatal, because the loop below indexes the summaries by the position of the datastore
  // reference.
  ASSERT_EQ(summaries->size(), ds.size());
  for (size_t i = 0; i < ds.size(); ++i) {
    // Compares position by position, so a result with the right objects in another order fails.
    EXPECT_EQ((*summaries)[i].Obj(), ds[i]);
    EXPECT_GT((*summaries)[i].Int("summary.capacity"), 0);
  }
  EXPECT_FALSE(c->DestroyView(Context::Background(), *list));
  // A destroyed view is gone.
  auto gone = c->RetrieveView(Context::Background(), *list, "Datastore", {"summary"});
  // Either outcome is accepted, an error or an empty result. Only a successful call that still
  // returns objects fails the test.
  EXPECT_FALSE(gone.ok() && !gone->empty());

  // Single objects and an object that does not exist.
  auto one = c->RetrieveOne(Context::Background(), hosts[1].Obj(), {"summary.config.name"});
  ASSERT_TRUE(one.ok()) << one.error().Text();
  EXPECT_EQ(one->String("summary.config.name"), hosts[1].String("summary.config.name"));
  // A well-formed reference that names nothing must come back as an error, not as an object
  // without properties.
  auto none = c->RetrieveOne(Context::Background(), MoRef{"HostSystem", "host-404"}, {"name"});
  EXPECT_FALSE(none.ok());
}

TEST_F(SimTest, PerformanceCountersAreResolvedAndSampled) {
  auto c = Connect();
  ASSERT_TRUE(c);
  auto counters = c->PerfCounters(Context::Background());
  ASSERT_TRUE(counters.ok()) << counters.error().Text();
  // Counters are found by full name because their numeric keys belong to the server.
  std::map<std::string, int32_t> ids;
  for (const auto& pc : *counters) ids[pc.FullName()] = pc.Key;
  // Checked before the keys are used, since operator[] on a missing name would insert 0 and the
  // query would then ask for a counter 0.
  ASSERT_TRUE(ids.count("cpu.usage.average"));
  ASSERT_TRUE(ids.count("mem.active.average"));
  auto hosts = All(*c, "HostSystem", {"name"});
  ASSERT_FALSE(hosts.empty());
  PerfQuerySpec q;
  q.Entity = hosts[0].Obj();
  // One sample per series, which is what the check on the number of values relies on.
  q.MaxSample = 1;
  q.IntervalId = 20;
  // The asterisk asks for all instances of a counter, so one counter may come back as several
  // series. The test therefore requires some series, not a fixed number.
  q.MetricId = {{ids["cpu.usage.average"], "*"}, {ids["mem.active.average"], "*"}};
  auto got = c->QueryPerf(Context::Background(), {q});
  ASSERT_TRUE(got.ok()) << got.error().Text();
  // One query specification gives one entity result.
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Entity, hosts[0].Obj());
  ASSERT_FALSE((*got)[0].Series.empty());
  std::set<int32_t> seen;
  for (const auto& s : (*got)[0].Series) {
    seen.insert(s.Id.CounterId);
    EXPECT_EQ(s.Values.size(), 1u);
  }
  // Both counters are requested, but only the CPU one has to be among the returned series.
  EXPECT_THAT(seen, Contains(ids["cpu.usage.average"]));
}

TEST_F(SimTest, EventsOfATimeWindowAreCollected) {
  // Taken before Connect, 20 * 60 = 1200 seconds back, so the login event this test looks for
  // falls inside the window.
  Time begin = Time::FromUnix(Time::Now().unix_sec - 20 * 60);
  auto c = Connect();
  ASSERT_TRUE(c);
  EventFilterSpec f;
  f.BeginTime = begin;
  // The end lies 60 seconds ahead, so that events created while the test runs are not cut off.
  f.EndTime = Time::FromUnix(Time::Now().unix_sec + 60);
  auto events = c->CollectEvents(Context::Background(), f, 100);
  ASSERT_TRUE(events.ok()) << events.error().Text();
  ASSERT_FALSE(events->empty());
  bool login = false;
  for (const auto& e : *events) {
    EXPECT_FALSE(e.Timestamp("createdTime").IsZero());
    // The login itself is among these events, so this also checks that the server's event text
    // does not quote the password.
    EXPECT_THAT(e.String("fullFormattedMessage"), Not(HasSubstr(kPassword)));
    if (e.Type() == "UserLoginSessionEvent" && e.String("userName") == kUser) login = true;
  }
  EXPECT_TRUE(login);
}

TEST_F(SimTest, PowerOperationsWaitForTheirTasksAndUpdatesFollowThem) {
  auto c = Connect();
  ASSERT_TRUE(c);
  auto vms = All(*c, "VirtualMachine", {"summary.runtime.powerState", "summary.config.name"});
  ASSERT_FALSE(vms.empty());
  MoRef vm = vms[0].Obj();
  // The steps below begin with a power-off, so the machine has to be on. The last power-on
  // restores this for the tests that follow.
  ASSERT_EQ(vms[0].String("summary.runtime.powerState"), "poweredOn");

  auto pc = c->CreatePropertyCollector(Context::Background());
  ASSERT_TRUE(pc.ok()) << pc.error().Text();
  PropertyFilterSpec spec;
  // The filter watches a single property of a single machine, so other activity in the inventory
  // does not end the waits.
  spec.PropSet.push_back(PropertySpec{"VirtualMachine", false, {"runtime.powerState"}});
  spec.ObjectSet.push_back(ObjectSpec{vm, false, {}});
  auto filter = c->CreateFilter(Context::Background(), *pc, spec, false);
  ASSERT_TRUE(filter.ok()) << filter.error().Text();
  WaitOptions wo;
  wo.MaxWaitSeconds = 10;
  // The first wait names no version, and its answer carries the current state instead of a change.
  auto first = c->WaitForUpdatesEx(Context::Background(), *pc, "", wo);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  ASSERT_TRUE(first->has_value());
  // Returns the first reported power state, or an empty string if the update holds none, so that a
  // missing change shows up as a failed comparison.
  auto state_of = [](const UpdateSet& u) {
    for (const auto& f : u.FilterSet)
      for (const auto& o : f.ObjectSet)
        for (const auto& ch : o.ChangeSet)
          if (ch.Name == "runtime.powerState") return std::string(ch.Val.Text());
    return std::string();
  };
  EXPECT_EQ(state_of(**first), "poweredOn");
  // Each later wait passes the version of the last update, so the server reports only what
  // happened after it.
  std::string version = (*first)->Version;

  // Returns when the task has finished, so the change is made before the next wait starts. The
  // wait must report it all the same, because the version passed is older than the change.
  ASSERT_FALSE(c->PowerOffVM(Context::Background(), vm));
  auto next = c->WaitForUpdatesEx(Context::Background(), *pc, version, wo);
  ASSERT_TRUE(next.ok()) << next.error().Text();
  ASSERT_TRUE(next->has_value());
  EXPECT_EQ(state_of(**next), "poweredOff");
  version = (*next)->Version;

  // A wait that sees no change ends empty.
  WaitOptions short_wait;
  short_wait.MaxWaitSeconds = 1;
  auto quiet = c->WaitForUpdatesEx(Context::Background(), *pc, version, short_wait);
  ASSERT_TRUE(quiet.ok()) << quiet.error().Text();
  // A wait that times out is a success with an empty optional, which callers must tell apart from
  // an error.
  EXPECT_FALSE(quiet->has_value());

  // A failing task reports the server's text; the others succeed.
  Error again = c->PowerOffVM(Context::Background(), vm);
  // The machine is already off, so the task fails on the server.
  ASSERT_TRUE(again);
  EXPECT_FALSE(again.Text().empty());
  // Guards against a generic text taking the place of the server's own message.
  EXPECT_THAT(again.Text(), Not(HasSubstr("task failed")));
  // The order matters, as each step needs the state left by the one before: off to on, on to
  // suspended, suspended to on, and then the guest shutdown turns the machine off.
  EXPECT_FALSE(c->PowerOnVM(Context::Background(), vm));
  EXPECT_FALSE(c->SuspendVM(Context::Background(), vm));
  EXPECT_FALSE(c->PowerOnVM(Context::Background(), vm));
  EXPECT_FALSE(c->ShutdownGuest(Context::Background(), vm));
  auto after = c->RetrieveOne(Context::Background(), vm, {"runtime.powerState"});
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->String("runtime.powerState"), "poweredOff");
  // With the machine off there is no guest to shut down, so the same call that just succeeded must
  // now fail.
  Error shutdown_off = c->ShutdownGuest(Context::Background(), vm);
  EXPECT_TRUE(shutdown_off);
  EXPECT_FALSE(c->PowerOnVM(Context::Background(), vm));

  // The filter goes first, because destroying a collector also destroys the filters it holds.
  EXPECT_FALSE(c->DestroyPropertyFilter(Context::Background(), *filter));
  EXPECT_FALSE(c->DestroyPropertyCollector(Context::Background(), *pc));
}

// A guest restart through a server whose machines answer RebootGuest: a running guest's restart
// is accepted (the machine stays on), a stopped one's is refused with the server's own fault.
TEST(SimGuestOps, RebootGuestRestartsARunningGuestAndReportsTheRefusalOfAStoppedOne) {
  // A simulator of its own, so the extra argument and the machine left powered off do not affect
  // the shared one.
  VsphereSimOptions o;
  o.vms = 1;
  o.username = kUser;
  o.password = kPassword;
  o.extra_args = {"--guest-ops"};
  auto sim = VsphereSim::Start(o);
  ASSERT_TRUE(sim.ok()) << sim.error().Text();
  auto url = SdkURL((*sim)->HostPort(), kUser, kPassword);
  ASSERT_TRUE(url.ok());
  auto c = Client::Connect(Context::Background(), *url);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  auto view = (*c)->CreateContainerView(Context::Background(), (*c)->Content().RootFolder, {"VirtualMachine"}, true);
  ASSERT_TRUE(view.ok()) << view.error().Text();
  auto vms = (*c)->RetrieveView(Context::Background(), *view, "VirtualMachine", {"runtime.powerState"});
  ASSERT_TRUE(vms.ok()) << vms.error().Text();
  EXPECT_FALSE((*c)->DestroyView(Context::Background(), *view));
  ASSERT_FALSE(vms->empty());
  const MoRef vm = (*vms)[0].Obj();
  ASSERT_EQ((*vms)[0].String("runtime.powerState"), "poweredOn");
  // Reads the state afresh from the server on each call. A failed read yields text starting with
  // "error: ", which equals no power state and appears in the assertion output.
  auto state = [&] {
    auto o = (*c)->RetrieveOne(Context::Background(), vm, {"runtime.powerState"});
    return o.ok() ? o->String("runtime.powerState") : "error: " + o.error().Text();
  };

  Error restarted = (*c)->RebootGuest(Context::Background(), vm);
  EXPECT_FALSE(restarted) << restarted.Text();
  EXPECT_EQ(state(), "poweredOn");

  ASSERT_FALSE((*c)->PowerOffVM(Context::Background(), vm));
  ASSERT_EQ(state(), "poweredOff");
  Error refused = (*c)->RebootGuest(Context::Background(), vm);
  ASSERT_TRUE(refused);
  EXPECT_THAT(refused.Text(), HasSubstr("InvalidPowerState"));
  // The refusal must leave the machine as it was.
  EXPECT_EQ(state(), "poweredOff");
  EXPECT_FALSE((*c)->Logout(Context::Background()));
}

TEST_F(SimTest, TheEventTailDeliversNewEventsUntilCancelled) {
  auto c = Connect();
  ASSERT_TRUE(c);
  auto hosts = All(*c, "HostSystem", {"vm"});
  // Points into the vector of hosts, which must stay alive and unchanged while the tail thread
  // uses the pointer. With no break in the loop, the last host with two or more machines is the
  // one taken.
  const ObjectContent* host = nullptr;
  for (const auto& h : hosts) {
    if (h.Refs("vm").size() >= 2) host = &h;
  }
  ASSERT_NE(host, nullptr);
  MoRef vm = host->Refs("vm")[1];

  // Guards the batches, which the tail thread appends and the test thread reads.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> batches;
  auto [ctx, cancel] = WithCancel(Context::Background());
  Error tail_err;
  // The context is named in the capture because C++17 lambdas cannot capture a structured binding.
  // The thread gets its own copy, and the rest is shared by reference, so it must be joined before
  // these locals go.
  std::thread tail([&, ctx = ctx] {
    EventFilterSpec f;
    f.Entity = host->Obj();
    // The callback runs during the TailEvents call. It gathers the type names before taking the
    // lock, and the empty Error it returns reports success to the tail.
    tail_err = c->TailEvents(ctx, f, 10, [&](const std::vector<Value>& events) -> Error {
      std::vector<std::string> types;
      for (const auto& e : events) types.emplace_back(e.Type());
      std::lock_guard<std::mutex> lk(mu);
      batches.push_back(types);
      cv.notify_all();
      return Error();
    });
  });
  {
    std::unique_lock<std::mutex> lk(mu);
    // The first batch shows that the tail is running. Only then are new events caused, so that
    // they arrive in later batches.
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return !batches.empty(); }));
  }
  ASSERT_FALSE(c->PowerOffVM(Context::Background(), vm));
  ASSERT_FALSE(c->PowerOnVM(Context::Background(), vm));
  bool saw_power_on = false;
  {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait_for(lk, std::chrono::seconds(20), [&] {
      // Starts at 1 because batch 0 may hold events from before the power operations, including an
      // earlier power-on. If the batches were old events, a power-off and a power-on, the match
      // would come at i = 2.
      for (size_t i = 1; i < batches.size(); ++i) {
        // The predicate can run several times over the same batches, so the flag is only ever
        // raised, never reset.
        for (const auto& t : batches[i]) saw_power_on |= (t == "VmPoweredOnEvent");
      }
      return saw_power_on;
    });
  }
  EXPECT_TRUE(saw_power_on);
  auto start = std::chrono::steady_clock::now();
  cancel();
  tail.join();
  // Written by the tail thread and read only after the join, so it needs no lock. Ending by
  // cancellation counts as a normal end, not as an error.
  EXPECT_FALSE(tail_err) << tail_err.Text();
  // The wait in flight ends within about a second of the cancel; the collectors are then
  // destroyed on the server. Room for a loaded machine with the simulator on the same cores.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
}

TEST_F(SimTest, LicencesAreListedAndAssignmentsQueried) {
  auto c = Connect();
  ASSERT_TRUE(c);
  auto lic = c->Licenses(Context::Background());
  ASSERT_TRUE(lic.ok()) << lic.error().Text();
  // Fatal, because back() on an empty list is undefined.
  ASSERT_FALSE(lic->empty());
  EXPECT_FALSE(lic->back().String("licenseKey").empty());
  EXPECT_FALSE(lic->back().String("name").empty());
  auto lam = c->LicenseAssignmentManager(Context::Background());
  ASSERT_TRUE(lam.ok()) << lam.error().Text();
  ASSERT_FALSE(lam->IsZero());
  auto assigned = c->QueryAssignedLicenses(Context::Background(), *lam);
  ASSERT_TRUE(assigned.ok()) << assigned.error().Text();
  ASSERT_FALSE(assigned->empty());
  for (const auto& a : *assigned) EXPECT_FALSE(a.String("assignedLicense.licenseKey").empty());
  // The simulator answers an entity query with that entity's assignment.
  auto hosts = All(*c, "HostSystem", {"name"});
  ASSERT_FALSE(hosts.empty());
  // The extra argument narrows the query to one host, hence the single entry expected below.
  auto one = c->QueryAssignedLicenses(Context::Background(), *lam, hosts[0].Obj().Value);
  ASSERT_TRUE(one.ok()) << one.error().Text();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].String("entityId"), hosts[0].Obj().Value);
}

// Six threads share one client and run four full rounds each. A round counts only if its view was
// created and returned all 6 machines, so 6 * 4 = 24 means that no call failed and no answer was
// cut short.
TEST_F(SimTest, OneConnectionServesManyThreads) {
  auto c = Connect();
  ASSERT_TRUE(c);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 4; ++i) {
        auto view = c->CreateContainerView(Context::Background(), c->Content().RootFolder, {"VirtualMachine"}, true);
        // A failed round is not reported here but is missing from the total at the end.
        if (!view.ok()) continue;
        auto vms = c->RetrieveView(Context::Background(), *view, "VirtualMachine", {"summary", "config", "guest"});
        if (vms.ok() && vms->size() == 6) ++ok;
        (void)c->DestroyView(Context::Background(), *view);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 24);
}

TEST_F(SimTest, CancellingTheContextEndsAnOpenWait) {
  auto c = Connect();
  ASSERT_TRUE(c);
  auto pc = c->CreatePropertyCollector(Context::Background());
  ASSERT_TRUE(pc.ok());
  PropertyFilterSpec spec;
  // The root folder's name does not change during the test, so nothing but the cancel can end the
  // wait.
  spec.PropSet.push_back(PropertySpec{"Folder", false, {"name"}});
  spec.ObjectSet.push_back(ObjectSpec{c->Content().RootFolder, false, {}});
  ASSERT_TRUE(c->CreateFilter(Context::Background(), *pc, spec, false).ok());
  // Uses up the initial state. Without this step and its version, the wait below would be answered
  // at once and never be open.
  auto first = c->WaitForUpdatesEx(Context::Background(), *pc, "", WaitOptions{});
  ASSERT_TRUE(first.ok() && first->has_value());
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled once the call is waiting for the server's answer.
  std::atomic<pid_t> caller{testutil::ThisThreadId()};
  // A plain variable is enough: the stopper thread writes it, and it is read only after that
  // thread has been joined.
  std::chrono::steady_clock::time_point cancelled_at;
  std::thread stopper([&, cancel = cancel] {
    // Waits for the test thread to block, so the cancel reaches a call in flight and not one that
    // has yet to start.
    EXPECT_TRUE(testutil::WaitUntilBlocked(caller));
    cancelled_at = std::chrono::steady_clock::now();
    cancel();
  });
  auto r = c->WaitForUpdatesEx(ctx, *pc, (*first)->Version, WaitOptions{});  // no wait limit
  // Taken before the join, so the time the stopper needs to finish is not counted.
  const auto ended = std::chrono::steady_clock::now();
  stopper.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrContextCanceled)) << r.error().Text();
  EXPECT_LT(ended - cancelled_at, std::chrono::seconds(5)) << "the call ends about a second after the cancel";
  // Also shows that the connection can still be used after one of its calls was cancelled.
  EXPECT_FALSE(c->DestroyPropertyCollector(Context::Background(), *pc));
}

// The asynchronous wait sends the same request and reads the same answer as the blocking one,
// holds no thread while the server waits, and ends at once when its context is cancelled.
TEST_F(SimTest, AsynchronousWaitsGiveWhatTheBlockingOnesGive) {
  // The reactor and the transport are declared before the client, so they are destroyed after it.
  // The options hold only a raw pointer to the transport, which has to outlive the client.
  reactor::Reactor core({.workers = 1});
  AsyncHttpsClient https(core);
  auto url = SdkURL(sim_->HostPort(), kUser, kPassword);
  ASSERT_TRUE(url.ok());
  Options o;
  o.Async = &https;
  auto connected = Client::Connect(Context::Background(), *url, o);
  ASSERT_TRUE(connected.ok()) << connected.error().Text();
  Client& c = **connected;
  auto vms = All(c, "VirtualMachine", {"summary.runtime.powerState"});
  // The test works on the machine at index 1, so it needs at least two.
  ASSERT_GE(vms.size(), 2u);
  MoRef vm = vms[1].Obj();
  auto pc = c.CreatePropertyCollector(Context::Background());
  ASSERT_TRUE(pc.ok()) << pc.error().Text();
  PropertyFilterSpec spec;
  spec.PropSet.push_back(PropertySpec{"VirtualMachine", false, {"runtime.powerState"}});
  spec.ObjectSet.push_back(ObjectSpec{vm, false, {}});
  ASSERT_TRUE(c.CreateFilter(Context::Background(), *pc, spec, false).ok());
  using Answer = Result<std::optional<UpdateSet>>;
  // Turns the asynchronous call into a blocking one. The channel has room for one answer, so the
  // callback never has to wait, and an answer that arrives before Recv is kept.
  auto wait = [&](const Context& ctx, const std::string& version, WaitOptions wo) {
    auto answer = Chan<Answer>::Make(1);
    c.WaitForUpdatesExAsync(ctx, *pc, version, wo, [answer](Answer a) { answer.TrySend(std::move(a)); });
    return *answer.Recv();
  };
  auto state_of = [](const UpdateSet& u) {
    for (const auto& f : u.FilterSet)
      for (const auto& obj : f.ObjectSet)
        for (const auto& ch : obj.ChangeSet)
          if (ch.Name == "runtime.powerState") return std::string(ch.Val.Text());
    return std::string();
  };
  WaitOptions wo;
  wo.MaxWaitSeconds = 10;
  auto first = wait(Context::Background(), "", wo);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(state_of(**first), "poweredOn");

  // A change made while the wait is open ends it.
  auto changed = Chan<Answer>::Make(1);
  // Issued before the power-off and not waited for, so the change comes from other calls on the
  // same client while this wait is outstanding.
  c.WaitForUpdatesExAsync(Context::Background(), *pc, (*first)->Version, wo,
                          [changed](Answer a) { changed.TrySend(std::move(a)); });
  ASSERT_FALSE(c.PowerOffVM(Context::Background(), vm));
  auto next = *changed.Recv();
  ASSERT_TRUE(next.ok()) << next.error().Text();
  ASSERT_TRUE(next->has_value());
  EXPECT_EQ(state_of(**next), "poweredOff");

  // A wait that sees no change ends empty, as the blocking call says.
  WaitOptions short_wait;
  short_wait.MaxWaitSeconds = 1;
  // This wait and the blocking one after it pass the same version and limit, so their results can
  // be compared directly.
  auto quiet = wait(Context::Background(), (*next)->Version, short_wait);
  ASSERT_TRUE(quiet.ok()) << quiet.error().Text();
  EXPECT_FALSE(quiet->has_value());
  auto blocking = c.WaitForUpdatesEx(Context::Background(), *pc, (*next)->Version, short_wait);
  ASSERT_TRUE(blocking.ok());
  EXPECT_FALSE(blocking->has_value());

  // Cancelling ends an open wait (no limit) at once.
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto open = Chan<Answer>::Make(1);
  c.WaitForUpdatesExAsync(ctx, *pc, (*next)->Version, WaitOptions{}, [open](Answer a) { open.TrySend(std::move(a)); });
  // Gives the request time to reach the server, so that the cancel meets an open wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto t0 = std::chrono::steady_clock::now();
  cancel();
  auto ended = *open.Recv();
  // Tighter than the 5 seconds allowed to the blocking call, because here the cancel is expected
  // to end the wait directly.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  ASSERT_FALSE(ended.ok());
  EXPECT_TRUE(Is(ended.error(), ErrContextCanceled)) << ended.error().Text();

  // Turns the machine on again for the tests that share the simulator.
  EXPECT_FALSE(c.PowerOnVM(Context::Background(), vm));
  EXPECT_FALSE(c.DestroyPropertyCollector(Context::Background(), *pc));
}

// A client without an asynchronous transport refuses the asynchronous call, and says why.
TEST_F(SimTest, AnAsynchronousWaitNeedsItsTransport) {
  auto c = Connect();
  ASSERT_TRUE(c);
  std::optional<Result<std::optional<UpdateSet>>> got;
  // The callback writes to a local by reference, and the result is checked right after the call
  // without waiting. The refusal must therefore be delivered before the call returns, and ahead of
  // any complaint about the empty reference.
  c->WaitForUpdatesExAsync(Context::Background(), MoRef{}, "", WaitOptions{},
                           [&](Result<std::optional<UpdateSet>> a) { got = std::move(a); });
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->ok());
  // The whole text is compared, so the message has to name the operation, the server URL and the
  // reason.
  EXPECT_EQ(got->error().Text(), "WaitForUpdatesEx on \"" + sim_->URL() + "\": no asynchronous transport");
}

TEST(SimEsxTest, AnEsxHostIsNoVCenter) {
  VsphereSimOptions esx;
  esx.model = "esx";
  auto s = VsphereSim::Start(esx);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  // No credentials were configured for this simulator, and the login is expected to succeed with
  // these.
  auto url = SdkURL((*s)->HostPort(), "root", "any-pass");
  auto c = Client::Connect(Context::Background(), *url);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_FALSE((*c)->IsVC());
  EXPECT_EQ((*c)->About().ApiType, "HostAgent");
  // Licences must be readable on a single host too, not only through a vCenter.
  auto lic = (*c)->Licenses(Context::Background());
  ASSERT_TRUE(lic.ok()) << lic.error().Text();
  // Destroys the client held inside the result, which must close the session before the count is
  // read.
  c->reset();
  EXPECT_EQ(*(*s)->SessionCount(), 0);
}

}  // namespace
}  // namespace vmwp::vsphere
