// The asset record of one ESXi host: operating system, processor, BIOS, VMkernel interfaces,
// system identity and time zone, host services, installed memory, the licence in use and the
// PCI devices.
//
// The format is shared with the agent's own asset collection, which fills many more members
// (drives, users, monitors, ...). This plugin never fills those, and they are left out when
// empty, so only the members declared here can appear. Members written even when empty or zero
// carry no kOmitEmpty; a point in time never set is written as 0001-01-01T00:00:00Z and a list
// never set as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/json/json.h"
#include "common/runtime/timeutil.h"

namespace vmwp::resourceModel::virtualization::asset {

// Fixed texts for the CreatedBy, Name and Type members of AssetCollection. They are declared
// inline so that each source file including this header shares one definition.
inline constexpr const char* kCreatedBy = "/agent/plugin/vmware";
inline constexpr const char* kAssetName = "asset";
inline constexpr const char* kAssetType = "assetCollection";

// Operating system part of the record. AssetCollection holds it through an optional, so it can be
// missing as a whole, yet once it is set most of its keys appear even when blank.
struct AssetOs {
  std::string Product;       // config.product.name
  std::string Manufacturer;  // config.product.vendor
  std::string Version;       // config.product.version
  Time InstallDate;          // never set
  std::string Type;          // "vmware esxi"
  std::string ServicePack;
  std::string OsInstalledDrive;
  std::string BuildNumber;  // config.product.build
  std::string InstallationType;
  bool operator==(const AssetOs&) const = default;
};
constexpr auto JsonFields(const AssetOs*) {
  using namespace json;
  using R = AssetOs;
  // Only the manufacturer and the type vanish when empty. Since InstallDate is never set,
  // "installDate" carries the 0001-01-01T00:00:00Z value, which a reader should take as "unknown"
  // and not as a date; "servicePack" and similar text is written as "" when unset.
  return std::tuple{Field("product", &R::Product),
                    Field("manufacturer", &R::Manufacturer, kOmitEmpty),
                    Field("version", &R::Version),
                    Field("installDate", &R::InstallDate),
                    Field("type", &R::Type, kOmitEmpty),
                    Field("servicePack", &R::ServicePack),
                    Field("osInstalledDrive", &R::OsInstalledDrive),
                    Field("buildNumber", &R::BuildNumber),
                    Field("installationType", &R::InstallationType)};
}

struct AssetProcessor {
  std::string Product;  // cpuModel
  int NumberOfProcessors = 0;
  int NumberOfCores = 0;
  // Megahertz in a double, so a fraction can be kept. The defaulted comparison below is exact: two
  // values that differ only by rounding make the records unequal.
  double ClockSpeedMhz = 0;
  int Family = 0;
  // The server's maker, not the chip's, so it can differ from the brand named in Product.
  std::string Manufacturer;  // the server's vendor
  // Belongs to the host and not to one processor, so it cannot serve as a unique key among the
  // entries of one host's list.
  std::string SerialNumber;  // the host's hardware uuid
  int Level = 0;
  int NumberOfLogicalProcessors = 0;
  std::string Version;
  bool operator==(const AssetProcessor&) const = default;
};
constexpr auto JsonFields(const AssetProcessor*) {
  using namespace json;
  using R = AssetProcessor;
  // The numbers have no kOmitEmpty and are written as 0 when unset, as is "version" with "". A
  // reader cannot tell a zero level or family from one that was not filled.
  return std::tuple{Field("product", &R::Product, kOmitEmpty),
                    Field("numberOfProcessors", &R::NumberOfProcessors),
                    Field("numberOfCores", &R::NumberOfCores),
                    Field("clockSpeedMhz", &R::ClockSpeedMhz),
                    Field("family", &R::Family),
                    Field("manufacturer", &R::Manufacturer, kOmitEmpty),
                    Field("serialNumber", &R::SerialNumber, kOmitEmpty),
                    Field("level", &R::Level),
                    Field("numberOfLogicalProcessors", &R::NumberOfLogicalProcessors),
                    Field("version", &R::Version)};
}

struct AssetBios {
  std::string Manufacturer;
  std::string Version;
  std::string SerialNumber;
  bool operator==(const AssetBios&) const = default;
};
constexpr auto JsonFields(const AssetBios*) {
  using namespace json;
  using R = AssetBios;
  // With all three members empty this yields an empty object. AssetCollection writes its "bios"
  // entry regardless, so the output then holds "bios":{} and not a missing key.
  return std::tuple{Field("manufacturer", &R::Manufacturer, kOmitEmpty), Field("version", &R::Version, kOmitEmpty),
                    Field("serialNumber", &R::SerialNumber, kOmitEmpty)};
}

struct PhysicalMemory {
  // Bytes in 64 bits: 64 GiB is 68719476736, well beyond the 32-bit range. The monitoring records
  // give memory in megabytes, so the two are not directly comparable.
  uint64_t SizeBytes = 0;
  bool operator==(const PhysicalMemory&) const = default;
};
constexpr auto JsonFields(const PhysicalMemory*) {
  using namespace json;
  return std::tuple{Field("sizeBytes", &PhysicalMemory::SizeBytes)};
}

// One VMkernel interface.
struct AssetNetwork {
  std::string Product;  // device (vmk0)
  // The lease times below stay unset even when this is true, so they say nothing about whether
  // DHCP is in use.
  bool DhcpEnabled = false;
  Time DhcpLeaseObtained;  // never set
  Time DhcpLeaseExpires;   // never set
  // Says that the interface is on the management port group, not that it has an address; another
  // interface can have IPv4 filled while this is false.
  bool IPEnabled = false;  // on the "Management Network" port group
  std::string IPv4;
  // The list sits beside the single IPv4 value and each has its own key. Nothing in this struct
  // keeps the two in step, so code that fills one has to look after the other. The IPv6 pair works
  // the same way.
  std::vector<std::string> IPv4List;
  std::string IPv6;
  std::vector<std::string> IPv6List;
  std::string SubnetMask;
  std::string DefaultIPGateway;
  std::string MacAddress;
  std::string LogicalName;  // key
  int InterfaceIndex = 0;
  int64_t Speed = 0;
  int DhcpLeaseDuration = 0;
  bool operator==(const AssetNetwork&) const = default;
};
constexpr auto JsonFields(const AssetNetwork*) {
  using namespace json;
  using R = AssetNetwork;
  // Empty addresses and empty address lists are left out, while flags, numbers and both lease
  // times are written as they are. An interface without IPv6 has neither "ipv6" nor "ipv6List",
  // but it still shows "dhcpEnabled", "speed" and the two 0001-01-01T00:00:00Z lease times.
  return std::tuple{Field("product", &R::Product, kOmitEmpty),
                    Field("dhcpEnabled", &R::DhcpEnabled),
                    Field("dhcpLeaseObtained", &R::DhcpLeaseObtained),
                    Field("dhcpLeaseExpires", &R::DhcpLeaseExpires),
                    Field("ipEnabled", &R::IPEnabled),
                    Field("ipv4", &R::IPv4, kOmitEmpty),
                    Field("ipv4List", &R::IPv4List, kOmitEmpty),
                    Field("ipv6", &R::IPv6, kOmitEmpty),
                    Field("ipv6List", &R::IPv6List, kOmitEmpty),
                    Field("subnetMask", &R::SubnetMask, kOmitEmpty),
                    Field("defaultIPGateway", &R::DefaultIPGateway, kOmitEmpty),
                    Field("macAddress", &R::MacAddress, kOmitEmpty),
                    Field("logicalName", &R::LogicalName, kOmitEmpty),
                    Field("interfaceIndex", &R::InterfaceIndex),
                    Field("speed", &R::Speed),
                    Field("dhcpLeaseDuration", &R::DhcpLeaseDuration)};
}

struct AssetSystem {
  // Holds the vendor although the key is "product"; the model has a member of its own.
  std::string Product;  // hardware.systemInfo.vendor
  std::string Model;
  // Sign, two digits of hours and two of minutes, with no colon: an offset of 19800 seconds is 5
  // hours 30 minutes, hence "+0530". It is text because a number would lose the plus sign and the
  // leading zero.
  std::string TimeZone;  // "+0530"
  std::string TimeZoneDescription;
  std::string SerialNumber;
  std::string SystemName;  // summary.config.name
  int DomainRole = 0;
  std::vector<int> ChassisTypes;  // never set (null)
  std::string HypervisorName;
  bool operator==(const AssetSystem&) const = default;
};
constexpr auto JsonFields(const AssetSystem*) {
  using namespace json;
  using R = AssetSystem;
  // "chassisTypes" lacks kOmitEmpty, so the list that is never set comes out as null; adding the
  // flag would remove the key altogether. "systemName", "domainRole" and "hypervisorName" are
  // likewise written when empty or zero.
  return std::tuple{Field("product", &R::Product, kOmitEmpty),
                    Field("model", &R::Model, kOmitEmpty),
                    Field("timeZone", &R::TimeZone, kOmitEmpty),
                    Field("timeZoneDescription", &R::TimeZoneDescription, kOmitEmpty),
                    Field("serialNumber", &R::SerialNumber, kOmitEmpty),
                    Field("systemName", &R::SystemName),
                    Field("domainRole", &R::DomainRole),
                    Field("chassisTypes", &R::ChassisTypes),
                    Field("hypervisorName", &R::HypervisorName)};
}

// One host service.
struct Service {
  // The key goes first here, unlike in the monitoring Service type: for the key "TSM-SSH" with the
  // label "SSH", ServiceName is "TSM-SSH" and DisplayName is "SSH".
  std::string ServiceName;    // key
  std::string DisplayName;    // label
  std::string ServiceStatus;  // "running" or "stopped"
  // This flag and the members after it start as false or zero and are written in that state too.
  bool StopEnableAction = false;
  bool DelayedAutoStart = false;
  uint32_t Win32ExitCode = 0;
  uint32_t ServiceSpecificExitCode = 0;
  uint64_t WinServiceType = 0;
  bool operator==(const Service&) const = default;
};
constexpr auto JsonFields(const Service*) {
  using namespace json;
  using R = Service;
  // Only the three texts can be left out. A service with just its key set still yields
  // "stopEnableAction":false, "win32ExitCode":0 and the other defaults.
  return std::tuple{Field("serviceName", &R::ServiceName, kOmitEmpty),
                    Field("displayName", &R::DisplayName, kOmitEmpty),
                    Field("serviceStatus", &R::ServiceStatus, kOmitEmpty),
                    Field("stopEnableAction", &R::StopEnableAction),
                    Field("delayedAutoStart", &R::DelayedAutoStart),
                    Field("win32ExitCode", &R::Win32ExitCode),
                    Field("serviceSpecificExitCode", &R::ServiceSpecificExitCode),
                    Field("winServiceType", &R::WinServiceType)};
}

// The licence in use. The licence key goes to "productName" and the licence's name to
// "productKey": that is how the platform reads them.
struct SoftwareLicenses {
  // A licence named "Example" with the key "K-1" is stored as ProductName "K-1" and ProductKey
  // "Example".
  std::string ProductName;  // licence key
  std::string ProductKey;   // licence name
  bool operator==(const SoftwareLicenses&) const = default;
};
constexpr auto JsonFields(const SoftwareLicenses*) {
  using namespace json;
  // The entries map straight from member to key, so the crossing happens where the members are
  // filled. Swapping the strings here as well would cancel it and send each value under the wrong
  // key.
  return std::tuple{Field("productName", &SoftwareLicenses::ProductName, kOmitEmpty),
                    Field("productKey", &SoftwareLicenses::ProductKey, kOmitEmpty)};
}

struct PCIDevice {
  // Identifiers from 0x8000 upwards come out negative: 0x9A49 is 39497 unsigned, and 39497 - 65536
  // gives "-26039". 0x1533 stays "5427". A reader that wants the usual hexadecimal form has to map
  // negative values back by adding 65536.
  std::string DeviceID;  // the signed 16-bit deviceId as decimal text
  std::string DeviceName;
  std::string VendorName;
  std::string ID;  // PCI address
  bool operator==(const PCIDevice&) const = default;
};
constexpr auto JsonFields(const PCIDevice*) {
  using namespace json;
  using R = PCIDevice;
  // Each entry is dropped when empty. A device identifier of zero is still written, because it is
  // the text "0" and not a number.
  return std::tuple{Field("deviceId", &R::DeviceID, kOmitEmpty), Field("deviceName", &R::DeviceName, kOmitEmpty),
                    Field("vendorName", &R::VendorName, kOmitEmpty), Field("id", &R::ID, kOmitEmpty)};
}

struct AssetCollection {
  // A plain Time, so it has to be set before the record is sent; left alone it would be written as
  // 0001-01-01T00:00:00Z, just as "agentInstalledUTC" is.
  Time CreateTimeUTC;
  Time AgentInstalledUTC;  // never set
  std::string CreatedBy;
  std::string Name;
  std::string Type;
  std::string FriendlyName;
  std::string ResourceType;
  std::vector<std::string> RolesFeatures;  // never set (null)
  std::string SubResourceType;
  // Held directly and not through an optional, unlike Os and System, so this part exists in each
  // record even when nothing is known about it.
  AssetBios Bios;
  std::vector<PhysicalMemory> Memory;
  std::vector<AssetNetwork> Networks;
  std::optional<AssetOs> Os;
  std::vector<AssetProcessor> Processors;
  std::optional<AssetSystem> System;
  std::vector<Service> Services;
  // Qualified because the member has the same name as its element type. It is a list although it
  // describes the licence in use; an empty list means no licence was recorded.
  std::vector<asset::SoftwareLicenses> SoftwareLicenses;
  std::vector<PCIDevice> PCIDevices;
  std::string GatewayStatus;
  std::string VirtualType;
  bool operator==(const AssetCollection&) const = default;
};
constexpr auto JsonFields(const AssetCollection*) {
  using namespace json;
  using R = AssetCollection;
  // Members left at their defaults take three forms: "friendlyName", "gatewayStatus" and
  // "virtualType" are written as "", "rolesFeatures" as null, and those with kOmitEmpty disappear,
  // such as an unset Os or an empty Networks list. The member Memory is written as
  // "physicalMemory". Adding or removing the flag changes what a reader of this shared format
  // sees, even if no value changes.
  return std::tuple{Field("createTimeUTC", &R::CreateTimeUTC),
                    Field("agentInstalledUTC", &R::AgentInstalledUTC),
                    Field("createdBy", &R::CreatedBy, kOmitEmpty),
                    Field("name", &R::Name, kOmitEmpty),
                    Field("type", &R::Type, kOmitEmpty),
                    Field("friendlyName", &R::FriendlyName),
                    Field("resourceType", &R::ResourceType, kOmitEmpty),
                    Field("rolesFeatures", &R::RolesFeatures),
                    Field("subResourceType", &R::SubResourceType, kOmitEmpty),
                    Field("bios", &R::Bios),
                    Field("physicalMemory", &R::Memory, kOmitEmpty),
                    Field("networks", &R::Networks, kOmitEmpty),
                    Field("os", &R::Os, kOmitEmpty),
                    Field("processors", &R::Processors, kOmitEmpty),
                    Field("system", &R::System, kOmitEmpty),
                    Field("services", &R::Services, kOmitEmpty),
                    Field("softwareLicenses", &R::SoftwareLicenses, kOmitEmpty),
                    Field("pciDevices", &R::PCIDevices, kOmitEmpty),
                    Field("gatewayStatus", &R::GatewayStatus),
                    Field("virtualType", &R::VirtualType)};
}

}  // namespace vmwp::resourceModel::virtualization::asset
