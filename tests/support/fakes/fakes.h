// Test fakes of the plugin's seams: the agent client, the per-host vSphere client and its
// factory, and the web-function service. Each records what it was asked and answers as told.
// Thread-safe: the components under test call them from several tasks.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "util/agent/client.h"
#include "vmware/client.h"
#include "webfunction/webfunction.h"

namespace vmwp::fakes {

// Replaces the plugin's outward connections with in-memory objects that a test steers through
// function hooks or setters. FakeNewClientService hands out a FakeVmwareClient unless its make
// hook builds something else, and FakeWebFunction serves its host list as JSON text that its own
// DecryptData can parse. Mutexes guard the recorded calls, the stored queue and the host list, and
// the counters are atomic. The hooks are read without a lock, so set them before other tasks start
// calling.
struct AgentCall {
  std::string op;  // "SendJSON", "SendJSONWithExtraHeader", "SendHeartBeatToAgentCore", "Send"
  std::string tx, path, payload;  // payload: the JSON text (or bytes)
  agent::ExtraHeaders extra;
};

// The send methods differ only in the AgentCall they build; Record stores it and decides the
// outcome. The two setters at the end ignore their argument.
class FakeAgentClient final : public agent::Client {
 public:
  // Decides the status of each call (default 200); may also set the answer's body.
  std::function<int(const AgentCall&, std::string& body)> answer;
  // When set, the call fails with this error instead.
  std::function<Error(const AgentCall&)> fail;

  // Returns a copy, so a test can walk through it while other tasks go on adding calls.
  std::vector<AgentCall> Calls() {
    std::lock_guard<std::mutex> lk(mu_);
    return calls_;
  }
  std::vector<AgentCall> CallsTo(const std::string& path) {
    std::vector<AgentCall> out;
    // Filters a snapshot and takes no lock here, because Calls locks the mutex itself and a
    // std::mutex must not be locked twice by one thread. Paths must match exactly; the order of
    // the calls is kept.
    for (auto& c : Calls())
      if (c.path == path) out.push_back(c);
    return out;
  }

  Result<protocol::Response> SendJSON(std::string_view tx, std::string_view path, const agent::JSONValue& v) override {
    return Record({"SendJSON", std::string(tx), std::string(path), Text(v), {}});
  }
  Result<protocol::Response> SendJSONWithExtraHeader(std::string_view tx, std::string_view path,
                                                     const agent::JSONValue& v,
                                                     const agent::ExtraHeaders& extra) override {
    return Record({"SendJSONWithExtraHeader", std::string(tx), std::string(path), Text(v), extra});
  }
  Result<protocol::Response> SendHeartBeatToAgentCore(std::string_view tx, std::string_view path,
                                                      const agent::JSONValue& v,
                                                      const agent::ExtraHeaders& extra) override {
    return Record({"SendHeartBeatToAgentCore", std::string(tx), std::string(path), Text(v), extra});
  }
  Result<protocol::Response> Send(std::string_view tx, std::string_view path, std::string_view bytes) override {
    return Record({"Send", std::string(tx), std::string(path), std::string(bytes), {}});
  }
  Result<protocol::Response> SendRequest(std::string_view tx, std::string_view path, protocol::Request) override {
    // The request itself is dropped, so a test sees the transaction and path of such a call but an
    // empty payload.
    return Record({"SendRequest", std::string(tx), std::string(path), "", {}});
  }
  void DataPersist(bool) override {}
  void SetUserAgent(std::string) override {}

 private:
  static std::string Text(const agent::JSONValue& v) {
    auto r = v.Marshal();
    // A value that cannot be encoded is still recorded, with this marker as its payload.
    return r ? *r : std::string("<encode error>");
  }
  Result<protocol::Response> Record(AgentCall c) {
    {
      // The lock ends with this block, before the hooks run. A hook may therefore call Calls()
      // without a deadlock, and it finds the current call already in the list.
      std::lock_guard<std::mutex> lk(mu_);
      calls_.push_back(c);
    }
    if (fail) {
      // An Error that tests false lets the call go on to the normal answer, so the hook can fail
      // chosen calls only, for example by path.
      if (Error e = fail(c); e) return e;
    }
    protocol::Response r;
    std::string body;
    // The hook fills body while it picks the status, so it has to run before body is looked at.
    // Without a hook the status is 200 and the body stays as constructed.
    r.Status = answer ? answer(c, body) : 200;
    if (!body.empty()) r.Body = body;
    return r;
  }
  std::mutex mu_;
  std::vector<AgentCall> calls_;
};

// Without hooks it acts as a reachable host with no objects and no virtual machines. The is_vc
// flag changes nothing but what IsVC returns.
class FakeVmwareClient final : public vmware::Client {
 public:
  explicit FakeVmwareClient(std::string host, bool is_vc = false) : host_(std::move(host)), is_vc_(is_vc) {}

