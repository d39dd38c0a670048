// Retrieval cost of the vSphere client layer against a simulated vCenter with 20 hosts and
// 1,000 virtual machines: one HostSystem retrieval ("summary", "config", "hardware") and one
// VirtualMachine retrieval ("summary", "config", "guest"), each through a container view.
//
// Reported per iteration: wall time, the client's CPU time (getrusage of this process) as a
// share of wall time, the simulator's CPU time for the same calls (/proc) and the client's
// against it, the XML received, and the peak heap
// held by the client during the call (operator new) relative to it.
// A second benchmark measures the fixed cost of a small call over an open connection (the same
// counters per call); a third parses a recorded answer of 1x, 2x and 4x the size to show that
// parsing grows linearly; a fourth reads a recorded host-system answer whole and in part.
//
//   build-dir/bench/vsphere/vsphere_bench --benchmark_counters_tabular=true
//
// The allocator is tuned as the plugin tunes it (see platform::ConfigureAllocator); with
// VMWP_BENCH_SYSTEM_HEAP=1 it keeps the C library's defaults.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>

#include "platform/platform.h"
#include "support/proc/process.h"
#include "support/vsphere_sim.h"
#include "vsphere/client.h"

// --- Heap accounting -------------------------------------------------------------------------

namespace {

std::atomic<long long> g_current{0};
std::atomic<long long> g_peak{0};

void Count(long long delta) {
  long long now = g_current.fetch_add(delta) + delta;
  long long peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

// Each block carries its size in front of it.
constexpr size_t kHeader = 16;

void* Allocate(size_t n) {
  void* p = std::malloc(n + kHeader);
  if (!p) return nullptr;
  *static_cast<size_t*>(p) = n;
  Count(static_cast<long long>(n));
  return static_cast<char*>(p) + kHeader;
}

void Release(void* p) {
  if (!p) return;
  char* base = static_cast<char*>(p) - kHeader;
  Count(-static_cast<long long>(*reinterpret_cast<size_t*>(base)));
  std::free(base);
}

}  // namespace

void* operator new(size_t n) {
  void* p = Allocate(n);
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t n) {
  void* p = Allocate(n);
  if (!p) throw std::bad_alloc();
  return p;
}
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }

namespace {

using namespace vmwp;
using namespace vmwp::vsphere;

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Counts the bytes of every answer and keeps the last body.
struct CountingTransport : RoundTripper {
  // Bounded like the plugin's shared client, so transfer handles are kept between calls.
  std::shared_ptr<HttpsClient> inner =
      std::make_shared<HttpsClient>(HttpOptions{.Timeout = std::chrono::minutes(5), .MaxRequestsPerServer = 8});
  std::atomic<long long> bytes{0};
  double transport_cpu = 0;
  std::mutex mu;
  std::string last;
  bool keep_last = false;
  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& r) override {
    double c0 = CpuSeconds();
    auto resp = inner->Do(ctx, r);
    transport_cpu += CpuSeconds() - c0;
    if (resp.ok()) {
      bytes += static_cast<long long>(resp->Body.size());
      if (keep_last) {
        std::lock_guard<std::mutex> lk(mu);
        last = resp->Body;
      }
    }
    return resp;
  }
};

struct Fixture {
  std::unique_ptr<testing::VsphereSim> sim;
  std::shared_ptr<CountingTransport> transport = std::make_shared<CountingTransport>();
  std::unique_ptr<Client> client;
  std::string vm_answer;  // a recorded VirtualMachine retrieval answer
  std::string error;

  Fixture() {
    if (const char* sys = std::getenv("VMWP_BENCH_SYSTEM_HEAP"); !sys || std::string(sys) != "1") {
      platform::ConfigureAllocator();
    }
    testing::VsphereSimOptions o;
    o.model = "vcenter";
    o.hosts = 20;
    o.clusters = 0;
    o.vms = 50;  // per host: 1,000 machines
    auto s = testing::VsphereSim::Start(o);
    if (!s) {
      error = s.error().Text();
      return;
    }
    sim = std::move(*s);
    auto url = SdkURL(sim->HostPort(), "bench", "bench-pass");
    Options opts;
    opts.Transport = transport;
    opts.CallTimeout = std::chrono::minutes(5);
    auto c = Client::Connect(Context::Background(), *url, opts);
    if (!c) {
      error = c.error().Text();
      return;
    }
    client = std::move(*c);
  }

