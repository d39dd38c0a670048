// The collectors' own queries against the simulator: the licence in use (a directly reached
// ESXi host and a vCenter server) and the guests of the relation record, whose list view is
// destroyed also when reading through it fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "common/logger/logger.h"
#include "support/fakes/capture_log.h"
#include "support/vsphere_sim.h"
#include "vmware/asset/asset.h"
#include "vmware/relations/relations.h"
#include "vsphere/client.h"
#include "vsphere/http.h"

namespace vmwp::vmware {
namespace {

using ::testing::HasSubstr;
using vmwp::testing::VsphereSim;
using vmwp::testing::VsphereSimOptions;

// The real transport, counting the list views created and destroyed; it can fail the property
// retrievals that read through a list view.
class CountingTransport final : public vsphere::RoundTripper {
 public:
  // Creations are counted when the request is about to be sent, destructions only once the server
  // has answered with status 200. Equal counters therefore mean that each attempted list view was
  // really given up. The injected failure returns before the real transport is called, so the
  // simulator never sees that read.
  Result<vsphere::HttpResponse> Do(const Context& ctx, const vsphere::HttpRequest& req) override {
    // Requests are recognised by their SOAP text. Both conditions are needed: reads through a
    // container view, and reads of objects named directly, must still pass while list view reads
    // are made to fail.
    const bool readsListView = req.Body.find("<RetrievePropertiesEx") != std::string::npos &&
                               req.Body.find("type=\"ListView\"") != std::string::npos;
    if (req.Body.find("<CreateListView") != std::string::npos) ++created;
    if (readsListView && failListViewReads) return Error::New("connection reset by peer");
    auto resp = real_.Do(ctx, req);
    // The response is tested before its status is read, because a transport error carries no
    // response.
    if (req.Body.find("<DestroyView") != std::string::npos && req.Body.find("type=\"ListView\"") != std::string::npos &&
        resp && resp->StatusCode == 200)
      ++destroyed;
    return resp;
  }
  // The counters are not reset between runs, so expectations on them are cumulative over the life
  // of the transport.
  std::atomic<int> created{0}, destroyed{0};
  std::atomic<bool> failListViewReads{false};

