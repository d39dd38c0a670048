// Per-host vSphere clients: the logged-in connection the hosts service keeps for each managed
// host, and the factory that builds it.
//
// `Client` is what the rest of the plugin uses (hosts service, heartbeats, handlers).
// `ModernClientService` adds the accessors of the one concrete client, `modernClient`;
// `vCenterClient` wraps a `modernClient` connected to a vCenter server on behalf of one ESXi
// host behind it and forwards everything except the host/guest mapping.
//
// Lifetime: a client owns its vSphere session and logs it out when destroyed, or earlier through
// Logout. Every logout of a per-host client is bounded by kClientLogoutTimeout, so dropping a
// client whose server does not answer never holds its owner long. The hosts service drops and
// rebuilds clients, and logs out every client it built when it stops.
//
// Credentials: a host record with an empty user name or password gets no client (a connection
// without a login would pass the health check while every read fails).
//
// Thread-safety: a client may be used from several threads at once (broadcasters, request
// handlers, heartbeats); each call uses its own view and the connection is safe for concurrent
// calls. `Newclient` keeps no per-call state and may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/logger/logger.h"
#include "common/reactor/reactor.h"
#include "common/runtime/context.h"
#include "common/runtime/result.h"
#include "model/host.h"
#include "resourceModel/vmware/vmware.h"
#include "vsphere/async_http.h"
#include "vsphere/client.h"

namespace vmwp::vmware {

namespace rm = resourceModel::vmware;

// The reset-client queue: a client whose session was lost puts its host's uuid on it; the hosts
// service takes it and replaces that client. Hand-off (capacity 0).
using ResetClientChan = Chan<std::string>;

// Time limit of the logout of a per-host client (explicit or at destruction).
inline constexpr Duration kClientLogoutTimeout = std::chrono::seconds(3);

// Outcome of a health check: the status record is always filled, also next to an error.
struct HealthResult {
  rm::HostStatus Status;
  Error Err;
};
using HealthCallback = std::function<void(HealthResult)>;

class Client {
 public:
  virtual ~Client() = default;

  // The host/guest tree of the connected endpoint.
  virtual Result<rm::Server> BuildHostGuestMapping() = 0;
  // The client's vSphere connection (borrowed; valid while the client lives). Fakes may return
  // nullptr.
  virtual vsphere::Client* GOVClient() = 0;
  // `paths` of every object of the managed-object `types` below the root folder.
  virtual Result<std::vector<vsphere::ObjectContent>> GetHostInfo(const std::vector<std::string>& types,
                                                                  const std::vector<std::string>& paths) = 0;
  virtual Result<std::vector<rm::VirtualMachine>> GetVirtualMachines() = 0;
  // Health of the address the client is connected to.
  virtual HealthResult Health() = 0;
  // Host part of the SDK URL (the address connected to, with its port when it has one).
  virtual std::string Host() const = 0;
  // True when the connected endpoint reports API type "VirtualCenter".
  virtual bool IsVC() const = 0;
  // Health of another address (an ESXi host behind the vCenter this client is connected to).
  virtual HealthResult VCManagedHostHealth(const std::string& address) = 0;
  // The same checks without holding a thread while the server answers: Health() for an empty
  // `address`, VCManagedHostHealth(address) otherwise, ended within `limit` (a check still
  // unanswered then fails as timed out) or when the scope's context ends. `done` gets the
  // result once, on a thread of the I/O core; it is dropped when `scope` refuses the work (closed).
  // This default runs the blocking check on the scope's pool.
  virtual void HealthAsync(reactor::Scope& scope, const std::string& address, Duration limit, HealthCallback done) {
    (void)limit;
    scope.Run([this, address, done = std::move(done)] {
      done(address.empty() ? Health() : VCManagedHostHealth(address));
    });
  }
  // Ends the client's vSphere session now (bounded by kClientLogoutTimeout and by `ctx`); later
  // calls of the client fail and its destruction logs out nothing more. Safe to call more than
  // once and while other calls run.
  virtual Error Logout(const Context& ctx) {
    vsphere::Client* c = GOVClient();
    return c ? c->Logout(ctx) : Error();
  }
};

class ModernClientService : public Client {
 public:
  // Empty for a directly connected host; the ESXi host's own address for a host reached
  // through vCenter.
  virtual std::string GetAddress() const = 0;
  virtual std::string GetGUID() const = 0;
  // The SDK URL (it holds the credentials; printing it shows the redacted form).
  virtual const vsphere::Url& GetURL() const = 0;
  virtual std::string GetUuid() const = 0;
  // Same connection as GOVClient.
  virtual vsphere::Client* GetVmw() = 0;
};

// The per-host client factory.
class NewClientService {
 public:
  virtual ~NewClientService() = default;
  // A logged-in client for `host`: through its vCenter server when VCenterIP is set, otherwise
  // directly after detecting the host's API version (5.0 to 9.0 supported). Every vSphere call
  // of the client later runs under `ctx`.
  virtual Result<std::unique_ptr<Client>> NewClient(const Context& ctx, const model::Host& host,
                                                    ResetClientChan reset_client_ch) = 0;
};

// Builds a modern client for a host in a supported version range.
using ClientFactory =
    std::function<Result<std::unique_ptr<ModernClientService>>(const Context&, const model::Host&, ResetClientChan)>;

// One entry of the version table: an inclusive range of API versions and its factory.
struct VersionEntry {
  float minVersion = 0;
  float maxVersion = 0;
  ClientFactory factory;
};

class Newclient final : public NewClientService {
 public:
  // `probes` (borrowed, may be null) makes the clients' asynchronous health checks on the I/O
  // core; without it they block on the pool. `transport` (may be null) carries the clients' SOAP
  // calls, shared by all of them (one pool of connections, one TLS context); without it each
  // client makes its own.
  explicit Newclient(logger::Log& log, vsphere::AsyncHttpsClient* probes = nullptr,
                     std::shared_ptr<vsphere::RoundTripper> transport = nullptr);
  Newclient(const Newclient&) = delete;  // the table's factory refers to this instance
  Newclient& operator=(const Newclient&) = delete;

