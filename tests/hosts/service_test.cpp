/*
 * Runs the host service on its real worker threads against fakes: one supplies the host list, one
 * makes the ESXi clients, one collects heartbeats and a recorder takes registrations. A test
 * prepares the list and the client factory, builds the service with Make, calls start, and then
 * triggers work by sending on one of the channels the service was given. Results come back through
 * the captured log, the recorded calls and the service's own queries, mostly polled with a
 * deadline because the work is asynchronous. Two tests about pauses replace the real clock with a
 * manual one. Hooks capture test locals by reference, so those locals are declared before the
 * service and outlive it.
 */
#include "hosts/service.h"

#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fakes/capture_log.h"
#include "support/fakes/fakes.h"
#include "support/proc/process.h"

namespace vmwp::hosts {
namespace {

using namespace std::chrono_literals;
using fakes::MakeHost;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Records registration and deregistration calls instead of sending them.
class RecordingRegistration final : public registration::RegisterationFactory, public registration::DeRegisterService {
 public:
  // The hook runs before `mu` is taken. A hook that blocks for seconds therefore does not hold up
  // a test thread that polls `registered` under the same mutex.
  void RegisterALLHost(const std::string&, const HostDataMap& hosts, agent::Client&, const std::string&) override {
    if (onRegisterAll) onRegisterAll();
    std::lock_guard<std::mutex> lk(mu);
    std::vector<std::string> ids;
    for (auto& [k, v] : hosts) ids.push_back(k);
    // One entry is pushed per call, even for an empty map, so `registered.size()` counts the
    // completed calls and not the hosts.
    registered.push_back(ids);
  }
  // Runs inside RegisterALLHost, where the update holds the rebuild lock.
  std::function<void()> onRegisterAll;
  Error RegisterHost(const std::string&, const HostDataMap&, agent::Client&, const std::string&,
                     const std::string& uuid) override {
    // Only the UUID is kept. The default-constructed Error returned below means success, as in the
    // tests that expect `start` to convert to false.
    std::lock_guard<std::mutex> lk(mu);
    single.push_back(uuid);
    return {};
  }
  void DeRegisterHosts(const std::string&, const HostDataMap& hosts, agent::Client&) override {
    std::lock_guard<std::mutex> lk(mu);
    std::vector<std::string> ids;
    for (auto& [k, v] : hosts) ids.push_back(k);
    deregistered.push_back(ids);
  }
  // Guards the three lists, which are written on service threads and read by the test.
  // `onRegisterAll` is not covered by it and has to be set before the event that leads to a
  // registration.
  std::mutex mu;
  std::vector<std::vector<std::string>> registered, deregistered;
  std::vector<std::string> single;
};

// Fake servers that can go down: while a server is down no client can be built for it and the
// health checks of its existing clients fail.
class FakeServers {
 public:
  // Takes effect for existing clients too, because their health checks look the address up again
  // on each call instead of remembering its state.
  void SetDown(const std::string& address, bool down) {
    std::lock_guard<std::mutex> lk(mu_);
    if (down) down_.insert(address);
    else down_.erase(address);
  }
  bool Down(const std::string& address) {
    std::lock_guard<std::mutex> lk(mu_);
    return down_.count(address) > 0;
  }
  // Clients built (tried) for `address` so far.
  int Built(const std::string& address) {
    std::lock_guard<std::mutex> lk(mu_);
    // Indexing inserts a zero for an address not seen yet, so asking about an unknown host gives
    // 0.
    return built_[address];
  }
  // Counts refused attempts as well, so it is at least as large as Built: two refusals and one
  // success give Tried 3 and Built 1.
  int Tried(const std::string& address) {
    std::lock_guard<std::mutex> lk(mu_);
    return tried_[address];
  }

  Result<std::unique_ptr<vmware::Client>> Make(const model::Host& h) {
    {
      // The counters and the down state are handled under one lock, so a concurrent SetDown falls
      // either before or after the whole attempt.
      std::lock_guard<std::mutex> lk(mu_);
      ++tried_[h.Address];
      // Looks into `down_` directly. Calling Down here would lock `mu_` a second time on the same
      // thread, which std::mutex does not allow.
      if (down_.count(h.Address)) return Error::New("connection refused");
      ++built_[h.Address];
    }
    auto c = std::make_unique<fakes::FakeVmwareClient>(h.Address);
    // The closure keeps `this`, so this object must outlive the clients it made. The address is
    // copied because `h` is only a reference to the caller's record.
    c->health = [this, addr = h.Address] {
      vmware::HealthResult r;
      r.Status.Address = addr;
      r.Status.Type = "ESXi";
      if (Down(addr)) {
        r.Status.State = "poweredOff";
        r.Err = Error::New("connection refused");
        r.Status.Error = r.Err.Text();
      } else {
        r.Status.State = "poweredOn";
      }
      return r;
    };
    return std::unique_ptr<vmware::Client>(std::move(c));
  }

