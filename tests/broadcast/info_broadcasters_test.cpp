// Host-information and vCenter-information broadcasters against the agent-core simulator: one
// message per host with its identity headers, change detection of host information, and the
// vCenter message of hosts reached through a vCenter server only.
#include "broadcast/info_broadcasters.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "core_sim.h"
#include "support/fakes/capture_log.h"
#include "support/fakes/fakes.h"
#include "testutil/fake_core.h"

namespace vmwp::broadcast {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace rm = resourceModel::vmware;

// The hosts service as the broadcasters see it: trees and managed entries set by the test.
class FakeManager final : public hosts::Manager {
 public:
  // A Result rather than a plain list, so a test can put an Error here and make the tree read
  // fail.
  Result<std::vector<rm::Server>> servers = std::vector<rm::Server>{};
  // The managed hosts by UUID. A host in a tree but not in this map goes out without identity.
  hosts::HostDataMap managed;

  Chan<rm::HostStatus> Disconnected() override { return Chan<rm::HostStatus>::Make(); }
  hosts::HostDataMap GetAllHosts() override { return managed; }
  Result<std::vector<rm::Server>> GetHostsInformation(const std::string&) override { return servers; }
  Chan<std::vector<model::Host>> Hosts(const std::string&) override { return Chan<std::vector<model::Host>>::Make(); }
  void Shutdown(const std::string&) override {}
};

class FakeVCenter final : public vcenter::VCenterManager {
 public:
  Result<rm::VCenterInfo> GetVCenterInfo(std::string_view, vmware::Client& c) override {
    rm::VCenterInfo v;
    v.Name = "VMware vCenter Server";
    v.APIType = "VirtualCenter";
    // Built from the client's host, so a message shows which client was asked: host vc:443 gives
    // vc-of-vc:443.
    v.UUID = "vc-of-" + c.Host();
    return v;
  }
};

// A powered-on host with one powered-on virtual machine. The product set here is the host's own,
// which the sent server record takes over in place of the vCenter's.
rm::HostSystem Tree(const std::string& uuid, const std::string& vm) {
  rm::HostSystem h;
  h.Product = {"ESXi", "6.5.0"};
  h.UUID = uuid;
  h.State = "poweredOn";
  h.NodeName = "node-" + uuid;
  rm::VirtualMachine m;
  m.UUID = vm;
  m.Name = vm;
  m.State = "poweredOn";
  h.VirtualMachines.push_back(m);
  return h;
}

// client may stay null, which stands for a managed host without a connection; the vCenter
// broadcaster passes over such an entry.
hosts::HostData Managed(const std::string& uuid, const std::string& address, const std::string& regid,
                        std::shared_ptr<vmware::Client> client = nullptr) {
  hosts::HostData d;
  d.HostInformation.UUID = uuid;
  d.HostInformation.GUID = "guid-" + uuid;
  d.HostInformation.HostIPAddress = address;
  d.HostInformation.RegID = regid;
  d.Client = std::move(client);
  return d;
}

class InfoBroadcastersTest : public ::testing::Test {
 protected:
  InfoBroadcastersTest() {
    auto [l, w] = fakes::CaptureLogger();
    log = l;
    lines = w;
    auto cfg = std::make_shared<config::Config>();
    cfg->SnapshotInterval.HostInfo = 600;
    // One clock serves both sides: the broadcaster owns it after the move, and the checksum
    // handler reads it through clk. clk is valid as long as hostsInfo exists.
    auto c = std::make_unique<clock::FakeClock>(Time::FromUnix(1706696102));
    clk = c.get();
    // Both broadcasters get hm here, before a test fills it. They see what the test sets later, so
    // servers and managed can change between two broadcasts.
    hostsInfo = std::make_unique<hostsInfoBroadcaster>(
        hm, "/vmware/data", "/vmware/registration",
        checksum::GetHandler(file, cfg, *log, [this] { return clk->Peek(); }), std::move(c), *log);
    vcenterInfo = std::make_unique<vcenterInfoBroadcaster>(hm, "/vmware/data", "/vmware/registration",
                                                           std::make_unique<FakeVCenter>(), *log);
  }
  ~InfoBroadcastersTest() override {
    if (sim) sim->Stop();
  }

