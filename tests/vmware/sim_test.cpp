// Per-host clients, health checks, host/guest trees and the stateless vSphere service against
// the simulator's ESXi and vCenter models.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>

#include "common/logger/logger.h"
#include "common/runtime/context.h"
#include "support/fakes/capture_log.h"
#include "support/vsphere_sim.h"
#include "vmware/client.h"
#include "vmware/metrics.h"

namespace vmwp::vmware {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using vmwp::testing::VsphereSim;
using vmwp::testing::VsphereSimOptions;

// Credentials with every character that needs escaping in a URL's user-info.
const std::string kUser = "vmwp-admin@corp.local";
// Left unescaped in a URL, the slash would end the host part, the at sign would split user-info
// from host, and %rd is no valid percent escape. ExpectNoSecret also searches for the leading
// piece up to the first colon.
const std::string kPassword = "Pa/ss:w%rd@42 x";

using fakes::CaptureWriter;

// One debug-level logger per test process whose lines are kept for inspection; it is also the
// process handle.
struct TestLog {
  // Plain pointer to the logger that Create hands out; nothing in these tests deletes it.
  logger::Log* log = nullptr;
  std::shared_ptr<CaptureWriter> writer = std::make_shared<CaptureWriter>();
};
// The first call builds the logger and later calls return the same one, so captured text piles up
// over the tests of a process. Both fixtures call this while setting up their suite, before a
// client exists.
TestLog& Logs() {
  static TestLog t = [] {
    TestLog t;
    logger::Config cfg;
    cfg.Name = "vmware-sim-test";
    cfg.Level = logger::LogLevel::Debug;
    auto l = logger::Create(cfg);
    // Without a logger no client can be built, so the process stops here instead of failing test
    // by test.
    if (!l.ok()) std::abort();
    t.log = *l;
    // The writer goes in before the logger becomes the process handle, so lines logged through
    // that handle land in the same capture.
    t.log->SetWriter(t.writer);
    log::SetHandle(*t.log);
    return t;
  }();
  return t;
}

// Gives null after a recorded failure, because a helper that returns a value cannot use ASSERT.
// Callers have to test the pointer before using it.
std::unique_ptr<VsphereSim> StartSim(VsphereSimOptions opts) {
  auto sim = VsphereSim::Start(opts);
  EXPECT_TRUE(sim.ok()) << sim.error().Text();
  return sim.ok() ? std::move(*sim) : nullptr;
}

model::Host HostRecord(const std::string& address, const std::string& vcenter = "") {
  model::Host h;
  h.Address = address;
  h.VCenterIP = vcenter;
  h.Username = kUser;
  h.Password = kPassword;
  h.UUID = "uuid-" + address;
  h.GUID = "guid-" + address;
  return h;
}

// Returns -1 when the simulator cannot be asked, a value no real count can have; the failure is
// already recorded by then.
int Sessions(const VsphereSim& sim) {
  auto n = sim.SessionCount();
  EXPECT_TRUE(n.ok()) << n.error().Text();
  return n.ok() ? *n : -1;
}

// A secret never reaches a log line or an error text, in plain or URL-escaped form.
void ExpectNoSecret(const std::string& text) {
  // The search for the whole password also catches a longer one that starts with it, such as the
  // wrong password used further down. The search for the short prefix catches a password cut off
  // at a later character.
  EXPECT_THAT(text, Not(HasSubstr(kPassword)));
  EXPECT_THAT(text, Not(HasSubstr(vmwp::testing::EscapeUserInfo(kPassword))));
  EXPECT_THAT(text, Not(HasSubstr("Pa/ss")));
  EXPECT_THAT(text, Not(HasSubstr(kUser)));
}

// --- ESXi host -------------------------------------------------------------------------------

class EsxTest : public ::testing::Test {
 protected:
  // One simulator serves all tests of the suite, so a test that changes its answers has to put
  // them back before the next one runs.
  static void SetUpTestSuite() {
    Logs();
    VsphereSimOptions o;
    o.model = "esx";
    o.username = kUser;
    o.password = kPassword;
    sim_ = StartSim(o);
  }
  static void TearDownTestSuite() { sim_.reset(); }
  // A fatal failure in SetUp keeps the test body from running, so tests can dereference sim_
  // without checking it.
  void SetUp() override { ASSERT_NE(sim_, nullptr); }

