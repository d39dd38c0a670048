// Host inventory records sent to the agent core: one ESXi host with its switches, storage and
// cluster, and every virtual machine registered on it.
//
// Plain records; each JSON form is declared once below (JsonFields). Keys are left out while
// empty (empty text, zero, false, empty list, absent record) unless the comment of the member
// says "always". Members that no collection fills belong to the same format and stay empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/json/json.h"
#include "common/runtime/timeutil.h"

namespace vmwp::resourceModel::virtualization::inventory {

// --- datastores -------------------------------------------------------------------------------

// One VMFS extent of a datastore.
struct LUN {
  std::string DiskName;
  // Starts at 0, which kOmitEmpty counts as empty: partition 1 is written as "noOfPartition":1,
  // but 0 drops the key. A reader cannot tell an unset number from a real 0.
  int32_t NoOfPartition = 0;
  // Compares member by member in declaration order. A member added to the struct joins the
  // comparison by itself, provided its type has operator== too; without one the defaulted operator
  // is deleted and code that compares two records stops compiling.
  bool operator==(const LUN&) const = default;
};
// The parameter is unnamed and not read: its type alone picks the overload, so a null const LUN*
// is enough for a call. The function sits in the record's own namespace, where argument-dependent
// lookup finds it from outside. The other records follow the same pattern.
constexpr auto JsonFields(const LUN*) {
  using namespace json;
  // Each entry ties a JSON key to a pointer to member, so the table describes the record without
  // an object at hand. Renaming the C++ member leaves the output as it was; changing the string
  // alters the format.
  return std::tuple{Field("diskName", &LUN::DiskName, kOmitEmpty),
                    Field("noOfPartition", &LUN::NoOfPartition, kOmitEmpty)};
}

// Held by value in two places, the host's Storage and each Guest. A datastore that appears in both
// is two separate copies, and a change to one does not reach the other.
struct Datastore {
  std::string GUID;  // VMFS volume uuid; empty for other kinds
  std::string Name;
  // Byte counts need 64 bits because capacities pass the 32-bit limit of 4 GiB: a 2 TiB volume has
  // 2199023255552 bytes. They are unsigned, so subtracting a larger count from a smaller one wraps
  // to a huge value instead of going negative.
  uint64_t CapacityInBytes = 0;
  uint64_t CommittedBytes = 0;  // never filled
  uint64_t UncommittedBytes = 0;
  std::string Type;  // "VMFS", "NFS", ...
  // False is left out of the JSON, so a missing key stands for both "no" and "not known".
  bool MultipleHostAccess = false;
  // Order counts in ==: vectors are compared element by element, so the same extents in another
  // order make two datastores unequal.
  std::vector<LUN> LUNs;  // VMFS extents, in order
  bool operator==(const Datastore&) const = default;
};
constexpr auto JsonFields(const Datastore*) {
  using namespace json;
  using R = Datastore;
  // The extents are described by the LUN table above. A datastore without extents, such as an NFS
  // one, gets no "luns" key rather than an empty list.
  return std::tuple{Field("guid", &R::GUID, kOmitEmpty),
                    Field("name", &R::Name, kOmitEmpty),
                    Field("capacityInBytes", &R::CapacityInBytes, kOmitEmpty),
                    Field("committedBytes", &R::CommittedBytes, kOmitEmpty),
                    Field("uncommittedBytes", &R::UncommittedBytes, kOmitEmpty),
                    Field("type", &R::Type, kOmitEmpty),
                    Field("multipleHostAccess", &R::MultipleHostAccess, kOmitEmpty),
                    Field("luns", &R::LUNs, kOmitEmpty)};
}

// --- virtual switches -------------------------------------------------------------------------

struct PhysicalNIC {
  std::string Key, Name, MAC;
  // Never filled.
  std::string Description;
  int64_t IfIndex = 0;
  int64_t LinkSpeed = 0;
  std::string Status, TeamName, TeamingMode, LoadBalancingMode;
  bool operator==(const PhysicalNIC&) const = default;
};
constexpr auto JsonFields(const PhysicalNIC*) {
  using namespace json;
  using R = PhysicalNIC;
  // An adapter with just key, name and MAC set yields those three keys, as the other members keep
  // their empty defaults. Giving one of them a value makes a new key appear in the output.
  return std::tuple{Field("key", &R::Key, kOmitEmpty),
                    Field("name", &R::Name, kOmitEmpty),
                    Field("mac", &R::MAC, kOmitEmpty),
                    Field("description", &R::Description, kOmitEmpty),
                    Field("ifindex", &R::IfIndex, kOmitEmpty),
                    Field("linkSpeed", &R::LinkSpeed, kOmitEmpty),
                    Field("status", &R::Status, kOmitEmpty),
                    Field("teamName", &R::TeamName, kOmitEmpty),
                    Field("teamingMode", &R::TeamingMode, kOmitEmpty),
                    Field("loadBalancingMode", &R::LoadBalancingMode, kOmitEmpty)};
}

struct PortGroup {
  std::string Key, Name;
  bool operator==(const PortGroup&) const = default;
};
constexpr auto JsonFields(const PortGroup*) {
  using namespace json;
  // Both keys can be dropped, so a port group with neither text still takes its place in the list,
  // as an empty object.
  return std::tuple{Field("key", &PortGroup::Key, kOmitEmpty), Field("name", &PortGroup::Name, kOmitEmpty)};
}

struct Uplink {
  std::string Key, Value;
  bool operator==(const Uplink&) const = default;
};
constexpr auto JsonFields(const Uplink*) {
  using namespace json;
  return std::tuple{Field("key", &Uplink::Key, kOmitEmpty), Field("value", &Uplink::Value, kOmitEmpty)};
}

// One name with key and value pairs under it. The pairs are in a vector, not a map, so they keep
// their order and two pairs with the same key can stand side by side.
struct UplinkPortGroup {
  std::string Name;
  std::vector<Uplink> Uplinks;
  bool operator==(const UplinkPortGroup&) const = default;
};
constexpr auto JsonFields(const UplinkPortGroup*) {
  using namespace json;
  return std::tuple{Field("name", &UplinkPortGroup::Name, kOmitEmpty),
                    Field("uplinks", &UplinkPortGroup::Uplinks, kOmitEmpty)};
}

// These texts go out as the "type" of a switch, so they are part of the format. Compare them
// through std::string, which looks at the characters; == between two const char* compares
// addresses.
inline constexpr const char* kStandardVirtualSwitch = "StandardVirtualSwitch";
inline constexpr const char* kDistributedVirtualSwitch = "DistributedVirtualSwitch";

// One shape serves both kinds of switch, and Type tells them apart. The record does not check that
// Type is set or fits UplinkPortGroups; the code that fills it has to keep the two in step.
struct VirtualSwitch {
  std::string Type;  // kStandardVirtualSwitch or kDistributedVirtualSwitch
  std::string Name;
  std::vector<PhysicalNIC> PhysicalNICs;
  std::vector<PortGroup> PortGroups;
  std::vector<UplinkPortGroup> UplinkPortGroups;  // distributed switches only
  bool AllowManagementOS = false;                 // never filled
  bool operator==(const VirtualSwitch&) const = default;
};
constexpr auto JsonFields(const VirtualSwitch*) {
  using namespace json;
  using R = VirtualSwitch;
  // A standard switch with a name, one adapter and no port groups gives "type", "name" and
  // "physicalNICs" and no other key. A reader must therefore take a missing list as an empty one.
  return std::tuple{Field("type", &R::Type, kOmitEmpty),
                    Field("name", &R::Name, kOmitEmpty),
                    Field("physicalNICs", &R::PhysicalNICs, kOmitEmpty),
                    Field("portGroups", &R::PortGroups, kOmitEmpty),
                    Field("uplinkPortGroups", &R::UplinkPortGroups, kOmitEmpty),
                    Field("allowManagementOS", &R::AllowManagementOS, kOmitEmpty)};
}

// --- cluster ----------------------------------------------------------------------------------

struct ClusterNode {
  std::string Name;   // host summary.config.name
  std::string State;  // host runtime.connectionState
  bool operator==(const ClusterNode&) const = default;
};
constexpr auto JsonFields(const ClusterNode*) {
  using namespace json;
  return std::tuple{Field("name", &ClusterNode::Name, kOmitEmpty), Field("state", &ClusterNode::State, kOmitEmpty)};
}

struct Cluster {
  std::string DataCenterName;
  std::string Name;
  // Three states: no value gives null, and a set value gives true or false. A plain bool would
  // merge unknown with false. Check has_value() first and then the value: in a condition the
  // optional tells whether something is set, so one that holds false counts as true.
  std::optional<bool> HAEnabled;  // always (null when unknown)
  int32_t FailOverLevel = 0;
  std::string HostMonitoring;
  std::string VMMonitoring;
  std::optional<bool> DPMEnabled;  // always (null when unknown)
  std::optional<bool> DRSEnabled;  // always (null when unknown)
  std::string DRSBehaviour;
  int32_t VMotionRate = 0;
  // Has no kOmitEmpty in the table below, so zero is written as 0, unlike VMotionRate, whose key
  // disappears at zero.
  int32_t TotalVmotions = 0;  // always
  std::string EVCMode;
  // Never filled.
  std::vector<std::string> States;
  std::string QuorumPolicy;
  std::vector<ClusterNode> Nodes;
  std::vector<std::string> CSVs;  // never filled
  bool operator==(const Cluster&) const = default;
};
constexpr auto JsonFields(const Cluster*) {
  using namespace json;
  using R = Cluster;
  // A default Cluster gives four keys: "haEnabled", "dpmEnabled" and "drsEnabled" as null and
  // "totalVmotions" as 0. Adding kOmitEmpty to one of these would take away a key that is written
  // in every cluster record.
  return std::tuple{Field("dataCenterName", &R::DataCenterName, kOmitEmpty),
                    Field("name", &R::Name, kOmitEmpty),
                    Field("haEnabled", &R::HAEnabled),
                    Field("failOverLevel", &R::FailOverLevel, kOmitEmpty),
                    Field("hostMonitoring", &R::HostMonitoring, kOmitEmpty),
                    Field("vmMonitoring", &R::VMMonitoring, kOmitEmpty),
                    Field("dpmEnabled", &R::DPMEnabled),
                    Field("drsEnabled", &R::DRSEnabled),
                    Field("drsBehaviour", &R::DRSBehaviour, kOmitEmpty),
                    Field("vMotionRate", &R::VMotionRate, kOmitEmpty),
                    Field("totalVmotions", &R::TotalVmotions),
                    Field("evcMode", &R::EVCMode, kOmitEmpty),
                    Field("states", &R::States, kOmitEmpty),
                    Field("quorumPolicy", &R::QuorumPolicy, kOmitEmpty),
                    Field("nodes", &R::Nodes, kOmitEmpty),
                    Field("csvs", &R::CSVs, kOmitEmpty)};
}

// --- guests -----------------------------------------------------------------------------------

struct OS {
  std::string Name;
  std::string Version;      // never filled
  std::string BuildNumber;  // never filled
  std::string ReleaseID;    // always; never filled
  bool operator==(const OS&) const = default;
};
constexpr auto JsonFields(const OS*) {
  using namespace json;
  // Because "releaseID" has no kOmitEmpty, a default OS is written with that one key and an empty
  // text, not as an empty object.
  return std::tuple{Field("name", &OS::Name, kOmitEmpty), Field("version", &OS::Version, kOmitEmpty),
                    Field("buildNumber", &OS::BuildNumber, kOmitEmpty), Field("releaseID", &OS::ReleaseID)};
}

struct Memory {
  uint64_t AllocatedBytes = 0;
  // Never filled.
  uint64_t StartupBytes = 0, MinimumBytes = 0, MaximumBytes = 0;
  std::string MemoryType;
  bool operator==(const Memory&) const = default;
};
constexpr auto JsonFields(const Memory*) {
  using namespace json;
  using R = Memory;
  // All five keys can be dropped, while Guest writes its "memory" field without kOmitEmpty. A
  // guest without memory data therefore carries "memory":{}.
  return std::tuple{Field("allocatedBytes", &R::AllocatedBytes, kOmitEmpty),
                    Field("startupBytes", &R::StartupBytes, kOmitEmpty),
                    Field("minimumBytes", &R::MinimumBytes, kOmitEmpty),
                    Field("maximumBytes", &R::MaximumBytes, kOmitEmpty),
                    Field("memoryType", &R::MemoryType, kOmitEmpty)};
}

// One guest network adapter with an IP configuration.
struct Network {
  std::string MacAddress;
  // Lists, since one adapter can have several addresses. Equality compares the texts, so two
  // spellings of one IPv6 address, with and without shortened zeros, would count as different; the
  // canonical form prevents that.
  std::vector<std::string> IPv4;  // canonical address texts
  std::vector<std::string> IPv6;
  bool IPEnabled = false;  // always
  std::string PortGroup;
  int64_t VlanID = 0;  // never filled
  std::string VSwitchName;
  bool operator==(const Network&) const = default;
};
constexpr auto JsonFields(const Network*) {
  using namespace json;
  using R = Network;
  // The capitals in the keys do not follow the member names: PortGroup goes out as "portgroup" and
  // VSwitchName as "vswitchName". Take the strings from here rather than deriving them from the
  // members.
  return std::tuple{Field("macAddress", &R::MacAddress, kOmitEmpty), Field("ipv4", &R::IPv4, kOmitEmpty),
                    Field("ipv6", &R::IPv6, kOmitEmpty),             Field("ipEnabled", &R::IPEnabled),
                    Field("portgroup", &R::PortGroup, kOmitEmpty),   Field("vlanID", &R::VlanID, kOmitEmpty),
                    Field("vswitchName", &R::VSwitchName, kOmitEmpty)};
}

struct Snapshot {
  std::string Name;
  std::string Description;
  // As text it sorts by characters, so "10" comes before "9". Convert it to a number before
  // ordering by it.
  std::string ID;  // decimal text
  Time CreateTime;  // always, as the server reported it
  // A vector of the type being defined is allowed, because std::vector accepts an incomplete
  // element type that is completed before its members are used; a plain Snapshot or
  // std::optional<Snapshot> member would not compile. Copying, comparing and destroying a tree
  // recurse once per level of nesting.
  std::vector<Snapshot> ChildSnapshots;  // tree form only
  std::string State;
  bool Quiesced = false;         // always
  bool ReplaySupported = false;  // always
  int64_t SizeInBytes = 0;
  bool operator==(const Snapshot&) const = default;
};
constexpr auto JsonFields(const Snapshot*) {
  using namespace json;
  using R = Snapshot;
  // The table reaches its own type through "childSnapshots", so the JSON nests as deep as the
  // tree. A snapshot without children has no such key, and the nesting ends there.
  return std::tuple{Field("name", &R::Name, kOmitEmpty),
                    Field("description", &R::Description, kOmitEmpty),
                    Field("id", &R::ID, kOmitEmpty),
                    Field("createTime", &R::CreateTime),
                    Field("childSnapshots", &R::ChildSnapshots, kOmitEmpty),
                    Field("state", &R::State, kOmitEmpty),
                    Field("quiesced", &R::Quiesced),
                    Field("replaySupported", &R::ReplaySupported),
                    Field("sizeInBytes", &R::SizeInBytes, kOmitEmpty)};
}

struct Disk {
  std::string DiskPath;  // never filled
  uint64_t CapacityInBytes = 0;
  uint64_t ConsumptionInBytes = 0;
  bool operator==(const Disk&) const = default;
};
constexpr auto JsonFields(const Disk*) {
  using namespace json;
  return std::tuple{Field("diskPath", &Disk::DiskPath, kOmitEmpty),
                    Field("capacityInBytes", &Disk::CapacityInBytes, kOmitEmpty),
                    Field("consumptionInBytes", &Disk::ConsumptionInBytes, kOmitEmpty)};
}

struct Guest {
  std::string InstanceID;
  std::string PartnerID, ClientID, SiteID, EndpointID;  // never filled
  std::string GuestName;
  std::string MachineName, FriendlyName;  // never filled
  std::string VMState;
  std::string VMStatus;
  uint64_t VMUptimeSeconds = 0;         // never filled
  // Text rather than bool, and written even when empty, so the receiver finds both tools keys on
  // each guest.
  std::string DependentToolsInstalled;  // always
  std::string DependentToolsRunning;    // always
  std::string MorefId;
  OS Os;
  std::string VMGeneration;  // never filled
  std::vector<Network> Networks;
  Memory Mem;
  int32_t NoOfvCPU = 0;
  std::vector<Datastore> Datastores;
  std::string VMPath;
  std::vector<Snapshot> Snapshots;      // the tree
  // For a root A with child B, and C below B, the order is C, B, A. Entries here have no
  // ChildSnapshots, so the parent relation can be read from the tree alone.
  std::vector<Snapshot> SnapshotsList;  // flat, descendants before their ancestors
  // A stored number, not computed from the two lists by this record: code that changes the lists
  // has to set it as well. At 0 the key is left out.
  int32_t SnapshotsCount = 0;
  std::vector<Disk> Disks;  // at most one
  std::vector<std::string> Replications, IntegrationServices;  // never filled
  bool operator==(const Guest&) const = default;
};
constexpr auto JsonFields(const Guest*) {
  using namespace json;
  using R = Guest;
  // A default Guest still gives four keys: both tools texts as "", and the nested "os" and
  // "memory" objects, which have no kOmitEmpty. The rest appear once they hold something.
  return std::tuple{Field("instanceId", &R::InstanceID, kOmitEmpty),
                    Field("partnerId", &R::PartnerID, kOmitEmpty),
                    Field("clientId", &R::ClientID, kOmitEmpty),
                    Field("siteId", &R::SiteID, kOmitEmpty),
                    Field("endpointId", &R::EndpointID, kOmitEmpty),
                    Field("guestName", &R::GuestName, kOmitEmpty),
                    Field("machineName", &R::MachineName, kOmitEmpty),
                    Field("friendlyName", &R::FriendlyName, kOmitEmpty),
                    Field("vmState", &R::VMState, kOmitEmpty),
                    Field("vmStatus", &R::VMStatus, kOmitEmpty),
                    Field("vmUptimeSeconds", &R::VMUptimeSeconds, kOmitEmpty),
                    Field("dependentToolsInstalled", &R::DependentToolsInstalled),
                    Field("dependentToolsRunning", &R::DependentToolsRunning),
                    Field("morefId", &R::MorefId, kOmitEmpty),
                    Field("os", &R::Os),
                    Field("vmGeneration", &R::VMGeneration, kOmitEmpty),
                    Field("networks", &R::Networks, kOmitEmpty),
                    Field("memory", &R::Mem),
                    Field("noOfvCPU", &R::NoOfvCPU, kOmitEmpty),
                    Field("datastores", &R::Datastores, kOmitEmpty),
                    Field("vmpath", &R::VMPath, kOmitEmpty),
                    Field("snapshots", &R::Snapshots, kOmitEmpty),
                    Field("snapshotsList", &R::SnapshotsList, kOmitEmpty),
                    Field("snapshotsCount", &R::SnapshotsCount, kOmitEmpty),
                    Field("disks", &R::Disks, kOmitEmpty),
                    Field("replications", &R::Replications, kOmitEmpty),
                    Field("integrationServices", &R::IntegrationServices, kOmitEmpty)};
}

// --- host -------------------------------------------------------------------------------------

struct Storage {
  std::vector<std::string> ISCSIs;  // never filled
  std::vector<Datastore> Datastores;
  bool operator==(const Storage&) const = default;
};
constexpr auto JsonFields(const Storage*) {
  using namespace json;
  return std::tuple{Field("iSCSIs", &Storage::ISCSIs, kOmitEmpty),
                    Field("datastores", &Storage::Datastores, kOmitEmpty)};
}

struct Host {
  std::string Name;  // summary.config.name
  std::string UUID;  // hardware.systemInfo.uuid
  std::vector<VirtualSwitch> VirtualSwitches;
  // The underscore keeps the member apart from its type. A member called Storage and declared with
  // the unqualified type Storage would change the meaning of that name within the class, which the
  // language forbids. Cluster_ and Inventory::Host_ are in the same position.
  Storage Storage_;
  // No value means no cluster was read, and the key is dropped. An optional that holds a default
  // Cluster is something else and compares unequal to an empty one.
  std::optional<Cluster> Cluster_;  // read through vCenter only
  bool operator==(const Host&) const = default;
};
constexpr auto JsonFields(const Host*) {
  using namespace json;
  // Since "storage" has no kOmitEmpty, a host without datastores is written with "storage":{},
  // whereas its empty switch list leaves no key.
  return std::tuple{Field("name", &Host::Name, kOmitEmpty), Field("uuid", &Host::UUID, kOmitEmpty),
                    Field("virtualSwitches", &Host::VirtualSwitches, kOmitEmpty),
                    Field("storage", &Host::Storage_), Field("cluster", &Host::Cluster_, kOmitEmpty)};
}

inline constexpr const char* kHostTypeESXi = "ESXi";

struct Inventory {
  // Takes part in ==, so two collections of an unchanged host made at different times are unequal.
  // To look for changed content, compare Host_ and Guests.
  Time CreateTimeUTC;
  std::string PartnerID, SiteID, ClientID, EndpointID;  // never filled
  std::string HostType;                                 // "ESXi", also through vCenter
  Host Host_;
  std::vector<Guest> Guests;
  bool operator==(const Inventory&) const = default;
};
constexpr auto JsonFields(const Inventory*) {
  using namespace json;
  using R = Inventory;
  // The id keys end in "Id" here, while the performance records use "ID" ("partnerId" against
  // "partnerID"), so entries cannot be copied between the tables. An empty guest list leaves no
  // "guests" key.
  return std::tuple{Field("createTimeUTC", &R::CreateTimeUTC),     Field("partnerId", &R::PartnerID, kOmitEmpty),
                    Field("siteId", &R::SiteID, kOmitEmpty),       Field("clientId", &R::ClientID, kOmitEmpty),
                    Field("endpointId", &R::EndpointID, kOmitEmpty), Field("hostType", &R::HostType, kOmitEmpty),
                    Field("host", &R::Host_),                      Field("guests", &R::Guests, kOmitEmpty)};
}

}  // namespace vmwp::resourceModel::virtualization::inventory
