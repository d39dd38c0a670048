// Identity and client of one managed host, under the names the hosts service uses. The records
// live below the hosts service so that registration can take them without depending on it.
#pragma once

#include "model/host_information.h"
#include "vmware/host_data.h"

namespace vmwp::hosts {

using model::HostInformation;
using vmware::HostData;
using vmware::HostDataMap;

}  // namespace vmwp::hosts
