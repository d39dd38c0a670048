// Internal: the storage behind vsphere::Value. One arena per parsed document: the document text
// (read in place by xml_reader, so every name and text is a slice of it), the nodes in
// document order (the root first), and for each node the indices of its children in one
// contiguous block of `kids`.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/runtime/result.h"
#include "vsphere/value.h"

namespace vmwp::vsphere::detail {

struct StrRef {
  uint32_t off = 0;
  uint32_t len = 0;
};

// 36 bytes per element (plus 4 in `kids`): a parsed answer holds about one node per 35-40
// bytes of XML.
struct Node {
  StrRef name;  // element name without namespace prefix
  StrRef type;  // xsi:type without prefix; for a reference: its "type" attribute
  StrRef text;  // scalar text, reference value
  uint32_t first = 0;  // position of the first child's index in Arena::kids
  uint32_t count = 0;  // number of children
  Kind kind = Kind::kAbsent;
};

struct Arena {
  std::string buf;  // document text, modified in place by the parser
  std::vector<Node> nodes;
  std::vector<uint32_t> kids;  // child indices, one block per node
  std::string_view S(StrRef r) const { return std::string_view(buf.data() + r.off, r.len); }
};

// Reads an ObjectContent element (obj, propSet*, missingSet*) already built into an arena.
ObjectContent ToObjectContent(const Value& v);

// Local name of a possibly prefixed XML name ("soapenv:Body" -> "Body").
std::string_view LocalName(std::string_view name);

}  // namespace vmwp::vsphere::detail
