// The agent-core simulator answers the plugin's exchanges as the real core would.
#include "core_sim.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "testutil/fake_core.h"
#include "util/agent/client.h"
#include "webfunction/webfunction.h"

namespace vmwp::coresim {
namespace {

using namespace std::chrono_literals;

// Runs a CoreSim on pipes in a private directory and sends to it with the plugin's own agent
// client and web function service, so both ends of an exchange take part. StartSim fills in the
// paths and has to run before the first send; what a test sets beforehand are statuses and rules.
// The tests then compare returned statuses, deciphered host lists and the record file, which is
// read once Stop has closed it. The Base64 helpers and the rule parser are checked by direct
// calls.
logger::Log& TestLog() {
  static logger::Log* log = [] {
    logger::Config cfg;
    cfg.Name = "core-sim-test";
    cfg.Dest = logger::Destination::Discard;
    return *logger::Create(cfg);
  }();
  return *log;
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class CoreSimTest : public ::testing::Test {
 protected:
  // Overwrites the four path options whatever the caller put there. Start returns an error value,
  // so false means it started. A failed ASSERT here leaves this helper but not the calling test.
  void StartSim(Options o) {
    o.pipe = dir / "core";
    o.decipherPipe = dir / "decipher";
    o.hostsFile = dir / "hosts.json";
    o.recordFile = dir / "record.jsonl";
    sim = std::make_unique<CoreSim>(o);
    ASSERT_FALSE(sim->Start());
  }
  // The order of these members matters: client takes its path from dir, and on destruction the
  // simulator goes before the directory that holds its pipes.
  testutil::TempDir dir;
  std::unique_ptr<CoreSim> sim;
  agent::pipeClient client{TestLog(), dir / "core", "/vmware", "/heartbeat", "longRunningPlugin", true, 5s};
};

TEST_F(CoreSimTest, HostListThroughWebFunctionAndDecipherChannel) {
  StartSim({});
  webfunction::webfunctionService channel;
  channel.PipeName = dir / "decipher";
  webfunction::serviceImpl wf(TestLog(), channel);
  config::Config cfg;

  // The first list has characters that JSON encoders may escape, the second has hosts with members
  // left out. Both must come back equal to the same text unmarshalled directly.
  for (const char* list : {R"([{"uuid":"u1","address":"10.0.0.1","username":"root","password":"p<&>"}])",
                           R"([{"uuid":"u2","address":"10.0.0.2"},{"uuid":"u3"}])"}) {
    SCOPED_TRACE(list);
    WriteFile(dir / "hosts.json", list);  // read again for every request
    auto encrypted = wf.GetHostsDetails("tx", client, cfg);
    ASSERT_TRUE(encrypted) << encrypted.error().Text();
    auto value = wf.DecryptData("tx", *encrypted);
    ASSERT_TRUE(value) << value.error().Text();
    auto hosts = agent::UnmarshalHostsData(*value);
    ASSERT_TRUE(hosts);
    std::vector<model::Host> want;
    ASSERT_FALSE(json::Unmarshal(list, want));
    EXPECT_EQ(*hosts, want);
  }
}

TEST_F(CoreSimTest, StatusesOfEachExchange) {
  Options o;
  o.unknownHostHeartbeatStatus = 401;
  o.dataStatus = 202;
  StartSim(o);
  // A send that fails gives -1, which matches no expected status, so the check fails instead of
  // dereferencing an empty result.
  auto hb = [&](const std::string& id) {
    auto r = client.SendHeartBeatToAgentCore("tx", "/vmware/heartbeat", 1, {{"Zelbarine-Esxi-Host-Id", id}});
    return r ? r->Status : -1;
  };
  EXPECT_EQ(hb("u1"), 401) << "not registered yet";
  auto reg = client.SendJSONWithExtraHeader("tx", "/vmware/registration", 1, {{"Zelbarine-Esxi-Host-Id", "u1"}});
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->Status, 200);
  EXPECT_EQ(hb("u1"), 200);
  EXPECT_EQ(hb("u2"), 401);
  // Deregistration uses the heartbeat path too; the DELETE in the method header sets it apart from
  // a plain heartbeat.
  auto dereg = client.SendHeartBeatToAgentCore(
      "tx", "/vmware/heartbeat", 1, {{"Zelbarine-Esxi-Host-Id", "u1"}, {"Zelbarine-Communication-Method", "DELETE"}});
  ASSERT_TRUE(dereg);
  EXPECT_EQ(hb("u1"), 401) << "deregistered";
  auto data = client.SendJSON("tx", "/vmware/data", 1);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->Status, 202);
  auto other = client.SendJSON("tx", "/vmware/unknown", 1);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Status, 404);

