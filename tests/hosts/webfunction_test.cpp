#include "webfunction/webfunction.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fakes/capture_log.h"
#include "support/fakes/fakes.h"

namespace vmwp::webfunction {
namespace {

using ::testing::HasSubstr;

TEST(WebFunction, StripsTheQuotedAnswer) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {{"\"abc\"\n", "abc"}, {"\"abc\"", "abc\""}, {"abc", "abc"}, {"", ""}, {"\"", ""},
                        {"\"a\"\n", "a"},     {"\"\"\n", "\"\n"}};
  for (const auto& c : cases) EXPECT_EQ(StripQuotedAnswer(c.in), c.want) << c.in;
}

TEST(WebFunction, RequestHeadersAndFailures) {
  auto [log, capture] = fakes::CaptureLogger();
  serviceImpl s(*log, webfunctionService{});
  fakes::FakeAgentClient agent;
  config::Config cfg;
  agent.answer = [](const fakes::AgentCall&, std::string& body) {
    body = "\"ENCRYPTED\"\n";
    return 200;
  };
  auto r = s.GetHostsDetails("tx", agent, cfg);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "ENCRYPTED");
  auto c = agent.Calls().back();
  EXPECT_EQ(c.op, "SendJSONWithExtraHeader");
  EXPECT_EQ(c.path, "/vmware/webfunction");
  EXPECT_EQ(c.payload, "null");
  EXPECT_EQ(c.extra.at("Zelbarine-Plugin-Web-Function-Name"), "GetVmwareHosts");
  EXPECT_EQ(c.extra.at("Zelbarine-Plugin-Provider-Name"), "VmwareHostsDetails");
  EXPECT_EQ(c.extra.at("X-Request-Id"), "tx");

  agent.answer = [](const fakes::AgentCall&, std::string&) { return 500; };
  r = s.GetHostsDetails("tx", agent, cfg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Got the Status 500");
  agent.fail = [](const fakes::AgentCall&) { return Error::New("pipe gone"); };
  EXPECT_FALSE(s.GetHostsDetails("tx", agent, cfg));
  EXPECT_THAT(capture->All(), HasSubstr("WebFunctionErr Error in Getting WebFunction pipe gone"));
}

TEST(WebFunction, MissingDecipherPipeFailsAtOnce) {
  auto [log, capture] = fakes::CaptureLogger();
  webfunctionService settings;
  settings.PipeName = ::testing::TempDir() + "no-such-decipher.sock";
  serviceImpl s(*log, settings);
  auto t0 = std::chrono::steady_clock::now();
  auto r = s.DecryptData("tx", "x");
  EXPECT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_THAT(capture->All(), HasSubstr("handshake error:  Handshake failed. Err: "));
  EXPECT_EQ(s.PipeName(), settings.PipeName);
  EXPECT_EQ(serviceImpl(*log, webfunctionService{}).PipeName(), "\\\\.\\pipe\\decipher-service-channel");
}

}  // namespace
}  // namespace vmwp::webfunction
