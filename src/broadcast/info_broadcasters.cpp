/*
 * Turns the managed hosts into per-host JSON messages for the agent core, in two independent runs
 * that both work from a copy of the managed-host map. The host run reads the server trees, splits
 * them by host system, joins in the identity from the map by UUID and lets the checksum service
 * decide whether to send. The checksum is stored after the send is accepted, so that order must
 * stay. The vCenter run walks the map itself, queries the server behind a vCenter client and sends
 * the answer without comparing it to earlier ones.
 */
#include "broadcast/info_broadcasters.h"

#include "common/protocol/headers.h"
#include "model/checksum.h"

namespace vmwp::broadcast {

namespace {

constexpr std::string_view kHostInfoError = "hostInfoBroadcastError";
constexpr std::string_view kVCenterError = "VCenterBroadCastError";

// A value as debug entries show it: its JSON text.
std::string DataText(const agent::JSONValue& v) {
  // A value that cannot be marshalled yields its error text in angle brackets, so a debug entry
  // never fails the run.
  auto text = v.Marshal();
  return text ? *text : "<" + text.error().Text() + ">";
}

}  // namespace

// --- host information ----------------------------------------------------------------------------

hostsInfoBroadcaster::hostsInfoBroadcaster(hosts::Manager& hm, std::string dataPath, std::string registrationPath,
                                           std::unique_ptr<checksum::ChecksumServ> checksumSrv,
                                           std::unique_ptr<clock::Clock> clockObj, logger::Log& log)
    : hm_(hm),
      dataPath_(std::move(dataPath)),
      registrationPath_(std::move(registrationPath)),
      checksumSrv_(std::move(checksumSrv)),
      clockObj_(std::move(clockObj)),
      log_(log) {}

// Returns an error just when the trees cannot be read; trouble with a single host is logged and
// the run still returns success to the loop.
Error hostsInfoBroadcaster::Broadcast(std::string_view tx, const Context&, agent::Client& client) {
  log_.Debug(tx, "hosts-info-broadcaster: retrieving host information...");
  auto servers = hm_.GetHostsInformation(std::string(tx));
  if (!servers) {
    log_.Debug(tx, "failed to get host information %v", servers.error());
    return Wrap(servers.error(), "failed to get host information");
  }

  agent::ExtraHeaders headers;
  const hosts::HostDataMap managed = hm_.GetAllHosts();
  // Read once per run: the JSON texts are built before the logger sees them, so without this check
  // every host would be marshalled even with debug off.
  const bool debug = log_.Enabled(logger::LogLevel::Debug);
  const std::string group(model::kGroupHostInfo);

  for (const resourceModel::vmware::Server& v : *servers) {
    for (const resourceModel::vmware::HostSystem& h : v.Hosts) {
      log_.Debug(tx, "hosts-info-broadcaster: sending host information with UUID %s", h.UUID);
      // A tree whose host is not (or no longer) managed is still sent, without identity.
      hosts::HostInformation d;
      if (auto it = managed.find(h.UUID); it != managed.end()) d = it->second.HostInformation;

      // The table is reused for all hosts of the run. All three entries are overwritten each time,
      // so no identity of the previous host can remain.
      headers[std::string(protocol::kEsxiHostID)] = h.UUID;
      headers[std::string(protocol::kIPAddress)] = d.HostIPAddress;
      headers[std::string(protocol::kRegID)] = d.RegID;

      // A fresh server wraps the single host: a vCenter tree with 3 hosts becomes 3 lists of one
      // server with one host. UUID and product come from the host, while the vCenter flag is taken
      // from the enclosing tree.
      resourceModel::vmware::Server s;
      s.UUID = h.UUID;
      s.Product = h.Product;
      s.GUID = d.GUID;
      s.Address = d.HostIPAddress;
      s.Hosts = {h};
      s.IsVCenter = v.IsVCenter;
      const resourceModel::vmware::Servers data{s};
      if (debug) {
        log_.Debug(tx, "hosts-info-broadcaster: sending host information with Data %v", DataText(data));
        log_.Debug(tx, "hosts-info-broadcaster: sending host information with Data with index 0 %v", DataText(s));
      }

      std::string sum;
      // The sum is taken over the same one-element list that is sent, so a change in another host
      // of the tree does not make this one count as changed.
      if (auto md5 = checksumSrv_->GetMD5OnData(data); md5) {
        sum = std::move(*md5);
      } else {
        log_.Error(tx, kHostInfoError, "Failed to get checksun value. Error : %v", md5.error());
      }
      const std::string& address = s.Address;
      if (!checksumSrv_->ValidateChange(tx, sum, group, address)) {
        if (debug)
          log_.Debug(tx, "No change detected for data : %+v for monitoring group type : %s and for esxiHost : %s",
                     DataText(data), group, address);
        continue;
      }
      if (debug)
        log_.Debug(tx, "change detected %v for data %+v for monitoring group type:  %s and for esxiHost : %s", true,
                   DataText(data), group, address);

      auto resp = client.SendJSONWithExtraHeader(tx, dataPath_, data, headers);
      // Leaving here, or on a status such as 503 below, skips the checksum update, so the stored
      // sum still describes the last accepted content.
      if (!resp) {
        log_.Error(tx, kHostInfoError, "Failed to send Host details. Error : %v", resp.error());
        continue;
      }
      if (resp->Status != 200) {
        log_.Error(tx, kHostInfoError, "Server Response status code : %d", resp->Status);
        continue;
      }
      // The slot's time is the moment of this accepted send.
      const Time sentAt = clockObj_->Now().UTC();
      // The core already has the message at this point, so a failed store is logged and does not
      // count as a failed send.
      if (Error err = checksumSrv_->SetChecksumData(tx, sum, sentAt, group, address); err) {
        log_.Error(tx, kHostInfoError, "Failed to update config file. Error : %v", err);
      }
    }
  }
  log_.Info(tx, "hosts-info-broadcaster: All host info broadcast completed,check log for failed broadcast");
  return {};
}

// --- vCenter information -------------------------------------------------------------------------

vcenterInfoBroadcaster::vcenterInfoBroadcaster(hosts::Manager& hm, std::string dataPath,
                                               std::string registrationPath,
                                               std::unique_ptr<vcenter::VCenterManager> vcenterManager,
                                               logger::Log& log)
    : hm_(hm),
      dataPath_(std::move(dataPath)),
      registrationPath_(std::move(registrationPath)),
      vcenterManager_(std::move(vcenterManager)),
      log_(log) {}

Error vcenterInfoBroadcaster::Broadcast(std::string_view tx, const Context&, agent::Client& client) {
  const hosts::HostDataMap managed = hm_.GetAllHosts();
  log_.Debug(tx, "Started Sending Vcenter Information");
  agent::ExtraHeaders headers;
  for (const auto& [key, d] : managed) {
    // The client is shared with the hosts service, which may replace it meanwhile; this copy
    // keeps it (and its session) alive until the message is built.
    std::shared_ptr<vmware::Client> c = d.Client;
    // Skips hosts that have no client yet and those connected directly to an ESXi host, which have
    // no vCenter to describe.
    if (!c || !c->IsVC()) continue;
    auto info = vcenterManager_->GetVCenterInfo(tx, *c);
    if (!info) {
      log_.Error(tx, kVCenterError, "failed to read vCenter information for UUID %s Error %+v", key, info.error());
      continue;
    }
    // Set after the read succeeded and overwritten for the next host. Two managed hosts behind one
    // vCenter give two messages, told apart by this key.
    headers[std::string(protocol::kVcenterID)] = key;
    auto resp = client.SendJSONWithExtraHeader(tx, dataPath_, *info, headers);
    if (!resp) {
      log_.Error(tx, kVCenterError, "failed to send information to agentcore for UUID %s Error %+v", key, resp.error());
      continue;
    }
    // Nothing is remembered about a send, so a refused message needs no undoing; the next run
    // reads and sends afresh.
    if (resp->Status != 200) {
      log_.Error(tx, kVCenterError, "Agent Core Returned NOT OK,Server Response status code : %d", resp->Status);
    }
  }
  log_.Debug(tx, "vcenter-Information-broadcaster: All Vcenter Info sent successfully check log for failed broadcast");
  return {};
}

}  // namespace vmwp::broadcast