  sim->Stop();  // flushes and closes the record
  std::ifstream rec(dir / "record.jsonl");
  std::string line;
  std::vector<nlohmann::json> lines;
  while (std::getline(rec, line)) lines.push_back(nlohmann::json::parse(line));
  // One line per request, in order: heartbeat, registration, two heartbeats, deregistration,
  // heartbeat, data, unknown path. Index 6 is therefore the data send, whose value travels in a
  // header, while the heartbeat at index 0 has it in the body.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0]["path"], "/vmware/heartbeat");
  EXPECT_EQ(lines[0]["status"], 401);
  EXPECT_EQ(lines[0]["headers"]["Zelbarine-Esxi-Host-Id"][0], "u1");
  EXPECT_EQ(lines[0]["body"], "1\n");
  EXPECT_EQ(lines[6]["headers"]["Zelbarine-Plugin-Task-Body"][0], "1");
}

TEST_F(CoreSimTest, AChosenStatusForTheNextRequestsOfAPath) {
  Options o;
  Options::StatusFor rule;
  ASSERT_TRUE(ParseStatusFor("/vmware/data:503:2", rule));
  o.statusFor = {rule};
  StartSim(o);
  auto status = [&](const char* path) {
    auto r = client.SendJSON("tx", path, 1);
    return r ? r->Status : -1;
  };
  EXPECT_EQ(status("/vmware/heartbeat"), 200) << "another path";
  EXPECT_EQ(status("/vmware/data"), 503);
  EXPECT_EQ(status("/vmware/data"), 503);
  EXPECT_EQ(status("/vmware/data"), 200) << "the rule is used up";

  // In turn: no count, a status of two digits, a count that is no number, an empty path, a
  // negative count.
  for (const char* bad : {"/vmware/data:503", "/vmware/data:99:1", "/vmware/data:503:x", ":503:1", "/p:503:-1"}) {
    EXPECT_FALSE(ParseStatusFor(bad, rule)) << bad;
  }
  // The last two colons separate status and count, so a path may contain colons itself. A count of
  // zero is accepted.
  ASSERT_TRUE(ParseStatusFor("/a:b:500:0", rule));
  EXPECT_EQ(rule.path, "/a:b");
  EXPECT_EQ(rule.status, 500);
  EXPECT_EQ(rule.count, 0);
}

TEST_F(CoreSimTest, DecipherStatuses) {
  Options o;
  o.handshakeStatus = 503;
  StartSim(o);
  webfunction::webfunctionService channel;
  channel.PipeName = dir / "decipher";
  webfunction::serviceImpl wf(TestLog(), channel);
  // The argument is valid Base64 of an empty list, so the refusal can come from the handshake
  // status alone.
  auto value = wf.DecryptData("tx", Base64Encode("[]"));
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().Text(), "Handshake response code 503. Quitting");
}

TEST(Base64, RoundTripAndRefusal) {
  // Lengths 0 to 4 cover each padding form: "a" gives "YQ==", "ab" gives "YWI=", "abc" needs none.
  // The last string passes its length because a zero byte would otherwise end it.
  for (const std::string& s : std::vector<std::string>{"", "a", "ab", "abc", "abcd", "[{\"uuid\":\"u1\"}]\n", std::string("\0\xff", 2)}) {
    std::string back;
    ASSERT_TRUE(Base64Decode(Base64Encode(s), back)) << s;
    EXPECT_EQ(back, s);
  }
  std::string out;
  EXPECT_FALSE(Base64Decode("not base64!", out));
  // Data after the padding is refused, whereas a line break between groups is skipped: "YWJj" is
  // "abc" and "ZA==" is "d".
  EXPECT_FALSE(Base64Decode("YQ==YQ", out));
  EXPECT_TRUE(Base64Decode("YWJj\r\nZA==", out));
  EXPECT_EQ(out, "abcd");
}

}  // namespace
}  // namespace vmwp::coresim
