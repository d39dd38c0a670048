// The hosts service on its failure and edge paths: fetches that fail during an update or a
// single-client replacement, no fetch attempts at all, trees that cannot be built, generations
// that end, updates with an unchanged list, marked and repeated host records, an outage of
// several hosts at once, and the decipher channel as a real peer behind the service's fetch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "hosts/service.h"
#include "support/fakes/capture_log.h"
#include "support/fakes/fakes.h"
#include "support/proc/process.h"
#include "testutil/fake_core.h"

namespace vmwp::hosts {
namespace {

using namespace std::chrono_literals;
using fakes::MakeHost;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// Keeps the UUIDs of every registration and deregistration call.
class Registrations final : public registration::RegisterationFactory, public registration::DeRegisterService {
 public:
  // Each call adds one list, even for an empty map. A test can therefore tell a call with nobody,
  // one empty list, from no call at all, no list. The lock is needed because the service calls in
  // while the test polls from its own thread.
  void RegisterALLHost(const std::string&, const HostDataMap& hosts, agent::Client&, const std::string&) override {
    std::lock_guard<std::mutex> lk(mu_);
    registered_.push_back(Keys(hosts));
  }
  // Reports success and keeps nothing, so the lists a test compares hold only what came through
  // RegisterALLHost.
  Error RegisterHost(const std::string&, const HostDataMap&, agent::Client&, const std::string&,
                     const std::string&) override {
    return {};
  }
  void DeRegisterHosts(const std::string&, const HostDataMap& hosts, agent::Client&) override {
    std::lock_guard<std::mutex> lk(mu_);
    deregistered_.push_back(Keys(hosts));
  }
  // Hands out a copy taken under the lock, so the caller can compare it while the service goes on
  // adding calls.
  std::vector<std::vector<std::string>> Registered() {
    std::lock_guard<std::mutex> lk(mu_);
    return registered_;
  }
  std::vector<std::vector<std::string>> Deregistered() {
    std::lock_guard<std::mutex> lk(mu_);
    return deregistered_;
  }

 private:
  // The UUIDs come out in the map's own order. The tests here expect at most one UUID for each
  // call, so they do not depend on that order.
  static std::vector<std::string> Keys(const HostDataMap& m) {
    std::vector<std::string> out;
    for (const auto& [k, v] : m) out.push_back(k);
    return out;
  }
  // Guards both lists below; every access to them goes through it.
  std::mutex mu_;
  std::vector<std::vector<std::string>> registered_, deregistered_;
};

// Servers that can be taken down: no client can be made for a server that is down, and the
// health checks of its existing clients fail.
class Servers {
 public:
  // The whole set changes under one lock, so no health check or client creation can see half of an
  // outage. Nothing is pushed to existing clients: they notice at their next health check, which
  // reads the same set.
  void SetDown(const std::set<std::string>& addresses, bool down) {
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto& a : addresses) {
      if (down) down_.insert(a);
      else down_.erase(a);
    }
  }
  // Counts attempts, refused ones included. An address that was never tried gives 0, because the
  // map lookup creates a zero entry.
  int Tried(const std::string& address) {
    std::lock_guard<std::mutex> lk(mu_);
    return tried_[address];
  }
  // The attempt is counted before the refusal, so a host that is down still shows through Tried
  // that the service keeps trying it. The lock is released before the client is built.
  Result<std::unique_ptr<vmware::Client>> Make(const model::Host& h) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      ++tried_[h.Address];
      if (down_.count(h.Address)) return Error::New("connection refused");
    }
    auto c = std::make_unique<fakes::FakeVmwareClient>(h.Address);
    // The check keeps a pointer to this object and a copy of the address, so the Servers object
    // must outlive every client it made. A test gets this by declaring it before the service,
    // since locals are destroyed in reverse order.
    c->health = [this, addr = h.Address] {
      vmware::HealthResult r;
      r.Status.Address = addr;
      r.Status.Type = "ESXi";
      r.Status.State = "poweredOn";
      std::lock_guard<std::mutex> lk(mu_);
      // The failure goes into both the result's error and the status record, with the same text,
      // so a reader of either one sees the host as failed.
      if (down_.count(addr)) {
        r.Status.State = "poweredOff";
        r.Err = Error::New("connection refused");
        r.Status.Error = r.Err.Text();
      }
      return r;
    };
    return std::unique_ptr<vmware::Client>(std::move(c));
  }

 private:
  std::mutex mu_;
  std::set<std::string> down_;
  std::map<std::string, int> tried_;
};

