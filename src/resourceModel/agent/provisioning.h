// The registration record of a managed ESXi host (provisioning data) as the agent core reads it.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "common/json/json.h"
#include "common/runtime/timeutil.h"

namespace vmwp::resourceModel::agent {

// Identity and inventory facts of one machine. Apart from the timestamp each value is plain text,
// Memory included, so a number has to be formatted before it is stored here.
struct SystemInfo {
  Time TimestampUTC;
  std::string OSType, OSName, OSVersion, OSSerialNumber, HostName, MACAddress, ProcessorID, ProcessorType,
      HardDriveSerialNumber, Memory, MotherboardAdapter, CDROMSerial, LogicalDiskVolumeSerialNumber, BiosSerial,
      VirtualMachineUUID, SystemManufacturerRef, Mode, EndpointType;
};

// The pointer parameter is unnamed and never read; its type alone selects the overload.
// Argument-dependent lookup finds it because it shares the struct's namespace, so a record moved
// elsewhere has to take its JsonFields along.
constexpr auto JsonFields(const SystemInfo*) {
  using json::Field;
  using S = SystemInfo;
  // No entry carries kOmitEmpty, so an untouched SystemInfo still yields each key, with "" for
  // text. Some keys differ from their members: ProcessorID goes to "processorid" and
  // VirtualMachineUUID to "virtualMachineIdentity". Renaming a member leaves the format alone;
  // changing a string does not.
  return std::tuple{Field("timestamp_utc", &S::TimestampUTC),
                    Field("osType", &S::OSType),
                    Field("osName", &S::OSName),
                    Field("osVersion", &S::OSVersion),
                    Field("osSerialNumber", &S::OSSerialNumber),
                    Field("hostName", &S::HostName),
                    Field("macAddress", &S::MACAddress),
                    Field("processorid", &S::ProcessorID),
                    Field("processorType", &S::ProcessorType),
                    Field("hardDriveSerialNumber", &S::HardDriveSerialNumber),
                    Field("memory", &S::Memory),
                    Field("motherboardAdapter", &S::MotherboardAdapter),
                    Field("cdromSerial", &S::CDROMSerial),
                    Field("logicalDiskVolumeSerialNumber", &S::LogicalDiskVolumeSerialNumber),
                    Field("biosSerial", &S::BiosSerial),
                    Field("virtualMachineIdentity", &S::VirtualMachineUUID),
                    Field("systemManufacturerReference", &S::SystemManufacturerRef),
                    Field("mode", &S::Mode),
                    Field("endpointType", &S::EndpointType)};
}

// Identifiers that tie a host to its registration. ProvisioningData embeds this struct, so its
// keys share one JSON object with the keys of that record.
struct EndpointMapping {
  std::string EndpointID, AgentID, AgentPublicID, PartnerID, SiteID, ClientID, LegacyRegID;
  bool Installed = false;
  std::string Mode, EndpointType;
};

constexpr auto JsonFields(const EndpointMapping*) {
  using json::Field;
  using json::kOmitEmpty;
  using E = EndpointMapping;
  // Each entry is dropped when empty, and for a bool that means false: Installed == false leaves
  // no "installed" key at all. With only SiteID "7" and Installed true set, the result is
  // "siteID":"7" and "installed":true.
  return std::tuple{Field("endpointID", &E::EndpointID, kOmitEmpty),   Field("agentID", &E::AgentID, kOmitEmpty),
                    Field("agentPublicID", &E::AgentPublicID, kOmitEmpty), Field("partnerID", &E::PartnerID, kOmitEmpty),
                    Field("siteID", &E::SiteID, kOmitEmpty),           Field("clientID", &E::ClientID, kOmitEmpty),
                    Field("legacyRegID", &E::LegacyRegID, kOmitEmpty), Field("installed", &E::Installed, kOmitEmpty),
                    Field("mode", &E::Mode, kOmitEmpty),               Field("endpointType", &E::EndpointType, kOmitEmpty)};
}

struct ProvisioningData {
  // The type is qualified because the member has the same name, which hides the type inside this
  // struct.
  agent::EndpointMapping EndpointMapping;  // written at the top level
  SystemInfo SysInfo;
  SystemInfo SysInfoAPI;
  std::string PublicIPAddress;
  std::string Token;
  std::string AgentInstalledVersion;
  Time DcTimestampUTC;
  Time DcAgentInstalledTSUTC;
  std::string CollectionMethod;
  std::string AgentPublicKey;
  std::string SBAUUID;
  std::string SubResourceType;
  std::string HyperVisorName;
  std::string VMHostUUID;
  std::string ProbeEndpointID;
  std::vector<std::string> Tags;
};

constexpr auto JsonFields(const ProvisioningData*) {
  using json::Embed;
  using json::Field;
  using json::kOmitEmpty;
  using P = ProvisioningData;
  // Embed puts "endpointID", "agentID" and the rest beside "sysInfo" instead of in a nested
  // object. A key added here must therefore differ from those of EndpointMapping. "mode" and
  // "endpointType" also occur in SystemInfo, but there they sit inside "sysInfo" and "sysInfoAPI"
  // and do not collide. Both times and "subResourceType" are written even when unset.
  return std::tuple{Embed(&P::EndpointMapping),
                    Field("sysInfo", &P::SysInfo),
                    Field("sysInfoAPI", &P::SysInfoAPI),
                    Field("publicIPAddress", &P::PublicIPAddress, kOmitEmpty),
                    Field("token", &P::Token, kOmitEmpty),
                    Field("agentInstalledVersion", &P::AgentInstalledVersion, kOmitEmpty),
                    Field("dcTimestampUTC", &P::DcTimestampUTC),
                    Field("dcAgentInstalledTSUTC", &P::DcAgentInstalledTSUTC),
                    Field("collectionMethod", &P::CollectionMethod, kOmitEmpty),
                    Field("agentPublicKey", &P::AgentPublicKey, kOmitEmpty),
                    Field("sbauuid", &P::SBAUUID, kOmitEmpty),
                    Field("subResourceType", &P::SubResourceType),
                    Field("hyperVisorName", &P::HyperVisorName, kOmitEmpty),
                    Field("vmHostUUID", &P::VMHostUUID, kOmitEmpty),
                    Field("probeEndpointID", &P::ProbeEndpointID, kOmitEmpty),
                    Field("tags", &P::Tags, kOmitEmpty)};
}

}  // namespace vmwp::resourceModel::agent