  std::function<vmware::HealthResult()> health;  // default: powered on
  std::function<Result<std::vector<vsphere::ObjectContent>>()> hostInfo;
  std::function<Result<resourceModel::vmware::Server>()> mapping;
  // Counts Health and VCManagedHostHealth together, since both go through Check.
  std::atomic<int> healthChecks{0};

  Result<resourceModel::vmware::Server> BuildHostGuestMapping() override {
    if (mapping) return mapping();
    resourceModel::vmware::Server s;
    s.Address = host_;
    return s;
  }
  // There is no vSphere session behind the fake, so code that needs the raw client cannot run
  // against it.
  vsphere::Client* GOVClient() override { return nullptr; }
  Result<std::vector<vsphere::ObjectContent>> GetHostInfo(const std::vector<std::string>&,
                                                          const std::vector<std::string>&) override {
    if (hostInfo) return hostInfo();
    return std::vector<vsphere::ObjectContent>{};
  }
  Result<std::vector<resourceModel::vmware::VirtualMachine>> GetVirtualMachines() override {
    return std::vector<resourceModel::vmware::VirtualMachine>{};
  }
  vmware::HealthResult Health() override { return Check(host_); }
  std::string Host() const override { return host_; }
  bool IsVC() const override { return is_vc_; }
  vmware::HealthResult VCManagedHostHealth(const std::string& address) override { return Check(address); }

 private:
  vmware::HealthResult Check(const std::string& address) {
    ++healthChecks;
    // The hook is not told the address, so it gives the same kind of answer for the host itself
    // and for a managed one. The check has been counted by then.
    if (health) return health();
    vmware::HealthResult r;
    r.Status.Type = "ESXi";
    r.Status.Address = address;
    r.Status.State = "poweredOn";
    return r;
  }
  std::string host_;
  bool is_vc_;
};

class FakeNewClientService final : public vmware::NewClientService {
 public:
  // Builds the client of a host; default: a healthy FakeVmwareClient for host.Address.
  std::function<Result<std::unique_ptr<vmware::Client>>(const model::Host&)> make;
  // Counts attempts, including those that end in an error.
  std::atomic<int> made{0};

  // The reset-client queue the last client was given.
  vmware::ResetClientChan LastResetQueue() {
    std::lock_guard<std::mutex> lk(mu_);
    return reset_;
  }

  Result<std::unique_ptr<vmware::Client>> NewClient(const Context&, const model::Host& host,
                                                    vmware::ResetClientChan reset) override {
    {
      // The queue is stored before the client is built, so LastResetQueue shows it even when
      // building fails. The lock is released before make runs, which lets the hook call
      // LastResetQueue.
      std::lock_guard<std::mutex> lk(mu_);
      reset_ = reset;
    }
    ++made;
    // A make hook replaces the check for an empty address as well as the default client.
    if (make) return make(host);
    if (host.Address.empty()) return Error::New("empty address");
    return std::unique_ptr<vmware::Client>(std::make_unique<FakeVmwareClient>(host.Address));
  }

 private:
  std::mutex mu_;
  vmware::ResetClientChan reset_;
};

class FakeWebFunction final : public webfunction::WebFunctionService {
 public:
  // The host lists returned by successive fetches (the last one repeats); an error fails a fetch.
  void SetHosts(std::vector<model::Host> hosts) {
    // The list is replaced and the error cleared under one lock, so a fetch running at the same
    // time sees either the old state or the new one, not a mixture.
    std::lock_guard<std::mutex> lk(mu_);
    hosts_ = std::move(hosts);
    err_ = Error();
  }
  void SetError(Error e) {
    std::lock_guard<std::mutex> lk(mu_);
    // The host list is kept, but fetches fail until SetHosts clears the error.
    err_ = std::move(e);
  }
  std::atomic<int> fetches{0};

  Result<nlohmann::json> DecryptData(const std::string&, const std::string& encrypted) override {
    // Nothing is decrypted: the text is taken as plain JSON. Malformed text makes parse throw
    // instead of returning an error Result.
    return nlohmann::json::parse(encrypted);
  }
  Result<std::string> GetHostsDetails(const std::string&, agent::Client&, const config::Config&) override {
    // Counted before the error is looked at, so failed fetches are included.
    ++fetches;
    std::lock_guard<std::mutex> lk(mu_);
    if (err_) return err_;
    auto text = json::Marshal(hosts_);
    return *text;
  }

 private:
  std::mutex mu_;
  std::vector<model::Host> hosts_;
  Error err_;
};

// Hosts made with the defaults share registration id, key name, user name and password; pass regid
// or key where a test needs them to differ. An empty address makes FakeNewClientService refuse the
// host by default.
inline model::Host MakeHost(const std::string& uuid, const std::string& address, const std::string& regid = "r",
                            const std::string& key = "k") {
  model::Host h;
  h.UUID = uuid;
  h.Address = address;
  h.RegID = regid;
  h.KeyName = key;
  h.Username = "user";
  h.Password = "secret";
  return h;
}

}  // namespace vmwp::fakes
