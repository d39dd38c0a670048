// vCenter information: what a vCenter server says about itself ("about" of its service
// content), read through the per-host client of a managed host that is reached through it.
//
// Thread-safety: vcenterService keeps no state; any number of callers may use one instance.
#pragma once

#include <memory>
#include <string_view>

#include "common/runtime/result.h"
#include "resourceModel/vmware/vmware.h"
#include "vmware/client.h"
#include "vsphere/client.h"

namespace vmwp::vcenter {

class VCenterManager {
 public:
  virtual ~VCenterManager() = default;
  // The vCenter information of the server `client` is connected to. Fails when the client has
  // no vSphere connection.
  virtual Result<resourceModel::vmware::VCenterInfo> GetVCenterInfo(std::string_view tx, vmware::Client& client) = 0;
};

class vcenterService final : public VCenterManager {
 public:
  Result<resourceModel::vmware::VCenterInfo> GetVCenterInfo(std::string_view tx, vmware::Client& client) override;
};

std::unique_ptr<VCenterManager> NewVCenterService();

// The record made of a service content's "about" fields.
resourceModel::vmware::VCenterInfo VCenterInfoFromAbout(const vsphere::AboutInfo& about);

}  // namespace vmwp::vcenter
