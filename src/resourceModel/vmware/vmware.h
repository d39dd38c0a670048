// Host/guest tree records sent to the agent core: the connected endpoint (`Server`), its ESXi
// hosts (`HostSystem`) with their virtual machines (`VirtualMachine`), vCenter information and
// the result of a host health check (`HostStatus`).
//
// Plain records; each JSON form is declared once below (JsonFields) and serves writing and
// reading. `EndpointInfo` is an optional embedded part that nothing in the plugin fills, so
// host and machine records normally carry none of its keys.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/json/json.h"
#include "common/runtime/timeutil.h"

namespace vmwp::resourceModel::vmware {

using HostType = std::string;   // "ESXi", "vCenter" or a product name as the server reports it
using HostState = std::string;  // vSphere power state text ("poweredOn", "poweredOff", ...)
using VMState = std::string;    // vSphere power state text
using EventType = std::string;

inline constexpr const char* kHostTypeESXi = "ESXi";
inline constexpr const char* kHostTypeVCenter = "vCenter";
inline constexpr const char* kPoweredOn = "poweredOn";
inline constexpr const char* kPoweredOff = "poweredOff";

// Table from a MAC address to the IP addresses of that interface.
using NetworkMap = std::map<std::string, std::vector<std::string>>;

struct ProductInfo {
  HostType Type;
  std::string Version;
  bool operator==(const ProductInfo&) const = default;
};
constexpr auto JsonFields(const ProductInfo*) {
  using namespace json;
  return std::tuple{Field("type", &ProductInfo::Type, kOmitEmpty), Field("version", &ProductInfo::Version, kOmitEmpty)};
}

struct EndpointInfo {
  std::string PartnerID, SiteID, ClientID, EndpointID;
  bool HasAgent = false;
  bool Monitored = false;
  bool operator==(const EndpointInfo&) const = default;
};
constexpr auto JsonFields(const EndpointInfo*) {
  using namespace json;
  return std::tuple{Field("partnerId", &EndpointInfo::PartnerID, kOmitEmpty),
                    Field("siteId", &EndpointInfo::SiteID, kOmitEmpty),
                    Field("clientId", &EndpointInfo::ClientID, kOmitEmpty),
                    Field("endpointId", &EndpointInfo::EndpointID, kOmitEmpty),
                    Field("hasAgent", &EndpointInfo::HasAgent), Field("monitored", &EndpointInfo::Monitored)};
}

struct HostInfo {
  std::string Hostname;
  NetworkMap Network;
  bool operator==(const HostInfo&) const = default;
};
constexpr auto JsonFields(const HostInfo*) {
  using namespace json;
  return std::tuple{Field("hostname", &HostInfo::Hostname), Field("network", &HostInfo::Network, kOmitEmpty)};
}

struct NIC {
  std::string Name;
  std::string MAC;
  bool Connected = false;
  std::vector<std::string> IP;
  bool operator==(const NIC&) const = default;
};
constexpr auto JsonFields(const NIC*) {
  using namespace json;
  return std::tuple{Field("name", &NIC::Name), Field("mac", &NIC::MAC), Field("connected", &NIC::Connected),
                    Field("ip", &NIC::IP, kOmitEmpty)};
}

struct GuestInfo {
  std::string OS;
  std::string Hostname;
  std::string IPAddress;
  std::vector<NIC> Network;
  bool operator==(const GuestInfo&) const = default;
};
constexpr auto JsonFields(const GuestInfo*) {
  using namespace json;
  return std::tuple{Field("os", &GuestInfo::OS), Field("hostname", &GuestInfo::Hostname),
                    Field("ip", &GuestInfo::IPAddress), Field("network", &GuestInfo::Network, kOmitEmpty)};
}

struct VirtualMachine {
  std::optional<EndpointInfo> Endpoint;  // embedded; absent: none of its keys
  std::string UUID;
  std::string Name;
  std::string Type;
  std::string LocationID;
  std::string InstanceUUID;
  VMState State;
  std::optional<GuestInfo> Details;
  std::string SelfName;  // managed-object reference value ("vm-42"); never serialised
  bool operator==(const VirtualMachine&) const = default;
};
constexpr auto JsonFields(const VirtualMachine*) {
  using namespace json;
  using R = VirtualMachine;
  return std::tuple{Embed(&R::Endpoint),
                    Field("uuid", &R::UUID),
                    Field("name", &R::Name),
                    Field("type", &R::Type),
                    Field("locationId", &R::LocationID),
                    Field("instanceUuid", &R::InstanceUUID),
                    Field("state", &R::State),
                    Field("details", &R::Details, kOmitEmpty),
                    Field("selfName", &R::SelfName, kNoWrite)};
}

struct HostSystem {
  std::optional<EndpointInfo> Endpoint;  // embedded; absent: none of its keys
  ProductInfo Product;                   // embedded
  std::optional<HostInfo> Details;
  HostState State;
  std::string UUID;
  std::string NodeName;
  std::vector<HostSystem> Children;
  std::vector<VirtualMachine> VirtualMachines;
  std::vector<std::string> VirtualMachineSelfNames;  // never serialised
  bool operator==(const HostSystem&) const = default;
};
constexpr auto JsonFields(const HostSystem*) {
  using namespace json;
  using R = HostSystem;
  return std::tuple{Embed(&R::Endpoint),
                    Embed(&R::Product),
                    Field("details", &R::Details, kOmitEmpty),
                    Field("state", &R::State),
                    Field("uuid", &R::UUID),
                    Field("nodeName", &R::NodeName, kOmitEmpty),
                    Field("children", &R::Children, kOmitEmpty),
                    Field("virtualMachines", &R::VirtualMachines, kOmitEmpty),
                    Field("virtualMachineSelfNames", &R::VirtualMachineSelfNames, kNoWrite)};
}

// One connected endpoint (an ESXi host or a vCenter server) with its hosts.
struct Server {
  ProductInfo Product;  // embedded
  std::string UUID;
  std::string GUID;
  std::string Address;
  std::vector<HostSystem> Hosts;
  bool IsVCenter = false;
  bool operator==(const Server&) const = default;
};
constexpr auto JsonFields(const Server*) {
  using namespace json;
  return std::tuple{Embed(&Server::Product),
                    Field("uuid", &Server::UUID),
                    Field("guid", &Server::GUID),
                    Field("address", &Server::Address),
                    Field("hosts", &Server::Hosts, kOmitEmpty),
                    Field("isVCenter", &Server::IsVCenter)};
}

using Servers = std::vector<Server>;

struct VCenterInfo {
  std::string Name, FullName, Vendor, Version, Build, OsType, ProductLineID, APIType, UUID, LicenseProductName,
      LicenseProductVersion;
  bool operator==(const VCenterInfo&) const = default;
};
constexpr auto JsonFields(const VCenterInfo*) {
  using namespace json;
  using R = VCenterInfo;
  return std::tuple{Field("name", &R::Name, kOmitEmpty),
                    Field("fullName", &R::FullName, kOmitEmpty),
                    Field("vendor", &R::Vendor, kOmitEmpty),
                    Field("version", &R::Version, kOmitEmpty),
                    Field("build", &R::Build, kOmitEmpty),
                    Field("osType", &R::OsType, kOmitEmpty),
                    Field("productLineID", &R::ProductLineID, kOmitEmpty),
                    Field("apiType", &R::APIType, kOmitEmpty),
                    Field("UUID", &R::UUID, kOmitEmpty),
                    Field("licenseProductName", &R::LicenseProductName, kOmitEmpty),
                    Field("licenseProductVersion", &R::LicenseProductVersion, kOmitEmpty)};
}

// Result of a host health check; every key is always written.
struct HostStatus {
  HostType Type;
  vmware::EventType EventType;
  std::string UUID;
  std::string Hostname;
  HostState State;
  Time EventTimestampUtc;
  std::string Address;
  std::string Error;  // the failure text; empty on success
  bool operator==(const HostStatus& o) const {
    return Type == o.Type && EventType == o.EventType && UUID == o.UUID && Hostname == o.Hostname &&
           State == o.State && EventTimestampUtc == o.EventTimestampUtc && Address == o.Address && Error == o.Error;
  }
};
constexpr auto JsonFields(const HostStatus*) {
  using namespace json;
  using R = HostStatus;
  return std::tuple{Field("type", &R::Type),
                    Field("eventType", &R::EventType),
                    Field("uuid", &R::UUID),
                    Field("hostname", &R::Hostname),
                    Field("hoststate", &R::State),
                    Field("eventTimestampUtc", &R::EventTimestampUtc),
                    Field("address", &R::Address),
                    Field("error", &R::Error)};
}

}  // namespace vmwp::resourceModel::vmware
