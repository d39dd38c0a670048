// The stateless vSphere service used by collectors and request handlers: short-lived
// connections, the API version read from the service content, host-system retrieval and
// credential validation.
//
// Each NewClient call opens its own login session for one collection. The returned connection
// owns that session and logs it out when it is released, so collections leave no session
// behind on the server.
//
// Thread-safety: one instance may serve any number of callers at once.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/logger/logger.h"
#include "common/runtime/context.h"
#include "common/runtime/result.h"
#include "model/host.h"
#include "resourceModel/agent/credential.h"
#include "vsphere/client.h"

namespace vmwp::vmware {

class Metrics {
 public:
  virtual ~Metrics() = default;

  // "about"/"apiVersion" of the host at Address (not VCenterIP), read with a hand-built
  // RetrieveServiceContent request without logging in. May be empty.
  virtual Result<std::string> APIVersion(const model::Host& host) = 0;
  // As APIVersion, ended early when `ctx` ends (a stop). Implementations without a way to end
  // it early read as APIVersion does.
  virtual Result<std::string> APIVersionUnder(const Context& ctx, const model::Host& host) {
    (void)ctx;
    return APIVersion(host);
  }
  // `paths` of every HostSystem below the connection's root folder, in server order. `host` is
  // not read.
  virtual Result<std::vector<vsphere::ObjectContent>> HostSystems(const Context& ctx, vsphere::Client& conn,
                                                                  const model::Host& host,
                                                                  const std::vector<std::string>& paths) = 0;
  // As HostSystems, reading only the parts of the properties on `read` (paths below the
  // requested ones, see vsphere::RetrieveOptions::Read; empty reads everything).
  // Implementations without the shortcut read everything.
  virtual Result<std::vector<vsphere::ObjectContent>> HostSystemsReading(const Context& ctx, vsphere::Client& conn,
                                                                         const model::Host& host,
                                                                         const std::vector<std::string>& paths,
                                                                         const std::vector<std::string>& read) {
    (void)read;
    return HostSystems(ctx, conn, host, paths);
  }
  // A new logged-in connection to VCenterIP when set, else to Address. Releasing it logs out.
  virtual Result<std::unique_ptr<vsphere::Client>> NewClient(const Context& ctx, const model::Host& host) = 0;
  // As NewClient, given the service content that a connection to the same server read moments
  // ago: the new connection logs in without reading it again. Implementations without the
  // shortcut connect as NewClient does.
  virtual Result<std::unique_ptr<vsphere::Client>> NewClientWithContent(
      const Context& ctx, const model::Host& host, std::shared_ptr<const vsphere::ServiceContent> content) {
    (void)content;
    return NewClient(ctx, host);
  }
  // Logs in with the credential and returns each host system's name with its management
  // address text.
  virtual Result<std::map<std::string, std::string>> ValidateCredential(
      const resourceModel::agent::Credential& credential) = 0;
  // As ValidateCredential, ending early (logged out) when `ctx` ends. Implementations without
  // the cancellation validate as ValidateCredential does.
  virtual Result<std::map<std::string, std::string>> ValidateCredential(
      const Context& ctx, const resourceModel::agent::Credential& credential) {
    (void)ctx;
    return ValidateCredential(credential);
  }
};

class metrics final : public Metrics {
 public:
  explicit metrics(logger::Log& log) : log_(log) {}

  Result<std::string> APIVersion(const model::Host& host) override;
  Result<std::string> APIVersionUnder(const Context& ctx, const model::Host& host) override;
  Result<std::vector<vsphere::ObjectContent>> HostSystems(const Context& ctx, vsphere::Client& conn,
                                                          const model::Host& host,
                                                          const std::vector<std::string>& paths) override;
  Result<std::vector<vsphere::ObjectContent>> HostSystemsReading(const Context& ctx, vsphere::Client& conn,
                                                                 const model::Host& host,
                                                                 const std::vector<std::string>& paths,
                                                                 const std::vector<std::string>& read) override;
  Result<std::unique_ptr<vsphere::Client>> NewClient(const Context& ctx, const model::Host& host) override;
  Result<std::unique_ptr<vsphere::Client>> NewClientWithContent(
      const Context& ctx, const model::Host& host, std::shared_ptr<const vsphere::ServiceContent> content) override;
  Result<std::map<std::string, std::string>> ValidateCredential(
      const resourceModel::agent::Credential& credential) override;
  Result<std::map<std::string, std::string>> ValidateCredential(
      const Context& ctx, const resourceModel::agent::Credential& credential) override;

 private:
  logger::Log& log_;
};

std::unique_ptr<Metrics> NewMetrics(logger::Log& log);

}  // namespace vmwp::vmware
