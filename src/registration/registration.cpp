/*
 * Builds the record that describes an ESXi host and sends it to the agent to register the host, or
 * sends a heartbeat with deletion headers to deregister it. RegisterHost picks the source of the
 * record: if the entry's client is a vCenter connection, the host is looked up by UUID across such
 * clients, otherwise its own client is asked. Both ways fill the record through
 * populateHostRegistrationObj, after which RegisterHost adds the headers and sends it as JSON. The
 * outcome of each send goes through checkForNotOkResponse, which only logs.
 */
#include "registration/registration.h"

#include "common/protocol/headers.h"
#include "common/runtime/format.h"

namespace vmwp::registration {

namespace {

const std::vector<std::string> kHostTypes{"HostSystem"};
// populateHostRegistrationObj reads only properties under these three roots; a new field from
// elsewhere needs its root added here to be fetched.
const std::vector<std::string> kRegistrationPaths{"summary", "config", "hardware"};

// Logs the outcome of one send: the error, an answer other than 200, or success.
template <typename... A>
void checkForNotOkResponse(logger::Log& log, const std::string& tx, const Result<protocol::Response>& resp,
                           const std::string& text, const A&... values) {
  if (!resp) {
    std::string format = "Error Occured : %+v " + text;
    log.Error(tx, "UnableToSendRequest", format, resp.error(), values...);
    return;
  }
  if (resp->Status != 200) {
    // The prefix puts its own verb ahead of those in text, so the status must be passed before
    // values: 500 gives "Response Not ok : 500 DeRegistration for host with UUID ...".
    std::string format = "Response Not ok : %v " + text;
    log.Error(tx, "Response Not OK", format, resp->Status, values...);
    return;
  }
  std::string format = "Success : " + text;
  log.Info(tx, format, values...);
}

}  // namespace

// These headers alone mark the request as a deletion, since DeRegisterHosts sends them with an
// empty body.
std::map<std::string, std::string> getESXiHostRequiredHeaders(const std::string& uuid, const std::string& tx,
                                                              const std::string& address) {
  return {{std::string(protocol::kEsxiHostID), uuid},
          {std::string(protocol::kDeleteSource), "UninstalledEndpoint"},
          {std::string(protocol::kDeleteTimestamp), Time::NowLocal().GoString()},
          {std::string(protocol::kRequestID), tx},
          {std::string(protocol::kForceSend), "true"},
          {std::string(protocol::kCommunicationMethod), "DELETE"},
          {std::string(protocol::kIPAddress), address}};
}

void deregisterImpl::DeRegisterHosts(const std::string& tx, const HostDataMap& hosts, agent::Client& client) {
  // A failed send is only logged, so the remaining hosts are still deregistered.
  for (const auto& [uuid, data] : hosts) {
    log_.Info(tx, "Started deregistration for host with UUID  : %s", uuid);
    auto headers = getESXiHostRequiredHeaders(uuid, tx, data.HostInformation.HostIPAddress);
    auto resp = client.SendHeartBeatToAgentCore(tx, heartBeatAgentPath_, std::string(),
                                                agent::ExtraHeaders(headers.begin(), headers.end()));
    checkForNotOkResponse(log_, tx, resp, "DeRegistration for host with UUID %s", uuid);
  }
}

// Each block copies its fields only when the host returned that property, so an absent section
// leaves the record's earlier values in place.
void populateHostRegistrationObj(const vsphere::ObjectContent& host, ProvisioningData& record) {
  if (host.Has("summary.managementServerIp")) record.PublicIPAddress = host.String("summary.managementServerIp");
  if (host.Has("summary.config")) record.SysInfo.HostName = host.String("summary.config.name");
  if (host.Has("summary.config.product")) {
    record.SysInfo.OSName = host.String("summary.config.product.fullName");
    record.SysInfo.OSType = host.String("summary.config.product.productLineId");
    record.SysInfo.OSVersion = host.String("summary.config.product.version");
  }
  if (host.Has("summary.hardware")) {
    record.VMHostUUID = host.String("summary.hardware.uuid");
    record.SysInfo.ProcessorType = host.String("summary.hardware.cpuModel");
  }
  // Runs after summary.hardware so that this UUID wins when both are present. VirtualMachineUUID
  // is set only here, and RegisterHost uses it as the host's id in the headers and the map lookup.
  if (host.Has("hardware")) {
    record.VMHostUUID = host.String("hardware.systemInfo.uuid");
    record.SysInfo.SystemManufacturerRef = host.String("hardware.systemInfo.vendor");
    record.SysInfo.VirtualMachineUUID = host.String("hardware.systemInfo.uuid");
    record.SysInfo.BiosSerial = host.String("hardware.systemInfo.serialNumber");
  }
  if (host.Has("config.network")) {
    // Takes the first adapter with a non-empty address: for adapters reporting empty, A and B the
    // result is A.
    for (const auto& pnic : host.All("config.network.pnic")) {
      std::string mac = pnic.String("mac");
      if (!mac.empty()) {
        record.SysInfo.MACAddress = mac;
        break;
      }
    }
  }
  record.SysInfo.TimestampUTC = Time::Now();
  record.SysInfo.EndpointType = "Vmware-Esxi";
}

Result<ProvisioningData> registrationImpl::GetHostRegistrationData(const HostData& host, const std::string& tx) {
  (void)tx;
  ProvisioningData record;
  if (!host.Client) return Errorf("Error occured while getting host obj : %v", Error::New("no client"));
  auto systems = host.Client->GetHostInfo(kHostTypes, kRegistrationPaths);
  if (!systems) return Errorf("Error occured while getting host obj : %v", systems.error());
  for (const auto& hs : *systems) {
    populateHostRegistrationObj(hs, record);
    record.EndpointMapping.LegacyRegID = host.HostInformation.RegID;
  }
  return record;
}

// Asks each vCenter client in turn for its hosts and returns the first whose summary UUID equals
// uuid. A vCenter that fails is logged and passed over, since another may still know the host; the
// error comes back only when none matched.
Result<ProvisioningData> registrationImpl::GetVCenterManagedHostRegistrationData(const std::string& tx,
                                                                                 const HostDataMap& hosts,
                                                                                 const std::string& uuid) {
  for (const auto& [key, data] : hosts) {
    if (!data.Client || !data.Client->IsVC()) continue;
    auto systems = data.Client->GetHostInfo(kHostTypes, kRegistrationPaths);
    if (!systems) {
      log_.Error(tx, "Error Code", "Error while Getting Host Data from One of the Virtual Center Error : %+v",
                 systems.error());
      continue;
    }
    for (const auto& hs : *systems) {
      if (hs.String("summary.hardware.uuid") != uuid) continue;
      ProvisioningData record;
      populateHostRegistrationObj(hs, record);
      // The registration id belongs to the entry of the host sought, not to data, whose client
      // merely answered the query.
      auto it = hosts.find(uuid);
      record.EndpointMapping.LegacyRegID = it != hosts.end() ? it->second.HostInformation.RegID : std::string();
      return record;
    }
  }
  return Error::New("Not able to fetch Registration Information for ESXI Host");
}

void registerHost::RegisterALLHost(const std::string& tx, const HostDataMap& hosts, agent::Client& client,
                                   const std::string& path) {
  for (const auto& [uuid, data] : hosts) {
    // The whole map goes along because the vCenter lookup searches its other entries too.
    if (data.Client) {
      (void)RegisterHost(tx, hosts, client, path, uuid);
      continue;
    }
    const auto& info = data.HostInformation;
    log_.Error(tx, "HostNotFoundError",
               "Host entry with UUID %s IP : %s Key Name : %s not registered, No Client Connection Found", info.UUID,
               info.HostIPAddress, info.KeyName);
  }
}

Error registerHost::RegisterHost(const std::string& tx, const HostDataMap& hosts, agent::Client& client,
                                 const std::string& path, const std::string& uuid) {
  log_.Debug(tx, "Registering host with UUID %s", uuid);
  auto it = hosts.find(uuid);
  if (it == hosts.end() || !it->second.Client) {
    // Callers only ask for entries with a client; anything else is refused, not dereferenced.
    return Wrap(Errorf("no client for host with UUID %s", uuid), "In RegisterHost function failed to get host information");
  }
  auto record = it->second.Client->IsVC() ? registrationServ_->GetVCenterManagedHostRegistrationData(tx, hosts, uuid)
                                          : registrationServ_->GetHostRegistrationData(it->second, tx);
  if (!record) return Wrap(record.error(), "In RegisterHost function failed to get host information");

  agent::ExtraHeaders headers;
  // A reference into record, which must stay alive until the last log call below.
  const std::string& id = record->SysInfo.VirtualMachineUUID;
  headers[std::string(protocol::kEsxiHostID)] = id;
  // The lookup uses the UUID the host reported, not the uuid argument; without an entry, neither
  // the address nor the registration id header is added.
  if (auto e = hosts.find(id); e != hosts.end()) {
    headers[std::string(protocol::kIPAddress)] = e->second.HostInformation.HostIPAddress;
    if (e->second.HostInformation.RegID.empty()) headers[std::string(protocol::kRegID)] = "0";
  }
  // An empty id is sent as "0" in the body, as in the header above.
  if (record->EndpointMapping.LegacyRegID.empty()) record->EndpointMapping.LegacyRegID = "0";
  auto resp = client.SendJSONWithExtraHeader(tx, path, *record, headers);
  checkForNotOkResponse(log_, tx, resp, "Registration for host with UUID  %s", id);
  // Only a failed send is returned as an error; an answer other than 200 has been logged and
  // yields an empty Error.
  return resp ? Error() : resp.error();
}

std::unique_ptr<RegisterationFactory> NewRegisterationFactory(logger::Log& log) {
  return std::make_unique<registerHost>(log, std::make_unique<registrationImpl>(log));
}

}  // namespace vmwp::registration
