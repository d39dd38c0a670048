// The asset collector: one ESXi host described as an asset of the platform (operating system,
// processor, BIOS, VMkernel interfaces, system identity and time zone, host services, memory,
// the licence in use, PCI devices).
//
// Every section but the licence is built from the host-system object the facade read with
// "summary", "config" and "hardware"; an absent property leaves its section empty or out. The
// licence is the one query of the collector's own: on a vCenter server the licence assigned to
// the host (the assignment manager exists only there), on a directly reached ESXi host the
// host's own licence list. A failed licence query is logged at info level and leaves the
// licence out; nothing else can fail.
//
// Thread-safety: a collector serves one per-host collection on one task (SetAttribute, then
// GetData); the section builders and licence readers keep no state.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/runtime/context.h"
#include "common/runtime/result.h"
#include "resourceModel/virtualization/asset/asset.h"
#include "vmware/collector/collector.h"
#include "vsphere/client.h"
#include "vsphere/value.h"

namespace vmwp::vmware {

namespace am = resourceModel::virtualization::asset;

class fullAsset final : public NonVirtualizationMetrics {
 public:
  model::AnyRecord GetData(const std::string& tx) override;
  void SetAttribute(const Context& ctx, vsphere::Client& cli, const model::Host& host, const vsphere::ObjectContent& mo,
                    const model::PerformanceCounterConfig& cfg) override;

 private:
  Context ctx_;
  vsphere::Client* cli_ = nullptr;             // borrowed for one collection
  const vsphere::ObjectContent* mo_ = nullptr;  // borrowed for one collection
  std::string ip_;                              // the managed host's Address
};

// The asset record of one host-system object and licence list as GetData builds it, without
// the envelope; `now` is the record's creation time.
am::AssetCollection BuildAssetCollection(const vsphere::ObjectContent& mo,
                                         std::optional<am::SoftwareLicenses> licence, Time now);

// --- section builders ------------------------------------------------------------------------

// config.product; absent without "config".
std::optional<am::AssetOs> CollectOsData(const vsphere::ObjectContent& mo);
// summary.hardware; all zero or empty when absent.
am::AssetProcessor CollectProcessorInfo(const vsphere::ObjectContent& mo);
// hardware.biosInfo and the host serial number; empty without hardware.biosInfo.
am::AssetBios CollectBIOSInfo(const vsphere::ObjectContent& mo);
// One entry per VMkernel interface (the console interfaces when there are none); an interface
// without an IPv4 address gives an entry with only the always-written members.
std::vector<am::AssetNetwork> CollectNetworkData(const vsphere::ObjectContent& mo);
// Vendor, model, serial number, host name and time zone; absent without "config".
std::optional<am::AssetSystem> CollectSystemData(const vsphere::ObjectContent& mo);
// config.service.service, in order.
std::vector<am::Service> CollectHostServices(const vsphere::ObjectContent& mo);
// summary.hardware.memorySize.
am::PhysicalMemory CollectMemoryInfo(const vsphere::ObjectContent& mo);
// hardware.pciDevice, in order.
std::vector<am::PCIDevice> CollectPciDeviceInfo(const vsphere::ObjectContent& mo);

// hardware.systemInfo.serialNumber, or else the first "ServiceTag" identification value that
// is neither empty nor the "To be filled by O.E.M." placeholder.
std::string HostSerialNumber(const vsphere::ObjectContent& mo);
std::string GetSerialNumberFromOtherInfo(const std::vector<vsphere::Value>& otherIdentifyingInfo);
// A UTC offset in minutes as "+hhmm" / "-hhmm" ("+0000" for 0).
std::string timeZoneMinuteToHourStr(int minutes);

// --- licence ---------------------------------------------------------------------------------

// The licence of the host at `address`: through the assignment manager on a vCenter server,
// else from the server's own licence list.
Result<am::SoftwareLicenses> CollectLicenseInfo(const Context& ctx, vsphere::Client& cli, const std::string& address);
// The last entry of the licence manager's "licenses" list (an empty record for an empty list).
Result<am::SoftwareLicenses> CollectLicenseInfoUsingEsxi(const Context& ctx, vsphere::Client& cli);
// The last assignment whose entity display name is exactly `address` (an empty record when
// none is).
Result<am::SoftwareLicenses> CollectLicenseInfoUsingVcenter(const Context& ctx, vsphere::Client& cli,
                                                            const std::string& address);
// The pickers of the two readers, over the objects the server returned.
am::SoftwareLicenses LastLicense(const std::vector<vsphere::Value>& licenses);
am::SoftwareLicenses AssignedLicense(const std::vector<vsphere::Value>& assignments, const std::string& address);

}  // namespace vmwp::vmware