  void StartCore(int status) {
    // The old core must give up the pipe before the new one opens the same path. The record file
    // is shared between them, so Received counts messages from both.
    if (sim) sim->Stop();
    coresim::Options o;
    o.pipe = dir / "core";
    o.decipherPipe = dir / "decipher";
    o.recordFile = dir / "record.jsonl";
    o.dataStatus = status;
    sim = std::make_unique<coresim::CoreSim>(o);
    ASSERT_FALSE(sim->Start());
  }

  std::vector<nlohmann::json> Received() {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir / "record.jsonl");
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  static std::string H(const nlohmann::json& m, const char* key) {
    // A missing header and an empty one give different results, the absent marker and an empty
    // string. An unmanaged host has an empty address header, while a vCenter message has none.
    return m["headers"].contains(key) ? m["headers"][key][0].get<std::string>() : std::string("<absent>");
  }
  // The JSON body travels inside a header, so it is parsed from there. When that header is
  // missing, the marker text is not JSON and parse throws, which fails the test.
  static nlohmann::json Body(const nlohmann::json& m) { return nlohmann::json::parse(H(m, "Zelbarine-Plugin-Task-Body")); }

  // Looks at the VMWareHostInfo slot of one address. An unreadable file, unknown address, null
  // entry or unset slot all give an empty config, so equality with ChecksumConfig{} stands for
  // nothing stored.
  model::ChecksumConfig Slot(const std::string& address) {
    auto t = file.GetCheckSumConfig();
    if (!t) return {};
    auto it = t->EsxiHostDetailsMap.find(address);
    if (it == t->EsxiHostDetailsMap.end() || !it->second) return {};
    auto* s = it->second->Slot("VMWareHostInfo");
    return s && *s ? **s : model::ChecksumConfig{};
  }

  testutil::TempDir dir;
  config::ChecksumFile file{dir / "vmware_agent_plugin_cfg.json"};
  agent::pipeClient client{*fakes::CaptureLogger().first, dir / "core", "/vmware", "/heartbeat",
                           "longRunningPlugin", true, 2s};
  std::unique_ptr<coresim::CoreSim> sim;
  FakeManager hm;
  clock::FakeClock* clk = nullptr;
  std::unique_ptr<hostsInfoBroadcaster> hostsInfo;
  std::unique_ptr<vcenterInfoBroadcaster> vcenterInfo;
  logger::Log* log = nullptr;
  std::shared_ptr<fakes::CaptureWriter> lines;
};

TEST_F(InfoBroadcastersTest, HostInformationIsOneMessagePerHostWithItsIdentity) {
  StartCore(200);
  // A vCenter tree with two hosts, one of them not (or no longer) managed.
  rm::Server vc;
  vc.Product = {"vCenter", "6.5"};
  vc.IsVCenter = true;
  vc.Hosts = {Tree("uuid-a", "vm-a"), Tree("uuid-x", "vm-x")};
  hm.servers = std::vector<rm::Server>{vc};
  hm.managed = {{"uuid-a", Managed("uuid-a", "10.0.0.5", "reg-a")}};

  ASSERT_FALSE(hostsInfo->Broadcast("tx-1", Context(), client));
  auto got = Received();
  ASSERT_EQ(got.size(), 2u);

  EXPECT_EQ(H(got[0], "Zelbarine-Esxi-Host-Id"), "uuid-a");
  EXPECT_EQ(H(got[0], "Zelbarine-Ipaddress"), "10.0.0.5");
  EXPECT_EQ(H(got[0], "Zelbarine-Regid"), "reg-a");
  EXPECT_EQ(H(got[0], "X-Request-Id"), "tx-1");
  EXPECT_EQ(H(got[0], "Zelbarine-Plugin-Broker-Path"), "/vmware");
  const nlohmann::json a = Body(got[0]);
  ASSERT_TRUE(a.is_array());
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["uuid"], "uuid-a");
  EXPECT_EQ(a[0]["guid"], "guid-uuid-a");
  EXPECT_EQ(a[0]["address"], "10.0.0.5");
  EXPECT_EQ(a[0]["type"], "ESXi") << "the server record takes the host's product";
  EXPECT_EQ(a[0]["version"], "6.5.0");
  // Type and version come from the host, but this flag stays that of the server the tree was read
  // from.
  EXPECT_EQ(a[0]["isVCenter"], true);
  // The tree had two hosts; each message carries the server record with just one of them.
  ASSERT_EQ(a[0]["hosts"].size(), 1u);
  EXPECT_EQ(a[0]["hosts"][0]["uuid"], "uuid-a");
  EXPECT_EQ(a[0]["hosts"][0]["virtualMachines"][0]["uuid"], "vm-a");

