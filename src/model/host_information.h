// Identity of one managed host as the hosts service hands it to other components.
#pragma once

#include <string>

#include "model/host.h"

namespace vmwp::model {

// Identity of one managed host, copied from its host record.
struct HostInformation {
  std::string UUID;
  std::string GUID;
  std::string HostIPAddress;
  std::string VcenterIPAddress;
  std::string RegID;
  std::string KeyName;

  static HostInformation From(const Host& h) {
    return HostInformation{h.UUID, h.GUID, h.Address, h.VCenterIP, h.RegID, h.KeyName};
  }
};

}  // namespace vmwp::model