  // Only the lost-session tests pass their own channel and a cancellable context. The returned
  // client outlives the local factory that made it, and it is null if the login failed.
  std::unique_ptr<Client> Connect(ResetClientChan ch = {}, const Context& ctx = Context::Background()) {
    Newclient factory(*Logs().log);
    auto c = factory.NewClient(ctx, HostRecord(sim_->HostPort()), ch);
    EXPECT_TRUE(c.ok()) << c.error().Text();
    return c.ok() ? std::move(*c) : nullptr;
  }

  // VersionDetectionTest inherits this static member along with the suite hooks. As gtest runs
  // suites one after another, that suite fills it with a new simulator of its own once this one
  // has been torn down.
  static std::unique_ptr<VsphereSim> sim_;
};
std::unique_ptr<VsphereSim> EsxTest::sim_;

TEST_F(EsxTest, LogsInAndBuildsTheDirectMapping) {
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  EXPECT_FALSE(client->IsVC());
  EXPECT_EQ(client->Host(), sim_->HostPort());
  auto* modern = dynamic_cast<ModernClientService*>(client.get());
  ASSERT_NE(modern, nullptr) << "a directly connected host gets the modern client itself";
  // The address is filled only for a host reached through a vCenter; the vCenter tests below
  // expect the ESXi address here.
  EXPECT_EQ(modern->GetAddress(), "");
  // Both accessors must hand out the same underlying connection, not two sessions.
  EXPECT_EQ(modern->GetVmw(), client->GOVClient());

  auto server = client->BuildHostGuestMapping();
  ASSERT_TRUE(server.ok()) << server.error().Text();
  EXPECT_FALSE(server->IsVCenter);
  EXPECT_EQ(server->Product.Type, "ESXi");
  EXPECT_EQ(server->Product.Version, "6.5.0");
  EXPECT_EQ(server->Address, sim_->HostPort());
  // The identifiers come from the host record handed to the factory, not from the simulator, while
  // the product is what the host reports.
  EXPECT_EQ(server->UUID, "uuid-" + sim_->HostPort());
  EXPECT_EQ(server->GUID, "guid-" + sim_->HostPort());
  ASSERT_EQ(server->Hosts.size(), 1u);
  const rm::HostSystem& host = server->Hosts[0];
  // On a direct connection the server and its single host are the same machine, so the product
  // must match.
  EXPECT_EQ(host.Product, server->Product);
  EXPECT_EQ(host.State, "poweredOn");
  EXPECT_FALSE(host.UUID.empty());
  ASSERT_TRUE(host.Details.has_value());
  EXPECT_FALSE(host.Details->Hostname.empty());
  EXPECT_EQ(host.Details->Network, (rm::NetworkMap{{"00:0c:29:81:d8:a0", {"127.0.0.1"}}}));

  // A second, separate query. The comparison below covers the order of the machines as well as
  // their fields.
  auto vms = client->GetVirtualMachines();
  ASSERT_TRUE(vms.ok()) << vms.error().Text();
  ASSERT_EQ(vms->size(), 2u);
  EXPECT_EQ(host.VirtualMachines, *vms) << "all machines hang under the one host";
  for (const rm::VirtualMachine& vm : *vms) {
    SCOPED_TRACE(vm.Name);
    EXPECT_EQ(vm.State, "poweredOn");
    EXPECT_FALSE(vm.UUID.empty());
    EXPECT_FALSE(vm.InstanceUUID.empty());
    EXPECT_THAT(vm.SelfName, Not(::testing::IsEmpty()));
  }
  EXPECT_THAT(Logs().writer->Text(),
              HasSubstr("vmware: retrieving information about VMs from \"" + sim_->HostPort() + "\""));
  // The log line is the evidence that the view made for the machine query was removed again.
  EXPECT_THAT(Logs().writer->Text(), HasSubstr("vmware: GetVM - destroying view"));
}

TEST_F(EsxTest, HealthFollowsTheWSDLAnswer) {
  auto client = Connect();
  ASSERT_NE(client, nullptr);

  // The result carries both an error and a status record. The checks below hold the two together:
  // a healthy host has neither Err nor an Error text, a failing one has the same text in both.
  HealthResult up = client->Health();
  EXPECT_FALSE(up.Err) << up.Err.Text();
  EXPECT_EQ(up.Status.State, "poweredOn");
  EXPECT_EQ(up.Status.Type, "ESXi");
  EXPECT_EQ(up.Status.Address, sim_->HostPort());
  EXPECT_EQ(up.Status.Error, "");

  ASSERT_FALSE(sim_->SetWSDLStatus(503));
  HealthResult down = client->Health();
  // The answer is restored before the result is examined, because a failing ASSERT leaves the test
  // at once and later tests would then meet the 503.
  ASSERT_FALSE(sim_->SetWSDLStatus(200));
  ASSERT_TRUE(down.Err);
  EXPECT_EQ(down.Err.Text(), "unexpected response code 503");
  EXPECT_EQ(down.Status.Error, "unexpected response code 503");
  EXPECT_EQ(down.Status.State, "poweredOff");
  // A failed check still names the host it was made for.
  EXPECT_EQ(down.Status.Address, sim_->HostPort());

  // A host that no longer answers at all.
  VsphereSimOptions o;
  // Starting a simulator and dropping it yields a well-formed address where nothing listens any
  // more.
  auto gone = StartSim(o);
  ASSERT_NE(gone, nullptr);
  const std::string dead = gone->HostPort();
  gone.reset();
  // The address to check is an argument, so a client logged in to one host can report on another.
  // Here its own simulator is still up and only the given address is dead.
  HealthResult dead_status = client->VCManagedHostHealth(dead);
  ASSERT_TRUE(dead_status.Err);
  EXPECT_EQ(dead_status.Status.State, "poweredOff");
  EXPECT_EQ(dead_status.Status.Address, dead);
  EXPECT_EQ(dead_status.Status.Error, dead_status.Err.Text());
  EXPECT_FALSE(dead_status.Status.Error.empty());
}

TEST_F(EsxTest, ShortLivedConnectionsLeaveNoSessionBehind) {
  auto metrics = NewMetrics(*Logs().log);
  // Counts are compared with this starting value instead of zero, since other tests share the
  // simulator and may have left sessions of their own.
  const int start = Sessions(*sim_);
  {
    // The connection lives until the end of this block; its destruction must log out, which brings
    // the count from start + 1 back to start.
    auto held = metrics->NewClient(Context::Background(), HostRecord(sim_->HostPort()));
    ASSERT_TRUE(held.ok()) << held.error().Text();
    EXPECT_EQ(Sessions(*sim_), start + 1) << "a held connection keeps its session";
  }
  EXPECT_EQ(Sessions(*sim_), start);

  // Repetition makes a leak plain: one session left per round would end at start + 25. Each round
  // also runs a real query, so the logout is tested after use and not just after login.
  for (int i = 0; i < 25; ++i) {
    auto conn = metrics->NewClient(Context::Background(), HostRecord(sim_->HostPort()));
    ASSERT_TRUE(conn.ok()) << conn.error().Text();
    auto hosts = metrics->HostSystems(Context::Background(), **conn, HostRecord(sim_->HostPort()),
                                      {"summary", "config"});
    ASSERT_TRUE(hosts.ok()) << hosts.error().Text();
    ASSERT_EQ(hosts->size(), 1u);
  }
  EXPECT_EQ(Sessions(*sim_), start) << "every collection's session was logged out";

  // Long-lived per-host clients log out when the hosts service drops them.
  {
    auto client = Connect();
    ASSERT_NE(client, nullptr);
    // The count also shows that a client opens just one session, although building it involves
    // version detection and a login.
    EXPECT_EQ(Sessions(*sim_), start + 1);
  }
  EXPECT_EQ(Sessions(*sim_), start);

  // Validation logs in and out again.
  resourceModel::agent::Credential cred;
  cred.Address = sim_->HostPort();
  cred.Username = kUser;
  cred.Password = kPassword;
  // The result maps host names to addresses. No connection object comes back, so the session has
  // to be closed before the call returns.
  auto names = metrics->ValidateCredential(cred);
  ASSERT_TRUE(names.ok()) << names.error().Text();
  ASSERT_EQ(names->size(), 1u);
  EXPECT_EQ(names->begin()->second, "127.0.0.1");
  EXPECT_EQ(Sessions(*sim_), start);
}

TEST_F(EsxTest, CredentialsStayOutOfLogsAndErrors) {
  auto metrics = NewMetrics(*Logs().log);
  model::Host wrong = HostRecord(sim_->HostPort());
  // Keeps the real password as its beginning, so the searches in ExpectNoSecret would find this
  // one too.
  wrong.Password = kPassword + "-wrong";
  Newclient factory(*Logs().log);

  auto refused = factory.NewClient(Context::Background(), wrong, {});
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().Text(),
              HasSubstr("failed to create vmware client for host with IP : " + sim_->HostPort() + " vcenterIP "));
  ExpectNoSecret(refused.error().Text());