 private:
  std::mutex mu_;
  std::set<std::string> down_;
  std::map<std::string, int> built_, tried_;
};

// Counts the hosts-change signals; a listener restart task waits for them like this.
class ReloadListener {
 public:
  // The thread starts receiving right away. Its loop condition tests whether a value arrived, not
  // what the value is, so a received `false` would count as well.
  explicit ReloadListener(Chan<bool> reload) {
    auto [ctx, stop] = WithCancel(Context());
    stop_ = stop;
    // `ctx = ctx` copies the context into the closure; C++17 does not allow a structured binding
    // to be captured by its plain name.
    t_ = std::thread([this, reload, ctx = ctx] {
      while (reload.Recv(ctx)) ++count_;
    });
  }
  ~ReloadListener() {
    // Cancelling must come before the join: the thread sits in Recv until its context ends, and
    // joining first could wait forever.
    stop_();
    t_.join();
  }
  int Count() const { return count_.load(); }

 private:
  CancelFunc stop_;
  std::atomic<int> count_{0};
  std::thread t_;
};

// Holds the fakes and channels for one test. GoogleTest creates a new fixture for each test, and a
// service made as a local of the test body is destroyed before these members, which it refers to.
class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() {
    std::tie(log_, capture_) = fakes::CaptureLogger();
    // Short intervals keep the tests quick: at 30 ms per ping, a ten-second wait leaves room for
    // about 330 heartbeats. A test that needs other values changes `cfg_` before it calls Make.
    cfg_.Watchdog.PingInterval = DurationString("30ms");
    cfg_.Watchdog.MaxAttemptInterval = DurationString("100ms");
    cfg_.ReconnectMaxInterval = DurationString("50ms");
    cfg_.WebFunctionCallAttempt = 2;
    factory_ = std::make_shared<fakes::FakeNewClientService>();
    reg_ = std::make_shared<RecordingRegistration>();
  }

  // The counters of the accepted heartbeats of `uuid`, in sending order.
  std::vector<int> Counters(const std::string& uuid) {
    // Picks one host out of the mixed stream of calls. If the calls are u1/0, u2/0, u1/1, the
    // result for u1 is {0, 1}. A heartbeat lacking one of the headers makes `at` throw.
    std::vector<int> out;
    for (auto& c : agent_.CallsTo("/vmware/heartbeat"))
      if (c.extra.at("Zelbarine-Esxi-Host-Id") == uuid) out.push_back(std::stoi(c.extra.at("Zelbarine-Platform-Heartbeat-Counter")));
    return out;
  }

  // Shared body of the two outage tests. It returns void because GoogleTest's ASSERT macros leave
  // the function with a plain return; the callers do nothing afterwards, so a failed ASSERT here
  // also ends the test.
  void OutageOfOneHost(bool down_at_start);

  // Returns a service that has not been started. The clock is passed as a bare pointer, so a
  // manual clock must be declared before the service that uses it.
  std::unique_ptr<service> Make(Clock* clock = &Clock::Real()) {
    ServiceDeps d;
    d.reactor = &core_;
    d.clock = clock;
    d.logoutBudget = logoutBudget_;
    d.newClientService = factory_;
    // One recorder plays both roles, so additions and removals land in the same object under the
    // same mutex. The factory below hands out this same instance too, which keeps registrations
    // made through it visible in `reg_`.
    d.deregisterService = reg_;
    d.registerFactory = reg_;
    d.newRegisterFactory = [r = reg_] { return r; };
    d.fetchPause = 20ms;
    return std::make_unique<service>(ctx_, agent_, web_, reload_, reconnect_, event_, cfg_, *log_, std::move(d));
  }

