// The common broadcaster against the agent-core simulator: what reaches the core, when content
// is held back, and when its checksum slot advances.
#include "broadcast/common_broadcaster.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "core_sim.h"
#include "support/fakes/capture_log.h"
#include "testutil/fake_core.h"

namespace vmwp::broadcast {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

struct Service {
  std::string Name, State;
};
// The pointer parameter has no name and serves as a type tag. The order of the fields fixes the
// order in the JSON text, which a test compares byte for byte with servicesJSON.
constexpr auto JsonFields(const Service*) {
  return std::tuple{json::Field("name", &Service::Name), json::Field("state", &Service::State)};
}
struct HostServices {
  std::string UUID, IPAddress;
  std::vector<Service> Services;
};
constexpr auto JsonFields(const HostServices*) {
  return std::tuple{json::Field("uuid", &HostServices::UUID), json::Field("ipAddress", &HostServices::IPAddress),
                    json::Field("services", &HostServices::Services)};
}

class CommonBroadcasterTest : public ::testing::Test {
 protected:
  CommonBroadcasterTest() {
    auto [l, w] = fakes::CaptureLogger();
    log = l;
    lines = w;
    auto cfg = std::make_shared<config::Config>();
    cfg->SnapshotInterval.Service = 300;
    cfg->SnapshotInterval.Datastore = 300;
    // The clock moves into the BroadCast below, so clk is a borrowed pointer, valid while bc
    // lives. The checksum handler reads the same clock through it, so Advance moves both together.
    auto c = std::make_unique<clock::FakeClock>(Time::FromUnix(1706696102, 123000000));
    clk = c.get();
    auto handler = checksum::GetHandler(file, cfg, *log, [this] { return clk->Peek(); });
    bc = std::make_unique<BroadCast>(std::move(handler), client, std::move(c), *log);
  }
  ~CommonBroadcasterTest() override {
    bc.reset();
    if (sim) sim->Stop();
  }

  // Stops the core before it, since both use the same pipe path. The record file stays, so counts
  // run on across a restart: one refused message plus one accepted after it makes two.
  void StartCore(int status) {
    if (sim) sim->Stop();
    coresim::Options o;
    o.pipe = dir / "core";
    o.decipherPipe = dir / "decipher";
    o.recordFile = dir / "record.jsonl";
    o.dataStatus = status;
    sim = std::make_unique<coresim::CoreSim>(o);
    ASSERT_FALSE(sim->Start());
  }

  // Every data message the core received so far, as recorded by the simulator.
  std::vector<nlohmann::json> Received() {
    // Reads the whole file each time, so the result is cumulative; while the file does not exist
    // yet, the stream fails to open and the result is empty.
    std::vector<nlohmann::json> out;
    std::ifstream in(dir / "record.jsonl");
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  // Gives an empty config for each way of having no checksum: unreadable file, unknown address,
  // null host entry or unset slot. Equality with ChecksumConfig{} therefore stands for nothing
  // stored.
  model::ChecksumConfig Slot(const std::string& group, const std::string& address) {
    auto t = file.GetCheckSumConfig();
    if (!t) return {};
    auto it = t->EsxiHostDetailsMap.find(address);
    if (it == t->EsxiHostDetailsMap.end() || !it->second) return {};
    auto* s = it->second->Slot(group);
    return s && *s ? **s : model::ChecksumConfig{};
  }

  void Send(std::string_view group, const HostServices& data, bool validate = true, std::string tx = "tx-1") {
    bc->BroadcastToAgentCore(group, "/vmware/data",
                             {{"X-Request-Id", tx},
                              {"Zelbarine-Ipaddress", data.IPAddress},
                              {"Zelbarine-Esxi-Host-Id", data.UUID},
                              {"Zelbarine-Regid", "reg-1"},
                              {"Zelbarine-Plugin-Broker-Path", "/services"}},
                             data, validate);
  }

  testutil::TempDir dir;
  // The checksums themselves lie beside this path in platform_vmware_checksum_cfg.json; the tests
  // look for the file under that name.
  config::ChecksumFile file{dir / "vmware_agent_plugin_cfg.json"};
  // Built before a test starts a core on this pipe. Its log goes to a capture of its own, so lines
  // holds no text from the client.
  agent::pipeClient client{*fakes::CaptureLogger().first, dir / "core", "/vmware", "/heartbeat",
                           "longRunningPlugin", true, 2s};
  std::unique_ptr<coresim::CoreSim> sim;
  clock::FakeClock* clk = nullptr;
  std::unique_ptr<BroadCast> bc;
  logger::Log* log = nullptr;
  std::shared_ptr<fakes::CaptureWriter> lines;
  const HostServices services{"host-1", "10.0.0.5", {{"ntpd", "running"}, {"sshd", "stopped"}}};
  const std::string servicesJSON =
      R"({"uuid":"host-1","ipAddress":"10.0.0.5","services":[{"name":"ntpd","state":"running"},{"name":"sshd","state":"stopped"}]})";
};

TEST_F(CommonBroadcasterTest, FirstSendCarriesTheHeadersAndStoresTheChecksumOnOK) {
  StartCore(200);
  Send("VMWareServices", services, true, "tx-first");

  auto got = Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["path"], "/vmware/data");
  // The simulator records each header as a list of values, hence the [0]. The JSON body travels in
  // a header too.
  const auto& h = got[0]["headers"];
  EXPECT_EQ(h["X-Request-Id"][0], "tx-first");
  EXPECT_EQ(h["Zelbarine-Ipaddress"][0], "10.0.0.5");
  EXPECT_EQ(h["Zelbarine-Esxi-Host-Id"][0], "host-1");
  EXPECT_EQ(h["Zelbarine-Regid"][0], "reg-1");
  EXPECT_EQ(h["Zelbarine-Plugin-Broker-Path"][0], "/services");
  EXPECT_EQ(h["Zelbarine-Plugin-Task-Body"][0], servicesJSON);
  EXPECT_EQ(h["User-Agent"][0], "longRunningPlugin");

