// The performance-counter configuration file: "vmware_perf_counter_cfg.json" in the directory
// of the running executable, read afresh on every call so that edits take effect on the next
// collection without a restart.
//
//   {"performancePaths": [
//     {"type": "host", "path": {"object": "cpu", "counter": "usage.average", "instance": "*"}}]}
//
// Keys are matched without regard to letter case; unknown keys are ignored.
#pragma once

#include <string>

#include "common/json/files.h"
#include "common/runtime/result.h"
#include "model/perf_counter_config.h"

namespace vmwp::vmware::genericperformance {

inline constexpr const char* kPerfCounterConfigFile = "vmware_perf_counter_cfg.json";

// The absolute directory of the running executable; "." when it cannot be told.
std::string ExecutableDir();

class PerfCfgService {
 public:
  // Reads the file of that name in `dir`.
  explicit PerfCfgService(std::string dir);

  // The configuration, or the reader's error (its code first: "JSONFileNotFound" for a missing
  // file, "JSONFailedToDeserialize" for text that is not a configuration, ...).
  Result<model::PerformanceCounterConfig> GetPerformanceCounterConfig() const;

  // The file read.
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  json::DeserializerJSON reader_;
};

// The service over the file next to the running executable.
PerfCfgService GetPerformanceConfigService();

}  // namespace vmwp::vmware::genericperformance
