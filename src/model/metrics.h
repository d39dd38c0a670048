// The result of a monitoring collection: one record per host and monitoring group.
#pragma once

#include <memory>
#include <vector>

#include "resourceModel/serverMonitoring/vmware/monitoring.h"

namespace vmwp::model {

struct Metrics {
  std::vector<std::shared_ptr<resourceModel::serverMonitoring::HostData>> Data;
};

}  // namespace vmwp::model
