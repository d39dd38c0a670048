// Monitoring records sent to the agent core: one `HostData` per managed host and monitoring
// group (performance, services, events, datastores, sensors), with the parts each group fills.
//
// Plain records; each JSON form is declared once below (JsonFields). Parts that no collection
// of this plugin fills (operating system, BIOS, processors, guests, PCI devices, system,
// licences) belong to the same format and are left out of the JSON while empty.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/json/json.h"
#include "common/runtime/timeutil.h"

namespace vmwp::resourceModel::serverMonitoring {

// One service of a host.
struct Service {
  // The asset record has its own Service type with the roles turned round: there the key is the
  // service name and the label the display name. A service with key "TSM-SSH" and label "SSH" has
  // Name "SSH" and Description "TSM-SSH" here.
  std::string Name;         // label
  std::string Description;  // key
  std::string State;        // "running" or "stopped"
  bool operator==(const Service&) const = default;
};
// Selected by the pointer's type; the pointer itself is never used, so a null one will do. The
// function has to stay in the struct's namespace for argument-dependent lookup to find it. The
// same holds for the other JsonFields overloads below.
constexpr auto JsonFields(const Service*) {
  using namespace json;
  return std::tuple{Field("name", &Service::Name, kOmitEmpty), Field("description", &Service::Description, kOmitEmpty),
                    Field("state", &Service::State, kOmitEmpty)};
}

// One event of the server's event history.
struct Event {
  // A plain Time rather than an optional, because an event is expected to have a time; the record
  // itself uses optionals for its times so that they can be left out.
  Time CreatedTimeUTC;   // as the server reported it, zone included; always written
  std::string Category;  // never filled
  std::string Message;   // fullFormattedMessage
  bool operator==(const Event&) const = default;
};
constexpr auto JsonFields(const Event*) {
  using namespace json;
  // Category stays empty and carries kOmitEmpty, so "category" does not appear in the output of
  // this plugin. The time has no such flag and is written even when unset.
  return std::tuple{Field("createdTimeUTC", &Event::CreatedTimeUTC), Field("category", &Event::Category, kOmitEmpty),
                    Field("message", &Event::Message, kOmitEmpty)};
}

// One datastore of a host; sizes in megabytes.
struct DataStore {
  std::string Name;
  // Whole megabytes, so a byte count has to be divided before it is stored: 1073741824 bytes is
  // 1024. The asset record's memory size, by contrast, is kept in bytes.
  int64_t CapacityMB = 0;
  int64_t FreeSpaceMB = 0;
  std::string Type;
  int NumberOfPartitions = 0;  // never filled
  std::string MaintenanceMode;
  bool operator==(const DataStore&) const = default;
};
constexpr auto JsonFields(const DataStore*) {
  using namespace json;
  using R = DataStore;
  // Zero counts as empty here. A full datastore with CapacityMB 1024 and FreeSpaceMB 0 is written
  // with "capacityMB":1024 and no "freeSpaceMB", so a reader has to take a missing size as zero.
  // "numberOfPartitions" stays out for the same reason, since its member keeps its default.
  return std::tuple{Field("name", &R::Name, kOmitEmpty),
                    Field("capacityMB", &R::CapacityMB, kOmitEmpty),
                    Field("freeSpaceMB", &R::FreeSpaceMB, kOmitEmpty),
                    Field("type", &R::Type, kOmitEmpty),
                    Field("numberOfPartitions", &R::NumberOfPartitions, kOmitEmpty),
                    Field("maintenanceMode", &R::MaintenanceMode, kOmitEmpty)};
}

// One hardware sensor (numeric sensor or storage element) of a host.
struct Sensor {
  std::string Name;
  std::string HealthStatus;    // key of the health-state (or status) description
  std::string Type;            // sensorType; empty for storage elements
  // The record has no field for the modifier, so the scale is not passed on: a raw reading of 4200
  // with a modifier of -2 (42.00 in the base unit) is stored as "4200".
  std::string CurrentReading;  // decimal integer, unit modifier not applied
  std::string BaseUnit;        // always written
  bool operator==(const Sensor&) const = default;
};
constexpr auto JsonFields(const Sensor*) {
  using namespace json;
  // CurrentReading is text, which lets a reading of zero survive kOmitEmpty: "0" is a non-empty
  // string and is written, whereas an integer 0 would be dropped. An empty string still means that
  // there is no reading and leaves the key out.
  return std::tuple{Field("name", &Sensor::Name, kOmitEmpty), Field("healthStatus", &Sensor::HealthStatus, kOmitEmpty),
                    Field("type", &Sensor::Type, kOmitEmpty),
                    Field("currentReading", &Sensor::CurrentReading, kOmitEmpty),
                    Field("baseUnit", &Sensor::BaseUnit)};
}

// Host performance figures; every key is always written.
struct PerformanceMetrics {
  // Each figure starts at zero, so one that was not collected looks the same as one measured as
  // zero. Only the absence of the whole block, an unset optional in HostData, says that no
  // performance data belongs to the record.
  int64_t NetBytesRx = 0;
  int64_t NetBytesTx = 0;
  int64_t CPUCoresNum = 0;
  int64_t CPUUtilization = 0;
  int64_t CPUTotalCapacity = 0;
  int64_t CPUReadySummation = 0;
  // The memory figures are in megabytes, as their names and keys state. A value that arrives in
  // another unit has to be converted before it is stored, since nothing in this record marks its
  // unit.
  int64_t MemoryUtilizationMB = 0;
  int64_t MemoryActiveAverageMB = 0;
  int64_t MemoryCompressedAverageMB = 0;
  int64_t MemoryConsumedAverageMB = 0;
  int64_t MemoryOverheadAverageMB = 0;
  int64_t MemorySharedAverageMB = 0;
  int64_t MemorySwapInAverageMB = 0;
  int64_t MemorySwapOutAverageMB = 0;
  int64_t MemorySwapUsedAverageMB = 0;
  int64_t MemoryVmmemctlAverageMB = 0;
  int64_t MemoryTotalCapacityMB = 0;
  std::string MemoryState;
  bool operator==(const PerformanceMetrics&) const = default;
};
constexpr auto JsonFields(const PerformanceMetrics*) {
  using namespace json;
  using R = PerformanceMetrics;
  // Leaving out kOmitEmpty is deliberate in effect: an idle host reports "netBytesRx":0 instead of
  // losing the key. Adding the flag to an entry would make a zero reading vanish from the JSON.
  return std::tuple{Field("netBytesRx", &R::NetBytesRx),
                    Field("netBytesTx", &R::NetBytesTx),
                    Field("cpuCoresNum", &R::CPUCoresNum),
                    Field("cpuUtilization", &R::CPUUtilization),
                    Field("cpuTotalCapacity", &R::CPUTotalCapacity),
                    Field("cpuReadySummation", &R::CPUReadySummation),
                    Field("memoryUtilizationMB", &R::MemoryUtilizationMB),
                    Field("memoryActiveAverageMB", &R::MemoryActiveAverageMB),
                    Field("memoryCompressedAverageMB", &R::MemoryCompressedAverageMB),
                    Field("memoryConsumedAverageMB", &R::MemoryConsumedAverageMB),
                    Field("memoryOverheadAverageMB", &R::MemoryOverheadAverageMB),
                    Field("memorySharedAverageMB", &R::MemorySharedAverageMB),
                    Field("memorySwapInAverageMB", &R::MemorySwapInAverageMB),
                    Field("memorySwapOutAverageMB", &R::MemorySwapOutAverageMB),
                    Field("memorySwapUsedAverageMB", &R::MemorySwapUsedAverageMB),
                    Field("memoryVmmemctlAverageMB", &R::MemoryVmmemctlAverageMB),
                    Field("memoryTotalCapacityMB", &R::MemoryTotalCapacityMB),
                    Field("memoryState", &R::MemoryState)};
}

// --- parts of the format that no collection fills ---------------------------------------------

struct Os {
  // Each part is text, InstallDate and BuildNumber included, so a date or number would have to be
  // formatted first. Both HostData and GuestInstance hold this type through an optional, which
  // keeps "unset" apart from "set but blank".
  std::string Product, SerialNumber, Version, InstallDate, BuildNumber, ProductKey, Manufacture, Type;
  bool operator==(const Os&) const = default;
};
constexpr auto JsonFields(const Os*) {
  using namespace json;
  // An empty member leaves no key, so a partly filled value shows just the parts that are known.
  return std::tuple{Field("product", &Os::Product, kOmitEmpty),         Field("serialNumber", &Os::SerialNumber, kOmitEmpty),
                    Field("version", &Os::Version, kOmitEmpty),         Field("installDate", &Os::InstallDate, kOmitEmpty),
                    Field("buildNumber", &Os::BuildNumber, kOmitEmpty), Field("productKey", &Os::ProductKey, kOmitEmpty),
                    Field("manufacture", &Os::Manufacture, kOmitEmpty), Field("type", &Os::Type, kOmitEmpty)};
}

struct BiosInfo {
  std::string BiosVersion, ReleaseDate, Vendor;
  // Release numbers start at zero and zero is treated as empty in the JSON, so a release of 2.0
  // would be written with "majorRelease":2 and no "minorRelease".
  int MajorRelease = 0, MinorRelease = 0, FirmwareMajorRelease = 0, FirmwareMinorRelease = 0;
  bool operator==(const BiosInfo&) const = default;
};
constexpr auto JsonFields(const BiosInfo*) {
  using namespace json;
  using R = BiosInfo;
  return std::tuple{Field("biosVersion", &R::BiosVersion, kOmitEmpty),
                    Field("releaseDate", &R::ReleaseDate, kOmitEmpty),
                    Field("vendor", &R::Vendor, kOmitEmpty),
                    Field("majorRelease", &R::MajorRelease, kOmitEmpty),
                    Field("minorRelease", &R::MinorRelease, kOmitEmpty),
                    Field("firmwareMajorRelease", &R::FirmwareMajorRelease, kOmitEmpty),
                    Field("firmwareMinorRelease", &R::FirmwareMinorRelease, kOmitEmpty)};
}

// One processor description. HostData keeps a list of them, and an empty list leaves "processors"
// out of the JSON.
struct Processor {
  std::string Model, Vendor, Level;
  int NumberOfPackages = 0, NumberOfCores = 0, NumberOfThreads = 0;
  // In hertz and 64 bits wide, because a common clock rate such as 2400000000 does not fit a
  // signed 32-bit integer. The asset record's processor uses megahertz in a double instead, so the
  // two values cannot be copied across unconverted.
  int64_t ClockSpeedHz = 0;
  bool operator==(const Processor&) const = default;
};
constexpr auto JsonFields(const Processor*) {
  using namespace json;
  using R = Processor;
  return std::tuple{Field("model", &R::Model, kOmitEmpty),
                    Field("vendor", &R::Vendor, kOmitEmpty),
                    Field("level", &R::Level, kOmitEmpty),
                    Field("numberOfPackages", &R::NumberOfPackages, kOmitEmpty),
                    Field("numberOfCores", &R::NumberOfCores, kOmitEmpty),
                    Field("numberOfThreads", &R::NumberOfThreads, kOmitEmpty),
                    Field("clockSpeedHz", &R::ClockSpeedHz, kOmitEmpty)};
}

// A drive of a guest, held in GuestInstance::Drives. Unlike those of DataStore, its size members
// do not name a unit.
struct VirtualDataStore {
  std::string ID;
  int64_t Capacity = 0;
  int64_t FreeSpace = 0;
  bool operator==(const VirtualDataStore&) const = default;
};
constexpr auto JsonFields(const VirtualDataStore*) {
  using namespace json;
  // Zero sizes are dropped like empty text, so a drive with Capacity 500 and FreeSpace 0 shows
  // only its capacity besides its identifier.
  return std::tuple{Field("id", &VirtualDataStore::ID, kOmitEmpty), Field("capacity", &VirtualDataStore::Capacity, kOmitEmpty),
                    Field("freeSpace", &VirtualDataStore::FreeSpace, kOmitEmpty)};
}

struct GuestInstance {
  std::string ID, Name;
  // The type is written with its namespace because the member is also called Os and would
  // otherwise hide it within this struct.
  std::optional<serverMonitoring::Os> Os;
  std::string State;
  bool RmmAgent = false;
  std::string IPAddress;
  std::vector<VirtualDataStore> Drives;
  bool operator==(const GuestInstance&) const = default;
};
constexpr auto JsonFields(const GuestInstance*) {
  using namespace json;
  using R = GuestInstance;
  // RmmAgent is dropped when false, so a reader has to take a missing "rmmAgent" as false. An
  // unset Os and an empty Drives list leave no key either.
  return std::tuple{Field("id", &R::ID, kOmitEmpty),         Field("name", &R::Name, kOmitEmpty),
                    Field("os", &R::Os, kOmitEmpty),         Field("state", &R::State, kOmitEmpty),
                    Field("rmmAgent", &R::RmmAgent, kOmitEmpty), Field("ipAddress", &R::IPAddress, kOmitEmpty),
                    Field("drives", &R::Drives, kOmitEmpty)};
}

struct PCIDevice {
  std::string Name, Vendor;
  bool operator==(const PCIDevice&) const = default;
};
constexpr auto JsonFields(const PCIDevice*) {
  using namespace json;
  // This type and the asset record's PCIDevice share a name but live in different namespaces and
  // use different keys: the name is "name" here and "deviceName" there.
  return std::tuple{Field("name", &PCIDevice::Name, kOmitEmpty), Field("vendor", &PCIDevice::Vendor, kOmitEmpty)};
}

struct System {
  // Two pieces of time-zone text; the asset record carries its own pair in AssetSystem, under the
  // same two keys.
  std::string TimeZone, TimeZoneDescription;
  bool operator==(const System&) const = default;
};
constexpr auto JsonFields(const System*) {
  using namespace json;
  return std::tuple{Field("timeZone", &System::TimeZone, kOmitEmpty),
                    Field("timeZoneDescription", &System::TimeZoneDescription, kOmitEmpty)};
}

struct SoftwareLicenses {
  std::string LicenseName, LicenseKey;
  bool operator==(const SoftwareLicenses&) const = default;
};
constexpr auto JsonFields(const SoftwareLicenses*) {
  using namespace json;
  // Here each member goes to the key of its own name. The asset record's SoftwareLicenses type
  // crosses key and name over, so values must not be passed from one type to the other by
  // position.
  return std::tuple{Field("licenseName", &SoftwareLicenses::LicenseName, kOmitEmpty),
                    Field("licenseKey", &SoftwareLicenses::LicenseKey, kOmitEmpty)};
}

// --- the record of one host and monitoring group ----------------------------------------------

struct HostData {
  // Needs no kOmitEmpty because both answers matter to a reader: a standalone host is written as
  // "isVCenter":false instead of leaving the key out.
  bool IsVCenter = false;  // always written
  // Tells a reader which part to look for. A services record with no services and a performance
  // record both lack the "services" key, so the lists alone cannot show which group was collected.
  std::string MonitoringGroupType;
  // Optional so that an unset time can be left out. A plain Time would have to be written as some
  // date even when nothing had set it.
  std::optional<Time> CreateTimeUTC;
  std::string HostName;   // management address text of the host system
  std::string IPAddress;  // Address of the managed-host record
  std::string UUID;
  std::string RegID;
  std::string ProbeServerName;
  std::optional<Time> LastBootTimeUTC;
  // This member and three others below (PerformanceMetrics, System, SoftwareLicenses) share the
  // name of their type, so the type is qualified with its namespace. Without that the name would
  // refer to the member inside this struct.
  std::optional<serverMonitoring::Os> Os;
  std::optional<BiosInfo> Bios;
  bool MaintenanceMode = false;
  std::optional<serverMonitoring::PerformanceMetrics> PerformanceMetrics;
  std::vector<Processor> Processors;
  // This list and the ones around it need no optional: an empty vector is dropped from the JSON,
  // so "collected, but nothing found" and "not collected" look alike apart from the group type.
  std::vector<DataStore> DataStores;
  std::vector<Service> Services;
  std::vector<Sensor> Sensors;
  std::vector<GuestInstance> GuestInstances;
  std::vector<PCIDevice> PCIDevices;
  std::vector<Event> Events;
  std::optional<serverMonitoring::System> System;
  std::optional<serverMonitoring::SoftwareLicenses> SoftwareLicenses;
  // Never serialised: for an events record, the end of the window its events were read for.
  // Once the core has accepted the record, the host's next window starts there.
  std::optional<Time> EventsWindowEnd;
  // Compares member by member, EventsWindowEnd included. Two records with identical JSON can
  // therefore be unequal when their event windows end at different times. An unset optional equals
  // only another unset one.
  bool operator==(const HostData&) const = default;
};
constexpr auto JsonFields(const HostData*) {
  using namespace json;
  using R = HostData;
  // EventsWindowEnd is absent from this list on purpose of the format: it is local bookkeeping and
  // must stay out of what is sent. Any other new member also stays out of the JSON until it gets
  // an entry here. MaintenanceMode is written only when true, while IsVCenter is written either
  // way.
  return std::tuple{Field("isVCenter", &R::IsVCenter),
                    Field("monitoringGroupType", &R::MonitoringGroupType, kOmitEmpty),
                    Field("createTimeUTC", &R::CreateTimeUTC, kOmitEmpty),
                    Field("hostName", &R::HostName, kOmitEmpty),
                    Field("ipAddress", &R::IPAddress, kOmitEmpty),
                    Field("uuid", &R::UUID, kOmitEmpty),
                    Field("regID", &R::RegID, kOmitEmpty),
                    Field("probeServerName", &R::ProbeServerName, kOmitEmpty),
                    Field("lastBootTimeUTC", &R::LastBootTimeUTC, kOmitEmpty),
                    Field("os", &R::Os, kOmitEmpty),
                    Field("bios", &R::Bios, kOmitEmpty),
                    Field("maintenanceMode", &R::MaintenanceMode, kOmitEmpty),
                    Field("performanceMetrics", &R::PerformanceMetrics, kOmitEmpty),
                    Field("processors", &R::Processors, kOmitEmpty),
                    Field("dataStores", &R::DataStores, kOmitEmpty),
                    Field("services", &R::Services, kOmitEmpty),
                    Field("sensors", &R::Sensors, kOmitEmpty),
                    Field("guestInstances", &R::GuestInstances, kOmitEmpty),
                    Field("pciDevices", &R::PCIDevices, kOmitEmpty),
                    Field("events", &R::Events, kOmitEmpty),
                    Field("system", &R::System, kOmitEmpty),
                    Field("softwareLicenses", &R::SoftwareLicenses, kOmitEmpty)};
}

}  // namespace vmwp::resourceModel::serverMonitoring
