#include "vmware/metrics.h"

#include "common/runtime/format.h"
#include "vmware/client.h"
#include "vmware/convert.h"
#include "vsphere/api_version.h"
#include "vsphere/http.h"
#include "vsphere/url.h"

namespace vmwp::vmware {

namespace {

// Cancels its context when it goes out of scope.
struct CancelOnExit {
  CancelFunc cancel;
  ~CancelOnExit() { cancel(); }
};

}  // namespace

Result<std::string> metrics::APIVersion(const model::Host& host) {
  return APIVersionUnder(Context::Background(), host);
}

Result<std::string> metrics::APIVersionUnder(const Context& ctx, const model::Host& host) {
  auto url = vsphere::SdkURL(host.Address, host.Username, host.Password);
  if (!url) {
    return Errorf("Unable to parse url of IP %v ,password and username not shown because of security reasons",
                  host.Address);
  }
  // The service content is readable without logging in: the credentials stay out of this
  // request (no basic authorization header), so they never go to a server for nothing.
  vsphere::Url anonymous = *url;
  anonymous.User.clear();
  anonymous.Password.clear();
  anonymous.HasUserInfo = false;
  auto resp = vsphere::ProbeHttpsClient().Post(ctx, anonymous, vsphere::APIVersionRequestXML(),
                                               "text/xml; charset=\"utf-8\"", allowUnverifiedHostCertificates());
  if (!resp) {
    return Errorf("failed to create vmware client for host with IP : %s vcenterIP %v and the error is %v",
                  host.Address, host.VCenterIP, resp.error());
  }
  return vsphere::ParseServiceContentAPIVersion(std::move(resp->Body));
}

Result<std::unique_ptr<vsphere::Client>> metrics::NewClient(const Context& ctx, const model::Host& host) {
  return NewClientWithContent(ctx, host, nullptr);
}

Result<std::unique_ptr<vsphere::Client>> metrics::NewClientWithContent(
    const Context& ctx, const model::Host& host, std::shared_ptr<const vsphere::ServiceContent> content) {
  const std::string& address = host.VCenterIP.empty() ? host.Address : host.VCenterIP;
  auto url = vsphere::SdkURL(address, host.Username, host.Password);
  if (!url) {
    return Errorf(
        "Unable to parse url of IP %v vcenterIP %v ,password and username not shown because of security reasons "
        "and the error is %v",
        host.Address, host.VCenterIP, url.error());
  }
  vsphere::Options opts;
  opts.Insecure = allowUnverifiedHostCertificates();
  opts.Log = &log_;
  // Short-lived sessions share the process-wide HTTPS client and its idle connections with the
  // version requests, so collecting a host costs no new TLS handshake while a connection to
  // its server is open (the session lives in the client's cookie, not in the connection).
  opts.Transport = std::shared_ptr<vsphere::RoundTripper>(std::shared_ptr<void>(), &vsphere::ProbeHttpsClient());
  opts.Content = std::move(content);
  auto conn = vsphere::Client::Connect(ctx, *url, opts);
  if (!conn) {
    return Errorf("failed to create vmware client for host with IP : %s vcenterIP %v, error is %v", host.Address,
                  host.VCenterIP, conn.error());
  }
  if (!*conn) {
    return Errorf("failed to create vmware client for host with IP : %s vcenterIP %v, error is %v", host.Address,
                  host.VCenterIP, Error::New("no connection"));
  }
  return std::move(*conn);
}

Result<std::vector<vsphere::ObjectContent>> metrics::HostSystems(const Context& ctx, vsphere::Client& conn,
                                                                 const model::Host& host,
                                                                 const std::vector<std::string>& paths) {
  return HostSystemsReading(ctx, conn, host, paths, {});
}

Result<std::vector<vsphere::ObjectContent>> metrics::HostSystemsReading(const Context& ctx, vsphere::Client& conn,
                                                                        const model::Host&,
                                                                        const std::vector<std::string>& paths,
                                                                        const std::vector<std::string>& read) {
  auto view = conn.CreateContainerView(ctx, conn.Content().RootFolder, {"HostSystem"}, true);
  if (!view) return view.error();
  vsphere::RetrieveOptions options;
  options.Read = read;
  auto hosts = conn.RetrieveView(ctx, *view, "HostSystem", paths, std::move(options));
  // The view is destroyed on both paths: a view left behind would live as long as the session.
  Error destroyed = conn.DestroyView(ctx, *view);
  if (!hosts) return hosts.error();
  if (destroyed) return destroyed;
  return hosts;
}

Result<std::map<std::string, std::string>> metrics::ValidateCredential(
    const resourceModel::agent::Credential& credential) {
  return ValidateCredential(Context::Background(), credential);
}

Result<std::map<std::string, std::string>> metrics::ValidateCredential(
    const Context& parent, const resourceModel::agent::Credential& credential) {
  auto [ctx, cancel] = WithCancel(parent);
  CancelOnExit guard{cancel};

  model::Host host;
  host.Address = credential.Address;
  host.Username = credential.Username;
  host.Password = credential.Password;
  auto conn = NewClient(ctx, host);
  if (!conn) return conn.error();

  auto hosts = HostSystems(ctx, **conn, host, {"summary", "runtime", "config", "hardware", "datastore", "vm", "network"});
  if (!hosts) return hosts.error();
  std::map<std::string, std::string> out;
  for (const vsphere::ObjectContent& h : *hosts) out[h.String("summary.config.name")] = GetNameByIPs(h);
  return out;
}

std::unique_ptr<Metrics> NewMetrics(logger::Log& log) { return std::make_unique<metrics>(log); }

}  // namespace vmwp::vmware
