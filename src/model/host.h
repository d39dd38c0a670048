// Managed-host records: one entry of the data center's host list, and the process-wide list of
// the hosts this agent manages.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json/json.h"
#include "common/runtime/format.h"
#include "common/runtime/thread_annotations.h"

namespace vmwp::model {

// One managed host. The password is plain text once the decipher channel has returned the list;
// it never reaches a log line (GoFormat leaves it out).
struct Host {
  std::string RegID;      // registration identifier: "Zelbarine-Regid"
  std::string Address;    // ESXi host address: "Zelbarine-Ipaddress"
  std::string Username;   // vSphere login
  std::string Password;   // vSphere password
  std::string UUID;       // key of the host everywhere: "Zelbarine-Esxi-Host-Id"
  std::string GUID;
  std::vector<std::string> TargetIPs;
  std::string VCenterIP;  // non-empty for a host reached through vCenter
  std::string KeyName;    // entry name in the data center's list; may carry the deletion marker

  bool operator==(const Host&) const = default;

  // %v / %+v rendering for log lines, with the password left out.
  void GoFormat(std::string& out, const FmtSpec& spec) const;
};

constexpr auto JsonFields(const Host*) {
  using json::Field;
  return std::tuple{Field("regID", &Host::RegID),         Field("address", &Host::Address),
                    Field("username", &Host::Username),   Field("password", &Host::Password),
                    Field("uuid", &Host::UUID),           Field("guid", &Host::GUID),
                    Field("targetIPs", &Host::TargetIPs), Field("vcenterIP", &Host::VCenterIP),
                    Field("KeyName", &Host::KeyName)};
}

// The deletion marker in an entry name ("del*del", the asterisk literal).
inline constexpr std::string_view kDeletionMarker = "del*del";

// True when the lower-cased KeyName contains the deletion marker.
bool HasDeletionMarker(const Host& h);

// The first record whose UUID equals `uuid` exactly; an empty record when none does.
Host findHostByUUID(const std::vector<Host>& hosts, std::string_view uuid);

// The first record of every UUID of `list`, in list order: a UUID listed twice is one host, set
// up, collected and broadcast from its first record only. `repeated`, when given, gets the
// positions (from 0) of the later records of a UUID already seen.
std::vector<Host> FirstRecordPerUUID(const std::vector<Host>& list, std::vector<size_t>* repeated = nullptr);

// The process-wide managed-host list. Readers get the list as it stood at one moment; only the
// hosts service replaces it, always as a whole. It holds one record per UUID (the first of the
// list it was given), so every reader walks each host once.
class ManagedHostList {
 public:
  std::shared_ptr<const std::vector<Host>> Get() const;
  // Returns the positions (from 0) of the records left out for repeating a UUID.
  std::vector<size_t> Replace(const std::vector<Host>& hosts);

 private:
  mutable Mutex mu_;
  std::shared_ptr<const std::vector<Host>> list_ GUARDED_BY(mu_) = std::make_shared<const std::vector<Host>>();
};

// The one list of the process.
ManagedHostList& ManagedHosts();

}  // namespace vmwp::model
