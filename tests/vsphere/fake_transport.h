// Test helper: a transport that answers SOAP calls from per-method handlers (recorded answers,
// built answers, failures) and remembers every request.
#pragma once

#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "vsphere/http.h"

namespace vmwp::testing {

// The directory comes from the VMWP_VSPHERE_TESTDATA macro, which the build has to define as a
// string. A file that can't be opened raises no error here: the result is an empty string.
inline std::string ReadTestdata(const std::string& name) {
  std::string path = VMWP_VSPHERE_TESTDATA;
  path += '/';
  path += name;
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A SOAP answer with `inner` as the content of <MethodResponse>.
inline std::string SoapAnswer(const std::string& method, const std::string& inner) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><soapenv:Envelope "
         "xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><soapenv:Body><" +
         method + "Response xmlns=\"urn:vim25\">" + inner + "</" + method +
         "Response></soapenv:Body></soapenv:Envelope>";
}

// `type` fills both the detail element's name and its xsi:type, so the default gives
// <InvalidArgumentFault xsi:type="InvalidArgument">. `text` is inserted without escaping, so it
// must already be valid XML content.
inline std::string SoapFault(const std::string& text, const std::string& type = "InvalidArgument") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><soapenv:Envelope "
         "xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><soapenv:Body><soapenv:Fault>"
         "<faultcode>ServerFaultCode</faultcode><faultstring>" +
         text + "</faultstring><detail><" + type + "Fault xmlns=\"urn:vim25\" xsi:type=\"" + type +
         "\"/></detail></soapenv:Fault></soapenv:Body></soapenv:Envelope>";
}

inline vsphere::HttpResponse XmlResponse(std::string body, int status = 200) {
  vsphere::HttpResponse r;
  r.StatusCode = status;
  r.Status = std::to_string(status) + (status == 200 ? " OK" : " Internal Server Error");
  r.Headers.emplace_back("Content-Type", "text/xml; charset=utf-8");
  r.Body = std::move(body);
  return r;
}

// The method name of a SOAP request body (the first element inside the envelope's Body).
inline std::string SoapMethod(const std::string& body) {
  auto pos = body.find("Body><");
  if (pos == std::string::npos) return {};
  // Skips the six characters of "Body><" to land on the element name: "<soapenv:Body><Login
  // xmlns=..." yields "Login". The match needs a Body tag without attributes and no whitespace
  // before its child; otherwise the result is empty.
  pos += 6;
  auto end = body.find_first_of(" >", pos);
  return body.substr(pos, end - pos);
}

class FakeTransport : public vsphere::RoundTripper {
 public:
  using Handler = std::function<Result<vsphere::HttpResponse>(const vsphere::HttpRequest&)>;

  // Answers every call of `method`. A method without a handler gets a fault.
  void On(const std::string& method, Handler h) {
    std::lock_guard<std::mutex> lk(mu_);
    // Registering a method again replaces its earlier handler, so a test can change an answer
    // midway.
    handlers_[method] = std::move(h);
  }
  // Answers `method` with a fixed body.
  void OnBody(const std::string& method, std::string body, int status = 200) {
    // Captures copies, since the handler outlives this call and may answer many times. The lock is
    // left to On, because mu_ is not recursive.
    On(method, [body, status](const vsphere::HttpRequest&) -> Result<vsphere::HttpResponse> {
      return XmlResponse(body, status);
    });
  }
  // A connectable endpoint: the recorded vCenter service content and login.
  void ServeLogin() {
    OnBody("RetrieveServiceContent", ReadTestdata("service_content_vcenter.xml"));
    On("Login", [](const vsphere::HttpRequest&) -> Result<vsphere::HttpResponse> {
      auto r = XmlResponse(ReadTestdata("login.xml"));
      // Login needs its own handler because OnBody can't add the session cookie header.
      r.Headers.emplace_back("Set-Cookie", "vmware_soap_session=\"52a1-fake\"; Path=/; HttpOnly; Secure;");
      return r;
    });
    OnBody("Logout", SoapAnswer("Logout", ""));
  }

  Result<vsphere::HttpResponse> Do(const Context& ctx, const vsphere::HttpRequest& req) override {
    std::string method = SoapMethod(req.Body);
    Handler h;
    {
      std::lock_guard<std::mutex> lk(mu_);
      // Recorded before the lookup, so calls without a handler also show up in Requests, Methods
      // and Count.
      requests_.push_back(req);
      auto it = handlers_.find(method);
      // Copied so that it can run after the lock is released. A handler may then call On or Count
      // without deadlocking, but parallel calls can run it concurrently, so it must guard any
      // state it shares.
      if (it != handlers_.end()) h = it->second;
    }
    // The caller sees an HTTP 500 response carrying a SOAP fault, not a failed Result.
    if (!h) return XmlResponse(SoapFault("no handler for " + method, "MethodNotFound"), 500);
    return h(req);
  }

  std::vector<vsphere::HttpRequest> Requests() const {
    std::lock_guard<std::mutex> lk(mu_);
    return requests_;
  }
  // Names are in arrival order, with an empty string for a body SoapMethod can't parse.
  std::vector<std::string> Methods() const {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<std::string> out;
    for (const auto& r : requests_) out.push_back(SoapMethod(r.Body));
    return out;
  }
  int Count(const std::string& method) const {
    int n = 0;
    for (const auto& m : Methods()) n += (m == method);
    return n;
  }

 private:
  // Guards handlers_ and requests_; mutable so the const accessors can lock it.
  mutable std::mutex mu_;
  std::map<std::string, Handler> handlers_;
  std::vector<vsphere::HttpRequest> requests_;
};

}  // namespace vmwp::testing