  // The same refusal through the metrics path, whose message has its own ending. With no vCenter
  // in the record, the text after vcenterIP is blank.
  auto refused_conn = metrics->NewClient(Context::Background(), wrong);
  ASSERT_FALSE(refused_conn.ok());
  EXPECT_THAT(refused_conn.error().Text(),
              ::testing::StartsWith("failed to create vmware client for host with IP : " + sim_->HostPort() +
                                    " vcenterIP , error is "));
  ExpectNoSecret(refused_conn.error().Text());

  resourceModel::agent::Credential cred;
  cred.Address = sim_->HostPort();
  cred.Username = kUser;
  cred.Password = wrong.Password;
  auto invalid = metrics->ValidateCredential(cred);
  ASSERT_FALSE(invalid.ok());
  ExpectNoSecret(invalid.error().Text());

  // The slash and the at sign make this address unusable as the host of a URL, so the call fails
  // on parsing, before any login. The message must quote the address but not the credentials.
  model::Host bad_address = HostRecord("10.0.0.5/x@y");
  auto unparsable = metrics->NewClient(Context::Background(), bad_address);
  ASSERT_FALSE(unparsable.ok());
  EXPECT_THAT(unparsable.error().Text(),
              ::testing::StartsWith("Unable to parse url of IP 10.0.0.5/x@y vcenterIP  ,password and username not "
                                    "shown because of security reasons and the error is "));
  ExpectNoSecret(unparsable.error().Text());