  reactor::Reactor core_{{.workers = 2}};
  Context ctx_;
  // Copied into the dependencies by Make, so a test that wants a shorter budget has to set it
  // beforehand.
  Duration logoutBudget_ = std::chrono::seconds(4);
  logger::Log* log_ = nullptr;
  std::shared_ptr<fakes::CaptureWriter> capture_;
  config::Config cfg_;
  fakes::FakeAgentClient agent_;
  fakes::FakeWebFunction web_;
  std::shared_ptr<fakes::FakeNewClientService> factory_;
  std::shared_ptr<RecordingRegistration> reg_;
  Chan<bool> reload_ = Chan<bool>::Make();
  Chan<bool> reconnect_ = Chan<bool>::Make();
  Chan<bool> event_ = Chan<bool>::Make();
};

TEST(CheckForModifiedHosts, DifferenceByUUIDWithDeletionMarker) {
  auto a = MakeHost("a", "10.0.0.1"), b = MakeHost("b", "10.0.0.2"), c = MakeHost("c", "10.0.0.3");
  // The marker stands in the middle of the text here and in lower case in the next line, so both
  // its position and its case must not matter.
  auto b_marked = MakeHost("b", "10.0.0.2", "r", "esx-DEL*DEL-old");
  auto d_marked = MakeHost("d", "10.0.0.4", "r", "x del*del");
  auto c_changed = MakeHost("c", "10.9.9.9");
  auto uuids = [](const std::vector<model::Host>& v) {
    std::vector<std::string> out;
    for (auto& h : v) out.push_back(h.UUID);
    return out;
  };
  // From {a, b, c} to {a, b marked, c with a new address, d marked}: a is unchanged, b counts as
  // deleted, c keeps its UUID and lands in neither list, and d is ignored.
  auto [deleted, added] = service::checkForModifiedHosts({a, b, c}, {a, b_marked, c_changed, d_marked});
  EXPECT_THAT(uuids(deleted), UnorderedElementsAre("b")) << "a marked entry counts as absent";
  EXPECT_THAT(uuids(added), UnorderedElementsAre()) << "marked new entries are not added; a changed record is neither";
  // The new list names b twice, with different addresses, yet it may be reported as added only
  // once.
  std::tie(deleted, added) = service::checkForModifiedHosts({a}, {a, b, MakeHost("b", "dup")});
  EXPECT_THAT(uuids(added), UnorderedElementsAre("b"));
  EXPECT_THAT(uuids(deleted), UnorderedElementsAre());
}

TEST_F(ServiceTest, EmptyOrFailingFetchFailsConstruction) {
  web_.SetHosts({});
  auto s = Make();
  // An empty list without an error gives the bare message; the failing fetch below gives the same
  // message followed by its cause.
  EXPECT_EQ(s->start("tx").Text(), "no hosts found on DC");

  web_.SetError(Error::New("web function down"));
  // The first service has already fetched from the same fake, so the counter is cleared to count
  // only the second one's attempts.
  web_.fetches = 0;
  auto t0 = std::chrono::steady_clock::now();
  auto s2 = Make();
  EXPECT_EQ(s2->start("tx").Text(), "no hosts found on DC: web function down");
  EXPECT_EQ(web_.fetches.load(), 2) << "webFunctionCallAttempt bounds the attempts";
  // Two attempts with a 20 ms pause after each give at least 40 ms. A pause only between the
  // attempts would give about 20 ms and fail here.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 40ms) << "a pause follows every failed attempt";
  EXPECT_EQ(capture_->Count("WebFunctionErr Error in fetching data web function down"), 2);
}

TEST_F(ServiceTest, BuildsOneEntryPerHostAndHeartbeats) {
  // Three records cover three cases: a usable host, a host without an address, for which no client
  // can be made, and a second record with the UUID of the first.
  web_.SetHosts({MakeHost("u1", "10.0.0.1", "reg1"), MakeHost("u2", ""), MakeHost("u1", "10.0.0.9", "reg1b")});
  auto s = Make();
  // The reconnect listener starts a loop at once; answer its rebuilds quickly.
  ASSERT_FALSE(s->start("tx"));
  auto all = s->GetAllHosts();
  ASSERT_EQ(all.size(), 1u) << "the host without a client has no entry; a repeated UUID keeps one (the first)";
  EXPECT_EQ(all["u1"].HostInformation.HostIPAddress, "10.0.0.1");
  EXPECT_THAT(capture_->All(), HasSubstr("Number of hosts initialized: 1"));
  // Entries are numbered from zero, so the third record is reported as entry 2.
  EXPECT_THAT(capture_->All(), HasSubstr("host list entry 2 (address 10.0.0.9) repeats UUID u1 of an earlier entry"));
  EXPECT_THAT(capture_->All(), HasSubstr("failed to create vmware client for host with IP:  failed to create vmware client for host with IP :  empty address"));
  // This list is wider than the service's entries: u2 is published although it has no client,
  // while the second u1 record is dropped. Three records thus give two published hosts and one
  // entry.
  ASSERT_EQ(model::ManagedHosts().Get()->size(), 2u) << "the published list holds each UUID once";
  EXPECT_EQ(model::ManagedHosts().Get()->at(0).Address, "10.0.0.1") << "with its first record";
  // Heartbeats reach the core with counters 0, 1, 2, ... for the one host.
  ASSERT_TRUE(test::WaitFor([&] { return agent_.CallsTo("/vmware/heartbeat").size() >= 3; }, 10s));
  // More heartbeats may have arrived since the wait ended, so the loop checks each one and the
  // counter comparison below looks only at the first three.
  auto hb = agent_.CallsTo("/vmware/heartbeat");
  std::vector<std::string> counters;
  for (auto& c : hb) {
    EXPECT_EQ(c.op, "SendHeartBeatToAgentCore");
    EXPECT_EQ(c.extra.at("Zelbarine-Esxi-Host-Id"), "u1");
    EXPECT_EQ(c.extra.at("Zelbarine-Communication-Method"), "POST");
    EXPECT_EQ(c.extra.at("Zelbarine-Plugin-Force-Send"), "true");
    // The payload is two quote characters, the JSON form of an empty string, and not an empty
    // body.
    EXPECT_EQ(c.payload, "\"\"");
    counters.push_back(c.extra.at("Zelbarine-Platform-Heartbeat-Counter"));
  }
  // A healthy host's entry is never rebuilt, so its counter is never restarted.
  EXPECT_EQ(std::vector<std::string>(counters.begin(), counters.begin() + 3), (std::vector<std::string>{"0", "1", "2"}));
  auto servers = s->GetHostsInformation("tx");
  ASSERT_TRUE(servers);
  EXPECT_EQ(servers->size(), 1u);
}

TEST_F(ServiceTest, ClientsAreMadeSeveralAtATimeAndARepeatedUUIDOnlyOnce) {
  // Every client takes 300 ms to make (a slow server); 16 hosts, one of them listed 50 times.
  std::vector<model::Host> list;
  for (int i = 0; i < 16; ++i) list.push_back(MakeHost("u" + std::to_string(i), "10.0.1." + std::to_string(i + 1), "r"));
  // The repeats carry a different address from the first u3 record, so the last check can tell
  // which record was used.
  for (int i = 0; i < 50; ++i) list.push_back(MakeHost("u3", "10.0.9.9", "r"));
  web_.SetHosts(list);
  std::atomic<int> inFlight{0}, peak{0};
  factory_->make = [&](const model::Host& h) -> Result<std::unique_ptr<vmware::Client>> {
    const int now = ++inFlight;
    // Raises `peak` to `now` without a lock. A failed exchange reloads `p`, and the loop ends once
    // the stored peak is at least `now`. With 3 stored and `now` 5 it stores 5; if another thread
    // stored 6 meanwhile, it stops.
    for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
    }
    std::this_thread::sleep_for(300ms);
    --inFlight;
    return std::unique_ptr<vmware::Client>(std::make_unique<fakes::FakeVmwareClient>(h.Address));
  };
  cfg_.ReconnectMaxInterval = DurationString("1h");  // no reconnect pass during the test
  auto s = Make();
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_FALSE(s->start("tx"));
  const auto took = std::chrono::steady_clock::now() - t0;
  // The list has 66 records but 16 distinct UUIDs, hence 16 clients.
  EXPECT_EQ(factory_->made.load(), 16) << "a UUID listed many times is set up once";
  EXPECT_GT(peak.load(), 1) << "clients are made concurrently";
  EXPECT_LE(peak.load(), 8) << "at most eight at a time";
  // One after the other would take 16 * 300 ms = 4.8 s, while eight at a time need two rounds,
  // about 0.6 s. The wide gap keeps the check stable on a slow machine.
  EXPECT_LT(took, 16 * 300ms) << "not one after the other";
  auto all = s->GetAllHosts();
  ASSERT_EQ(all.size(), 16u);
  // u3 comes from i = 3, whose address ends in i + 1 = 4.
  EXPECT_EQ(all["u3"].HostInformation.HostIPAddress, "10.0.1.4") << "the first entry of a UUID is the one set up";
}

