// One outgoing collector message, before the sender adds headers of its own: the identity
// headers of the managed host it describes and the collector's record.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/protocol/headers.h"
#include "model/any_record.h"
#include "model/host.h"
#include "model/run_report.h"

namespace vmwp::model {

struct NonVirtualizationData {
  std::map<protocol::HeaderKey, std::string> Header;  // identity headers of the host
  AnyRecord Data;                                      // written as the JSON body
};

// The messages of one collector run: at most one per managed host, in host order, and the
// hosts that produced none.
struct Collected {
  std::vector<NonVirtualizationData> Items;
  RunReport Report;
};

// The identity headers of a managed host: "Zelbarine-Esxi-Host-Id" (UUID),
// "Zelbarine-Ipaddress" (Address) and "Zelbarine-Regid" (RegID).
inline std::map<protocol::HeaderKey, std::string> IdentityHeaders(const Host& h) {
  return {{std::string(protocol::kEsxiHostID), h.UUID},
          {std::string(protocol::kIPAddress), h.Address},
          {std::string(protocol::kRegID), h.RegID}};
}

}  // namespace vmwp::model