  // A second handler, with neither config nor clock, computes the MD5 that the stored slot must
  // hold.
  auto sum = checksum::GetHandler(file, nullptr, *log)->GetMD5OnData(services);
  ASSERT_TRUE(sum);
  // The slot's time is the fake clock's, milliseconds included; in the file 1706696102.123 reads
  // 10:15:02.123Z.
  EXPECT_EQ(Slot("VMWareServices", "10.0.0.5"),
            (model::ChecksumConfig{Time::FromUnix(1706696102, 123000000), *sum}));
  std::ifstream in(dir / "platform_vmware_checksum_cfg.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_THAT(text, HasSubstr("\"LastSnapshotSentAt\": \"2024-01-31T10:15:02.123Z\""));
}

TEST_F(CommonBroadcasterTest, UnchangedContentIsHeldBackUntilTheSnapshotExpires) {
  StartCore(200);
  Send("VMWareServices", services);
  ASSERT_EQ(Received().size(), 1u);
  const Time first = Slot("VMWareServices", "10.0.0.5").LastSnapshotSentAt;

  // The interval is 300 s, so at 299 s the same content is still held back.
  clk->Advance(299s);
  Send("VMWareServices", services, true, "tx-held");
  EXPECT_EQ(Received().size(), 1u);
  EXPECT_THAT(lines->All(), HasSubstr("tx-held"));
  EXPECT_THAT(lines->All(), HasSubstr("No change detected for data : " + servicesJSON +
                                      " for monitoring group type : VMWareServices"));

  // Without validation, unchanged content goes out, and the slot stays where it was.
  Send("VMWareServices", services, false);
  EXPECT_EQ(Received().size(), 2u);
  EXPECT_EQ(Slot("VMWareServices", "10.0.0.5").LastSnapshotSentAt, first);

  clk->Advance(2s);  // 301 s after the stored send
  Send("VMWareServices", services);
  EXPECT_EQ(Received().size(), 3u);
  const Time resent = Slot("VMWareServices", "10.0.0.5").LastSnapshotSentAt;
  EXPECT_EQ(resent.unix_sec, first.unix_sec + 301) << "the forced re-send moves the slot to its own time";

  // Now 600 s after the first send but 299 s after the re-send. Had the slot kept the first time,
  // this send would go out.
  clk->Advance(299s);
  Send("VMWareServices", services);
  EXPECT_EQ(Received().size(), 3u) << "the next forced re-send follows one interval after the last";

  // Changed content is sent at once.
  HostServices changed = services;
  changed.Services[1].State = "running";
  Send("VMWareServices", changed);
  EXPECT_EQ(Received().size(), 4u);
}

TEST_F(CommonBroadcasterTest, RefusedOrFailedSendLeavesTheSlot) {
  StartCore(500);
  Send("VMWareDatastore", services);
  // The simulator records a message even when it answers 500, so the count shows the attempt and
  // the empty slot shows the refusal.
  ASSERT_EQ(Received().size(), 1u);
  EXPECT_THAT(lines->All(),
              HasSubstr("VMWareDatastore Broadcaster Failed to send metric details. server response code : 500"));
  EXPECT_EQ(Slot("VMWareDatastore", "10.0.0.5"), model::ChecksumConfig{});

  sim->Stop();
  sim.reset();
  Send("VMWareDatastore", services);
  EXPECT_THAT(lines->All(), HasSubstr("VMWareDatastore Broadcaster Failed to send metric details. Error : "));
  EXPECT_EQ(Slot("VMWareDatastore", "10.0.0.5"), model::ChecksumConfig{});

  StartCore(200);
  Send("VMWareDatastore", services);
  // One refused by the first core and one accepted now; the send without a core left no record.
  EXPECT_EQ(Received().size(), 2u) << "the same content goes out again once the core accepts it";
  EXPECT_FALSE(Slot("VMWareDatastore", "10.0.0.5").Value.empty());
}

TEST_F(CommonBroadcasterTest, GroupsWithoutChangeDetectionAlwaysSendAndNeverTouchTheFile) {
  StartCore(200);
  for (const char* group : {"VMWareSensor", "VMWarePerformance", "VMWareEvent", ""}) {
    SCOPED_TRACE(group);
    // Records pile up across the groups, so each round compares with its own start.
    const size_t before = Received().size();
    // Send asks for validation by default, so it is the group that switches the checksum off, the
    // empty name included.
    Send(group, services);
    Send(group, services);
    EXPECT_EQ(Received().size(), before + 2);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "platform_vmware_checksum_cfg.json"));
}

TEST_F(CommonBroadcasterTest, UnreadableChecksumFileSendsAndThenHoldsOnlyTheWrittenSlot) {
  StartCore(200);
  // Cut off in the middle, so it does not parse. The temporary stream closes at the end of the
  // statement, and the text is in the file before Send needs it.
  std::ofstream(dir / "platform_vmware_checksum_cfg.json") << "{\"EsxiHostIP\": {\"10.9.9.9\": {";
  Send("VMWareServices", services);
  EXPECT_EQ(Received().size(), 1u);
  auto t = file.GetCheckSumConfig();
  ASSERT_TRUE(t) << t.error().Text();
  ASSERT_EQ(t->EsxiHostDetailsMap.size(), 1u);
  EXPECT_TRUE(t->EsxiHostDetailsMap.count("10.0.0.5"));
}

}  // namespace
}  // namespace vmwp::broadcast
