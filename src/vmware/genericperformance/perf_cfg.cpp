#include "vmware/genericperformance/perf_cfg.h"

#include <filesystem>
#include <utility>

namespace vmwp::vmware::genericperformance {

// The directory and the name are joined with the platform's separator.
PerfCfgService::PerfCfgService(std::string dir)
    : path_((std::filesystem::path(std::move(dir)) / kPerfCounterConfigFile).string()) {}

Result<model::PerformanceCounterConfig> PerfCfgService::GetPerformanceCounterConfig() const {
  model::PerformanceCounterConfig cfg;
  if (Error err = reader_.ReadFile(&cfg, path_); err) return err;
  return cfg;
}

PerfCfgService GetPerformanceConfigService() { return PerfCfgService(ExecutableDir()); }

}  // namespace vmwp::vmware::genericperformance
