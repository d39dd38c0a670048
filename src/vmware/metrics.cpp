#include "vmware/metrics.h"

#include <pugixml.hpp>

#include <sstream>

#include "common/runtime/format.h"
#include "vmware/client.h"
#include "vmware/xml_util.h"
#include "vmware/convert.h"
#include "vsphere/http.h"
#include "vsphere/url.h"

namespace vmwp::vmware {

namespace {

constexpr const char* kSoapEnvelopeNS = "http://schemas.xmlsoap.org/soap/envelope/";

// --- records of the hand-built service-content request ---------------------------------------

struct TypeValue {
  std::string Type;   // attribute "type"
  std::string Value;  // character data
};
struct ThisRequest {  // element "_this"
  std::string XMLNS;
  TypeValue TV;
};
struct ServiceContentRequest {  // element "RetrieveServiceContent"
  std::string XMLNS;
  ThisRequest This;
};
struct SoapBody {  // element "Body"
  std::string XMLNS;
  ServiceContentRequest Method;
};
struct APIVersionRequest {  // element "Envelope"
  std::string XMLNS;
  SoapBody Body;
};

pugi::xml_node element(pugi::xml_node parent, const char* name, const std::string& xmlns) {
  pugi::xml_node n = parent.append_child(name);
  if (!xmlns.empty()) n.append_attribute("xmlns") = xmlns.c_str();
  return n;
}

std::string encode(const APIVersionRequest& req) {
  pugi::xml_document doc;
  pugi::xml_node env = element(doc, "Envelope", req.XMLNS);
  pugi::xml_node body = element(env, "Body", req.Body.XMLNS);
  pugi::xml_node method = element(body, "RetrieveServiceContent", req.Body.Method.XMLNS);
  pugi::xml_node self = element(method, "_this", req.Body.Method.This.XMLNS);
  if (!req.Body.Method.This.TV.Type.empty()) self.append_attribute("type") = req.Body.Method.This.TV.Type.c_str();
  self.text().set(req.Body.Method.This.TV.Value.c_str());
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration);
  return out.str();
}

using xml::child;
using xml::localName;

// Cancels its context when it goes out of scope.
struct CancelOnExit {
  CancelFunc cancel;
  ~CancelOnExit() { cancel(); }
};

}  // namespace

std::string APIVersionRequestXML() {
  APIVersionRequest req;
  req.XMLNS = kSoapEnvelopeNS;
  req.Body.Method.XMLNS = "urn:vim25";
  req.Body.Method.This.TV = TypeValue{"ServiceInstance", "ServiceInstance"};
  return encode(req);
}

Result<std::string> ParseServiceContentAPIVersion(std::string_view xml) {
  pugi::xml_document doc;
  pugi::xml_parse_result pr = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!pr) {
    if (pr.status == pugi::status_no_document_element) return Error::New("EOF");
    return Errorf("XML syntax error at offset %d: %s", static_cast<long long>(pr.offset), pr.description());
  }
  pugi::xml_node returnval =
      child(child(child(doc.document_element(), "Body"), "RetrieveServiceContentResponse"), "returnval");
  return std::string(child(child(returnval, "about"), "apiVersion").text().get());
}

Result<std::string> metrics::APIVersion(const model::Host& host) {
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
  auto resp = vsphere::ProbeHttpsClient().Post(Context::Background(), anonymous, APIVersionRequestXML(),
                                               "text/xml; charset=\"utf-8\"", allowUnverifiedHostCertificates());
  if (!resp) {
    return Errorf("failed to create vmware client for host with IP : %s vcenterIP %v and the error is %v",
                  host.Address, host.VCenterIP, resp.error());
  }
  return ParseServiceContentAPIVersion(resp->Body);
}

Result<std::unique_ptr<vsphere::Client>> metrics::NewClient(const Context& ctx, const model::Host& host) {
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
                                                                 const model::Host&,
                                                                 const std::vector<std::string>& paths) {
  auto view = conn.CreateContainerView(ctx, conn.Content().RootFolder, {"HostSystem"}, true);
  if (!view) return view.error();
  auto hosts = conn.RetrieveView(ctx, *view, "HostSystem", paths);
  // The view is destroyed on both paths: a view left behind would live as long as the session.
  Error destroyed = conn.DestroyView(ctx, *view);
  if (!hosts) return hosts.error();
  if (destroyed) return destroyed;
  return hosts;
}

Result<std::map<std::string, std::string>> metrics::ValidateCredential(
    const resourceModel::agent::Credential& credential) {
  auto [ctx, cancel] = WithCancel(Context::Background());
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