// An entry is put in place and heartbeats as soon as its own client is made: a host whose login
// stalls holds up no other host (the start-up waits for it, its heartbeats do not).
TEST_F(ServiceTest, AHostWhoseLoginStallsHoldsUpNoOtherHost) {
  web_.SetHosts({MakeHost("stalls", "10.0.0.1"), MakeHost("fast", "10.0.0.2")});
  auto release = Chan<bool>::Make();
  factory_->make = [&](const model::Host& h) -> Result<std::unique_ptr<vmware::Client>> {
    // Nothing is ever sent on this channel, so the login blocks until Close below ends the
    // receive.
    if (h.UUID == "stalls") release.Recv();
    return std::unique_ptr<vmware::Client>(std::make_unique<fakes::FakeVmwareClient>(h.Address));
  };
  cfg_.ReconnectMaxInterval = DurationString("1h");  // no reconnect pass during the test
  auto s = Make();
  // `start` returns only after the held login is done, so it needs its own thread while the test
  // looks at the other host.
  std::thread starting([&] { EXPECT_FALSE(s->start("tx")); });
  // EXPECT rather than ASSERT: leaving the test early would destroy a joinable std::thread, which
  // terminates the program, and would leave the login blocked.
  EXPECT_TRUE(test::WaitFor([&] { return Counters("fast").size() >= 3; }, 10s))
      << "the healthy host heartbeats while the other login is held";
  EXPECT_TRUE(Counters("stalls").empty());
  EXPECT_EQ(s->GetAllHosts().count("stalls"), 0u);
  release.Close();
  starting.join();
  EXPECT_EQ(s->GetAllHosts().size(), 2u);
  EXPECT_THAT(capture_->All(), HasSubstr("Number of hosts initialized: 2"));
}

