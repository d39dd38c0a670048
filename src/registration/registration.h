// Registration and deregistration of managed hosts with the agent core.
//
// A registration carries a provisioning record built from the host's vSphere properties and is
// sent to the registration path; a deregistration is an empty heartbeat-path message marked as a
// deletion. Outcomes are logged; nothing here retries.
//
// Thread-safety: the services keep no state between calls; RegisterHost may run from several
// tasks at once (update listener and heartbeats).
#pragma once

#include <map>
#include <string>

#include "common/logger/logger.h"
#include "common/runtime/result.h"
#include "resourceModel/agent/provisioning.h"
#include "util/agent/client.h"
#include "vmware/host_data.h"

namespace vmwp::registration {

using vmware::HostData;
using vmware::HostDataMap;
using resourceModel::agent::ProvisioningData;

class DeRegisterService {
 public:
  virtual ~DeRegisterService() = default;
  // Sends one deregistration per entry; every outcome is logged.
  virtual void DeRegisterHosts(const std::string& tx, const HostDataMap& hosts, agent::Client& client) = 0;
};

class RegisterationFactory {
 public:
  virtual ~RegisterationFactory() = default;
  // Registers every entry that has a client; entries without one are logged as not registered.
  virtual void RegisterALLHost(const std::string& tx, const HostDataMap& hosts, agent::Client& client,
                               const std::string& path) = 0;
  // Registers the entry `uuid` of `hosts` (which must exist and have a client). Returns the
  // send error or the data-collection error; an answer other than 200 is only logged.
  virtual Error RegisterHost(const std::string& tx, const HostDataMap& hosts, agent::Client& client,
                             const std::string& path, const std::string& uuid) = 0;
};

class RegistrationService {
 public:
  virtual ~RegistrationService() = default;
  virtual Result<ProvisioningData> GetHostRegistrationData(const HostData& host, const std::string& tx) = 0;
  virtual Result<ProvisioningData> GetVCenterManagedHostRegistrationData(const std::string& tx,
                                                                         const HostDataMap& hosts,
                                                                         const std::string& uuid) = 0;
};

class deregisterImpl final : public DeRegisterService {
 public:
  deregisterImpl(logger::Log& log, std::string heartbeat_agent_path)
      : log_(log), heartBeatAgentPath_(std::move(heartbeat_agent_path)) {}
  void DeRegisterHosts(const std::string& tx, const HostDataMap& hosts, agent::Client& client) override;

 private:
  logger::Log& log_;
  std::string heartBeatAgentPath_;
};

class registrationImpl final : public RegistrationService {
 public:
  explicit registrationImpl(logger::Log& log) : log_(log) {}
  Result<ProvisioningData> GetHostRegistrationData(const HostData& host, const std::string& tx) override;
  Result<ProvisioningData> GetVCenterManagedHostRegistrationData(const std::string& tx, const HostDataMap& hosts,
                                                                 const std::string& uuid) override;

 private:
  logger::Log& log_;
};

class registerHost final : public RegisterationFactory {
 public:
  registerHost(logger::Log& log, std::unique_ptr<RegistrationService> serv)
      : log_(log), registrationServ_(std::move(serv)) {}
  void RegisterALLHost(const std::string& tx, const HostDataMap& hosts, agent::Client& client,
                       const std::string& path) override;
  Error RegisterHost(const std::string& tx, const HostDataMap& hosts, agent::Client& client, const std::string& path,
                     const std::string& uuid) override;

 private:
  logger::Log& log_;
  std::unique_ptr<RegistrationService> registrationServ_;
};

// A registration factory over a registration service that logs through `log`.
std::unique_ptr<RegisterationFactory> NewRegisterationFactory(logger::Log& log);

// Fills `record` from one host-system object ("summary", "config", "hardware").
void populateHostRegistrationObj(const vsphere::ObjectContent& host, ProvisioningData& record);

// The deregistration headers of one host.
std::map<std::string, std::string> getESXiHostRequiredHeaders(const std::string& uuid, const std::string& tx,
                                                              const std::string& address);

}  // namespace vmwp::registration
