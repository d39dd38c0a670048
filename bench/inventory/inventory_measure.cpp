// One host inventory of a simulated ESXi host with N virtual machines (default 250, 1000 and
// 2000), measured once per N:
//
//   build-dir/bench/inventory/inventory_measure [N ...]
//
// For the collection alone (SetAttribute, GetData and the record's JSON; the session and the
// host-system read come before): wall time, this process's CPU time (the collector runs here,
// as in the plugin), the simulator's CPU time (utime + stime of its process from
// /proc/PID/stat), their ratio, the peak resident memory of this process during the collection
// (VmHWM after resetting it through /proc/self/clear_refs) and the JSON size.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/logger/logger.h"
#include "support/proc/process.h"
#include "support/vsphere_sim.h"
#include "vmware/inventory/host_inventory.h"
#include "vmware/metrics.h"

namespace {

double SelfCPU() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

long PeakKB() { return vmwp::test::StatusKiB(getpid(), "VmHWM"); }

void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace

int main(int argc, char** argv) {
  using namespace vmwp;
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(atoi(argv[i]));
  if (counts.empty()) counts = {250, 1000, 2000};

  logger::Config lc;
  lc.Name = "inventory-measure";
  lc.Dest = logger::Destination::Discard;
  auto log = logger::Create(lc);
  if (!log) return 1;

  std::printf("%6s %9s %10s %9s %7s %10s %9s %7s\n", "vms", "wall_s", "plugin_s", "sim_s", "ratio", "peak_MB", "json_MB",
              "guests");
  for (int n : counts) {
    testing::VsphereSimOptions o;
    o.vms = n;
    auto sim = testing::VsphereSim::Start(o);
    if (!sim) {
      std::fprintf(stderr, "simulator: %s\n", sim.error().Text().c_str());
      return 1;
    }
    const int simPid = (*sim)->Pid();
    vmware::metrics m(**log);
    model::Host h;
    h.Address = (*sim)->HostPort();
    h.Username = "user";
    h.Password = "pass";
    auto conn = m.NewClient(Context::Background(), h);
    if (!conn) return 1;
    auto systems = m.HostSystems(Context::Background(), **conn, h,
                                 {"summary", "config", "hardware", "datastore", "vm", "network"});
    if (!systems || systems->size() != 1) return 1;

    ResetPeak();
    const long baseKB = PeakKB();
    const double cpu0 = SelfCPU(), sim0 = test::CpuSeconds(simPid);
    const auto t0 = std::chrono::steady_clock::now();
    vmware::inventory::hostInventory collector(**log);
    collector.SetAttribute(Context::Background(), **conn, h, systems->front(), {});
    model::AnyRecord data = collector.GetData("tx-measure");
    auto text = data.Marshal();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = SelfCPU() - cpu0, simCpu = test::CpuSeconds(simPid) - sim0;
    const long peakKB = PeakKB();
    const auto* rec = data.As<vmware::parentData<resourceModel::virtualization::inventory::Inventory>>();
    std::printf("%6d %9.3f %10.3f %9.3f %7.3f %10.1f %9.2f %7zu   (resident before %.1f MB)\n", n, wall, cpu, simCpu,
                simCpu > 0 ? cpu / simCpu : 0.0, peakKB / 1024.0, text ? text->size() / 1048576.0 : 0.0,
                rec ? rec->Data.Guests.size() : 0, baseKB / 1024.0);
    std::fflush(stdout);
  }
  return 0;
}
