// Test helper: a reference reading of XML into the property-tree model, built on pugixml's DOM,
// to check the vSphere layer's own single-pass reader against. Both give, per element: the
// name without prefix, the xsi:type without prefix (a reference's "type" attribute for
// references), the text of leaves, the kind, and the children in order.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "vsphere/value.h"

namespace vmwp::testing {

struct XmlTree {
  std::string name, type, text;
  vsphere::Kind kind = vsphere::Kind::kAbsent;
  std::vector<XmlTree> kids;

  bool operator==(const XmlTree&) const = default;

  // An indented rendering for failure messages.
  std::string Dump(int depth = 0) const {
    std::string out(static_cast<size_t>(depth) * 2, ' ');
    out += name + " kind=" + std::to_string(static_cast<int>(kind)) + " type=" + type + " text=[" + text + "]\n";
    for (const auto& k : kids) out += k.Dump(depth + 1);
    return out;
  }
};

inline std::string_view RefLocal(std::string_view s) {
  auto colon = s.find(':');
  return colon == std::string_view::npos ? s : s.substr(colon + 1);
}

inline XmlTree FromDom(const pugi::xml_node& e) {
  XmlTree t;
  t.name = std::string(RefLocal(e.name()));
  bool has_xsi = false, primitive = false, has_ref = false;
  std::string ref_type, xsi;
  for (pugi::xml_attribute a = e.first_attribute(); a; a = a.next_attribute()) {
    std::string_view an = a.name();
    if (an == "type") {
      has_ref = true;
      ref_type = a.value();
    } else if (an.size() > 5 && an.substr(an.size() - 5) == ":type") {
      std::string_view v = a.value();
      auto colon = v.find(':');
      primitive = colon != std::string_view::npos && (v.substr(0, colon) == "xsd" || v.substr(0, colon) == "xs");
      xsi = std::string(RefLocal(v));
      has_xsi = true;
    }
  }
  std::vector<pugi::xml_node> kids;
  for (pugi::xml_node c = e.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element) kids.push_back(c);
  }
  t.type = xsi;
  if (has_xsi && xsi.rfind("ArrayOf", 0) == 0) {
    t.kind = vsphere::Kind::kList;
  } else if (!kids.empty()) {
    t.kind = vsphere::Kind::kObject;
  } else if (has_ref && (!has_xsi || xsi == "ManagedObjectReference")) {
    t.kind = vsphere::Kind::kRef;
    t.type = ref_type;
    t.text = e.child_value();
  } else {
    t.text = e.child_value();
    t.kind = (has_xsi && !primitive && t.text.empty()) ? vsphere::Kind::kObject : vsphere::Kind::kScalar;
  }
  if (t.kind != vsphere::Kind::kRef) {
    for (const auto& c : kids) t.kids.push_back(FromDom(c));
  }
  return t;
}

// The reference reading; nullopt when pugixml refuses the text.
inline std::optional<XmlTree> ReferenceRead(const std::string& xml) {
  pugi::xml_document doc;
  auto r = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_embed_pcdata, pugi::encoding_utf8);
  if (!r || !doc.document_element()) return std::nullopt;
  return FromDom(doc.document_element());
}

// The same model read back from the layer's tree.
inline XmlTree FromValue(const vsphere::Value& v) {
  XmlTree t;
  t.name = std::string(v.Name());
  t.kind = v.kind();
  t.text = std::string(v.Text());
  t.type = v.IsRef() ? v.AsRef().Type : std::string(v.Type());
  for (const auto& c : v.Children()) t.kids.push_back(FromValue(c));
  return t;
}

}  // namespace vmwp::testing