  // A successful login with the same password, debug lines included.
  auto ok = factory.NewClient(Context::Background(), HostRecord(sim_->HostPort()), {});
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  // Asks for the version through a connection of its own, which adds another successful login to
  // the log.
  auto api = metrics->APIVersion(HostRecord(sim_->HostPort()));
  ASSERT_TRUE(api.ok()) << api.error().Text();
  EXPECT_EQ(*api, "6.5");
  // Drops the client before the log is read, so lines written while it closes are searched as
  // well.
  ok->reset();

  // Holds everything captured so far in the process, including the refused logins above and
  // earlier tests.
  const std::string logs = Logs().writer->Text();
  // Proves that the line describing the host record was written; without it, the search for
  // secrets could pass on a log that never mentioned the host.
  EXPECT_THAT(logs, HasSubstr("NewClient vmware host {"));
  ExpectNoSecret(logs);
}

TEST_F(EsxTest, LostSessionAsksForAReplacement) {
  ResetClientChan reset = ResetClientChan::Make();
  // The client is built on this context, so cancel ends whatever the client is waiting for.
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto client = Connect(reset, ctx);
  ASSERT_NE(client, nullptr);
  auto ended = sim_->TerminateSessions();
  ASSERT_TRUE(ended.ok()) << ended.error().Text();
  // At least one session must really have ended, or the query below would succeed and send no
  // signal.
  ASSERT_GE(*ended, 1);

  // The query runs on its own thread because it blocks while handing over its signal, and this
  // thread has to be the receiver.
  auto query = std::async(std::launch::async, [&] { return client->GetHostInfo({"HostSystem"}, {"summary"}); });
  std::optional<std::string> uuid;
  // Waits for the signal or for 30 seconds, whichever comes first. On a timeout uuid stays unset,
  // which the assertion further down reports.
  Select()
      .OnRecv<std::string>(reset, [&](std::optional<std::string> v) { uuid = std::move(v); })
      .OnTimeout(std::chrono::seconds(30))
      .Wait();
  cancel();  // releases a query still waiting to hand its signal over
  auto result = query.get();
  // Checked only after cancel and get. An assertion leaving the test earlier would run the
  // future's destructor, which waits for the query, while that query might still be blocked.
  ASSERT_TRUE(uuid.has_value()) << "no reset signal";
  // The signal carries the UUID from the host record, which tells the receiver whose client to
  // replace.
  EXPECT_EQ(*uuid, "uuid-" + sim_->HostPort());
  // The query that met the lost session is not repeated behind the scenes; its caller still gets
  // the error.
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error().Text(), HasSubstr("The session is not authenticated"));
}