TEST_F(ServiceTest, UpdateDeregistersRemovedRegistersAddedAndSignals) {
  web_.SetHosts({MakeHost("a", "10.0.0.1"), MakeHost("b", "10.0.0.2")});
  auto s = Make();
  ASSERT_FALSE(s->start("tx"));
  // Lets the reconnect loop of start-up finish first, so the changes seen below belong to the
  // update.
  ASSERT_TRUE(test::WaitFor([&] { return capture_->Count("exit from reconnecting hosts") >= 1; }, 10s));
  web_.SetHosts({MakeHost("a", "10.0.0.1"), MakeHost("c", "10.0.0.3")});
  // A listener restart task waits for the hosts-change signal.
  std::optional<bool> signalled;
  // The thread is started before the event is sent because a signal that finds no receiver is
  // dropped. The fresh Context is never cancelled, so Recv waits until a value comes.
  std::thread listener([&] { signalled = reload_.Recv(Context()); });
  ASSERT_TRUE(event_.Send(true));
  ASSERT_TRUE(test::WaitFor([&] {
    std::lock_guard<std::mutex> lk(reg_->mu);
    return !reg_->registered.empty();
  }, 10s));
  // Registration being recorded does not yet mean the signal was received; the join waits for it
  // and makes `signalled` readable without a lock.
  listener.join();
  EXPECT_TRUE(signalled.value_or(false));
  {
    std::lock_guard<std::mutex> lk(reg_->mu);
    ASSERT_EQ(reg_->deregistered.size(), 1u);
    // Only the differences are passed on: b is gone, c is new, and a appears in neither call.
    EXPECT_THAT(reg_->deregistered[0], UnorderedElementsAre("b"));
    EXPECT_THAT(reg_->registered[0], UnorderedElementsAre("c"));
  }
  auto all = s->GetAllHosts();
  EXPECT_EQ(all.count("b"), 0u);
  EXPECT_EQ(all.count("c"), 1u);
  EXPECT_EQ(all.count("a"), 1u);
  EXPECT_THAT(capture_->All(), HasSubstr("Got the call to update the hosts_______"));
  EXPECT_THAT(capture_->All(), HasSubstr("Updating hosts"));
  // Without a listener the next update's signal is dropped and the service goes on.
  ASSERT_TRUE(event_.Send(true));
  ASSERT_TRUE(test::WaitFor([&] {
    std::lock_guard<std::mutex> lk(reg_->mu);
    // The list has not changed this time, yet the update still makes its registration call, so the
    // second record shows that it ran to that point.
    return reg_->registered.size() == 2;
  }, 10s));
}