  // The unmanaged host's tree goes out without identity; no header of the first host is left.
  EXPECT_EQ(H(got[1], "Zelbarine-Esxi-Host-Id"), "uuid-x");
  // Empty, not absent: the header is sent without a value.
  EXPECT_EQ(H(got[1], "Zelbarine-Ipaddress"), "");
  EXPECT_EQ(H(got[1], "Zelbarine-Regid"), "");
  const nlohmann::json x = Body(got[1]);
  EXPECT_EQ(x[0]["address"], "");
  EXPECT_EQ(x[0]["guid"], "");
  EXPECT_EQ(x[0]["hosts"][0]["uuid"], "uuid-x");

  // The slot holds the MD5 of the one-element list as sent.
  auto sum = checksum::GetHandler(file, nullptr, *log)->GetMD5OnData(json::RawMessage{H(got[0], "Zelbarine-Plugin-Task-Body")});
  ASSERT_TRUE(sum);
  // The checksum is over the exact text of the body header, so a host's slot does not depend on
  // the other hosts in its tree.
  EXPECT_EQ(Slot("10.0.0.5"), (model::ChecksumConfig{Time::FromUnix(1706696102), *sum}));
  EXPECT_THAT(lines->All(), HasSubstr("hosts-info-broadcaster: All host info broadcast completed,check log for failed broadcast"));
}

TEST_F(InfoBroadcastersTest, UnchangedHostInformationIsHeldBackUntilTheSnapshotExpires) {
  StartCore(200);
  rm::Server esx;
  esx.Hosts = {Tree("uuid-a", "vm-a")};
  hm.servers = std::vector<rm::Server>{esx};
  hm.managed = {{"uuid-a", Managed("uuid-a", "10.0.0.5", "reg-a")}};

  ASSERT_FALSE(hostsInfo->Broadcast("tx-1", Context(), client));
  clk->Advance(300s);
  ASSERT_FALSE(hostsInfo->Broadcast("tx-2", Context(), client));
  EXPECT_EQ(Received().size(), 1u);
  EXPECT_THAT(lines->All(), HasSubstr("No change detected for data : "));
  EXPECT_THAT(lines->All(), HasSubstr(" for monitoring group type : VMWareHostInfo and for esxiHost : 10.0.0.5"));

  // A change goes out at once.
  esx.Hosts[0].VirtualMachines[0].State = "poweredOff";
  // servers holds a copy of esx, so the changed tree must be assigned again.
  hm.servers = std::vector<rm::Server>{esx};
  ASSERT_FALSE(hostsInfo->Broadcast("tx-3", Context(), client));
  ASSERT_EQ(Received().size(), 2u);
  const Time changedAt = Slot("10.0.0.5").LastSnapshotSentAt;
  // The changed send moved the slot to 1706696402, and the interval counts from there: at 600 s
  // the content is still held, at 601 s it goes out.
  EXPECT_EQ(changedAt, Time::FromUnix(1706696102 + 300));

  // Unchanged again: held back for the interval, sent once it has passed since the last send.
  clk->Advance(600s);
  ASSERT_FALSE(hostsInfo->Broadcast("tx-4", Context(), client));
  EXPECT_EQ(Received().size(), 2u);
  clk->Advance(1s);
  ASSERT_FALSE(hostsInfo->Broadcast("tx-5", Context(), client));
  EXPECT_EQ(Received().size(), 3u);
  EXPECT_EQ(H(Received().back(), "X-Request-Id"), "tx-5");
}

