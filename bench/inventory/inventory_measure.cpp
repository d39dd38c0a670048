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
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/logger/logger.h"
#include "support/vsphere_sim.h"
#include "vmware/inventory/host_inventory.h"
#include "vmware/metrics.h"

namespace {

double SelfCPU() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// utime + stime of a process, seconds.
double ProcCPU(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), {});
  auto close = s.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(s.substr(close + 2));
  std::string f;
  unsigned long long ut = 0, st = 0;
  for (int i = 3; i <= 15 && rest >> f; ++i) {
    if (i == 14) ut = std::stoull(f);
    if (i == 15) st = std::stoull(f);
  }
  return double(ut + st) / double(sysconf(_SC_CLK_TCK));
}

// The simulator launched by this process (a child whose command line names vsphere-sim).
int SimPid() {
  int found = -1;
  DIR* d = opendir("/proc");
  for (dirent* e; d && (e = readdir(d));) {
    int pid = atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(st)), {});
    auto close = s.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(s.substr(close + 2));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    std::ifstream cl("/proc/" + std::to_string(pid) + "/cmdline");
    std::string cmd((std::istreambuf_iterator<char>(cl)), {});
    if (ppid == getpid() && cmd.find("vsphere-sim") != std::string::npos) found = pid;
  }
  if (d) closedir(d);
  return found;
}

long PeakKB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return atol(line.c_str() + 6);
  }
  return -1;
}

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
    const int simPid = SimPid();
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
    const double cpu0 = SelfCPU(), sim0 = ProcCPU(simPid);
    const auto t0 = std::chrono::steady_clock::now();
    vmware::inventory::hostInventory collector(**log);
    collector.SetAttribute(Context::Background(), **conn, h, systems->front(), {});
    model::AnyRecord data = collector.GetData("tx-measure");
    auto text = data.Marshal();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = SelfCPU() - cpu0, simCpu = ProcCPU(simPid) - sim0;
    const long peakKB = PeakKB();
    const auto* rec = data.As<vmware::parentData<resourceModel::virtualization::inventory::Inventory>>();
    std::printf("%6d %9.3f %10.3f %9.3f %7.3f %10.1f %9.2f %7zu   (resident before %.1f MB)\n", n, wall, cpu, simCpu,
                simCpu > 0 ? cpu / simCpu : 0.0, peakKB / 1024.0, text ? text->size() / 1048576.0 : 0.0,
                rec ? rec->Data.Guests.size() : 0, baseKB / 1024.0);
    std::fflush(stdout);
  }
  return 0;
}