TEST_F(ServiceTest, ReconnectBackoffDoublesUpToMaximumThenStartsAgain) {
  // With a maximum of 1 s the pauses double from 100 ms to 800 ms, and the next one, 1600 ms, is
  // cut to 1 s. After that the series goes on at 200 ms, not 100 ms. With ten minutes, 409600 ms
  // would double to 819200 ms and is cut to 600000 ms.
  struct Case {
    std::string maximum;
    std::vector<Duration> want;  // the first pauses
  } cases[] = {
      {"1s", {100ms, 200ms, 400ms, 800ms, 1s, 200ms, 400ms}},
      // The default maximum (ten minutes) also for a text that does not parse and for a
      // maximum of zero, which would retry without any pause.
      {"", {100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms, 6400ms, 12800ms, 25600ms, 51200ms, 102400ms, 204800ms,
            409600ms, 10min, 200ms}},
      {"soon", {100ms, 200ms}},
      {"0s", {100ms, 200ms, 400ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.maximum);
    cfg_.ReconnectMaxInterval = DurationString(c.maximum);
    web_.SetHosts({MakeHost("a", "10.0.0.1")});
    // Pauses of minutes pass at once on this clock. Each case gets its own clock and service, so
    // the back-off begins again at 100 ms.
    ManualClock clock;
    auto s = Make(&clock);  // not started: only the back-off is exercised
    std::vector<Duration> returned, slept;
    // waitForNextCheck blocks until the clock moves, so it runs on a second thread while this one
    // advances the time.
    std::thread loop([&] {
      for (size_t i = 0; i < c.want.size(); ++i) returned.push_back(s->waitForNextCheck("tx"));
    });
    for (size_t i = 0; i < c.want.size(); ++i) {
      // Time may only be advanced once the other thread is asleep; otherwise there would be no
      // wake-up to advance to.
      ASSERT_TRUE(clock.AwaitSleepers(1, 5s));
      slept.push_back(clock.AdvanceToNextWakeup());
    }
    loop.join();
    EXPECT_EQ(slept, c.want) << "the pauses are slept on the service's clock";
    EXPECT_EQ(returned, c.want);
  }
  // The log is shared by the four cases. Only the "1s" case and the empty text run far enough to
  // reach their maximum, once each.
  EXPECT_EQ(capture_->Count("reset reconnect attempts"), 2) << "logged once per pause at the maximum";
  EXPECT_THAT(capture_->All(), HasSubstr("reconnect after : 800ms"));
  // 409600 ms is 409.6 s, which is 6 * 60 s plus 49.6 s.
  EXPECT_THAT(capture_->All(), HasSubstr("reconnect after : 6m49.6s"));
}

// A host that refuses every login sees at most one attempt a second from the reconnect loop,
// however short the back-off's maximum is: the loop's other passes leave it alone.
TEST_F(ServiceTest, AFailingLoginIsRetriedAtMostOnceASecond) {
  cfg_.ReconnectMaxInterval = DurationString("100ms");
  factory_->make = [](const model::Host&) -> Result<std::unique_ptr<vmware::Client>> {
    return Error::New("ServerFaultCode: Cannot complete login due to an incorrect user name or password.");
  };
  web_.SetHosts({MakeHost("a", "10.0.0.1")});
  ManualClock clock;
  auto s = Make(&clock);
  // Start-up succeeds although the only login fails: a listed host without a client is left to the
  // reconnect loop, and only a missing list is an error.
  ASSERT_FALSE(s->start("tx"));
  EXPECT_EQ(factory_->made.load(), 1) << "the login of start-up";
  // Sums the time of the manual clock, not real time, so the three seconds pass as fast as the
  // loop can run.
  Duration elapsed{};
  while (elapsed < 3s) {
    ASSERT_TRUE(clock.AwaitSleepers(1, 5s)) << "the reconnect loop pauses again";
    elapsed += clock.AdvanceToNextWakeup();
  }
  // Waits until the loop sleeps again, so the pass set off by the last advance is complete before
  // the logins are counted.
  ASSERT_TRUE(clock.AwaitSleepers(1, 5s));
  EXPECT_GE(elapsed, 3s);
  EXPECT_LT(elapsed, 3s + 200ms);
  // Three seconds in steps of 100 ms make about 30 pauses; the bound of 25 leaves some slack.
  EXPECT_GE(capture_->Count("reconnect after : 100ms"), 25) << "the loop kept its short pauses";
  EXPECT_EQ(factory_->made.load(), 1 + 3) << "one more login per second, not one per pass";
}

TEST_F(ServiceTest, FailedChecksDriveReconnectAndPassingCheckStopsIt) {
  // Read by the health checks on service threads and flipped by the test. One switch drives the
  // clients that already exist as well as those made later.
  std::atomic<bool> healthy{false};
  factory_->make = [&](const model::Host& h) -> Result<std::unique_ptr<vmware::Client>> {
    auto c = std::make_unique<fakes::FakeVmwareClient>(h.Address);
    c->health = [&, addr = h.Address] {
      vmware::HealthResult r;
      r.Status.Address = addr;
      r.Status.Type = "ESXi";
      if (healthy) {
        r.Status.State = "poweredOn";
      } else {
        r.Status.State = "poweredOff";
        r.Err = Error::New("unexpected response code 503");
        r.Status.Error = r.Err.Text();
      }
      return r;
    };
    return std::unique_ptr<vmware::Client>(std::move(c));
  };
  web_.SetHosts({MakeHost("a", "10.0.0.1")});
  auto s = Make();
  ASSERT_FALSE(s->start("tx"));
  ASSERT_TRUE(test::WaitFor([&] { return capture_->Count("HostNotActiveError Host with IP \"10.0.0.1\" is not active Error : unexpected response code 503") >= 2; }, 10s));
  // The status is 1 while hosts are being reconnected and goes back to 0 after a check passes,
  // which is awaited below.
  EXPECT_EQ(s->reconnectStatus(), 1);
  // One client comes from start-up, so a count of three means at least two rebuilds.
  ASSERT_TRUE(test::WaitFor([&] { return factory_->made.load() >= 3; }, 10s)) << "reconnect passes rebuild the clients";
  healthy = true;
  ASSERT_TRUE(test::WaitFor([&] { return s->reconnectStatus() == 0; }, 10s));
  ASSERT_TRUE(test::WaitFor([&] { return capture_->Count("exit from reconnecting hosts") >= 1; }, 10s));
  ASSERT_TRUE(test::WaitFor([&] { return !agent_.CallsTo("/vmware/heartbeat").empty(); }, 10s))
      << "heartbeats are sent once checks pass";
}

TEST_F(ServiceTest, ResetClientReplacesOneClientOrKeepsTheOldEntry) {
  web_.SetHosts({MakeHost("a", "10.0.0.1"), MakeHost("b", "10.0.0.2")});
  auto s = Make();
  ASSERT_FALSE(s->start("tx"));
  ASSERT_TRUE(test::WaitFor([&] { return s->GetAllHosts().size() == 2; }, 5s));
  // Let the reconnect loop of start-up finish (the first passing check stops it).
  ASSERT_TRUE(test::WaitFor([&] { return capture_->Count("exit from reconnecting hosts") >= 1; }, 10s));
  // The queue the service handed to the factory. Sending a UUID on it is how a client asks to be
  // replaced.
  auto reset = factory_->LastResetQueue();
  ASSERT_TRUE(reset);
  // The data center still lists "b": its client is replaced, the other stays.
  int before = factory_->made.load();
  auto old_b = s->GetAllHosts()["b"].Client;
  ASSERT_TRUE(reset.Send("b"));
  // Replacement is seen by comparing the client itself with the old one, since the UUID and
  // address of the entry stay the same.
  ASSERT_TRUE(test::WaitFor([&] { return s->GetAllHosts()["b"].Client != old_b; }, 10s));
  EXPECT_GT(factory_->made.load(), before);
  // "a" is no longer listed: the empty record gets no client, the failure is logged and the
  // old entry stays.
  web_.SetHosts({MakeHost("b", "10.0.0.2")});
  ASSERT_TRUE(reset.Send("a"));
  ASSERT_TRUE(test::WaitFor([&] { return capture_->Count("Reconnect client: \"failed to create vmware client for host with IP :  empty address\"") >= 1; }, 10s))
      << capture_->All();
  EXPECT_EQ(s->GetAllHosts().count("a"), 1u);
}

// Host "b" is down (from the start, or from a later moment) while "a" stays healthy.
void ServiceTest::OutageOfOneHost(bool down_at_start) {
  // With this maximum the pauses go 100, 200, 400 ms, so a log line with 400 ms shows that the
  // back-off has grown to its limit.
  cfg_.ReconnectMaxInterval = DurationString("400ms");
  FakeServers servers;
  factory_->make = [&](const model::Host& h) { return servers.Make(h); };
  if (down_at_start) servers.SetDown("10.0.0.2", true);
  // Listens before the service starts, so a signal sent too early would be counted and caught by
  // the check for zero below.
  ReloadListener reloads(reload_);
  web_.SetHosts({MakeHost("a", "10.0.0.1"), MakeHost("b", "10.0.0.2")});
  auto s = Make();
  ASSERT_FALSE(s->start("tx"));
  ASSERT_TRUE(test::WaitFor([&] { return Counters("a").size() >= 3; }, 10s));
  // In this variant b must first have a working entry, shown by two heartbeats, so that the outage
  // removes an entry instead of only preventing one.
  if (!down_at_start) {
    ASSERT_TRUE(test::WaitFor([&] { return Counters("b").size() >= 2; }, 10s));
    servers.SetDown("10.0.0.2", true);
  }
  // Both numbers may already be above zero from start-up, so they are taken as baselines and only
  // growth beyond them counts.
  const int tried = servers.Tried("10.0.0.2");
  const int pauses_at_max = capture_->Count("reconnect after : 400ms");

  // While "b" is down it has no entry and is tried again and again, with pauses that grow to
  // the maximum although "a" keeps passing its checks.
  ASSERT_TRUE(test::WaitFor([&] {
    return servers.Tried("10.0.0.2") >= tried + 4 && capture_->Count("reconnect after : 400ms") > pauses_at_max;
  }, 20s)) << capture_->All();
  EXPECT_EQ(s->GetAllHosts().count("b"), 0u);
  // b is still listed by the data center but has no entry, which is what this number counts.
  EXPECT_EQ(s->missingHosts(), 1u);
  EXPECT_EQ(reloads.Count(), 0) << "no hosts-change signal while no entry was rebuilt";

  const int exits = capture_->Count("exit from reconnecting hosts");
  servers.SetDown("10.0.0.2", false);
  // The number of b's heartbeats is compared, not their counter values, so the check holds
  // whatever number the rebuilt entry starts from.
  const size_t b_before = Counters("b").size();
  ASSERT_TRUE(test::WaitFor([&] { return Counters("b").size() >= b_before + 2; }, 10s)) << capture_->All();
  ASSERT_TRUE(test::WaitFor([&] { return reloads.Count() >= 1; }, 5s)) << "the rebuilt entry signals the change";
  ASSERT_TRUE(test::WaitFor([&] { return capture_->Count("exit from reconnecting hosts") > exits; }, 10s))
      << "the loop ends once every host has a working entry";
  EXPECT_EQ(s->missingHosts(), 0u);
  EXPECT_EQ(s->GetAllHosts().size(), 2u);

  // "a" kept its one client and its heartbeat: the counter ran on without a reset.
  EXPECT_EQ(servers.Built("10.0.0.1"), 1);
  auto a = Counters("a");
  // Counter i must sit at position i. A reset such as 0, 1, 2, 0 fails at position 3, and a
  // skipped number fails as well.
  for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], static_cast<int>(i)) << "heartbeat " << i << " of a";
}