TEST_F(InfoBroadcastersTest, RefusedHostInformationIsSentAgain) {
  StartCore(500);
  rm::Server esx;
  esx.Hosts = {Tree("uuid-a", "vm-a")};
  hm.servers = std::vector<rm::Server>{esx};
  hm.managed = {{"uuid-a", Managed("uuid-a", "10.0.0.5", "reg-a")}};

  // A refusal by the core is logged and does not fail the run: Broadcast still returns no error.
  ASSERT_FALSE(hostsInfo->Broadcast("tx-1", Context(), client));
  EXPECT_THAT(lines->All(), HasSubstr("hostInfoBroadcastError Server Response status code : 500"));
  // With the slot left empty, the next run finds nothing to compare with and sends the same
  // content again.
  EXPECT_EQ(Slot("10.0.0.5"), model::ChecksumConfig{});

  sim->Stop();
  sim.reset();
  ASSERT_FALSE(hostsInfo->Broadcast("tx-2", Context(), client));
  EXPECT_THAT(lines->All(), HasSubstr("hostInfoBroadcastError Failed to send Host details. Error : "));

  StartCore(200);
  ASSERT_FALSE(hostsInfo->Broadcast("tx-3", Context(), client));
  EXPECT_EQ(Received().size(), 2u) << "refused by the first core, accepted by the second";
  EXPECT_FALSE(Slot("10.0.0.5").Value.empty());
}

TEST_F(InfoBroadcastersTest, FailedTreeReadFailsTheRunAndSendsNothing) {
  StartCore(200);
  // The read fails before a single host is known, so here the error is returned, with its cause
  // appended, instead of being logged per host.
  hm.servers = Error::New("no client");
  Error err = hostsInfo->Broadcast("tx-1", Context(), client);
  EXPECT_EQ(err.Text(), "failed to get host information: no client");
  EXPECT_TRUE(Received().empty());
}

TEST_F(InfoBroadcastersTest, VCenterInformationOnlyForHostsReachedThroughAVCenter) {
  StartCore(200);
  // Four entries: one with a direct client, two with clients for the same vCenter, and one without
  // a client. The middle two are to be reported.
  hm.managed = {
      {"uuid-direct", Managed("uuid-direct", "10.0.0.5", "reg-d", std::make_shared<fakes::FakeVmwareClient>("10.0.0.5"))},
      {"uuid-vc1", Managed("uuid-vc1", "10.0.0.6", "reg-1", std::make_shared<fakes::FakeVmwareClient>("vc:443", true))},
      {"uuid-vc2", Managed("uuid-vc2", "10.0.0.7", "reg-2", std::make_shared<fakes::FakeVmwareClient>("vc:443", true))},
      {"uuid-none", Managed("uuid-none", "10.0.0.8", "reg-n")},
  };
  ASSERT_FALSE(vcenterInfo->Broadcast("tx-vc", Context(), client));
  auto got = Received();
  ASSERT_EQ(got.size(), 2u) << "a vCenter serving two managed hosts is reported once per host";
  // A set, because the test does not rely on the order in which the managed hosts are reported.
  std::set<std::string> ids;
  for (const auto& m : got) {
    // This header carries the managed host's UUID, not the vCenter's. The vCenter's own UUID is in
    // the body and is the same in both messages.
    ids.insert(H(m, "Zelbarine-Vcenter-Id"));
    EXPECT_EQ(H(m, "Zelbarine-Esxi-Host-Id"), "<absent>");
    EXPECT_EQ(H(m, "Zelbarine-Ipaddress"), "<absent>");
    EXPECT_EQ(H(m, "Zelbarine-Regid"), "<absent>");
    EXPECT_EQ(H(m, "X-Request-Id"), "tx-vc");
    EXPECT_EQ(Body(m), nlohmann::json::parse(R"({"name":"VMware vCenter Server","apiType":"VirtualCenter","UUID":"vc-of-vc:443"})"));
  }
  EXPECT_EQ(ids, (std::set<std::string>{"uuid-vc1", "uuid-vc2"}));
  EXPECT_THAT(lines->All(), HasSubstr("vcenter-Information-broadcaster: All Vcenter Info sent successfully"));
}

TEST_F(InfoBroadcastersTest, RefusedVCenterInformationIsLoggedPerHost) {
  StartCore(503);
  hm.managed = {{"uuid-vc1", Managed("uuid-vc1", "10.0.0.6", "reg-1", std::make_shared<fakes::FakeVmwareClient>("vc", true))}};
  // As with host information, a refusal (here 503) ends in a log line and not in an error from
  // Broadcast.
  ASSERT_FALSE(vcenterInfo->Broadcast("tx-vc", Context(), client));
  EXPECT_THAT(lines->All(), HasSubstr("VCenterBroadCastError Agent Core Returned NOT OK,Server Response status code : 503"));
}

}  // namespace
}  // namespace vmwp::broadcast
