// Identity and client of one managed host, as the hosts service hands them to other components.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "model/host.h"
#include "vmware/client.h"

namespace vmwp::hosts {

// Identity of one managed host, copied from its host record.
struct HostInformation {
  std::string UUID;
  std::string GUID;
  std::string HostIPAddress;
  std::string VcenterIPAddress;
  std::string RegID;
  std::string KeyName;

  static HostInformation From(const model::Host& h) {
    return HostInformation{h.UUID, h.GUID, h.Address, h.VCenterIP, h.RegID, h.KeyName};
  }
};

// What other components get for one host. The client is shared: the hosts service may drop or
// replace it at any time while a caller still uses it; the last owner logs its session out.
struct HostData {
  hosts::HostInformation HostInformation;
  std::shared_ptr<vmware::Client> Client;  // empty when the host has no client
};

// Table from host UUID to its data.
using HostDataMap = std::map<std::string, HostData>;

}  // namespace vmwp::hosts
