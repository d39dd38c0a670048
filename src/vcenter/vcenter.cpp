#include "vcenter/vcenter.h"

namespace vmwp::vcenter {

resourceModel::vmware::VCenterInfo VCenterInfoFromAbout(const vsphere::AboutInfo& about) {
  resourceModel::vmware::VCenterInfo v;
  v.Name = about.Name;
  v.FullName = about.FullName;
  v.Vendor = about.Vendor;
  v.Version = about.Version;
  v.Build = about.Build;
  v.OsType = about.OsType;
  v.ProductLineID = about.ProductLineId;
  v.APIType = about.ApiType;
  v.UUID = about.InstanceUuid;
  v.LicenseProductName = about.LicenseProductName;
  v.LicenseProductVersion = about.LicenseProductVersion;
  return v;
}

Result<resourceModel::vmware::VCenterInfo> vcenterService::GetVCenterInfo(std::string_view, vmware::Client& client) {
  // The service content was read when the connection logged in; "about" does not change while
  // a connection lives.
  vsphere::Client* conn = client.GOVClient();
  if (conn == nullptr) return Error::New("no vSphere connection");
  return VCenterInfoFromAbout(conn->About());
}

std::unique_ptr<VCenterManager> NewVCenterService() { return std::make_unique<vcenterService>(); }

}  // namespace vmwp::vcenter
