// The program's XML escaper: every text written into an XML document (SOAP requests, the
// service-content request, values written back as XML) goes through it.
//
// Escapes the five characters that may not stand for themselves in character data or in an
// attribute value of either quote: & < > " '. Other bytes, UTF-8 sequences included, are copied.
//
// Thread-safety: plain functions.
#pragma once

#include <string>
#include <string_view>

namespace vmwp::vsphere {

// Appends `text` to `out`, escaped.
void AppendXmlEscaped(std::string& out, std::string_view text);

// `text` escaped.
std::string XmlEscape(std::string_view text);

}  // namespace vmwp::vsphere