  // The answer of one retrieval of `paths` of every object of `type`, as the server wrote it.
  Result<std::string> Record(const std::string& type, const std::vector<std::string>& paths) {
    auto view = client->CreateContainerView(Context::Background(), client->Content().RootFolder, {type}, true);
    if (!view) return view.error();
    transport->keep_last = true;
    auto objs = client->RetrieveView(Context::Background(), *view, type, paths);
    transport->keep_last = false;
    (void)client->DestroyView(Context::Background(), *view);
    if (!objs) return objs.error();
    std::lock_guard<std::mutex> lk(transport->mu);
    return transport->last;
  }

  // Record's answer for `type`, recorded once per program; null (and the benchmark skipped with
  // the reason) when the fixture or the retrieval failed.
  const std::string* Recorded(benchmark::State& state, const std::string& type, const std::vector<std::string>& paths) {
    if (!client) {
      state.SkipWithError(error.c_str());
      return nullptr;
    }
    auto it = recorded.find(type);
    if (it == recorded.end()) {
      auto got = Record(type, paths);
      if (!got) {
        state.SkipWithError(got.error().Text().c_str());
        return nullptr;
      }
      it = recorded.emplace(type, std::move(*got)).first;
    }
    return &it->second;
  }
  std::map<std::string, std::string> recorded;

  // The session is logged out before the simulator stops: nothing is left on the server.
  ~Fixture() {
    if (client) {
      if (Error e = client->Logout(Context::Background()); e) std::fprintf(stderr, "logout: %s\n", e.Text().c_str());
      client.reset();
    }
    if (sim) {
      if (auto n = sim->SessionCount(); n && *n != 0) std::fprintf(stderr, "sessions left on the simulator: %d\n", *n);
    }
  }
};

// Released when the program ends.
Fixture& F() {
  static Fixture f;
  return f;
}

void Retrieve(benchmark::State& state, const std::string& type, const std::vector<std::string>& paths, size_t want) {
  Fixture& f = F();
  if (!f.client) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  Client& c = *f.client;
  double cpu = 0, wall = 0, sim_cpu = 0;
  f.transport->transport_cpu = 0;
  long long xml = 0, peak = 0;
  size_t objects = 0;
  for (auto _ : state) {
    long long bytes0 = f.transport->bytes.load();
    g_peak.store(g_current.load());
    long long base = g_current.load();
    double cpu0 = CpuSeconds();
    double sim0 = test::CpuSeconds(f.sim->Pid());
    auto t0 = std::chrono::steady_clock::now();

    auto view = c.CreateContainerView(Context::Background(), c.Content().RootFolder, {type}, true);
    if (!view) {
      state.SkipWithError(view.error().Text().c_str());
      return;
    }
    auto objs = c.RetrieveView(Context::Background(), *view, type, paths);
    (void)c.DestroyView(Context::Background(), *view);
    if (!objs) {
      state.SkipWithError(objs.error().Text().c_str());
      return;
    }
    objects = objs->size();
    // Touch what a collector reads, so the measurement includes the accessors.
    size_t named = 0;
    for (const auto& o : *objs) named += !o.String("summary.config.name").empty();
    benchmark::DoNotOptimize(named);

    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu += CpuSeconds() - cpu0;
    sim_cpu += test::CpuSeconds(f.sim->Pid()) - sim0;
    peak = std::max(peak, g_peak.load() - base);
    xml += f.transport->bytes.load() - bytes0;
  }
  if (objects != want) state.SkipWithError(("unexpected object count " + std::to_string(objects)).c_str());
  double n = static_cast<double>(state.iterations());
  state.counters["transport_cpu_ms"] = f.transport->transport_cpu * 1000 / n;
  state.counters["objects"] = static_cast<double>(objects);
  state.counters["xml_MB"] = static_cast<double>(xml) / n / 1e6;
  state.counters["client_cpu_pct"] = 100.0 * cpu / wall;
  state.counters["client_cpu_ms"] = cpu * 1000 / n;
  // The simulator's CPU for serving the same calls (/proc, clock-tick resolution) and the
  // client's share of it.
  state.counters["sim_cpu_ms"] = sim_cpu * 1000 / n;
  state.counters["client_per_sim"] = sim_cpu > 0 ? cpu / sim_cpu : 0;
  state.counters["peak_heap_MB"] = static_cast<double>(peak) / 1e6;
  state.counters["peak_per_xml"] = static_cast<double>(peak) / (static_cast<double>(xml) / n);
}

