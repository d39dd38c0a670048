// The simulator fixture's contract: a served URL, trusted certificate, working control routes,
// and a stop that really ends the launcher.
#include "support/vsphere_sim.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vmwp::testing {
namespace {

TEST(VsphereSimTest, ServesControlRoutesAndStopsCleanly) {
  VsphereSimOptions opts;
  opts.model = "esx";
  opts.wsdl_status = 503;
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
  EXPECT_THAT(bs.str(), ::testing::HasSubstr(cs.str()));

  auto count = sim->SessionCount();
  ASSERT_TRUE(count.ok()) << count.error().Text();
  EXPECT_EQ(*count, 0);

  auto wsdl = sim->Request("GET", "/sdk/vimService.wsdl");
  ASSERT_TRUE(wsdl.ok()) << wsdl.error().Text();
  EXPECT_EQ(wsdl->status, 503);
  ASSERT_FALSE(sim->SetWSDLStatus(200));
  wsdl = sim->Request("GET", "/sdk/vimService.wsdl");
  ASSERT_TRUE(wsdl.ok());
  EXPECT_EQ(wsdl->status, 200);
  EXPECT_THAT(wsdl->body, ::testing::HasSubstr("<definitions"));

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
  EXPECT_FALSE(sim->Request("GET", "/vmwp/sessions").ok()) << "the port still answers after Stop";
}

TEST(VsphereSimTest, ReportsALauncherThatCannotStart) {
  VsphereSimOptions opts;
  opts.model = "no-such-model";
  auto started = VsphereSim::Start(opts);
  ASSERT_FALSE(started.ok());
  EXPECT_THAT(started.error().Text(), ::testing::HasSubstr("unknown model"));
}

}  // namespace
}  // namespace vmwp::testing