class ServiceFailureTest : public ::testing::Test {
 protected:
  // Short intervals let watchdog and reconnect rounds pass within a test's waiting time. The two
  // fetch attempts are what the tests count on: one failed request leaves two fetches and two log
  // lines.
  ServiceFailureTest() {
    std::tie(log_, capture_) = fakes::CaptureLogger();
    cfg_.Watchdog.PingInterval = DurationString("30ms");
    cfg_.Watchdog.MaxAttemptInterval = DurationString("100ms");
    cfg_.ReconnectMaxInterval = DurationString("200ms");
    cfg_.WebFunctionCallAttempt = 2;
  }

  // Builds the service without starting it. Without an argument it uses the fake web function. A
  // web function that is passed in goes on by reference, so it has to live as long as the service.
  std::unique_ptr<service> Make(webfunction::WebFunctionService* web = nullptr) {
    ServiceDeps d;
    d.reactor = &core_;
    d.newClientService = factory_;
    d.deregisterService = reg_;
    d.registerFactory = reg_;
    // Hands out the same recorder every time, so calls made after an update land in the same lists
    // as those made before it.
    d.newRegisterFactory = [r = reg_] { return r; };
    d.fetchPause = 20ms;
    return std::make_unique<service>(Context(), agent_, web != nullptr ? *web : web_, reload_, reconnect_, event_,
                                     cfg_, *log_, std::move(d));
  }

  // Starts the service on `hosts` and waits until the reconnect loop of start-up has ended
  // (every entry has passed a check), so that only the test changes the table from then on.
  std::unique_ptr<service> StartSettled(const std::vector<model::Host>& hosts) {
    // The fake needs its list before start, which already fetches it.
    web_.SetHosts(hosts);
    auto s = Make();
    EXPECT_FALSE(s->start("tx"));
    // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns void.
    // After a failed start the test therefore still gets its service and goes on. The capture is
    // new for each test, so a count of 1 can only come from this start.
    EXPECT_TRUE(test::WaitFor([&] { return capture_->Count("exit from reconnecting hosts") >= 1; }, 20s))
        << capture_->All();
    return s;
  }

  // The counters of the heartbeats of `uuid` the core received, in sending order.
  std::vector<int> Counters(const std::string& uuid) {
    // Reads the whole call record again each time, so a position in the result stays valid for
    // later calls as long as the record only grows. A heartbeat without one of the two headers
    // makes `at` throw and fails the test.
    std::vector<int> out;
    for (auto& c : agent_.CallsTo("/vmware/heartbeat")) {
      if (c.extra.at("Zelbarine-Esxi-Host-Id") == uuid) out.push_back(std::stoi(c.extra.at("Zelbarine-Platform-Heartbeat-Counter")));
    }
    return out;
  }

  // The counters of the newest heartbeat task of `uuid` among those the core received from
  // position `from` on: from its first beat (counter 0) to the latest.
  std::vector<int> NewStream(const std::string& uuid, size_t from) {
    // Searches backwards, so the last 0 wins. With counters 0, 1, 2, 3, 0, 1 and `from` 3 it looks
    // at positions 5 and 4, finds the 0 at 4 and returns 0, 1. Late beats of an old task after
    // `from` are passed over, since they are not 0. The result is empty when no beat at or after
    // `from` is 0.
    auto all = Counters(uuid);
    // The comparison comes before the decrement, so position `from` itself is looked at, and the
    // loop ends before the unsigned index can be used after wrapping below 0.
    for (size_t i = all.size(); i-- > from;) {
      if (all[i] == 0) return std::vector<int>(all.begin() + static_cast<std::ptrdiff_t>(i), all.end());
    }
    return {};
  }

  // Asks for a hosts update and waits until its registration call has been made.
  void Update() {
    // The count has to be taken before the request is sent. Taken afterwards, it could already
    // include the registration of a fast update, and the wait would run into its limit. A failed
    // ASSERT leaves only this helper, not the test that called it.
    const size_t before = reg_->Registered().size();
    ASSERT_TRUE(event_.Send(true, Context::Background()));
    ASSERT_TRUE(test::WaitFor([&] { return reg_->Registered().size() > before; }, 20s)) << capture_->All();
  }