TEST_F(ServiceTest, HostDownAtStartIsRetriedWhileOthersStayUntouched) { OutageOfOneHost(true); }

TEST_F(ServiceTest, HostGoingDownIsRebuiltAloneAndRetriedUntilItReturns) { OutageOfOneHost(false); }

TEST_F(ServiceTest, ResetSignalDuringAnUpdateIsTakenWhileTheNextListWaits) {
  web_.SetHosts({MakeHost("a", "10.0.0.1"), MakeHost("b", "10.0.0.2")});
  auto s = Make();
  ASSERT_FALSE(s->start("tx"));
  auto reset = factory_->LastResetQueue();
  ASSERT_TRUE(reset);
  // Inside the first update (which holds the rebuild lock) a second update is asked for, so the
  // hosts-queue task soon has a list to hand over; then a client of the update finds its session
  // lost and asks for its replacement.
  std::atomic<int> calls{0};
  std::atomic<bool> update_taken{false}, reset_taken{false};
  reg_->onRegisterAll = [&] {
    // Only the first update acts. The second one calls this hook too, and without the guard it
    // would ask for yet another update.
    if (calls++ != 0) return;
    // Wait gives the index of the case that fired, so 0 means the send was taken. The timeout
    // turns a deadlock into a failed expectation instead of a hanging test.
    update_taken = Select().OnSend<bool>(event_, true).OnTimeout(10s).Wait() == 0;
    reset_taken = Select().OnSend<std::string>(reset, "a").OnTimeout(10s).Wait() == 0;
  };
  ASSERT_TRUE(event_.Send(true));
  ASSERT_TRUE(test::WaitFor([&] {
    std::lock_guard<std::mutex> lk(reg_->mu);
    // The limit of 30 s is longer than the two 10 s timeouts in the hook together, so a blocked
    // send is reported by its own flag below.
    return reg_->registered.size() == 2;
  }, 30s)) << "both updates complete";
  EXPECT_TRUE(update_taken.load());
  EXPECT_TRUE(reset_taken.load()) << "the reset-client signal waited for the update that waited for it";
  // The replacement is made as well: its own fetch of the host list.
  ASSERT_TRUE(test::WaitFor([&] { return web_.fetches.load() == 4; }, 10s)) << web_.fetches.load();
}