 private:
  vsphere::HttpsClient real_;
};

// A failed start is recorded and returned as null, since a function with a return value cannot use
// ASSERT. Callers must check the pointer before using it.
std::unique_ptr<VsphereSim> StartSim(VsphereSimOptions opts) {
  auto sim = VsphereSim::Start(opts);
  EXPECT_TRUE(sim.ok()) << sim.error().Text();
  return sim.ok() ? std::move(*sim) : nullptr;
}

// The transport is shared, so a test can keep its own pointer and read the counters or switch on
// failures while the client is using it. Like StartSim, this returns null after a recorded
// failure.
std::unique_ptr<vsphere::Client> Connect(const VsphereSim& sim, std::shared_ptr<vsphere::RoundTripper> transport = {}) {
  vsphere::Options o;
  o.Transport = std::move(transport);
  auto c = vsphere::Client::Connect(Context::Background(), "https://root:secret@" + sim.HostPort() + "/sdk", o);
  EXPECT_TRUE(c.ok()) << c.error().Text();
  return c.ok() ? std::move(*c) : nullptr;
}

std::vector<vsphere::ObjectContent> HostSystems(vsphere::Client& c, const std::vector<std::string>& paths) {
  auto view = c.CreateContainerView(Context::Background(), c.Content().RootFolder, {"HostSystem"}, true);
  EXPECT_TRUE(view.ok());
  if (!view) return {};
  auto hosts = c.RetrieveView(Context::Background(), *view, "HostSystem", paths);
  // The view is destroyed before the outcome of the read is examined, so it does not outlive a
  // failed read. DestroyView returns an error value, and false means there was none.
  EXPECT_FALSE(c.DestroyView(Context::Background(), *view));
  EXPECT_TRUE(hosts.ok()) << hosts.error().Text();
  return hosts.ok() ? *hosts : std::vector<vsphere::ObjectContent>{};
}

TEST(CollectorQueries, LicenceInUseDirectAndThroughVCenter) {
  VsphereSimOptions esxPlain;
  VsphereSimOptions esxLic;
  esxLic.extra_args = {"--collector-licenses"};
  VsphereSimOptions vcLic;
  vcLic.model = "vcenter";
  vcLic.hosts = 1;
  vcLic.clusters = 0;
  vcLic.extra_args = {"--collector-licenses", "--host-ips=self"};
  // The copy keeps the vCenter model and host count, and the next line replaces the whole argument
  // list. That drops "--collector-licenses" but has to repeat "--host-ips=self".
  VsphereSimOptions vcPlain = vcLic;
  vcPlain.extra_args = {"--host-ips=self"};

  struct Case {
    const char* what;
    VsphereSimOptions opts;
    std::string address;  // empty: the simulator's own address
    am::SoftwareLicenses want;
  };
  // The last two rows expect empty strings from a successful call: finding no matching assignment
  // is not an error, as the check on got.ok() below requires.
  const std::vector<Case> cases = {
      {"ESXi: its only licence", esxPlain, "", {"00000-00000-00000-00000-00000", "Evaluation Mode"}},
      {"ESXi: the last of its licences", esxLic, "", {"HN00K-7Q1D4-ABCDE-12345-FGHIJ", "VMware vSphere 7 Enterprise Plus"}},
      {"vCenter: the last licence assigned to the host's address", vcLic, "",
       {"HN00K-7Q1D4-ABCDE-12345-FGHIJ", "VMware vSphere 7 Enterprise Plus"}},
      {"vCenter: a host known by another name", vcLic, "10.9.9.9", {}},
      {"vCenter: assignments without display names", vcPlain, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own simulator, because the options differ. The client is declared after
    // it and so is destroyed first, while the simulator still exists.
    auto sim = StartSim(c.opts);
    ASSERT_TRUE(sim);
    auto cli = Connect(*sim);
    ASSERT_TRUE(cli);
    auto got = CollectLicenseInfo(Context::Background(), *cli, c.address.empty() ? sim->HostPort() : c.address);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->ProductName, c.want.ProductName);
    EXPECT_EQ(got->ProductKey, c.want.ProductKey);
  }
}

TEST(CollectorQueries, GuestsAreReadThroughAListViewThatIsAlwaysDestroyed) {
  auto [log, capture] = fakes::CaptureLogger();
  logger::Log& previous = log::Handle();
  // The qualified name reaches the namespace although a local variable is also called log, because
  // lookup before "::" ignores variables.
  log::SetHandle(*log);

  VsphereSimOptions o;
  o.model = "vcenter";
  o.hosts = 1;
  o.clusters = 0;
  o.vms = 3;
  o.extra_args = {"--guest-endpoint-ids"};
  auto sim = StartSim(o);
  ASSERT_TRUE(sim);
  auto transport = std::make_shared<CountingTransport>();
  auto cli = Connect(*sim, transport);
  ASSERT_TRUE(cli);
  // The test depends on these paths: "vm" supplies the guest references and "hardware" the UUID
  // compared below. This read uses a container view, so it leaves the list view counters at zero.
  auto hosts = HostSystems(*cli, {"summary", "config", "hardware", "vm"});
  ASSERT_EQ(hosts.size(), 1u);
  const auto vmRefs = hosts[0].Refs("vm");
  ASSERT_EQ(vmRefs.size(), 3u);
  model::Host managed;
  managed.Address = sim->HostPort();

  relations r;
  r.SetAttribute(Context::Background(), *cli, managed, hosts[0], {});
  auto data = r.GetData("tx-rel");
  // As gives a null pointer when the data is of another type, so it is checked before any member
  // is read.
  const auto* rec = data.As<parentData<vrm::Relation>>();
  ASSERT_NE(rec, nullptr);
  EXPECT_TRUE(rec->IsVCenter);
  EXPECT_EQ(rec->Data.RelationshipType, "Host");
  EXPECT_EQ(rec->Data.UniqueID, hosts[0].String("hardware.systemInfo.uuid"));
  ASSERT_EQ(rec->Data.RelatedTo.size(), 3u);
  // The expected names and identifiers are fetched separately by reference, without a list view,
  // so this read does not disturb the count of one checked afterwards.
  auto guests = cli->Retrieve(Context::Background(), vmRefs, {"config.name", "config.instanceUuid"});
  ASSERT_TRUE(guests.ok());
  for (size_t i = 0; i < vmRefs.size(); ++i) {
    SCOPED_TRACE(i);
    const vsphere::ObjectContent* vm = nullptr;
    // The matching guest is looked up by reference, so the order of the reply does not matter. The
    // order of RelatedTo does: entry i must be the guest at position i of the host's own list.
    for (const auto& g : *guests)
      if (g.Obj() == vmRefs[i]) vm = &g;
    ASSERT_NE(vm, nullptr);
    const vrm::Relation& g = rec->Data.RelatedTo[i];
    EXPECT_EQ(g.Name, vm->String("config.name")) << "in the host's order";
    EXPECT_EQ(g.UniqueID, vm->String("config.instanceUuid"));
    EXPECT_EQ(g.EndpointID, "ep-" + g.Name) << "trimmed, the first of two options";
    EXPECT_EQ(g.RelationshipType, "Guest");
  }
  EXPECT_EQ(transport->created.load(), 1);
  EXPECT_EQ(transport->destroyed.load(), 1);

  EXPECT_FALSE(r.Incomplete());

  // Reading through the view fails: the view is still destroyed, the failure logged, and the
  // record, without guests, is incomplete (it is not sent).
  transport->failListViewReads = true;
  // A new object is used so that guests collected in the first run cannot appear in this record.
  // The failure is switched on only now, after the host and the expected guests have been read.
  relations failing;
  failing.SetAttribute(Context::Background(), *cli, managed, hosts[0], {});
  auto partial = failing.GetData("tx-fail");
  const auto* prec = partial.As<parentData<vrm::Relation>>();
  ASSERT_NE(prec, nullptr);
  EXPECT_TRUE(prec->Data.RelatedTo.empty());
  EXPECT_THAT(failing.Incomplete().Text(), ::testing::StartsWith("guests: "));
  EXPECT_THAT(failing.Incomplete().Text(), HasSubstr("connection reset by peer"));
  // The second run adds one to each counter, 1 + 1 = 2: creating the view still works, the read
  // fails, and the view is destroyed all the same.
  EXPECT_EQ(transport->created.load(), 2);
  EXPECT_EQ(transport->destroyed.load(), 2);
  // The capture covers both runs, so a count of one also shows that the successful run logged no
  // such error.
  EXPECT_EQ(capture->Count("DataNotRetrivedErr"), 1);
  EXPECT_THAT(capture->Text(), HasSubstr("Error in getting guests info"));
  EXPECT_THAT(capture->Text(), HasSubstr("connection reset by peer"));
  EXPECT_THAT(capture->Text(), HasSubstr("for host " + sim->HostPort()));
  // The identifier "tx-fail" is given to GetData and not to SetAttribute, so a log entry that
  // contains it cannot be written before GetData is called.
  EXPECT_THAT(capture->Text(), HasSubstr("tx-fail"));
  // The earlier logger is put back before the capturing one goes out of scope.
  log::SetHandle(previous);
}

}  // namespace
}  // namespace vmwp::vmware
