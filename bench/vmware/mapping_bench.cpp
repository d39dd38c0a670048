// Costs of the per-host client against the simulator: the direct and the vCenter host/guest
// mapping on inventories of a realistic size, a short-lived collection (login, host systems,
// logout), a new per-host client (version detection and login) and a health probe.
//
//   build-XX/bench/vmware/vmware_bench
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>
#include <memory>

#include "common/logger/logger.h"
#include "support/vsphere_sim.h"
#include "vmware/client.h"
#include "vmware/metrics.h"

namespace vmwp::vmware {
namespace {

using vmwp::testing::VsphereSim;
using vmwp::testing::VsphereSimOptions;

// The lambda runs once, on the first call, and later calls return the same logger. A failed
// creation aborts the program, so callers can use the reference without a check.
logger::Log& QuietLog() {
  static logger::Log* log = [] {
    logger::Config cfg;
    cfg.Name = "vmware-bench";
    cfg.Level = logger::LogLevel::Error;
    cfg.Dest = logger::Destination::Discard;
    auto l = logger::Create(cfg);
    if (!l.ok()) std::abort();
    return *l;
  }();
  return *log;
}

struct Sims {
  std::unique_ptr<VsphereSim> esx;      // one host, 1,000 machines
  std::unique_ptr<VsphereSim> vcenter;  // 20 standalone hosts with 50 machines each
};

// The first call starts both simulators, even for a benchmark that needs only one. The benchmarks
// call this before their timed loop, so the start is not measured. If either start fails the
// program exits, so callers need not test the pointers.
Sims& GetSims() {
  static Sims s = [] {
    Sims s;
    VsphereSimOptions e;
    e.model = "esx";
    e.vms = 1000;
    auto esx = VsphereSim::Start(e);
    VsphereSimOptions v;
    v.model = "vcenter";
    v.hosts = 20;
    v.clusters = 0;
    // This count is per host: 20 hosts with 50 machines give 1,000, the same total as the single
    // ESX host above.
    v.vms = 50;
    v.distinct_host_ips = true;
    auto vc = VsphereSim::Start(v);
    if (!esx.ok() || !vc.ok()) {
      std::cerr << "simulator: " << (esx.ok() ? vc.error().Text() : esx.error().Text()) << "\n";
      std::exit(1);
    }
    s.esx = std::move(*esx);
    s.vcenter = std::move(*vc);
    return s;
  }();
  return s;
}

// With `vcenter` empty the client connects to `address` itself; otherwise `address` names the host
// to look for and `vcenter` the server to ask.
model::Host Record(const std::string& address, const std::string& vcenter = "") {
  model::Host h;
  h.Address = address;
  h.VCenterIP = vcenter;
  h.Username = "bench";
  h.Password = "bench";
  h.UUID = "uuid-" + address;
  return h;
}

// The factory is built once and shared by all callers, so BM_NewClientWithVersionDetection does
// not time its construction after the first call. Failure ends the program, so the result is not
// checked by callers.
std::unique_ptr<Client> Connect(const model::Host& h) {
  static Newclient factory(QuietLog());
  auto c = factory.NewClient(Context::Background(), h, {});
  if (!c.ok()) {
    std::cerr << c.error().Text() << "\n";
    std::exit(1);
  }
  return std::move(*c);
}

void BM_DirectMapping1000VMs(benchmark::State& state) {
  auto client = Connect(Record(GetSims().esx->HostPort()));
  size_t vms = 0;
  for (auto _ : state) {
    auto s = client->BuildHostGuestMapping();
    if (!s.ok()) state.SkipWithError(s.error().Text().c_str());
    else vms = s->Hosts.front().VirtualMachines.size();
  }
  state.counters["vms"] = static_cast<double>(vms);
  // The rate is machines per mapping times mappings, divided by elapsed time: 1,000 machines and
  // 10 passes in 2 seconds give 5,000.
  state.counters["vms/s"] = benchmark::Counter(static_cast<double>(vms * state.iterations()), benchmark::Counter::kIsRate);
}
// The simulator works in its own process, so wall time is used; this process's CPU time would
// leave out the wait for its answers.
BENCHMARK(BM_DirectMapping1000VMs)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VCenterMappingOneOf20Hosts(benchmark::State& state) {
  auto client = Connect(Record("127.0.0.7", GetSims().vcenter->HostPort()));
  size_t vms = 0;
  for (auto _ : state) {
    auto s = client->BuildHostGuestMapping();
    if (!s.ok()) state.SkipWithError(s.error().Text().c_str());
    else vms = s->Hosts.front().VirtualMachines.size();
  }
  state.counters["host_vms"] = static_cast<double>(vms);
}
BENCHMARK(BM_VCenterMappingOneOf20Hosts)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ShortLivedCollection(benchmark::State& state) {
  auto metrics = NewMetrics(QuietLog());
  model::Host h = Record(GetSims().vcenter->HostPort());
  for (auto _ : state) {
    // The connection lives for one pass and is released at the end of the loop body, so its
    // teardown is timed along with the login and the read.
    auto conn = metrics->NewClient(Context::Background(), h);
    if (!conn.ok()) {
      state.SkipWithError(conn.error().Text().c_str());
      // SkipWithError does not leave a range-based loop by itself; without the break, the failed
      // `conn` would be dereferenced below.
      break;
    }
    auto hosts = metrics->HostSystems(Context::Background(), **conn, h, {"summary"});
    if (!hosts.ok()) state.SkipWithError(hosts.error().Text().c_str());
  }
  // Asked after the loop, when the connections of all passes are gone. A value of -1 means the
  // count could not be read.
  auto left = GetSims().vcenter->SessionCount();
  state.counters["sessions_left"] = left.ok() ? *left : -1;
}
BENCHMARK(BM_ShortLivedCollection)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NewClientWithVersionDetection(benchmark::State& state) {
  model::Host h = Record(GetSims().esx->HostPort());
  // The returned client is a temporary destroyed at the end of the statement, so each pass
  // includes its teardown.
  for (auto _ : state) benchmark::DoNotOptimize(Connect(h));
}
BENCHMARK(BM_NewClientWithVersionDetection)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Health(benchmark::State& state) {
  // Logging in once outside the loop leaves only the probe in the measured time.
  auto client = Connect(Record(GetSims().esx->HostPort()));
  for (auto _ : state) {
    HealthResult h = client->Health();
    if (h.Err) state.SkipWithError(h.Err.Text().c_str());
  }
}
BENCHMARK(BM_Health)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace vmwp::vmware

BENCHMARK_MAIN();
