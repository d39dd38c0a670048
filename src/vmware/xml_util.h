// Small helpers for the plain XML documents read outside the SOAP layer (the version document
// and the hand-built service-content answer): element names compared without their namespace
// prefix.
#pragma once

#include <pugixml.hpp>

#include <string_view>

namespace vmwp::vmware::xml {

// Local name of an element (namespace prefix dropped).
inline std::string_view localName(const pugi::xml_node& n) {
  std::string_view name = n.name();
  auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The first child element with the local name `name`, or an empty node.
inline pugi::xml_node child(const pugi::xml_node& parent, std::string_view name) {
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && localName(c) == name) return c;
  }
  return {};
}

}  // namespace vmwp::vmware::xml
