// The simulator fixture's contract: a served URL, trusted certificate, working control routes,
// and a stop that really ends the launcher.
#include "support/vsphere_sim.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

namespace vmwp::testing {
namespace {

TEST(VsphereSimTest, ServesControlRoutesAndStopsCleanly) {
  VsphereSimOptions opts;
  opts.model = "esx";
  opts.wsdl_status = 503;
  // Started with 503 so that the later switch to 200 shows both the start option and the control
  // route at work.
  auto started = VsphereSim::Start(opts);
  ASSERT_TRUE(started.ok()) << started.error().Text();
  auto& sim = *started;

  EXPECT_THAT(sim->URL(), ::testing::MatchesRegex("https://127\\.0\\.0\\.1:[0-9]+/sdk"));
  EXPECT_EQ(sim->URL(), "https://" + sim->HostPort() + "/sdk");

  // The bundle named by SSL_CERT_FILE holds the simulator's certificate.
  const char* bundle = std::getenv("SSL_CERT_FILE");
  ASSERT_NE(bundle, nullptr);
  std::ifstream b(bundle), c(sim->CertFile());
  std::stringstream bs, cs;
  bs << b.rdbuf();
  cs << c.rdbuf();
  // A substring check, because the bundle may also hold certificates of simulators started earlier
  // in this process.
  EXPECT_THAT(bs.str(), ::testing::HasSubstr(cs.str()));

  auto count = sim->SessionCount();
  ASSERT_TRUE(count.ok()) << count.error().Text();
  EXPECT_EQ(*count, 0);

  auto wsdl = sim->Request("GET", "/sdk/vimService.wsdl");
  ASSERT_TRUE(wsdl.ok()) << wsdl.error().Text();
  EXPECT_EQ(wsdl->status, 503);
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means the call succeeded.
  ASSERT_FALSE(sim->SetWSDLStatus(200));
  wsdl = sim->Request("GET", "/sdk/vimService.wsdl");
  ASSERT_TRUE(wsdl.ok());
  EXPECT_EQ(wsdl->status, 200);
  EXPECT_THAT(wsdl->body, ::testing::HasSubstr("<definitions"));

  // An unusual status with a recognisable body shows that both are replaced, not just one of them.
  ASSERT_FALSE(sim->SetVersionDocument("<namespaces/>", 404));
  auto versions = sim->Request("GET", "/sdk/vimServiceVersions.xml");
  ASSERT_TRUE(versions.ok());
  EXPECT_EQ(versions->status, 404);
  EXPECT_EQ(versions->body, "<namespaces/>");
  ASSERT_FALSE(sim->ResetVersionDocument());
  versions = sim->Request("GET", "/sdk/vimServiceVersions.xml");
  ASSERT_TRUE(versions.ok());
  EXPECT_EQ(versions->status, 200);
  EXPECT_THAT(versions->body, ::testing::HasSubstr("<version>6.5</version>"));

  sim->Stop();
  EXPECT_FALSE(sim->Running());
  // Running() only looks at the stored pid, so this request tests the port itself. The address and
  // the certificate file outlast Stop; the file goes with the destructor.
  EXPECT_FALSE(sim->Request("GET", "/vmwp/sessions").ok()) << "the port still answers after Stop";
}

// The fault rules act on the chosen method only, after `skip` calls, for `count` calls; a stall
// holds the call until the rules are cleared.
TEST(VsphereSimTest, FaultRulesActOnTheChosenCalls) {
  auto started = VsphereSim::Start({});
  ASSERT_TRUE(started.ok()) << started.error().Text();
  auto& sim = *started;
  const std::string content =
      "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns=\"urn:vim25\">"
      "<soapenv:Body><RetrieveServiceContent><_this type=\"ServiceInstance\">ServiceInstance</_this>"
      "</RetrieveServiceContent></soapenv:Body></soapenv:Envelope>";
  auto call = [&] { return sim->Request("POST", "/sdk", content); };

  // With skip 1 and count 1, the first call passes (200), the second fails (500) and the third
  // passes again (200). The angle brackets in the text check that it is escaped in the XML reply.
  ASSERT_FALSE(sim->AddFault({.method = "RetrieveServiceContent", .action = "fail", .skip = 1, .count = 1,
                              .fault = "NotAuthenticated", .text = "Sitzung <abgelaufen>"}));
  // Declarators in one declaration are evaluated left to right, so the calls reach the rule in
  // this order.
  auto first = call(), second = call(), third = call();
  ASSERT_TRUE(first.ok() && second.ok() && third.ok());
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(second->status, 500);
  EXPECT_THAT(second->body, ::testing::HasSubstr("<faultstring>Sitzung &lt;abgelaufen&gt;</faultstring>"));
  EXPECT_THAT(second->body, ::testing::HasSubstr("xsi:type=\"NotAuthenticated\""));
  EXPECT_EQ(third->status, 200) << "the rule lapses after its count";

  ASSERT_FALSE(sim->AddFault({.method = "RetrieveServiceContent", .action = "stall"}));
  std::atomic<bool> answered{false};
  // Result needs a starting value. The thread writes it without a lock, so it is read only after
  // the join; answered is atomic because it is read while the thread runs.
  Result<VsphereSim::Reply> stalled = Error::New("not answered");
  std::thread t([&] {
    stalled = call();
    answered = true;
  });
  // Held: the rule has taken the call (its "applied" count), and other routes are served.
  auto applied = [&] {
    auto rules = sim->Request("GET", "/vmwp/faults");
    if (!rules.ok()) return -1;
    auto j = nlohmann::json::parse(rules->body, nullptr, false);
    // The lapsed "fail" rule is still listed, so the stall is the second of two entries. Any other
    // shape gives -1, which cannot pass for a count of 1.
    return j.is_array() && j.size() == 2 ? j[1].value("applied", -1) : -1;
  };
  // Polls for up to 500 x 10 ms, about 5 seconds, plus the time of the requests. Checking answered
  // before the rule has taken the call would prove nothing.
  for (int i = 0; i < 500 && applied() != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(applied(), 1);
  EXPECT_FALSE(answered.load());
  // Clearing has to come before the join: a call still held would run into the 30-second limit in
  // Request and leave an error in stalled.
  ASSERT_FALSE(sim->ClearFaults());
  t.join();
  ASSERT_TRUE(stalled.ok()) << stalled.error().Text();
  EXPECT_EQ(stalled->status, 200) << "a cleared stall answers normally";
}

TEST(VsphereSimTest, ReportsALauncherThatCannotStart) {
  VsphereSimOptions opts;
  // The launcher itself starts, then rejects the model and exits without printing a URL. Start
  // sees end of file on the pipe and puts the launcher's stderr in its error, which is where
  // "unknown model" comes from.
  opts.model = "no-such-model";
  auto started = VsphereSim::Start(opts);
  ASSERT_FALSE(started.ok());
  EXPECT_THAT(started.error().Text(), ::testing::HasSubstr("unknown model"));
}

}  // namespace
}  // namespace vmwp::testing
