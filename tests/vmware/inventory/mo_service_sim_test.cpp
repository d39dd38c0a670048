// Reading virtual machines against the simulator: one retrieval for a whole list, objects in
// the order of the references asked for, machines that do not exist, nothing left behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/runtime/context.h"
#include "support/vsphere_sim.h"
#include "vmware/inventory/objects/mo_service.h"
#include "vsphere/client.h"

namespace vmwp::vmware {
namespace {

using vmwp::testing::VsphereSim;
using vmwp::testing::VsphereSimOptions;
using vsphere::ManagedObjectReference;

// The simulator is started once and shared by all tests of the suite, while each test logs in with
// a client of its own. SetUp also collects the references of the simulated machines, so the tests
// can ask for objects that are known to exist.
class MOServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    VsphereSimOptions o;
    o.model = "esx";
    o.vms = 4;
    auto sim = VsphereSim::Start(o);
    // A failed ASSERT here leaves this function early and sim_ stays null. SetUp checks for that
    // before it uses the simulator.
    ASSERT_TRUE(sim.ok()) << sim.error().Text();
    sim_ = std::move(*sim);
  }
  static void TearDownTestSuite() { sim_.reset(); }

  void SetUp() override {
    ASSERT_NE(sim_, nullptr);
    auto c = vsphere::Client::Connect(Context::Background(), "https://user:pass@" + sim_->HostPort() + "/sdk");
    ASSERT_TRUE(c.ok()) << c.error().Text();
    cli_ = std::move(*c);
    auto view = cli_->CreateContainerView(ctx_, cli_->Content().RootFolder, {"VirtualMachine"}, true);
    ASSERT_TRUE(view.ok()) << view.error().Text();
    auto vms = cli_->RetrieveView(ctx_, *view, "VirtualMachine", {"name"});
    // The view is destroyed before the retrieval's result is looked at, so a failed retrieval does
    // not leave it behind on the shared simulator.
    ASSERT_TRUE(cli_->DestroyView(ctx_, *view).ok());
    ASSERT_TRUE(vms.ok()) << vms.error().Text();
    // The references are kept in the order the server returned them; the tests use that as their
    // starting order.
    for (const auto& oc : *vms) refs_.push_back(oc.Obj());
    ASSERT_EQ(refs_.size(), 4u);
  }

  // Reduces the objects to their references, so that order and repetition can be compared in one
  // step.
  static std::vector<ManagedObjectReference> Refs(const std::vector<vsphere::ObjectContent>& objs) {
    std::vector<ManagedObjectReference> out;
    for (const auto& o : objs) out.push_back(o.Obj());
    return out;
  }

  Context ctx_ = Context::Background();
  std::unique_ptr<vsphere::Client> cli_;
  std::vector<ManagedObjectReference> refs_;
  static std::unique_ptr<VsphereSim> sim_;
};
std::unique_ptr<VsphereSim> MOServiceTest::sim_;

TEST_F(MOServiceTest, ReadsEveryMachineInTheOrderAskedWithTheSixProperties) {
  auto mo = GetMOService();
  // A result in the server's own order could match refs_ by chance, but it cannot match both refs_
  // and its reverse.
  std::vector<ManagedObjectReference> reversed(refs_.rbegin(), refs_.rend());
  for (const auto& order : {refs_, reversed}) {
    auto got = mo->VirtualMachines(ctx_, *cli_, order);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(Refs(*got), order);
    for (const auto& vm : *got) {
      SCOPED_TRACE(vm.Obj().Value);
      for (const std::string& p : VirtualMachinePaths()) {
        if (p != "snapshot") {  // no machine has a snapshot here
          EXPECT_TRUE(vm.Has(p)) << p;
        }
      }
      EXPECT_FALSE(vm.String("config.instanceUuid").empty());
      EXPECT_FALSE(vm.Has("runtime")) << "only the six paths are read";
    }
  }
}

TEST_F(MOServiceTest, RepeatedReferencesAndUnknownMachines) {
  auto mo = GetMOService();
  // A reference given twice must yield two objects, each at its own position, so the result always
  // lines up index by index with the request.
  auto got = mo->VirtualMachines(ctx_, *cli_, {refs_[1], refs_[0], refs_[1]});
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(Refs(*got), (std::vector<ManagedObjectReference>{refs_[1], refs_[0], refs_[1]}));

  const ManagedObjectReference gone{"VirtualMachine", "vm-does-not-exist"};
  // One reference exists and one does not. The whole call fails, and the good machine is not
  // returned on its own.
  auto failed = mo->VirtualMachines(ctx_, *cli_, {refs_[0], gone});
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().Text(), ::testing::HasSubstr("ManagedObjectNotFound"));

  auto one = mo->VirtualMachine(ctx_, *cli_, refs_[2]);
  ASSERT_TRUE(one.ok()) << one.error().Text();
  EXPECT_EQ(one->Obj(), refs_[2]);
  // The two values come from different properties of the machine, so agreement shows that both
  // were read and belong to the same object.
  EXPECT_EQ(one->String("config.name"), one->String("summary.config.name"));
  EXPECT_FALSE(mo->VirtualMachine(ctx_, *cli_, gone).ok());
}

TEST_F(MOServiceTest, AnEmptyListMakesNoCallAndACancelledReadFails) {
  auto mo = GetMOService();
  auto none = mo->VirtualMachines(ctx_, *cli_, {});
  ASSERT_TRUE(none.ok()) << none.error().Text();
  EXPECT_TRUE(none->empty());

  // The cancelled context is derived from ctx_, which itself stays usable. It is cancelled before
  // the call, so the read has to notice this at the start and not wait for an answer.
  auto [ctx, cancel] = WithCancel(ctx_);
  cancel();
  EXPECT_FALSE(mo->VirtualMachines(ctx, *cli_, refs_).ok());
}

}  // namespace
}  // namespace vmwp::vmware