  Result<std::unique_ptr<Client>> NewClient(const Context& ctx, const model::Host& host,
                                            ResetClientChan reset_client_ch) override;

  // The version table (one entry: 5.0 to 9.0, the modern client); fixed at construction.
  const std::vector<VersionEntry>& VersionTable() const { return table_; }

 private:
  Result<std::unique_ptr<ModernClientService>> newModernClientService(const Context& ctx, const model::Host& host,
                                                                      ResetClientChan reset_client_ch);

  logger::Log& log_;
  vsphere::AsyncHttpsClient* probes_;
  std::shared_ptr<vsphere::RoundTripper> transport_;
  std::vector<VersionEntry> table_;
};

// The concrete client over one vSphere connection.
class modernClient final : public ModernClientService {
 public:
  modernClient(logger::Log& log, std::unique_ptr<vsphere::Client> vmw, vsphere::Url url, Context ctx,
               std::string guid, std::string uuid, std::string address, ResetClientChan reset_client_ch,
               vsphere::AsyncHttpsClient* probes = nullptr);
  ~modernClient() override;  // logs the session out

  Result<rm::Server> BuildHostGuestMapping() override;
  vsphere::Client* GOVClient() override { return vmw_.get(); }
  Result<std::vector<vsphere::ObjectContent>> GetHostInfo(const std::vector<std::string>& types,
                                                          const std::vector<std::string>& paths) override;
  Result<std::vector<rm::VirtualMachine>> GetVirtualMachines() override;
  HealthResult Health() override;
  std::string Host() const override { return url_.Host; }
  bool IsVC() const override;
  HealthResult VCManagedHostHealth(const std::string& address) override;
  void HealthAsync(reactor::Scope& scope, const std::string& address, Duration limit, HealthCallback done) override;

  std::string GetAddress() const override { return address_; }
  std::string GetGUID() const override { return guid_; }
  const vsphere::Url& GetURL() const override { return url_; }
  std::string GetUuid() const override { return uuid_; }
  vsphere::Client* GetVmw() override { return vmw_.get(); }

 private:
  logger::Log& log_;
  std::unique_ptr<vsphere::Client> vmw_;
  vsphere::Url url_;
  Context ctx_;
  std::string guid_;
  std::string uuid_;
  std::string address_;
  ResetClientChan resetClientCh_;
  vsphere::AsyncHttpsClient* probes_;  // borrowed; null: the blocking checks
};

// A client for one ESXi host reached through a vCenter server: holds a modern client connected
// to the vCenter and forwards to it, except for the host/guest mapping, which keeps only the
// ESXi host this client stands for.
class vCenterClient final : public ModernClientService {
 public:
  explicit vCenterClient(std::unique_ptr<ModernClientService> held) : held_(std::move(held)) {}

  Result<rm::Server> BuildHostGuestMapping() override;
  vsphere::Client* GOVClient() override { return held_->GOVClient(); }
  Result<std::vector<vsphere::ObjectContent>> GetHostInfo(const std::vector<std::string>& types,
                                                          const std::vector<std::string>& paths) override {
    return held_->GetHostInfo(types, paths);
  }
  Result<std::vector<rm::VirtualMachine>> GetVirtualMachines() override { return held_->GetVirtualMachines(); }
  HealthResult Health() override { return held_->Health(); }
  std::string Host() const override { return held_->Host(); }
  bool IsVC() const override { return held_->IsVC(); }
  HealthResult VCManagedHostHealth(const std::string& address) override {
    return held_->VCManagedHostHealth(address);
  }
  void HealthAsync(reactor::Scope& scope, const std::string& address, Duration limit, HealthCallback done) override {
    held_->HealthAsync(scope, address, limit, std::move(done));
  }

  std::string GetAddress() const override { return held_->GetAddress(); }
  std::string GetGUID() const override { return held_->GetGUID(); }
  const vsphere::Url& GetURL() const override { return held_->GetURL(); }
  std::string GetUuid() const override { return held_->GetUuid(); }
  vsphere::Client* GetVmw() override { return held_->GetVmw(); }

 private:
  std::unique_ptr<ModernClientService> held_;
};

// Opens a logged-in vSphere connection to `address` with the host record's credentials (both
// must be non-empty; otherwise the error's cause is "empty user name or password"). Errors
// name the addresses only ("Unable to parse url of IP ..." / "failed to create vmware client
// for host with IP : ..."). `url_out` receives the SDK URL. `transport`, when given, carries the
// connection's calls.
Result<std::unique_ptr<vsphere::Client>> connectHost(const Context& ctx, const model::Host& host,
                                                     const std::string& address, logger::Log* log,
                                                     vsphere::Url* url_out,
                                                     std::shared_ptr<vsphere::RoundTripper> transport = nullptr);

// The configuration's allowUnverifiedHostCertificates (false while no configuration is loaded).
bool allowUnverifiedHostCertificates();

}  // namespace vmwp::vmware
