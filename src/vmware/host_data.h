// One managed host's identity together with its vSphere client, as the hosts service hands
// them to other components (registration, broadcasters, request handlers).
#pragma once

#include <map>
#include <memory>
#include <string>

#include "model/host_information.h"
#include "vmware/client.h"

namespace vmwp::vmware {

// What other components get for one host. The client is shared: the hosts service may drop or
// replace it at any time while a caller still uses it; the last owner logs its session out.
struct HostData {
  model::HostInformation HostInformation;
  std::shared_ptr<vmware::Client> Client;  // empty when the host has no client
};

// Table from host UUID to its data.
using HostDataMap = std::map<std::string, HostData>;

}  // namespace vmwp::vmware
