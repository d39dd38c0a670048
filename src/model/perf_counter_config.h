// The performance-counter configuration: which vSphere counters the generic performance
// collection reports, named by object (counter group) and counter (name and roll-up).
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "common/json/json.h"

namespace vmwp::model {

struct Path {
  std::string Object;    // counter group ("cpu")
  std::string Counter;   // name and roll-up ("usage.average")
  std::string Instance;  // read, not used
  std::string DataType;  // read, not used
  bool operator==(const Path&) const = default;
};
constexpr auto JsonFields(const Path*) {
  using json::Field;
  return std::tuple{Field("object", &Path::Object), Field("counter", &Path::Counter),
                    Field("instance", &Path::Instance), Field("datatype", &Path::DataType)};
}

struct PerformancePaths {
  std::string Type;  // read, not used
  model::Path Path;
  bool operator==(const PerformancePaths&) const = default;
};
constexpr auto JsonFields(const PerformancePaths*) {
  using json::Field;
  return std::tuple{Field("type", &PerformancePaths::Type), Field("path", &PerformancePaths::Path)};
}

struct PerformanceCounterConfig {
  std::vector<model::PerformancePaths> PerformancePaths;
  bool operator==(const PerformanceCounterConfig&) const = default;
};
constexpr auto JsonFields(const PerformanceCounterConfig*) {
  using json::Field;
  return std::tuple{Field("performancePaths", &PerformanceCounterConfig::PerformancePaths)};
}

}  // namespace vmwp::model