void BM_HostSystemRetrieval(benchmark::State& state) {
  Retrieve(state, "HostSystem", {"summary", "config", "hardware"}, 20);
}

void BM_VirtualMachineRetrieval(benchmark::State& state) {
  Retrieve(state, "VirtualMachine", {"summary", "config", "guest"}, 1000);
}

// The fixed cost of one call: a small request and a small answer over an open connection, as
// most calls of a monitoring collection are (login, logout, view and collector calls). Same
// counters per call; the simulator's CPU is read over the whole run, not per call.
void BM_SmallCall(benchmark::State& state) {
  Fixture& f = F();
  if (!f.client) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  const ManagedObjectReference si{"ServiceInstance", "ServiceInstance"};
  f.transport->transport_cpu = 0;
  double cpu0 = CpuSeconds();
  double sim0 = test::CpuSeconds(f.sim->Pid());
  for (auto _ : state) {
    auto r = f.client->Invoke(Context::Background(), "CurrentTime", si, {});
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(r->Returns.size());
  }
  double n = static_cast<double>(state.iterations());
  double cpu = CpuSeconds() - cpu0, sim_cpu = test::CpuSeconds(f.sim->Pid()) - sim0;
  state.counters["client_cpu_us"] = cpu * 1e6 / n;
  state.counters["transport_cpu_us"] = f.transport->transport_cpu * 1e6 / n;
  state.counters["sim_cpu_us"] = sim_cpu * 1e6 / n;
  state.counters["client_per_sim"] = sim_cpu > 0 ? cpu / sim_cpu : 0;
}

// Parsing alone, on a recorded answer replicated 1x, 2x, 4x: time per byte stays flat.
void BM_ParseRecordedAnswer(benchmark::State& state) {
  const std::string* answer = F().Recorded(state, "VirtualMachine", {"summary", "config", "guest"});
  if (answer == nullptr) return;
  const std::string& recorded = *answer;
  // Replicate the <objects> elements inside the one returnval.
  size_t a = recorded.find("<objects>");
  size_t b = recorded.rfind("</objects>") + std::string("</objects>").size();
  std::string objects = recorded.substr(a, b - a);
  std::string body = recorded.substr(0, a);
  for (int i = 0; i < state.range(0); ++i) body += objects;
  body += recorded.substr(b);
  size_t count = 0;
  for (auto _ : state) {
    // The parser takes the answer over, as the client hands it the body it received: the copy
    // for each round is made outside the timing.
    state.PauseTiming();
    std::string text = body;
    state.ResumeTiming();
    auto r = ParseSoapResponse(std::move(text));
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      return;
    }
    count = r->First().All("objects").size();
    benchmark::DoNotOptimize(count);
  }
  state.SetBytesProcessed(static_cast<int64_t>(body.size()) * state.iterations());
  state.counters["objects"] = static_cast<double>(count);
}

// Reading a recorded host-system answer ("summary", "config", "hardware" of every host) whole
// (0) and as a monitoring operation reads it (1): only the VMkernel interfaces of "config" and
// the quick statistics and hardware of "summary" (RetrieveOptions::Read).
void BM_ParseHostSystems(benchmark::State& state) {
  const std::string* answer = F().Recorded(state, "HostSystem", {"summary", "config", "hardware"});
  if (answer == nullptr) return;
  const std::string& recorded = *answer;
  std::vector<std::string> read;
  if (state.range(0) == 1) {
    read = {"config.network.vnic", "config.network.consoleVnic", "summary.quickStats", "summary.hardware"};
  }
  size_t addresses = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string text = recorded;
    state.ResumeTiming();
    auto r = ParseObjectContents(std::move(text), read);
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      return;
    }
    addresses = 0;
    for (const ObjectContent& o : *r) addresses += o.Strings("config.network.vnic.spec.ip.ipAddress").size();
    benchmark::DoNotOptimize(addresses);
  }
  state.SetBytesProcessed(static_cast<int64_t>(recorded.size()) * state.iterations());
  state.counters["addresses"] = static_cast<double>(addresses);
}

BENCHMARK(BM_HostSystemRetrieval)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_VirtualMachineRetrieval)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_SmallCall)->UseRealTime()->Iterations(2000);
BENCHMARK(BM_ParseRecordedAnswer)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseHostSystems)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
