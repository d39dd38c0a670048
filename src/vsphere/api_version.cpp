/*
 * Offers two separate ways to learn an endpoint's API version. DetectAPIVersion fetches the
 * version document and passes it through ParseAPIVersion and ParseNamespaces to get a float. For
 * the other way, APIVersionRequestXML supplies a SOAP request that the caller sends, and
 * ParseServiceContentAPIVersion takes the version from the answer as text. ReadDocument is the
 * shared entry to the XML reader for both.
 */
#include "vsphere/api_version.h"

#include <charconv>

#include "common/runtime/format.h"
#include "vsphere/http.h"
#include "vsphere/url.h"
#include "vsphere/value.h"

namespace vmwp::vsphere {

namespace {

// The root element of a document; "EOF" when the text holds no element at all.
Result<Value> ReadDocument(std::string xml) {
  // Empty or plain text gets the "EOF" error here, before the XML reader sees it.
  if (xml.find('<') == std::string::npos) return Error::New("EOF");
  return ParseValue(std::move(xml));
}

// Go's strconv.ParseFloat(text, 32) for the texts a version document can hold.
Result<float> ParseFloat32(std::string_view text) {
  auto fail = [&] { return Errorf("strconv.ParseFloat: parsing %q: invalid syntax", text); };
  std::string_view s = text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return fail();
  float v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // Trailing characters make the text invalid even when a number was read: "6.x" stops at the x.
  if (end != s.data() + s.size()) return fail();
  if (ec == std::errc::result_out_of_range) return Errorf("strconv.ParseFloat: parsing %q: value out of range", text);
  if (ec != std::errc()) return fail();
  return v;
}

}  // namespace

Result<Namespaces> ParseNamespaces(std::string_view xml) {
  // ReadDocument takes ownership of its text, so the caller's view is copied.
  auto root = ReadDocument(std::string(xml));
  if (!root) return root.error();
  if (root->Name() != "namespaces") return Errorf("expected element type <namespaces> but have <%s>", root->Name());
  Namespaces out;
  for (const Value& c : root->Children()) {
    if (c.Name() != "namespace") continue;
    out.Entries.push_back(Namespace{c.Field("name").String(), c.Field("version").String()});
  }
  return out;
}

Result<float> ParseAPIVersion(std::string_view xml) {
  auto doc = ParseNamespaces(xml);
  if (!doc) return doc.error();
  if (doc->Entries.empty()) return Error::New("no <namespace> elements are available in XML response");
  // The view borrows from doc, which stays alive until the conversion below is done.
  std::string_view version = doc->Entries.front().Version;
  return ParseFloat32(version.substr(0, 3));
}

Result<float> DetectAPIVersion(const Context& ctx, const std::string& address, bool insecure) {
  auto base = SdkURL(address, "", "");
  if (!base) return Errorf("failed to call URL '%s' - %s", "https://" + address + "/sdk/vimServiceVersions.xml", base.error().Text());
  Url url = base->WithPath("/sdk/vimServiceVersions.xml");
  std::string shown = url.Redacted();
  auto resp = ProbeHttpsClient().Get(ctx, url, insecure);
  if (!resp) return Errorf("failed to call URL '%s' - %s", shown, resp.error().Text());
  // An error status returns before the body is parsed, so the caller sees the status text.
  if (resp->StatusCode >= 400) return Errorf("bad response from URL '%s' - %s", shown, resp->Status);
  return ParseAPIVersion(resp->Body);
}

std::string APIVersionRequestXML() {
  // Body inherits the envelope's default namespace; the second xmlns replaces it for
  // RetrieveServiceContent and the _this inside it.
  return "<Envelope xmlns=\"http://schemas.xmlsoap.org/soap/envelope/\"><Body>"
         "<RetrieveServiceContent xmlns=\"urn:vim25\"><_this type=\"ServiceInstance\">ServiceInstance</_this>"
         "</RetrieveServiceContent></Body></Envelope>";
}

Result<std::string> ParseServiceContentAPIVersion(std::string xml) {
  auto root = ReadDocument(std::move(xml));
  if (!root) return root.error();
  Value about = root->Field("Body").Field("RetrieveServiceContentResponse").Field("returnval").Field("about");
  return about.String("apiVersion");
}

}  // namespace vmwp::vsphere