// A client whose logouts are counted; a hanging one waits for its context like a server that
// does not answer.
class SessionClient final : public vmware::Client {
 public:
  SessionClient(std::string host, bool hangs) : host_(std::move(host)), hangs_(hangs) {}
  Result<rm::Server> BuildHostGuestMapping() override { return rm::Server{}; }
  vsphere::Client* GOVClient() override { return nullptr; }
  Result<std::vector<vsphere::ObjectContent>> GetHostInfo(const std::vector<std::string>&,
                                                          const std::vector<std::string>&) override {
    return std::vector<vsphere::ObjectContent>{};
  }
  Result<std::vector<rm::VirtualMachine>> GetVirtualMachines() override { return std::vector<rm::VirtualMachine>{}; }
  vmware::HealthResult Health() override {
    vmware::HealthResult r;
    // Reports a powered-on host without an error on each call, so no entry is rebuilt and the
    // number of clients stays fixed during the shutdown test.
    r.Status.Address = host_;
    r.Status.State = "poweredOn";
    return r;
  }
  std::string Host() const override { return host_; }
  bool IsVC() const override { return false; }
  vmware::HealthResult VCManagedHostHealth(const std::string&) override { return Health(); }
  Error Logout(const Context& ctx) override {
    // Counted before the wait, so a logout that hangs and is given up still shows as attempted.
    ++logouts;
    // Blocks until the caller's context ends; the return below then gives the reason. Without
    // hanging, it returns at once with whatever state the context has.
    if (hangs_) ctx.Wait();
    return ctx.Err();
  }
  std::atomic<int> logouts{0};

 private:
  std::string host_;
  bool hangs_;
};

TEST_F(ServiceTest, ShutdownEndsEveryTaskAndLogsOutEveryClientWithinItsBudget) {
  logoutBudget_ = 300ms;
  std::mutex mu;
  // Plain pointers used only for looking at the counters. The factory adds to the list from
  // several threads, hence the mutex.
  std::vector<SessionClient*> clients;  // owned by the service and by callers
  factory_->make = [&](const model::Host& h) -> Result<std::unique_ptr<vmware::Client>> {
    auto c = std::make_unique<SessionClient>(h.Address, h.UUID == "hangs");
    std::lock_guard<std::mutex> lk(mu);
    clients.push_back(c.get());
    return std::unique_ptr<vmware::Client>(std::move(c));
  };
  web_.SetHosts({MakeHost("a", "10.0.0.1"), MakeHost("b", "10.0.0.2"), MakeHost("hangs", "10.0.0.3")});
  auto s = Make();
  ASSERT_FALSE(s->start("tx"));
  // A heartbeat from each host proves that all three entries are in place before the stop.
  // Otherwise Shutdown might find fewer clients to log out.
  ASSERT_TRUE(test::WaitFor([&] { return !Counters("a").empty() && !Counters("b").empty() && !Counters("hangs").empty(); }, 10s));
  HostDataMap held = s->GetAllHosts();  // a caller still holds the clients
  auto disconnected = s->Disconnected();

  auto t0 = std::chrono::steady_clock::now();
  s->Shutdown("tx");
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 300ms) << "the hanging logout is given its budget";
  EXPECT_LT(took, 2s) << "and then abandoned";
  {
    std::lock_guard<std::mutex> lk(mu);
    ASSERT_EQ(clients.size(), 3u);
    // The service has dropped its entries by now; the pointers are still valid because `held`
    // keeps the clients alive.
    for (auto* c : clients) EXPECT_EQ(c->logouts.load(), 1) << c->Host();
  }
  EXPECT_TRUE(s->GetAllHosts().empty());
  // The handler receives an empty optional when the queue is closed. A real status would leave
  // `closed` false, and so would the timeout.
  bool closed = false;
  Select()
      .OnRecv<rm::HostStatus>(disconnected, [&](std::optional<rm::HostStatus> v) { closed = !v; })
      .OnTimeout(1s)
      .Wait();
  EXPECT_TRUE(closed) << "the disconnected-host queue is closed";
  // Taken after Shutdown has returned, so a heartbeat that was already under way is included and
  // only later ones would change the number.
  const size_t sent = agent_.Calls().size();
  std::this_thread::sleep_for(150ms);  // five ping intervals
  EXPECT_EQ(agent_.Calls().size(), sent) << "no heartbeat after Shutdown";

  t0 = std::chrono::steady_clock::now();
  s->Shutdown("tx");
  s.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms) << "a second stop and the destruction do nothing more";
  // The caller's copy of the map is its own: clearing the service's entries leaves its three
  // elements in place.
  EXPECT_EQ(held.size(), 3u);
}

}  // namespace
}  // namespace vmwp::hosts
