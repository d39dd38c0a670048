// Internal: the single-pass XML reader behind the property tree.
//
// Reads `arena.buf` once, in place (entity references and line ends are decoded where they
// stand, so every name and text is a slice of the buffer), and appends one node per element to
// `arena.nodes`: the root at index 0 (document order), each element's child indices in one
// contiguous block of `arena.kids`. Names
// lose their namespace prefix; a leaf's text is the concatenation of its character data and
// CDATA sections (character data written with blanks only counts as empty, a CDATA section that
// holds anything never does); text beside child elements is ignored.
//
// Accepted: an optional BOM, XML declaration, processing instructions and comments around and
// inside the root element, CDATA sections, the five predefined entities and numeric character
// references (others are kept as written). Refused with "invalid XML: <reason> at offset N":
// document type declarations (no entity expansion of any kind), unclosed or mismatched
// elements, text or elements outside the root, malformed tags and attributes, nesting deeper
// than 200 elements.
#pragma once

#include <string>
#include <vector>

#include "common/runtime/error.h"
#include "vsphere/internal/arena.h"
#include "vsphere/value.h"

namespace vmwp::vsphere::detail {

// `read`, when given and not empty, lists the property paths of a RetrievePropertiesEx answer
// that the caller reads ("config.network"): the other fields of the properties they lie in are
// skipped while reading (see RetrieveOptions::Read).
Error ReadXml(Arena& arena, const std::vector<std::string>* read = nullptr);

// ParseValue with `read` as above.
Result<Value> ParseValueReading(std::string xml, const std::vector<std::string>* read);

}  // namespace vmwp::vsphere::detail