  static std::vector<std::string> Uuids(const std::vector<model::Host>& hosts) {
    std::vector<std::string> out;
    for (const auto& h : hosts) out.push_back(h.UUID);
    return out;
  }
  // Reads the shared managed-host list and not the service's own table, so a test can check what
  // was published apart from which clients the service holds.
  static std::vector<std::string> PublishedUuids() { return Uuids(*model::ManagedHosts().Get()); }

  // The tests keep the service in a local variable, so it is destroyed before these members, which
  // it uses by pointer and reference. The reactor comes first here and is thus the last of them to
  // go.
  reactor::Reactor core_{{.workers = 2}};
  logger::Log* log_ = nullptr;
  std::shared_ptr<fakes::CaptureWriter> capture_;
  config::Config cfg_;
  fakes::FakeAgentClient agent_;
  fakes::FakeWebFunction web_;
  std::shared_ptr<fakes::FakeNewClientService> factory_ = std::make_shared<fakes::FakeNewClientService>();
  std::shared_ptr<Registrations> reg_ = std::make_shared<Registrations>();
  Chan<bool> reload_ = Chan<bool>::Make();
  Chan<bool> reconnect_ = Chan<bool>::Make();
  // The one channel of the three on which the tests send; the other two only complete the
  // constructor's arguments.
  Chan<bool> event_ = Chan<bool>::Make();
};

TEST_F(ServiceFailureTest, AFailedFetchDuringAnUpdateChangesNothing) {
  auto s = StartSettled({MakeHost("a", "10.0.0.1"), MakeHost("b", "10.0.0.2")});
  // A copy of the table. Comparing its client pointers with a later copy shows whether an entry
  // was kept or rebuilt.
  const auto clients_before = s->GetAllHosts();
  const int fetches_before = web_.fetches.load();

  web_.SetError(Error::New("web function down"));
  ASSERT_TRUE(event_.Send(true, Context::Background()));
  // The next request is taken only once the failed update's attempts are over.
  ASSERT_TRUE(event_.Send(true, Context::Background()));
  // At least 2 and not exactly 2: the second request has been taken by now, and its own failures
  // may already be in the log.
  EXPECT_GE(capture_->Count("WebFunctionErr Error in fetching data while update from DC web function down"), 2)
      << "every configured attempt is made";
  EXPECT_THAT(PublishedUuids(), ElementsAre("a", "b")) << "the managed-host list is kept";
  auto clients_now = s->GetAllHosts();
  ASSERT_EQ(clients_now.size(), 2u);
  for (const char* uuid : {"a", "b"}) {
    SCOPED_TRACE(uuid);
    EXPECT_EQ(clients_now[uuid].Client, clients_before.at(uuid).Client) << "the entry and its client are kept";
  }
  EXPECT_FALSE(capture_->Has("Updating hosts"));
  EXPECT_THAT(reg_->Deregistered(), IsEmpty());
  EXPECT_THAT(reg_->Registered(), IsEmpty());

  // The second request fails too; then the data center answers again. The update that follows
  // compares with the list the service still manages: "b" is the one removed.
  ASSERT_TRUE(test::WaitFor([&] { return web_.fetches.load() == fetches_before + 4; }, 10s))
      << "two attempts for each request";
  // The fourth log line shows that the fourth fetch has returned its error, so the list set next
  // cannot become the answer to a failed request.
  ASSERT_TRUE(test::WaitFor([&] { return capture_->Count("while update from DC web function down") == 4; }, 10s));
  web_.SetHosts({MakeHost("a", "10.0.0.1"), MakeHost("c", "10.0.0.3")});
  Update();
  // The list changes from a, b to a, c. Had a failed fetch replaced the managed list with an empty
  // one, "b" would not show up as removed and "a" would be registered as new.
  EXPECT_THAT(reg_->Deregistered(), ElementsAre(ElementsAre("b")));
  EXPECT_THAT(reg_->Registered(), ElementsAre(ElementsAre("c")));
  EXPECT_THAT(PublishedUuids(), ElementsAre("a", "c"));
  // Two failed requests with two attempts each make 4; the update that works needs only its first
  // attempt, which makes 5.
  EXPECT_EQ(web_.fetches.load(), fetches_before + 5);
}

