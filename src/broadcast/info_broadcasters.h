// The two broadcasters that read the hosts service's own clients: host information (the
// host/guest tree of every managed host, held back while unchanged) and vCenter information
// (what the vCenter server behind a managed host says about itself).
//
// Both send straight through the agent client, one message per host, with the header table of
// the run: host information carries "Zelbarine-Esxi-Host-Id", "Zelbarine-Ipaddress" and
// "Zelbarine-Regid"; vCenter information carries only "Zelbarine-Vcenter-Id" (the host's
// key). A failure of one host's message is logged and the others go on.
//
// Host information has change detection of its own under the group type "VMWareHostInfo": a
// host's one-element list is sent when its MD5 differs from the stored one or the "hostsInfo"
// snapshot interval has passed, and its slot advances only when the core answered 200.
//
// Thread-safety: each instance runs in its scheduler loop only; it keeps no state between runs
// except the host-information broadcaster's clock.
#pragma once

#include <memory>
#include <string>

#include "broadcast/broadcaster.h"
#include "checksum/checksum.h"
#include "clock/clock.h"
#include "common/logger/logger.h"
#include "hosts/service.h"
#include "vcenter/vcenter.h"

namespace vmwp::broadcast {

class hostsInfoBroadcaster final : public Broadcaster {
 public:
  // `hm` is borrowed and must outlive the broadcaster.
  hostsInfoBroadcaster(hosts::Manager& hm, std::string dataPath, std::string registrationPath,
                       std::unique_ptr<checksum::ChecksumServ> checksumSrv, std::unique_ptr<clock::Clock> clockObj,
                       logger::Log& log);
  Error Broadcast(std::string_view tx, const Context& ctx, agent::Client& client) override;

 private:
  hosts::Manager& hm_;
  std::string dataPath_;
  std::string registrationPath_;  // kept with the broadcaster's identity; sends go to dataPath_
  std::unique_ptr<checksum::ChecksumServ> checksumSrv_;
  std::unique_ptr<clock::Clock> clockObj_;
  logger::Log& log_;
};

class vcenterInfoBroadcaster final : public Broadcaster {
 public:
  // `hm` is borrowed and must outlive the broadcaster.
  vcenterInfoBroadcaster(hosts::Manager& hm, std::string dataPath, std::string registrationPath,
                         std::unique_ptr<vcenter::VCenterManager> vcenterManager, logger::Log& log);
  Error Broadcast(std::string_view tx, const Context& ctx, agent::Client& client) override;

 private:
  hosts::Manager& hm_;
  std::string dataPath_;
  std::string registrationPath_;  // kept with the broadcaster's identity; sends go to dataPath_
  std::unique_ptr<vcenter::VCenterManager> vcenterManager_;
  logger::Log& log_;
};

}  // namespace vmwp::broadcast
