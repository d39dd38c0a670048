/*
 * Turns the vSphere properties of one host into an asset record. SetAttribute stores the inputs;
 * GetData then queries the licence, has BuildAssetCollection assemble the record and wraps the
 * result. BuildAssetCollection calls one builder per section, and these read only the object they
 * are given, while the licence readers use the connection. The client and the host object are kept
 * as plain pointers, so both must outlive the GetData call.
 */
#include "vmware/asset/asset.h"

#include <cstdint>
#include <cstdlib>

#include "common/logger/logger.h"
#include "common/runtime/format.h"

namespace vmwp::vmware {

namespace {

constexpr const char* kOemPlaceholder = "To be filled by O.E.M.";

}  // namespace

// --- section builders ------------------------------------------------------------------------

std::optional<am::AssetOs> CollectOsData(const vsphere::ObjectContent& mo) {
  if (!mo.Has("config")) return std::nullopt;
  am::AssetOs os;
  os.Product = mo.String("config.product.name");
  os.Manufacturer = mo.String("config.product.vendor");
  os.Version = mo.String("config.product.version");
  os.Type = "vmware esxi";
  os.BuildNumber = mo.String("config.product.build");
  return os;
}

am::AssetProcessor CollectProcessorInfo(const vsphere::ObjectContent& mo) {
  am::AssetProcessor p;
  const vsphere::Value hw = mo.Get("summary.hardware");
  if (!hw) return p;
  p.Product = hw.String("cpuModel");
  // These counts cover the whole host: two packages with 16 cores each and two threads per core
  // give 2 packages, 32 cores and 64 logical processors.
  p.NumberOfProcessors = static_cast<int>(hw.Int("numCpuPkgs"));
  p.NumberOfCores = static_cast<int>(hw.Int("numCpuCores"));
  p.ClockSpeedMhz = static_cast<double>(hw.Int("cpuMhz"));
  p.Manufacturer = hw.String("vendor");
  // This uuid belongs to the host hardware, so it identifies the machine and not a single
  // processor package.
  p.SerialNumber = hw.String("uuid");
  p.NumberOfLogicalProcessors = static_cast<int>(hw.Int("numCpuThreads"));
  return p;
}

std::string GetSerialNumberFromOtherInfo(const std::vector<vsphere::Value>& otherIdentifyingInfo) {
  for (const vsphere::Value& info : otherIdentifyingInfo) {
    if (info.String("identifierType.key") != "ServiceTag") continue;
    std::string value = info.String("identifierValue");
    // An unusable value does not end the search: ServiceTag values of "", the placeholder and
    // "ABC123", in that order, give "ABC123".
    if (!value.empty() && value != kOemPlaceholder) return value;
  }
  return {};
}

// CollectBIOSInfo and CollectSystemData both take the serial number from here, so the two sections
// agree for the same object.
std::string HostSerialNumber(const vsphere::ObjectContent& mo) {
  std::string serial = mo.String("hardware.systemInfo.serialNumber");
  if (!serial.empty()) return serial;
  return GetSerialNumberFromOtherInfo(mo.All("hardware.systemInfo.otherIdentifyingInfo"));
}

am::AssetBios CollectBIOSInfo(const vsphere::ObjectContent& mo) {
  am::AssetBios bios;
  const vsphere::Value info = mo.Get("hardware.biosInfo");
  if (!info) return bios;
  bios.Manufacturer = info.String("vendor");
  bios.Version = info.String("biosVersion");
  // The serial number is read from hardware.systemInfo, yet it appears in this section only when
  // hardware.biosInfo is present, because of the return above.
  bios.SerialNumber = HostSerialNumber(mo);
  return bios;
}

std::vector<am::AssetNetwork> CollectNetworkData(const vsphere::ObjectContent& mo) {
  std::vector<vsphere::Value> nics = mo.All("config.network.vnic");
  // The choice depends on whether interfaces exist, not on their addresses: VMkernel interfaces
  // without an address still keep the console interfaces out. GetHostIPs differs here, as it falls
  // back when no address was found.
  if (nics.empty()) nics = mo.All("config.network.consoleVnic");
  std::vector<am::AssetNetwork> out;
  out.reserve(nics.size());
  for (const vsphere::Value& nic : nics) {
    am::AssetNetwork n;
    const vsphere::Value ip = nic.Get("spec.ip");
    const std::string ipv4 = ip.String("ipAddress");
    // The IPv4 address decides for all members, so an interface with only IPv6 addresses leaves
    // them unset. The entry is still appended below, which keeps the output in step with the
    // interface list.
    if (ip && !ipv4.empty()) {
      n.Product = nic.String("device");
      n.DhcpEnabled = ip.Bool("dhcp");
      // Depends on the exact port group name alone, not on the state of the address.
      n.IPEnabled = nic.String("portgroup") == "Management Network";
      n.IPv4 = ipv4;
      n.IPv4List = {ipv4};
      if (ip.Has("ipV6Config")) {
        n.IPv6List = ip.Strings("ipV6Config.ipV6Address.ipAddress");
        // The first listed address becomes the single IPv6 value. The test is needed because
        // front() on an empty vector is undefined.
        if (!n.IPv6List.empty()) n.IPv6 = n.IPv6List.front();
      }
      n.SubnetMask = ip.String("subnetMask");
      n.DefaultIPGateway = nic.String("spec.ipRouteSpec.ipRouteConfig.defaultGateway");
      n.MacAddress = nic.String("spec.mac");
      n.LogicalName = nic.String("key");
    }
    out.push_back(std::move(n));
  }
  return out;
}

std::string timeZoneMinuteToHourStr(int minutes) {
  // Zero needs its own case, since the sign test below would otherwise give "-0000".
  if (minutes == 0) return "+0000";
  const char* sign = minutes > 0 ? "+" : "-";
  // Splitting the absolute value keeps the sign out of both parts: -570 becomes 570, that is 9
  // hours and 30 minutes, and gives "-0930", while 330 gives "+0530".
  const int m = std::abs(minutes);
  return Sprintf("%s%02d%02d", sign, m / 60, m % 60);
}

std::optional<am::AssetSystem> CollectSystemData(const vsphere::ObjectContent& mo) {
  // Without "config" the whole section is dropped, including the vendor, model and serial number,
  // which come from "hardware".
  if (!mo.Has("config")) return std::nullopt;
  am::AssetSystem s;
  s.Product = mo.String("hardware.systemInfo.vendor");
  s.Model = mo.String("hardware.systemInfo.model");
  s.SerialNumber = HostSerialNumber(mo);
  s.SystemName = mo.String("summary.config.name");
  const vsphere::Value dt = mo.Get("config.dateTimeInfo");
  if (dt) {
    s.TimeZoneDescription = dt.String("timeZone.description");
    // Seconds east of UTC to whole minutes, rounded toward zero.
    s.TimeZone = timeZoneMinuteToHourStr(static_cast<int>(dt.Int("timeZone.gmtOffset") / 60));
  }
  return s;
}

std::vector<am::Service> CollectHostServices(const vsphere::ObjectContent& mo) {
  std::vector<am::Service> out;
  for (const vsphere::Value& svc : mo.All("config.service.service")) {
    am::Service s;
    s.ServiceName = svc.String("key");
    s.DisplayName = svc.String("label");
    s.ServiceStatus = svc.Bool("running") ? "running" : "stopped";
    out.push_back(std::move(s));
  }
  return out;
}

am::PhysicalMemory CollectMemoryInfo(const vsphere::ObjectContent& mo) {
  am::PhysicalMemory m;
  const int64_t size = mo.Int("summary.hardware.memorySize");
  // The size arrives as a signed number. A negative one becomes 0 here, because a direct cast
  // would turn -1 into 18446744073709551615.
  m.SizeBytes = size > 0 ? static_cast<uint64_t>(size) : 0;
  return m;
}

std::vector<am::PCIDevice> CollectPciDeviceInfo(const vsphere::ObjectContent& mo) {
  std::vector<am::PCIDevice> out;
  for (const vsphere::Value& dev : mo.All("hardware.pciDevice")) {
    // The identifier is written as signed decimal text: 40239 (0x9D2F) and -25297 have the same
    // low 16 bits, so both give "-25297".
    am::PCIDevice d;
    // A 16-bit signed number on the wire: identifiers above 7FFF are negative. A server that
    // sends the unsigned form is read the same way.
    d.DeviceID = std::to_string(static_cast<int16_t>(static_cast<uint16_t>(dev.Int("deviceId"))));
    d.DeviceName = dev.String("deviceName");
    d.VendorName = dev.String("vendorName");
    d.ID = dev.String("id");
    out.push_back(std::move(d));
  }
  return out;
}

// --- licence ---------------------------------------------------------------------------------

am::SoftwareLicenses LastLicense(const std::vector<vsphere::Value>& licenses) {
  am::SoftwareLicenses out;
  // This return must come first, since back() on an empty vector is undefined.
  if (licenses.empty()) return out;
  const vsphere::Value& last = licenses.back();
  out.ProductName = last.String("licenseKey");
  out.ProductKey = last.String("name");
  return out;
}

am::SoftwareLicenses AssignedLicense(const std::vector<vsphere::Value>& assignments, const std::string& address) {
  am::SoftwareLicenses out;
  // The loop does not stop at a match, so a later assignment replaces an earlier one. Each match
  // sets both members, so they come from the same assignment.
  for (const vsphere::Value& a : assignments) {
    if (a.String("entityDisplayName") != address) continue;
    out.ProductName = a.String("assignedLicense.licenseKey");
    out.ProductKey = a.String("assignedLicense.name");
  }
  return out;
}

Result<am::SoftwareLicenses> CollectLicenseInfoUsingEsxi(const Context& ctx, vsphere::Client& cli) {
  auto licenses = cli.Licenses(ctx);
  if (!licenses) return licenses.error();
  return LastLicense(*licenses);
}

Result<am::SoftwareLicenses> CollectLicenseInfoUsingVcenter(const Context& ctx, vsphere::Client& cli,
                                                            const std::string& address) {
  auto manager = cli.LicenseAssignmentManager(ctx);
  if (!manager) return manager.error();
  // The call can succeed and still yield a zero reference. Reporting that as an error lets GetData
  // log it and leave the licence out, instead of sending a query to no object.
  if (manager->IsZero()) return Error::New("the server has no license assignment manager");
  auto assignments = cli.QueryAssignedLicenses(ctx, *manager);
  if (!assignments) return assignments.error();
  return AssignedLicense(*assignments, address);
}

Result<am::SoftwareLicenses> CollectLicenseInfo(const Context& ctx, vsphere::Client& cli, const std::string& address) {
  if (cli.IsVC()) return CollectLicenseInfoUsingVcenter(ctx, cli, address);
  return CollectLicenseInfoUsingEsxi(ctx, cli);
}

// --- the collector ---------------------------------------------------------------------------

am::AssetCollection BuildAssetCollection(const vsphere::ObjectContent& mo,
                                         std::optional<am::SoftwareLicenses> licence, Time now) {
  am::AssetCollection a;
  a.CreateTimeUTC = now.UTC();
  a.CreatedBy = am::kCreatedBy;
  a.Name = am::kAssetName;
  a.Type = am::kAssetType;
  a.ResourceType = "Server";
  a.SubResourceType = "Physical";
  a.VirtualType = "Host";
  a.Os = CollectOsData(mo);
  // The record holds lists of processors and memory, but each gets exactly one entry, which
  // describes the host as a whole and is present even when summary.hardware is absent.
  a.Processors = {CollectProcessorInfo(mo)};
  a.Bios = CollectBIOSInfo(mo);
  a.Networks = CollectNetworkData(mo);
  a.System = CollectSystemData(mo);
  a.Services = CollectHostServices(mo);
  a.Memory = {CollectMemoryInfo(mo)};
  // Only a missing licence leaves the list alone. A query that succeeded without finding a licence
  // passes an empty record, which still becomes one entry.
  if (licence) a.SoftwareLicenses = {std::move(*licence)};
  a.PCIDevices = CollectPciDeviceInfo(mo);
  return a;
}

// The context and address are copied, while the client and object are kept by address. The counter
// configuration is unnamed because this collector has no use for it.
void fullAsset::SetAttribute(const Context& ctx, vsphere::Client& cli, const model::Host& host,
                             const vsphere::ObjectContent& mo, const model::PerformanceCounterConfig&) {
  ctx_ = ctx;
  cli_ = &cli;
  mo_ = &mo;
  ip_ = host.Address;
}

model::AnyRecord fullAsset::GetData(const std::string& tx) {
  // Stands in for the host object when SetAttribute has not run, so the builders get a valid
  // reference and find no properties.
  static const vsphere::ObjectContent kNone;
  // Taken before the licence query, so the creation time does not shift with the time that query
  // takes.
  const Time now = Time::Now();
  std::optional<am::SoftwareLicenses> licence;
  if (cli_ != nullptr) {
    auto got = CollectLicenseInfo(ctx_, *cli_, ip_);
    if (got) {
      licence = std::move(*got);
    } else {
      log::Handle().Info(tx, "Error in getting software liceses info %v for host %s", got.error(), ip_);
    }
  }
  am::AssetCollection record = BuildAssetCollection(mo_ != nullptr ? *mo_ : kNone, std::move(licence), now);
  // Envelope needs a client, so without one the record is wrapped here directly, with false as the
  // first member.
  if (cli_ == nullptr) return model::AnyRecord::Of(parentData<am::AssetCollection>{false, std::move(record)});
  return Envelope(*cli_, std::move(record));
}

}  // namespace vmwp::vmware