TEST_F(ServiceFailureTest, AFailedFetchDuringAClientReplacementKeepsTheEntry) {
  auto s = StartSettled({MakeHost("a", "10.0.0.1"), MakeHost("b", "10.0.0.2")});
  // The queue on which a replacement client is asked for, by UUID. Sending to it here stands in
  // for a client that asks for its own replacement.
  auto reset = factory_->LastResetQueue();
  ASSERT_TRUE(reset);
  const auto before = s->GetAllHosts();
  const int made_before = factory_->made.load();

  web_.SetError(Error::New("decryption failed"));
  ASSERT_TRUE(reset.Send("b", Context::Background()));
  // Both configured attempts must have failed before the fetch is repaired below; otherwise the
  // second attempt for "b" would succeed and replace its client.
  ASSERT_TRUE(test::WaitFor([&] {
    return capture_->Count("WebFunctionErr Error in fetching data while reconnectClient decryption failed") == 2;
  }, 10s)) << capture_->All();

  // Replacements are made one after the other: once "a" is replaced, the failed one is over.
  web_.SetHosts({MakeHost("a", "10.0.0.1"), MakeHost("b", "10.0.0.2"), MakeHost("c", "10.0.0.3")});
  ASSERT_TRUE(reset.Send("a", Context::Background()));
  ASSERT_TRUE(test::WaitFor([&] { return s->GetAllHosts()["a"].Client != before.at("a").Client; }, 10s));
  auto now = s->GetAllHosts();
  EXPECT_EQ(now.size(), 2u) << "a replacement adds no host";
  EXPECT_EQ(now["b"].Client, before.at("b").Client) << "the failed replacement kept the old client";
  // The one new client is that of "a". For "b" the fetch already failed, so the factory was never
  // reached.
  EXPECT_EQ(factory_->made.load(), made_before + 1) << "no client was made for the failed replacement";
  EXPECT_THAT(PublishedUuids(), ElementsAre("a", "b")) << "a replacement's fetch is not published";
  EXPECT_FALSE(capture_->Has("Reconnect client:"));
}

TEST_F(ServiceFailureTest, WithoutFetchAttemptsNothingIsFetched) {
  // Zero and negative numbers of attempts all mean no attempt. The web function does have a host
  // to give, so an empty result can only come from not asking.
  for (long long attempts : {0LL, -1LL, -100LL}) {
    SCOPED_TRACE(attempts);
    cfg_.WebFunctionCallAttempt = attempts;
    web_.SetHosts({MakeHost("a", "10.0.0.1")});
    web_.fetches = 0;
    auto s = Make();
    // The plain message, with no cause after it: as no fetch was made, there is no fetch error to
    // add.
    EXPECT_EQ(s->start("tx").Text(), "no hosts found on DC");
    EXPECT_EQ(web_.fetches.load(), 0);
    EXPECT_EQ(factory_->made.load(), 0);
    EXPECT_TRUE(s->GetAllHosts().empty());
  }
  EXPECT_FALSE(capture_->Has("Error in fetching data"));
}

