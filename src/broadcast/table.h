// The broadcaster table: which broadcaster runs under which name, and what each is built from.
// Every scheduler start builds a fresh table from the configuration current at that moment.
//
//   "hostsInfo"    host information from the hosts service, with its own change detection
//   "vcenterInfo"  vCenter information for the managed hosts reached through a vCenter server
//
// Every broadcaster sends to the configuration's agent data path.
#pragma once

#include <functional>
#include <memory>

#include "broadcast/scheduler.h"
#include "common/logger/logger.h"
#include "config/checksum_file.h"
#include "vcenter/vcenter.h"

namespace vmwp::broadcast {

// What the table is built from besides the start's own dependencies.
struct TableSources {
  logger::Log* log = nullptr;                 // required
  config::CfgDal* checksumFile = nullptr;     // required; outlives the scheduler
  // The vCenter information service; default: vcenter::NewVCenterService.
  std::function<std::unique_ptr<vcenter::VCenterManager>()> vcenterService;
};

// The table builder the scheduler is given.
TableBuilder NewTableBuilder(TableSources src);

}  // namespace vmwp::broadcast
