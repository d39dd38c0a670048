// Round trip of one message through the agent client to the agent-core simulator, one pipe
// connection per message as in production: dial (waiting while the core is busy), write the
// request, read the answer, close. Reports messages per second and latency percentiles.
//
//   ./build-XX/bench/agent/agent_bench
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <vector>

#include "core_sim.h"
#include "quiet_log.h"
#include "util/agent/client.h"

namespace vmwp {
namespace {

struct Record {
  std::string uuid, address, regID, monitoringGroupType;
  std::vector<double> values;
};
constexpr auto JsonFields(const Record*) {
  return std::tuple{json::Field("uuid", &Record::uuid), json::Field("ipAddress", &Record::address),
                    json::Field("regID", &Record::regID), json::Field("monitoringGroupType", &Record::monitoringGroupType),
                    json::Field("values", &Record::values)};
}

logger::Log& BenchLog() { return bench::QuietLog("agent-bench"); }

// One simulator for the whole program.
struct Sim {
  std::string dir;
  std::unique_ptr<coresim::CoreSim> sim;
  Sim() {
    char tmpl[] = "/tmp/vmwp-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    coresim::Options o;
    o.pipe = dir + "/core";
    o.decipherPipe = dir + "/decipher";
    sim = std::make_unique<coresim::CoreSim>(o);
    if (Error e = sim->Start(); e) std::fprintf(stderr, "simulator: %s\n", e.Text().c_str());
  }
  ~Sim() {
    sim->Stop();
    std::filesystem::remove_all(dir);
  }
};
Sim& TheSim() {
  static Sim s;
  return s;
}

void Report(benchmark::State& state, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  auto pct = [&](double p) { return us.empty() ? 0.0 : us[std::min(us.size() - 1, size_t(p * us.size()))]; };
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  state.counters["max_us"] = us.empty() ? 0.0 : us.back();
  state.counters["msgs_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_SendJSONRoundTrip(benchmark::State& state) {
  Sim& s = TheSim();
  agent::pipeClient client(BenchLog(), s.dir + "/core", "/vmware", "/heartbeat", "longRunningPlugin", true);
  Record rec{"4c4c4544-0042-5a10-8057-b4c04f4e4d32", "10.0.0.15", "reg-1", "VMWareHostInfo",
             std::vector<double>(static_cast<size_t>(state.range(0)), 12.5)};
  std::vector<double> us;
  us.reserve(1 << 16);
  int failures = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto resp = client.SendJSON("bench-tx", "/vmware/data", rec);
    auto t1 = std::chrono::steady_clock::now();
    if (!resp || resp->Status != 200) ++failures;
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  if (failures != 0) state.SkipWithError("a send failed");
  Report(state, us);
}
// Payload sizes: a small record and one of about 20 KB of JSON text.
BENCHMARK(BM_SendJSONRoundTrip)->Arg(4)->Arg(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Several senders at once, as broadcasters and heartbeats do: they queue on the busy pipe.
void BM_ConcurrentSenders(benchmark::State& state) {
  Sim& s = TheSim();
  static agent::pipeClient* shared = nullptr;
  static std::mutex mu;
  if (state.thread_index() == 0) {
    shared = new agent::pipeClient(BenchLog(), s.dir + "/core", "/vmware", "/heartbeat", "longRunningPlugin", true);
  }
  std::vector<double> us;
  us.reserve(1 << 14);
  int failures = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto resp = shared->SendJSON("bench-tx", "/vmware/data", 1);
    auto t1 = std::chrono::steady_clock::now();
    if (!resp || resp->Status != 200) ++failures;
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  if (failures != 0) state.SkipWithError("a send failed");
  Report(state, us);
  if (state.thread_index() == 0) {
    std::lock_guard<std::mutex> lk(mu);
    delete shared;
    shared = nullptr;
  }
}
BENCHMARK(BM_ConcurrentSenders)->Threads(4)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace vmwp

BENCHMARK_MAIN();