TEST_F(ServiceFailureTest, AHostWhoseTreeFailsIsLeftOutOfTheInformation) {
  // The set and its lock are captured by reference in the clients' callbacks. They are declared
  // before the service so that they outlive it.
  std::set<std::string> failing = {"10.0.0.2"};
  std::mutex mu;
  factory_->make = [&](const model::Host& h) -> Result<std::unique_ptr<vmware::Client>> {
    auto c = std::make_unique<fakes::FakeVmwareClient>(h.Address);
    // The failing set is read at each call and not when the client is made, so one client can fail
    // in one case and answer in the next.
    c->mapping = [&, addr = h.Address]() -> Result<resourceModel::vmware::Server> {
      std::lock_guard<std::mutex> lk(mu);
      if (failing.count(addr)) return Error::New("tree of " + addr + " unavailable");
      resourceModel::vmware::Server server;
      server.Address = addr;
      return server;
    };
    return std::unique_ptr<vmware::Client>(std::move(c));
  };
  auto s = StartSettled({MakeHost("a", "10.0.0.1"), MakeHost("b", "10.0.0.2"), MakeHost("c", "10.0.0.3")});
  struct Case {
    std::set<std::string> failing;
    std::vector<std::string> want;
  };
  // The last case shows that a failure is not remembered: the same clients give all three trees
  // after all three failed in the case before.
  const Case cases[] = {
      {{"10.0.0.2"}, {"10.0.0.1", "10.0.0.3"}},
      {{"10.0.0.1", "10.0.0.2", "10.0.0.3"}, {}},
      {{}, {"10.0.0.1", "10.0.0.2", "10.0.0.3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.failing));
    {
      std::lock_guard<std::mutex> lk(mu);
      failing = c.failing;
    }
    // The log grows over the cases, so each one compares with its own starting count. The three
    // cases add 1, 3 and 0 lines.
    const int logged = capture_->Count("Host guest mapping building error");
    auto servers = s->GetHostsInformation("tx-info");
    ASSERT_TRUE(servers) << "a failed tree is no error of the call";
    std::vector<std::string> got;
    for (const auto& server : *servers) got.push_back(server.Address);
    EXPECT_THAT(got, ::testing::UnorderedElementsAreArray(c.want));
    EXPECT_EQ(capture_->Count("Host guest mapping building error"), logged + static_cast<int>(c.failing.size()));
    for (const auto& addr : c.failing) {
      EXPECT_TRUE(capture_->Has("Host guest mapping building error: \"tree of " + addr + " unavailable\"")) << addr;
    }
  }
  EXPECT_EQ(s->GetAllHosts().size(), 3u) << "a failed tree does not remove the entry";
}

TEST_F(ServiceFailureTest, TheDisconnectedQueueClosesWhenItsGenerationEnds) {
  auto s = StartSettled({MakeHost("a", "10.0.0.1"), MakeHost("b", "10.0.0.2")});
  auto first = s->Disconnected();
  // Receiving without a value means that the queue is closed; running into the time limit means
  // that it is still open. A closed queue ends the wait at once, so 10s is only an upper bound,
  // while a check that expects an open queue takes its full 50ms.
  auto open = [](Chan<rm::HostStatus> q, Duration wait) {
    bool closed = false, got = false;
    Select()
        .OnRecv<rm::HostStatus>(q, [&](std::optional<rm::HostStatus> v) {
          closed = !v;
          got = v.has_value();
        })
        .OnTimeout(wait)
        .Wait();
    EXPECT_FALSE(got) << "nothing in this system writes to the queue";
    return !closed;
  };
  EXPECT_TRUE(open(first, 50ms)) << "the queue of the running generation stays open";

  Update();
  EXPECT_FALSE(open(first, 10s)) << "the update ended the generation, and its queue closed";
  // The queue has to be asked for again after an update; the handle taken earlier stays with the
  // generation that ended.
  auto second = s->Disconnected();
  EXPECT_TRUE(open(second, 50ms)) << "the new generation has an open queue of its own";

  s->Shutdown("tx");
  EXPECT_FALSE(open(second, 10s)) << "the last generation ends with the service";
}

TEST_F(ServiceFailureTest, AnUpdateWithTheSameListRebuildsEveryEntry) {
  const std::vector<model::Host> hosts = {MakeHost("a", "10.0.0.1"), MakeHost("b", "10.0.0.2")};
  auto s = StartSettled(hosts);
  const auto before = s->GetAllHosts();
  // Positions in the record before the update. The first beat of a rebuilt task comes after them,
  // and NewStream skips any late beats of the old task that do too.
  const size_t a_sent = Counters("a").size(), b_sent = Counters("b").size();

  Update();
  // Exactly one call, with an empty map. A plain IsEmpty() would mean that no call was made.
  EXPECT_THAT(reg_->Deregistered(), ElementsAre(IsEmpty())) << "deregistration is called with nobody";
  EXPECT_THAT(reg_->Registered(), ElementsAre(IsEmpty())) << "registration is called with nobody";
  auto after = s->GetAllHosts();
  ASSERT_EQ(after.size(), 2u);
  for (const char* uuid : {"a", "b"}) {
    SCOPED_TRACE(uuid);
    EXPECT_NE(after[uuid].Client, before.at(uuid).Client) << "every entry is rebuilt";
  }
  // Logged once at start-up and once for the update.
  EXPECT_EQ(capture_->Count("Number of hosts initialized: 2"), 2);
  // The rebuilt heartbeats start again from counter 0 and go on.
  ASSERT_TRUE(test::WaitFor([&] { return NewStream("a", a_sent).size() >= 2 && NewStream("b", b_sent).size() >= 2; }, 10s));
  for (const char* uuid : {"a", "b"}) {
    SCOPED_TRACE(uuid);
    auto stream = NewStream(uuid, uuid == std::string("a") ? a_sent : b_sent);
    // NewStream returns a list that begins with 0, so the second value is the first one that shows
    // the new task counting on.
    EXPECT_EQ(stream[1], 1);
  }
}

TEST_F(ServiceFailureTest, AMarkedHostIsDeregisteredAndStillMonitored) {
  auto s = StartSettled({MakeHost("a", "10.0.0.1"), MakeHost("b", "10.0.0.2")});
  const auto b_before = s->GetAllHosts().at("b").Client;
  // One mark is in capitals and the other in small letters, and both count. "b" was managed before
  // and becomes marked; "n" is new and marked from the start. The two take different paths:
  // deregistration for "b", no registration for "n".
  web_.SetHosts({MakeHost("a", "10.0.0.1"), MakeHost("b", "10.0.0.2", "r", "esx-b DEL*DEL"),
                 MakeHost("n", "10.0.0.9", "r", "new del*del")});
  Update();
  EXPECT_THAT(reg_->Deregistered(), ElementsAre(ElementsAre("b"))) << "the marked host counts as removed";
  EXPECT_THAT(reg_->Registered(), ElementsAre(IsEmpty())) << "a marked new host is not registered";
  auto all = s->GetAllHosts();
  EXPECT_EQ(all.size(), 3u) << "marked hosts still get an entry";
  EXPECT_EQ(all.count("b"), 1u);
  EXPECT_EQ(all.count("n"), 1u);
  EXPECT_NE(all["b"].Client, b_before) << "rebuilt like every other entry";
  for (const char* uuid : {"b", "n"}) {
    SCOPED_TRACE(uuid);
    ASSERT_TRUE(test::WaitFor([&] { return NewStream(uuid, 0).size() >= 2; }, 10s)) << "and a heartbeat";
  }
}

TEST_F(ServiceFailureTest, AUUIDListedTwiceEndsWithOneEntryAndOneHeartbeat) {
  const std::vector<model::Host> hosts = {MakeHost("u1", "10.0.0.1"), MakeHost("u2", "10.0.0.2"),
                                          MakeHost("u1", "10.0.0.9")};
  auto s = StartSettled(hosts);
  // Heartbeats of u1 from position `from` on: one counting stream, from 0 up, each carrying the
  // entry's record. Two heartbeats of one UUID would each count from 0: 0, 0, 1, 1, ...
  auto check = [&](size_t from) {
    // Six beats are enough for a second task to show up, as its beats would fall between those of
    // the first.
    ASSERT_TRUE(test::WaitFor([&] { return NewStream("u1", from).size() >= 6; }, 10s));
    auto all = s->GetAllHosts();
    ASSERT_EQ(all.size(), 2u);
    const std::string address = all["u1"].HostInformation.HostIPAddress;
    std::vector<int> counters;
    std::vector<std::string> addresses;
    for (const auto& c : agent_.CallsTo("/vmware/heartbeat")) {
      if (c.extra.at("Zelbarine-Esxi-Host-Id") != "u1") continue;
      counters.push_back(std::stoi(c.extra.at("Zelbarine-Platform-Heartbeat-Counter")));
      addresses.push_back(c.extra.at("Zelbarine-Ipaddress"));
    }
    size_t start = from;
    while (start < counters.size() && counters[start] != 0) ++start;  // the old task's last beats
    // The same as start + 6 <= size: at least six beats from the 0 on. With 10 beats, a start of 4
    // passes (10 < 11) and a start of 5 fails (11 < 11).
    ASSERT_LT(start + 6, counters.size() + 1);
    for (size_t i = start; i < counters.size(); ++i) {
      // Each counter must equal its distance from the first 0. With two tasks the sequence 0, 0,
      // 1, 1 would already fail at the second beat, where 1 is expected.
      ASSERT_EQ(counters[i], static_cast<int>(i - start)) << "heartbeat " << i;
      EXPECT_EQ(addresses[i], address) << "heartbeat " << i;
    }
  };
  check(0);
  // An update with the same list keeps it so: the old heartbeat is stopped, one new one runs.
  const size_t sent = Counters("u1").size();
  Update();
  check(sent);
}

// Every host of the data center goes down at once; each comes back on its own, and the service
// gets each one a working entry again without touching those still down.
TEST_F(ServiceFailureTest, AnOutageOfEveryHostIsRecoveredHostByHost) {
  // Declared before the service, because the clients' health checks and the factory use it by
  // reference.
  Servers servers;
  factory_->make = [&](const model::Host& h) { return servers.Make(h); };
  const std::vector<model::Host> hosts = {MakeHost("a", "10.0.0.1"), MakeHost("b", "10.0.0.2"),
                                          MakeHost("c", "10.0.0.3")};
  auto s = StartSettled(hosts);
  // Each host must have sent a beat first, so that the outage hits entries that really worked.
  for (const auto& h : hosts) ASSERT_TRUE(test::WaitFor([&] { return !Counters(h.UUID).empty(); }, 10s)) << h.UUID;

  servers.SetDown({"10.0.0.1", "10.0.0.2", "10.0.0.3"}, true);
  ASSERT_TRUE(test::WaitFor([&] { return s->missingHosts() == 3 && s->GetAllHosts().empty(); }, 20s))
      << "the failing entries are dropped";
  // Baselines for the retries. Asking for two more attempts for each host shows that the service
  // goes on trying, and not just that one attempt was under way.
  const int tried_a = servers.Tried("10.0.0.1"), tried_b = servers.Tried("10.0.0.2"), tried_c = servers.Tried("10.0.0.3");
  ASSERT_TRUE(test::WaitFor([&] {
    return servers.Tried("10.0.0.1") >= tried_a + 2 && servers.Tried("10.0.0.2") >= tried_b + 2 &&
           servers.Tried("10.0.0.3") >= tried_c + 2;
  }, 20s)) << "every host is tried again";
  EXPECT_EQ(s->reconnectStatus(), 1);

  // "b" returns first: it alone gets an entry and heartbeats again.
  servers.SetDown({"10.0.0.2"}, false);
  const size_t b_sent = Counters("b").size();
  ASSERT_TRUE(test::WaitFor([&] { return Counters("b").size() >= b_sent + 2; }, 20s)) << capture_->All();
  // Still 2, because only "b" has left the set of missing hosts; its success must not clear the
  // other two.
  EXPECT_EQ(s->missingHosts(), 2u);
  {
    auto all = s->GetAllHosts();
    EXPECT_EQ(all.size(), 1u);
    EXPECT_EQ(all.count("b"), 1u);
  }
  const int tried_a2 = servers.Tried("10.0.0.1");
  ASSERT_TRUE(test::WaitFor([&] { return servers.Tried("10.0.0.1") >= tried_a2 + 2; }, 20s))
      << "a passing check of \"b\" does not end the retries of the others";

  // The others return: every host has a working entry and the loop ends.
  const int exits = capture_->Count("exit from reconnecting hosts");
  servers.SetDown({"10.0.0.1", "10.0.0.3"}, false);
  const size_t a_sent = Counters("a").size(), c_sent = Counters("c").size();
  ASSERT_TRUE(test::WaitFor([&] { return Counters("a").size() >= a_sent + 2 && Counters("c").size() >= c_sent + 2; }, 20s))
      << capture_->All();
  ASSERT_TRUE(test::WaitFor([&] { return capture_->Count("exit from reconnecting hosts") > exits; }, 20s));
  EXPECT_EQ(s->missingHosts(), 0u);
  EXPECT_EQ(s->GetAllHosts().size(), 3u);
  // The status is 1 while the reconnect loop runs, as checked during the outage, and 0 once it has
  // ended.
  EXPECT_EQ(s->reconnectStatus(), 0);
}

// The service's fetch through the real web-function service, with the decipher service as a
// real peer on its own pipe.
TEST_F(ServiceFailureTest, DecipherAnswersThatGiveNoHostList) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool silent;             // takes the data request and never answers
    // Left empty where the fetch counts as a success that found no hosts; such a case must log no
    // fetch error.
    std::string want_logged;  // the fetch error of each attempt
  };
  // The status decides before the body does: a 400 is a failed decryption even with a usable list
  // in it. With a 200, an empty or non-JSON body passes as an empty list, while nesting that is
  // too deep is an error of its own.
  const Case cases[] = {
      {"decryption refused", 400, "", false, "Error in fetching data decryption failed"},
      {"refused with a list", 400, R"([{"uuid":"a","address":"10.0.0.1"}])", false,
       "Error in fetching data decryption failed"},
      {"an empty body is an empty list", 200, "", false, ""},
      {"a body that is not JSON", 200, "<html>oops</html>", false, ""},
      {"a silent peer", 200, "", true, "Error in fetching data "},
      {"a list nested 100000 levels deep", 200, std::string(100000, '[') + std::string(100000, ']'), false,
       "Error in fetching data the decipher answer cannot be read: invalid JSON at line 1, column 513: nested "
       "deeper than 512 levels"},
  };
  // Every call to the agent succeeds with the same JSON string, so the outcome of a case depends
  // only on the decipher peer.
  agent_.answer = [](const fakes::AgentCall&, std::string& body) {
    body = "\"ENCRYPTED\"\n";
    return 200;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    testutil::FakeCore decipher(dir / "decipher", [&](const protocol::Request& r) {
      protocol::Response resp;
      resp.Status = 200;
      // Requests on other paths get a plain 200, so the case's answer or silence applies to the
      // data request alone.
      if (r.Path != "/data") return resp;
      if (c.silent) {
        std::unique_lock<std::mutex> lk(mu);
        // Holds the request until the test sets the flag, which it does only after start has
        // returned. To the service the peer accepts the request and stays silent.
        cv.wait(lk, [&] { return released; });
      }
      resp.Status = c.status;
      if (!c.body.empty()) resp.Body = c.body;
      return resp;
    });
    ASSERT_EQ(decipher.error(), "");
    webfunction::webfunctionService settings;
    settings.PipeName = decipher.name();
    // The 300ms limit is what ends an attempt against the silent peer.
    webfunction::serviceImpl web(*log_, settings, 300ms);
    const int logged = capture_->Count("WebFunctionErr Error in fetching data");
    auto s = Make(&web);
    const auto t0 = std::chrono::steady_clock::now();
    Error err = s->start("tx");
    const auto took = std::chrono::steady_clock::now() - t0;
    {
      std::lock_guard<std::mutex> lk(mu);
      // Lets go of requests still held in the handler, which would otherwise wait for ever. More
      // than one may be waiting, as each attempt sends its own, hence notify_all.
      released = true;
    }
    cv.notify_all();
    // A failed fetch is named after the message: start-up shows it on standard error.
    if (c.want_logged.empty()) {
      EXPECT_EQ(err.Text(), "no hosts found on DC");
    } else {
      // Drops the 23 characters of "Error in fetching data ", so "Error in fetching data
      // decryption failed" leads to "no hosts found on DC: decryption failed". For the silent peer
      // nothing is left after the cut, so any cause is accepted here and the log check below looks
      // for the timeout.
      EXPECT_THAT(err.Text(), ::testing::StartsWith("no hosts found on DC: " + c.want_logged.substr(23)));
    }
    EXPECT_TRUE(s->GetAllHosts().empty());
    EXPECT_EQ(factory_->made.load(), 0);
    if (c.want_logged.empty()) {
      EXPECT_EQ(capture_->Count("WebFunctionErr Error in fetching data"), logged) << "an empty list is no failure";
    } else {
      EXPECT_EQ(capture_->Count("WebFunctionErr " + c.want_logged), 2) << capture_->All();
      EXPECT_EQ(capture_->Count("WebFunctionErr Error in fetching data"), logged + 2);
    }
    if (c.silent) {
      EXPECT_TRUE(capture_->Has("i/o timeout")) << capture_->All();
      // Two attempts of 300ms each, so at least 600ms in all. A shorter time would mean that an
      // attempt gave up early or was not made.
      EXPECT_GE(took, 2 * 300ms) << "each attempt waits its time limit";
      EXPECT_LT(took, 20s);
    }
    EXPECT_THAT(capture_->All(), Not(HasSubstr("oops"))) << "nothing of a decipher answer is logged";
    s.reset();
    // Gives the next case an empty log, so its exact count of 2 and its search for a text cannot
    // be met by lines from this case.
    std::tie(log_, capture_) = fakes::CaptureLogger();
  }
}

}  // namespace
}  // namespace vmwp::hosts
