// The result of a monitoring collection: one record per host and monitoring group.
#pragma once

#include <memory>
#include <vector>

#include "model/run_report.h"
#include "resourceModel/serverMonitoring/vmware/monitoring.h"

namespace vmwp::model {

struct Metrics {
  std::vector<std::shared_ptr<resourceModel::serverMonitoring::HostData>> Data;
  RunReport Report;  // the hosts that produced no record
};

}  // namespace vmwp::model
