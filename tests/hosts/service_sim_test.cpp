// The hosts service with real per-host clients against the vSphere simulator: what it leaves on
// the server when it stops, how long stopping takes when the server hangs, and host records
// without credentials.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "hosts/service.h"
#include "support/fakes/capture_log.h"
#include "support/fakes/fakes.h"
#include "support/proc/process.h"
#include "support/vsphere_sim.h"

namespace vmwp::hosts {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using vmwp::testing::VsphereSim;
using vmwp::testing::VsphereSimOptions;

const std::string kUser = "root";
// Also the text the last test searches the whole log for, to show that no password is written
// there.
const std::string kPassword = "sim-pass:42";

// Records registrations instead of building them from vSphere (not under test here).
class NoRegistration final : public registration::RegisterationFactory, public registration::DeRegisterService {
 public:
  void RegisterALLHost(const std::string&, const HostDataMap&, agent::Client&, const std::string&) override {}
  Error RegisterHost(const std::string&, const HostDataMap&, agent::Client&, const std::string&,
                     const std::string&) override {
    return {};
  }
  void DeRegisterHosts(const std::string&, const HostDataMap&, agent::Client&) override {}
};

class ServiceSimTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Simulators start before any thread of the test exists (they change SSL_CERT_FILE).
    VsphereSimOptions o;
    o.model = "esx";
    o.username = kUser;
    o.password = kPassword;
    // One simulator for each test, since one test ends all sessions of its server and another
    // freezes it; sharing a server would carry these effects into the other tests.
    for (auto* sim : {&sessions_, &hangs_, &creds_}) {
      auto s = VsphereSim::Start(o);
      ASSERT_TRUE(s) << s.error().Text();
      *sim = std::move(*s);
    }
  }
  // Stops the simulators at the end of the suite and does not leave them to the destruction of
  // static objects at program exit.
  static void TearDownTestSuite() {
    sessions_.reset();
    hangs_.reset();
    creds_.reset();
  }

  ServiceSimTest() {
    std::tie(log_, capture_) = fakes::CaptureLogger();
    cfg_.Watchdog.PingInterval = DurationString("200ms");
    cfg_.Watchdog.MaxAttemptInterval = DurationString("1s");
    cfg_.ReconnectMaxInterval = DurationString("1s");
    cfg_.WebFunctionCallAttempt = 1;
  }

  std::unique_ptr<service> Make() {
    // Starts from the default dependencies, so the per-host clients are real ones. Only
    // registration and the pause are replaced.
    ServiceDeps d = DefaultServiceDeps(*log_, cfg_, IoCore{&core_, &probes_});
    d.deregisterService = reg_;
    d.registerFactory = reg_;
    d.newRegisterFactory = [r = reg_] { return r; };
    d.fetchPause = 20ms;
    return std::make_unique<service>(Context(), agent_, web_, Chan<bool>::Make(), Chan<bool>::Make(),
                                     Chan<bool>::Make(), cfg_, *log_, std::move(d));
  }

  // The records of a test share one address and differ by UUID, so a single simulator plays
  // several hosts. Passing an empty user or password gives a record without that credential.
  static model::Host Record(const std::string& uuid, const VsphereSim& sim, const std::string& user = kUser,
                            const std::string& password = kPassword) {
    model::Host h;
    h.UUID = uuid;
    h.Address = sim.HostPort();
    h.Username = user;
    h.Password = password;
    h.KeyName = "entry-" + uuid;
    return h;
  }

  size_t Heartbeats(const std::string& uuid) {
    size_t n = 0;
    // Each comparison adds 0 or 1, so the sum is the number of beats sent for this UUID.
    for (auto& c : agent_.CallsTo("/vmware/heartbeat")) n += c.extra.at("Zelbarine-Esxi-Host-Id") == uuid;
    return n;
  }

  // A failed query is reported here and gives -1, which can never match a real number of sessions.
  static int Sessions(const VsphereSim& sim) {
    auto n = sim.SessionCount();
    EXPECT_TRUE(n) << n.error().Text();
    return n ? *n : -1;
  }

  static std::unique_ptr<VsphereSim> sessions_, hangs_, creds_;
  reactor::Reactor core_{{.workers = 2}};
  // Built on the reactor and so declared after it: it is created later and destroyed first.
  vsphere::AsyncHttpsClient probes_{core_};
  logger::Log* log_ = nullptr;
  std::shared_ptr<fakes::CaptureWriter> capture_;
  config::Config cfg_;
  fakes::FakeAgentClient agent_;
  fakes::FakeWebFunction web_;
  std::shared_ptr<NoRegistration> reg_ = std::make_shared<NoRegistration>();
};
std::unique_ptr<VsphereSim> ServiceSimTest::sessions_, ServiceSimTest::hangs_, ServiceSimTest::creds_;