TEST_F(EsxTest, ResetSignalGivesUpWhenTheClientContextEnds) {
  ResetClientChan reset = ResetClientChan::Make();  // nobody receives
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto client = Connect(reset, ctx);
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(sim_->TerminateSessions().ok());

  auto query = std::async(std::launch::async, [&] { return client->GetHostInfo({"HostSystem"}, {"summary"}); });
  // Still running after 300 ms means that the query is held up by the signal, as the refusal
  // itself arrives quickly from a local simulator.
  EXPECT_EQ(query.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "the signal waits for the hosts service";
  cancel();
  // Bounded wait: a plain get would hang the test run if cancelling did not release the query.
  ASSERT_EQ(query.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "shutdown must not hang";
  auto result = query.get();
  ASSERT_FALSE(result.ok());
  // The caller sees the original session error, not one about the cancelled context.
  EXPECT_THAT(result.error().Text(), HasSubstr("The session is not authenticated"));
}

// --- version detection -----------------------------------------------------------------------

class VersionDetectionTest : public EsxTest {};

// Each case swaps the simulator's version document, builds a client through the factory and
// compares either the client's type or the exact error text.
TEST_F(VersionDetectionTest, SupportsVersionsFiveToNine) {
  // Builds the smallest document the detection accepts: one namespace with one version.
  auto doc = [](const std::string& v) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<namespaces version=\"1.0\"><namespace><name>urn:vim25</name>"
           "<version>" + v + "</version></namespace></namespaces>";
  };
  const std::string url = "https://" + sim_->HostPort() + "/sdk/vimServiceVersions.xml";
  struct Case {
    std::string what;
    std::string body;
    int status;
    std::string want_error;  // empty: a client
  };
  // 5.0 and 9.0 are the ends of the accepted range; 4.1 and 9.1 lie just outside. Only the first
  // two numbers count, so 6.7.3 becomes 6.7, and a missing second number reads as 0. The 500 case
  // carries a version that would be accepted, which shows that the status is judged before the
  // body.
  const Case cases[] = {
      {"5.0", doc("5.0"), 200, ""},
      {"9.0", doc("9.0"), 200, ""},
      {"6.7.3 reads as 6.7", doc("6.7.3"), 200, ""},
      {"6 reads as 6.0", doc("6"), 200, ""},
      {"below 400 is read", doc("7.0.3"), 203, ""},
      {"4.1", doc("4.1"), 200, "unsupported ESXi API version 4.1"},
      {"9.1", doc("9.1"), 200, "unsupported ESXi API version 9.1"},
      {"10.0", doc("10.0"), 200, "unsupported ESXi API version 10.0"},
      {"no namespace", "<namespaces version=\"1.0\"></namespaces>", 200,
       "failed to detect API version: no <namespace> elements are available in XML response"},
      {"404", "<html>not here</html>", 404, "failed to detect API version: bad response from URL '" + url +
                                                "' - 404 Not Found"},
      {"500", doc("7.0"), 500,
       "failed to detect API version: bad response from URL '" + url + "' - 500 Internal Server Error"},
  };
  Newclient factory(*Logs().log);
  const int start = Sessions(*sim_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(sim_->SetVersionDocument(c.body, c.status));
    // The client belongs to one round of the loop, so it logs out before the next case and the
    // session count after the loop can return to start.
    auto client = factory.NewClient(Context::Background(), HostRecord(sim_->HostPort()), {});
    // An empty expected error selects the success branch, which asks for the modern client type.
    if (c.want_error.empty()) {
      ASSERT_TRUE(client.ok()) << client.error().Text();
      EXPECT_NE(dynamic_cast<modernClient*>(client->get()), nullptr);
    } else {
      ASSERT_FALSE(client.ok());
      EXPECT_EQ(client.error().Text(), c.want_error);
    }
  }
  // Puts the simulator's own document back for whatever runs next against it.
  ASSERT_FALSE(sim_->ResetVersionDocument());
  EXPECT_THAT(Logs().writer->Text(), HasSubstr("detected version 6.7 for host \"" + sim_->HostPort() + "\""));
  EXPECT_EQ(Sessions(*sim_), start) << "refused hosts leave no session, dropped clients logged out";

  // A host that does not answer.
  VsphereSimOptions o;
  auto gone = StartSim(o);
  ASSERT_NE(gone, nullptr);
  const std::string dead = gone->HostPort();
  gone.reset();
  // With nothing listening, detection is the step that fails, so the message names the version URL
  // and not the login.
  auto unreachable = factory.NewClient(Context::Background(), HostRecord(dead), {});
  ASSERT_FALSE(unreachable.ok());
  EXPECT_THAT(unreachable.error().Text(),
              ::testing::StartsWith("failed to detect API version: failed to call URL 'https://" + dead +
                                    "/sdk/vimServiceVersions.xml' - "));
}

// --- vCenter server --------------------------------------------------------------------------

class VCenterTest : public ::testing::Test {
 protected:
  // Starts two simulators: one with several hosts, where the right one must be picked, and one
  // with a single host and no cluster, where there is nothing to choose.
  static void SetUpTestSuite() {
    Logs();
    VsphereSimOptions o;
    o.model = "vcenter";
    o.username = kUser;
    o.password = kPassword;
    // Without separate addresses the hosts could not be told apart by the address in a host
    // record.
    o.distinct_host_ips = true;  // DC0_C0_H0..H2: 127.0.0.2..4, DC0_H0: 127.0.0.5
    vc_ = StartSim(o);
    VsphereSimOptions one;
    one.model = "vcenter";
    one.hosts = 1;
    one.clusters = 0;
    one.username = kUser;
    one.password = kPassword;
    single_ = StartSim(one);
  }
  static void TearDownTestSuite() {
    vc_.reset();
    single_.reset();
  }
  void SetUp() override {
    ASSERT_NE(vc_, nullptr);
    ASSERT_NE(single_, nullptr);
  }

  // The record names the ESXi host as its address and the simulator as its vCenter, so the
  // connection goes to the simulator while the client stands for the ESXi host.
  static std::unique_ptr<Client> Connect(const VsphereSim& sim, const std::string& esxi) {
    Newclient factory(*Logs().log);
    auto c = factory.NewClient(Context::Background(), HostRecord(esxi, sim.HostPort()), {});
    EXPECT_TRUE(c.ok()) << c.error().Text();
    return c.ok() ? std::move(*c) : nullptr;
  }

  static std::unique_ptr<VsphereSim> vc_;
  static std::unique_ptr<VsphereSim> single_;
};
std::unique_ptr<VsphereSim> VCenterTest::vc_;
std::unique_ptr<VsphereSim> VCenterTest::single_;

TEST_F(VCenterTest, ConnectsThroughVCenterWithoutVersionDetection) {
  // With this document a direct connection would be refused, so a client that still gets built
  // shows that detection was skipped.
  ASSERT_FALSE(vc_->SetVersionDocument("gone", 404));
  auto client = Connect(*vc_, "127.0.0.3");
  // Restored ahead of the null check, whose failure would end the test with the broken document in
  // place.
  ASSERT_FALSE(vc_->ResetVersionDocument());
  ASSERT_NE(client, nullptr);
  auto* vc = dynamic_cast<vCenterClient*>(client.get());
  ASSERT_NE(vc, nullptr);
  EXPECT_TRUE(vc->IsVC());
  // Host names the server that the client talks to, GetAddress the ESXi host it stands for; on a
  // direct connection the latter is empty.
  EXPECT_EQ(vc->Host(), vc_->HostPort());
  EXPECT_EQ(vc->GetAddress(), "127.0.0.3");
  EXPECT_EQ(vc->GetUuid(), "uuid-127.0.0.3");

  HealthResult h = client->VCManagedHostHealth(vc_->HostPort());
  EXPECT_FALSE(h.Err) << h.Err.Text();
  EXPECT_EQ(h.Status.State, "poweredOn");
}

TEST_F(VCenterTest, MappingKeepsTheESXiHostItStandsFor) {
  auto client = Connect(*vc_, "127.0.0.3");
  ASSERT_NE(client, nullptr);
  auto server = client->BuildHostGuestMapping();
  ASSERT_TRUE(server.ok()) << server.error().Text();
  EXPECT_TRUE(server->IsVCenter);
  EXPECT_EQ(server->Product.Type, "vCenter");
  EXPECT_EQ(server->Product.Version, "6.5.0");
  // The server record mixes two sources: its address and product are the vCenter's, its UUID is
  // that of the ESXi host's record.
  EXPECT_EQ(server->Address, vc_->HostPort());
  EXPECT_EQ(server->UUID, "uuid-127.0.0.3");
  ASSERT_EQ(server->Hosts.size(), 1u);
  const rm::HostSystem& host = server->Hosts[0];
  ASSERT_TRUE(host.Details.has_value());
  EXPECT_EQ(host.Details->Hostname, "DC0_C0_H1");
  EXPECT_EQ(host.Product.Type, "ESXi");
  // Every self name listed by the host has to be resolved to a machine, in the same order, with
  // none dropped or added.
  ASSERT_EQ(host.VirtualMachines.size(), host.VirtualMachineSelfNames.size());
  for (size_t i = 0; i < host.VirtualMachines.size(); ++i) {
    EXPECT_EQ(host.VirtualMachines[i].SelfName, host.VirtualMachineSelfNames[i]);
  }

  // Every machine of the vCenter belongs to exactly one of its hosts.
  auto all = client->GetVirtualMachines();
  // Through a vCenter this call returns the machines of all its hosts, unlike the mapping, which
  // keeps those of one host.
  ASSERT_TRUE(all.ok()) << all.error().Text();
  // A multiset keeps duplicates, so a machine listed under two hosts makes the comparison fail; a
  // plain set would hide it.
  std::multiset<std::string> seen;
  for (const char* ip : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
    SCOPED_TRACE(ip);
    auto other = Connect(*vc_, ip);
    ASSERT_NE(other, nullptr);
    auto s = other->BuildHostGuestMapping();
    ASSERT_TRUE(s.ok()) << s.error().Text();
    ASSERT_EQ(s->Hosts.size(), 1u);
    for (const auto& vm : s->Hosts[0].VirtualMachines) seen.insert(vm.SelfName);
  }
  std::multiset<std::string> want;
  for (const auto& vm : *all) want.insert(vm.SelfName);
  EXPECT_EQ(seen, want);
  // Two empty collections would also compare equal, so this makes sure that there were machines to
  // share out.
  EXPECT_FALSE(want.empty());
}

TEST_F(VCenterTest, TheHostIsFoundByAddressOrNameAmongSeveralHosts) {
  auto unknown = Connect(*vc_, "10.9.9.9");
  // Connecting works for an address the vCenter does not know. The mismatch shows only when the
  // mapping looks for the host.
  ASSERT_NE(unknown, nullptr);
  auto none = unknown->BuildHostGuestMapping();
  ASSERT_FALSE(none.ok());
  // The error lists each host on offer with its address, so a wrongly entered address can be
  // corrected from the message alone.
  EXPECT_EQ(none.error().Text(), "no host information available: host 10.9.9.9 matches no host system of " +
                                     vc_->HostPort() +
                                     ", which offers DC0_H0 [127.0.0.5], DC0_C0_H0 [127.0.0.2], DC0_C0_H1 "
                                     "[127.0.0.3], DC0_C0_H2 [127.0.0.4]");

  // Entered by its name, fully qualified and in other letters.
  auto named = Connect(*vc_, "dc0_c0_h2.example.com:443");
  ASSERT_NE(named, nullptr);
  auto byName = named->BuildHostGuestMapping();
  ASSERT_TRUE(byName.ok()) << byName.error().Text();
  ASSERT_EQ(byName->Hosts.size(), 1u);
  // The entry dc0_c0_h2.example.com:443 matches once port, domain and letter case are set aside.
  EXPECT_EQ(byName->Hosts[0].Details->Hostname, "DC0_C0_H2");
  EXPECT_EQ(byName->Hosts[0].VirtualMachines.size(), byName->Hosts[0].VirtualMachineSelfNames.size());

  auto lone = Connect(*single_, "10.9.9.9");
  ASSERT_NE(lone, nullptr);
  auto kept = lone->BuildHostGuestMapping();
  ASSERT_TRUE(kept.ok()) << kept.error().Text();
  // The same unknown address that fails against several hosts is accepted here, as the only host
  // must be the one meant.
  ASSERT_EQ(kept->Hosts.size(), 1u) << "a vCenter with one host keeps it without the address test";
  EXPECT_FALSE(kept->Hosts[0].VirtualMachines.empty());
}

TEST_F(VCenterTest, ValidateCredentialListsEveryHostWithItsManagementAddress) {
  auto metrics = NewMetrics(*Logs().log);
  resourceModel::agent::Credential cred;
  cred.Address = vc_->HostPort();
  cred.Username = kUser;
  cred.Password = kPassword;
  const int start = Sessions(*vc_);
  auto names = metrics->ValidateCredential(cred);
  ASSERT_TRUE(names.ok()) << names.error().Text();
  // Keys are the host names, values their own addresses. The address in the credential, that of
  // the vCenter, is not among them.
  EXPECT_EQ(*names, (std::map<std::string, std::string>{{"DC0_C0_H0", "127.0.0.2"},
                                                        {"DC0_C0_H1", "127.0.0.3"},
                                                        {"DC0_C0_H2", "127.0.0.4"},
                                                        {"DC0_H0", "127.0.0.5"}}));
  // Listing several hosts leaves no session open on the vCenter either.
  EXPECT_EQ(Sessions(*vc_), start);
}

}  // namespace
}  // namespace vmwp::vmware
