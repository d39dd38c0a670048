#include "broadcast/table.h"

#include "broadcast/info_broadcasters.h"

namespace vmwp::broadcast {

TableBuilder NewTableBuilder(TableSources src) {
  if (!src.vcenterService) src.vcenterService = [] { return vcenter::NewVCenterService(); };
  return [src](const TableDeps& td) {
    logger::Log& log = *src.log;
    const config::Config& cfg = *td.cfg;
    const std::string& data = cfg.AgentPath.Data;
    const std::string& registration = cfg.AgentPath.Registration;
    BroadcasterTable t;
    if (td.hm != nullptr) {
      t["hostsInfo"] = std::make_shared<hostsInfoBroadcaster>(
          *td.hm, data, registration, checksum::GetHandler(*src.checksumFile, td.cfg, log), clock::NewClock(), log);
      t["vcenterInfo"] =
          std::make_shared<vcenterInfoBroadcaster>(*td.hm, data, registration, src.vcenterService(), log);
    }
    return t;
  };
}

}  // namespace vmwp::broadcast