TEST_F(ServiceSimTest, ShutdownLeavesNoSessionOnTheServer) {
  // Sessions that exist before the service starts. This counts only until TerminateSessions, which
  // ends these as well; the later checks therefore expect plain 2 and 0, not the baseline plus
  // something.
  const int baseline = Sessions(*sessions_);
  web_.SetHosts({Record("u1", *sessions_), Record("u2", *sessions_)});
  auto s = Make();
  ASSERT_FALSE(s->start("tx"));
  ASSERT_TRUE(test::WaitFor([&] { return Heartbeats("u1") >= 1 && Heartbeats("u2") >= 1; }, 30s)) << capture_->All();
  EXPECT_EQ(Sessions(*sessions_), baseline + 2) << "one session per entry";

  // The server forgets every session: the next read of each client asks for its replacement,
  // and the replaced clients are released in the background.
  auto before = s->GetAllHosts();
  ASSERT_TRUE(sessions_->TerminateSessions());
  // This read is what triggers the replacement: both clients find their session gone, and each
  // asks for a new client. The call itself succeeds with an empty list.
  auto trees = s->GetHostsInformation("tx");
  ASSERT_TRUE(trees);
  EXPECT_TRUE(trees->empty()) << "both reads failed";
  ASSERT_TRUE(test::WaitFor([&] {
    auto now = s->GetAllHosts();
    return now.size() == 2 && now["u1"].Client != before["u1"].Client && now["u2"].Client != before["u2"].Client;
  }, 30s)) << capture_->All();
  // Drops the test's own references to the replaced clients, so that it does not keep them alive
  // while the sessions are counted.
  before.clear();
  ASSERT_TRUE(test::WaitFor([&] { return Sessions(*sessions_) == 2; }, 10s));
  trees = s->GetHostsInformation("tx");
  ASSERT_TRUE(trees);
  EXPECT_EQ(trees->size(), 2u) << "the replacements read again";

  HostDataMap held = s->GetAllHosts();  // a caller still holds the clients
  auto t0 = std::chrono::steady_clock::now();
  s->Shutdown("tx");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // Checked while `held` still refers to the clients, so the log-out must come from Shutdown
  // itself and not from the last reference going away.
  EXPECT_EQ(Sessions(*sessions_), 0) << "every session is logged out when Shutdown returns";
  s.reset();
  held.clear();
  // Destroying the service and the last references afterwards must not open a session again.
  EXPECT_EQ(Sessions(*sessions_), 0);
}

TEST_F(ServiceSimTest, ShutdownReturnsInTimeWhenTheServerHangs) {
  web_.SetHosts({Record("h1", *hangs_), Record("h2", *hangs_)});
  auto s = Make();
  ASSERT_FALSE(s->start("tx"));
  ASSERT_TRUE(test::WaitFor([&] { return Heartbeats("h1") >= 1 && Heartbeats("h2") >= 1; }, 30s)) << capture_->All();
  // Suspend returns an error value, so false means that it worked.
  ASSERT_FALSE(hangs_->Suspend());
  // Wakes the server on every way out, also when an ASSERT below ends the test early. It is
  // declared after the service and so runs before the service is destroyed, which then meets a
  // server that answers.
  struct Resume {
    VsphereSim& sim;
    ~Resume() { (void)sim.Resume(); }
  } resume{*hangs_};
  // The next health checks of both hosts are under way and hang: their requests wait, unread,
  // at the frozen server.
  ASSERT_TRUE(test::WaitFor([&] {
    // At least two unread connections, one for each host. Without this wait Shutdown could run
    // before any request hangs, and the time measured would show nothing.
    auto n = hangs_->UnreadConnections();
    EXPECT_TRUE(n) << n.error().Text();
    return n && *n >= 2;
  }, 10s)) << "the health checks never reached the frozen server";

  auto t0 = std::chrono::steady_clock::now();
  s->Shutdown("tx");
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 5s);
  std::printf("Shutdown with a hanging server took %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

TEST_F(ServiceSimTest, RecordsWithoutCredentialsNeverGetAWorkingEntry) {
  // The one record with a vCenter address. It is refused for the same reason as the others, but
  // its log line names that address where theirs has an empty one.
  model::Host vcenter_none = Record("vc-none", *creds_, "", "");
  vcenter_none.VCenterIP = creds_->HostPort();
  web_.SetHosts({Record("ok", *creds_), Record("no-password", *creds_, kUser, ""),
                 Record("no-user", *creds_, "", kPassword), Record("none", *creds_, "", ""), vcenter_none});
  auto s = Make();
  ASSERT_FALSE(s->start("tx"));
  // "ok" is the control: its beats show that the service and the server work, and waiting for
  // three of them gives the other records time to be tried.
  ASSERT_TRUE(test::WaitFor([&] { return Heartbeats("ok") >= 3; }, 30s)) << capture_->All();
  std::vector<std::string> entries;
  for (auto& [uuid, data] : s->GetAllHosts()) entries.push_back(uuid);
  EXPECT_THAT(entries, ElementsAre("ok"));
  for (const char* uuid : {"no-password", "no-user", "none", "vc-none"}) {
    SCOPED_TRACE(uuid);
    EXPECT_EQ(Heartbeats(uuid), 0u);
  }
  // Five records less the one that works. The refused ones stay on the list of missing hosts.
  EXPECT_EQ(s->missingHosts(), 4u) << "they are tried again, and refused again";
  // A lower bound, because each of the four hosts is refused at least once and every retry adds
  // another line.
  EXPECT_GE(capture_->Count("failed to create vmware client for host with IP: " + creds_->HostPort() +
                            " failed to create vmware client for host with IP : " + creds_->HostPort() + " "),
            4);
  // The two spaces after "vcenterIP" are the empty address of the three records that have no
  // vCenter.
  EXPECT_GE(capture_->Count("vcenterIP  and the error is empty user name or password"), 3) << capture_->All();
  EXPECT_GE(capture_->Count("vcenterIP " + creds_->HostPort() + " and the error is empty user name or password"), 1);
  EXPECT_THAT(capture_->All(), ::testing::Not(HasSubstr(kPassword))) << capture_->All();
}

}  // namespace
}  // namespace vmwp::hosts
