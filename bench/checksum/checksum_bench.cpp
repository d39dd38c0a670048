// Change detection over a broadcast cycle: for each managed host, the change test of its services
// message and the slot update after the send, on a checksum file that already holds a slot for
// every host (as after the first cycle). The time per host must not grow with the host count.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "checksum/checksum.h"
#include "config/checksum_file.h"
#include "quiet_log.h"

namespace {

using namespace vmwp;

void BM_ChangeDetectionCycle(benchmark::State& state) {
  const int hosts = static_cast<int>(state.range(0));
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "vmwp-checksum-bench";
  std::filesystem::create_directories(dir);
  const std::string config = (dir / std::string(config::kConfigFileName)).string();
  std::filesystem::remove(config::ChecksumFilePath(config));
  {
    // The broadcasters' file: changes are written behind, as in the plugin.
    config::ChecksumFile file(config, std::chrono::seconds(1));
    auto cfg = std::make_shared<config::Config>();
    cfg->SnapshotInterval.Service = 3600;
    auto handler = checksum::GetHandler(file, cfg, bench::QuietLog("checksum-bench"));
    std::vector<std::string> addresses;
    for (int i = 0; i < hosts; ++i) addresses.push_back("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250));
    const std::string sum = "0123456789abcdef0123456789abcdef";
    for (const auto& a : addresses) (void)handler->SetChecksumData("tx", sum, Time::Now(), model::kGroupServices, a);
    for (auto _ : state) {
      for (const auto& a : addresses) {
        benchmark::DoNotOptimize(handler->ValidateChange("tx", sum, model::kGroupServices, a));
        auto slot = handler->GetChecksumData("tx", model::kGroupEvent, a);
        benchmark::DoNotOptimize(slot);
        (void)handler->SetChecksumData("tx", sum, Time::Now(), model::kGroupEvent, a);
      }
    }
    state.counters["per_host"] = benchmark::Counter(static_cast<double>(hosts) * state.iterations(),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ChangeDetectionCycle)->Arg(50)->Arg(200)->Arg(800)->Unit(benchmark::kMicrosecond);

}  // namespace
