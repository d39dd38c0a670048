/*
 * Turns a host record into a logged-in vSphere client and answers health checks for hosts.
 * NewClient checks the credentials, then either connects to the record's vCenter server and wraps
 * that client, or detects the API version and lets the matching table entry build a direct one;
 * both paths open their connection through connectHost. Health checks do not use that connection:
 * they fetch a document over HTTPS from the address in question, and healthOf turns the answer or
 * error into a status for the blocking and the asynchronous form alike.
 */
#include "vmware/client.h"

#include "common/runtime/format.h"
#include "config/config.h"
#include "vsphere/api_version.h"
#include "vsphere/http.h"
#include "vsphere/url.h"

namespace vmwp::vmware {

// Asks for the configuration at each call and keeps no copy, so a connect or probe started later
// follows whatever is loaded by then.
bool allowUnverifiedHostCertificates() {
  auto cfg = config::sConfig().Get();
  return cfg && cfg->AllowUnverifiedHostCertificates;
}

namespace {

// A record without both credentials would connect without logging in: such a connection passes
// the health check (it needs no session) while every read fails.
Error checkCredentials(const model::Host& host) {
  // One missing part is enough to refuse: a user name with an empty password fails just as a
  // record with neither. The empty Error returned here means success.
  if (!host.Username.empty() && !host.Password.empty()) return {};
  return Errorf("failed to create vmware client for host with IP : %s vcenterIP %v and the error is %v", host.Address,
                host.VCenterIP, "empty user name or password");
}

}  // namespace

Result<std::unique_ptr<vsphere::Client>> connectHost(const Context& ctx, const model::Host& host,
                                                     const std::string& address, logger::Log* log,
                                                     vsphere::Url* url_out,
                                                     std::shared_ptr<vsphere::RoundTripper> transport) {
  // NewClient has already checked this, but connectHost can also be called on its own, so it keeps
  // the rule itself.
  if (Error err = checkCredentials(host); err) return err;
  // `address` may be the vCenter server and not host.Address; the record's one pair of credentials
  // is used for either.
  auto url = vsphere::SdkURL(address, host.Username, host.Password);
  if (!url) {
    return Errorf("Unable to parse url of IP %v ,password and username not shown because of security reasons",
                  address);
  }
  vsphere::Options opts;
  opts.Insecure = allowUnverifiedHostCertificates();
  opts.Log = log;
  opts.LogoutTimeout = kClientLogoutTimeout;
  opts.Transport = std::move(transport);
  auto conn = vsphere::Client::Connect(ctx, *url, opts);
  if (!conn) {
    return Errorf("failed to create vmware client for host with IP : %s vcenterIP %v and the error is %v",
                  host.Address, host.VCenterIP, conn.error());
  }
  // Written only after a successful connect, so on an error the caller's Url keeps its old value.
  // Null means the caller does not want it.
  if (url_out) *url_out = *url;
  return std::move(*conn);
}

// --- Newclient -------------------------------------------------------------------------------

Newclient::Newclient(logger::Log& log, vsphere::AsyncHttpsClient* probes,
                     std::shared_ptr<vsphere::RoundTripper> transport)
    : log_(log), probes_(probes), transport_(std::move(transport)) {
  // Both bounds are exact as floats, so the inclusive comparison in NewClient accepts 5.0 and 9.0
  // themselves.
  table_.push_back(VersionEntry{5.0f, 9.0f, [this](const Context& ctx, const model::Host& host, ResetClientChan ch) {
                                  return newModernClientService(ctx, host, std::move(ch));
                                }});
}

// The direct path, reached through the version table: it connects to host.Address and passes an
// empty address on, which marks the client as not behind a vCenter server.
Result<std::unique_ptr<ModernClientService>> Newclient::newModernClientService(const Context& ctx,
                                                                              const model::Host& host,
                                                                              ResetClientChan reset_client_ch) {
  vsphere::Url url;
  auto conn = connectHost(ctx, host, host.Address, &log_, &url, transport_);
  if (!conn) return conn.error();
  return std::unique_ptr<ModernClientService>(std::make_unique<modernClient>(
      log_, std::move(*conn), std::move(url), ctx, host.GUID, host.UUID, "", std::move(reset_client_ch), probes_));
}

// The first failure ends the call. In particular, a record with a vCenter server that cannot be
// reached is not tried directly at its own address.
Result<std::unique_ptr<Client>> Newclient::NewClient(const Context& ctx, const model::Host& host,
                                                     ResetClientChan reset_client_ch) {
  // The record renders without its password; the user name is hidden here as well.
  model::Host shown = host;
  // Changed on the copy only, since `host` must keep the real name for the login. An empty name is
  // left empty, so the log still shows that it was missing.
  if (!shown.Username.empty()) shown.Username = "[hidden]";
  log_.Debug("", "NewClient vmware host %+v", shown);
  // Refused before any request (the version detection needs no login).
  if (Error err = checkCredentials(host); err) return err;

  // This path skips version detection and the table. The connection goes to VCenterIP, while
  // host.Address is only stored, as the ESXi host that the client stands for.
  if (!host.VCenterIP.empty()) {
    vsphere::Url url;
    auto conn = connectHost(ctx, host, host.VCenterIP, &log_, &url, transport_);
    if (!conn) return conn.error();
    auto held = std::make_unique<modernClient>(log_, std::move(*conn), std::move(url), ctx, host.GUID, host.UUID,
                                               host.Address, std::move(reset_client_ch), probes_);
    return std::unique_ptr<Client>(std::make_unique<vCenterClient>(std::move(held)));
  }

  auto version = vsphere::DetectAPIVersion(ctx, host.Address, allowUnverifiedHostCertificates());
  if (!version) return Wrap(version.error(), "failed to detect API version");
  for (const VersionEntry& e : table_) {
    // The first entry whose range holds the version wins: 6.7 lies within 5.0 to 9.0 and is taken,
    // while 4.1 matches nothing and ends in the unsupported-version error below.
    if (e.minVersion <= *version && *version <= e.maxVersion) {
      log_.Debug("", "detected version %.1f for host %q", *version, host.Address);
      auto c = e.factory(ctx, host, reset_client_ch);
      // A factory that fails ends the search; later entries are not tried.
      if (!c) return c.error();
      return std::unique_ptr<Client>(std::move(*c));
    }
  }
  return Errorf("unsupported ESXi API version %.1f", *version);
}

// --- modernClient ----------------------------------------------------------------------------

modernClient::modernClient(logger::Log& log, std::unique_ptr<vsphere::Client> vmw, vsphere::Url url, Context ctx,
                           std::string guid, std::string uuid, std::string address, ResetClientChan reset_client_ch,
                           vsphere::AsyncHttpsClient* probes)
    : log_(log),
      vmw_(std::move(vmw)),
      url_(std::move(url)),
      ctx_(std::move(ctx)),
      guid_(std::move(guid)),
      uuid_(std::move(uuid)),
      address_(std::move(address)),
      resetClientCh_(std::move(reset_client_ch)),
      probes_(probes) {}

// The connection's own destructor logs the session out (bounded by its logout time limit, and
// also when ctx_ is already cancelled).
modernClient::~modernClient() = default;

// A client without a connection answers false instead of dereferencing null.
bool modernClient::IsVC() const { return vmw_ && vmw_->IsVC(); }

namespace {

// The status a probe of `address` comes to: its answer, or the error that stopped it.
HealthResult healthOf(const std::string& address, const Result<vsphere::HttpResponse>& resp) {
  HealthResult r;
  r.Status.Type = rm::kHostTypeESXi;
  r.Status.Address = address;
  auto fail = [&](Error err) {
    r.Status.State = rm::kPoweredOff;
    // The text is taken before the next line moves `err` away; the other order could leave the
    // status without its message.
    r.Status.Error = err.Text();
    r.Err = std::move(err);
    return r;
  };
  if (!resp) return fail(resp.error());
  // Only codes below 300 count as powered on: 200 does, while a redirect such as 302 or a 503
  // gives powered off together with an error naming the code.
  if (resp->StatusCode < 300) {
    r.Status.State = rm::kPoweredOn;
    return r;
  }
  return fail(Errorf("unexpected response code %d", resp->StatusCode));
}

// The WSDL document a probe of `address` asks for.
Result<vsphere::Url> probeURL(const std::string& address) {
  // Built without credentials, because the probe needs no login. The error below can therefore
  // quote the address and the parser's text without exposing a password.
  auto base = vsphere::SdkURL(address, "", "");
  if (!base) return Errorf("invalid address %q: %s", address, base.error().Text());
  return base->WithPath("/sdk/vimService.wsdl");
}

// Holds the calling thread until the probe ends and passes no time limit of its own, unlike
// HealthAsync. An address that does not parse becomes a failed result without any request.
HealthResult probeHealth(const Context& ctx, const std::string& address) {
  auto url = probeURL(address);
  if (!url) return healthOf(address, url.error());
  return healthOf(address, vsphere::ProbeHttpsClient().Get(ctx, *url, allowUnverifiedHostCertificates()));
}

}  // namespace

// Runs under the context stored at construction, whereas the probe started by HealthAsync runs
// under the scope's context.
HealthResult modernClient::Health() { return probeHealth(ctx_, Host()); }

HealthResult modernClient::VCManagedHostHealth(const std::string& address) { return probeHealth(ctx_, address); }

void modernClient::HealthAsync(reactor::Scope& scope, const std::string& address, Duration limit,
                               HealthCallback done) {
  // Must come before the address is resolved: the default implementation handles an empty address
  // itself. It also ignores `limit`.
  if (probes_ == nullptr) {
    Client::HealthAsync(scope, address, limit, std::move(done));
    return;
  }
  const std::string target = address.empty() ? Host() : address;
  auto url = probeURL(target);
  // A bad address is answered right here, before HealthAsync returns, so `done` must be ready to
  // run during the call.
  if (!url) {
    done(healthOf(target, url.error()));
    return;
  }
  // The callback owns copies of all it needs and does not capture `this`, so it touches nothing of
  // the client when the answer arrives. The default implementation does capture `this`.
  probes_->Get(scope.context(), *url, allowUnverifiedHostCertificates(), limit,
               [target, done = std::move(done)](Result<vsphere::HttpResponse> resp) { done(healthOf(target, resp)); });
}

}  // namespace vmwp::vmware
