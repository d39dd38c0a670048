/*
 * Finds a host's API version from an XML document fetched over HTTPS. DetectAPIVersion makes the
 * request and passes the body to ParseAPIVersion, which has ParseNamespaces read the entries with
 * pugixml and converts the first one's version text to a float. Each step returns at its first
 * error, and parsing errors reach the caller unchanged.
 */
#include "vmware/version.h"

#include <pugixml.hpp>

#include <charconv>
#include <cstring>

#include "common/runtime/format.h"
#include "vmware/client.h"
#include "vmware/xml_util.h"
#include "vsphere/http.h"
#include "vsphere/url.h"

namespace vmwp::vmware {

namespace {

using xml::child;
using xml::localName;

// Go's strconv.ParseFloat(text, 32) for the texts a version document can hold.
Result<float> parseFloat32(std::string_view text) {
  auto fail = [&] { return Errorf("strconv.ParseFloat: parsing %q: invalid syntax", text); };
  std::string_view s = text;
  // std::from_chars does not accept a leading plus sign, so it is removed first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return fail();
  float v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // Tested before ec: the whole text must be used. "6.x" stops at the x, and text that is no
  // number stops at its start.
  if (end != s.data() + s.size()) return fail();
  if (ec == std::errc::result_out_of_range) return Errorf("strconv.ParseFloat: parsing %q: value out of range", text);
  if (ec != std::errc()) return fail();
  return v;
}

}  // namespace

Result<Namespaces> ParseNamespaces(std::string_view xml) {
  pugi::xml_document doc;
  pugi::xml_parse_result pr = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!pr) {
    if (pr.status == pugi::status_no_document_element) return Error::New("EOF");
    return Errorf("XML syntax error at offset %d: %s", static_cast<long long>(pr.offset), pr.description());
  }
  pugi::xml_node root = doc.document_element();
  if (localName(root) != "namespaces") return Errorf("expected element type <namespaces> but have <%s>", localName(root));
  Namespaces out;
  out.Version = root.attribute("version").value();
  for (pugi::xml_node c = root.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element || localName(c) != "namespace") continue;
    // A missing child gives an empty node, whose text is "" in pugixml, so the entry is still
    // added.
    out.Entries.push_back(Namespace{child(c, "name").text().get(), child(c, "version").text().get()});
  }
  return out;
}

Result<float> ParseAPIVersion(std::string_view xml) {
  auto doc = ParseNamespaces(xml);
  if (!doc) return doc.error();
  if (doc->Entries.empty()) return Error::New("no <namespace> elements are available in XML response");
  std::string_view version = doc->Entries.front().Version;
  return parseFloat32(version.substr(0, 3));
}

Result<float> DetectAPIVersion(const Context& ctx, const std::string& address) {
  auto base = vsphere::SdkURL(address, "", "");
  // No Url exists to print at this point, so the message puts the address together by hand.
  if (!base) return Errorf("failed to call URL '%s' - %s", "https://" + address + "/sdk/vimServiceVersions.xml", base.error().Text());
  vsphere::Url url = base->WithPath("/sdk/vimServiceVersions.xml");
  std::string shown = url.Redacted();
  auto resp = vsphere::ProbeHttpsClient().Get(ctx, url, allowUnverifiedHostCertificates());
  if (!resp) return Errorf("failed to call URL '%s' - %s", shown, resp.error().Text());
  // Checked before parsing, so an error page is reported by its status and not as malformed XML.
  if (resp->StatusCode >= 400) return Errorf("bad response from URL '%s' - %s", shown, resp->Status);
  return ParseAPIVersion(resp->Body);
}

}  // namespace vmwp::vmware
