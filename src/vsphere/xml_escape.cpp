/*
 * Replaces markup characters byte by byte in one pass, so existing entities are escaped again.
 */
#include "vsphere/xml_escape.h"

namespace vmwp::vsphere {

// `text` must not view `out`, whose buffer may move while growing.
void AppendXmlEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
}

std::string XmlEscape(std::string_view text) {
  std::string out;
  // Only a minimum: "a<b" reserves 3 but becomes 6 bytes.
  out.reserve(text.size());
  AppendXmlEscaped(out, text);
  return out;
}

}  // namespace vmwp::vsphere
