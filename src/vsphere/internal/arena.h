// Internal: the storage behind vsphere::Value. One arena per parsed document: the document text
// (parsed in place, so every name and text is a slice of it) and one vector of nodes in which
// each node's children occupy one contiguous block.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/runtime/result.h"
#include "vsphere/value.h"

namespace pugi {
class xml_node;
}

namespace vmwp::vsphere::detail {

struct StrRef {
  uint32_t off = 0;
  uint32_t len = 0;
};

// 36 bytes per element: a parsed answer holds about one node per 35-40 bytes of XML.
struct Node {
  StrRef name;  // element name without namespace prefix
  StrRef type;  // xsi:type without prefix; for a reference: its "type" attribute
  StrRef text;  // scalar text, reference value
  uint32_t first = 0;  // index of the first child
  uint32_t count = 0;  // number of children
  Kind kind = Kind::kAbsent;
};

struct Arena {
  std::string buf;  // document text, modified in place by the parser
  std::vector<Node> nodes;
  std::string_view S(StrRef r) const { return std::string_view(buf.data() + r.off, r.len); }
};

// Builds arena nodes from a parsed (in-place, inside `arena.buf`) element and its subtree;
// returns the index of the element's node. Fails on nesting deeper than 200 levels.
// The arena's node vector grows once, by the exact element count of the subtree.
Result<uint32_t> BuildNode(Arena& arena, const pugi::xml_node& element);

// Parses `text` in place into a pugixml document held by the caller-provided callback: the
// callback gets the document's root and appends nodes to the arena. Returns the callback's
// result. XML errors give "invalid XML: <reason> at offset N".
class XmlDoc {
 public:
  XmlDoc();
  ~XmlDoc();
  // Parses arena->buf in place.
  Error Load(Arena& arena);
  pugi::xml_node Root() const;

 private:
  struct Rep;
  std::unique_ptr<Rep> rep_;
};

// Reads an ObjectContent element (obj, propSet*, missingSet*) already built into an arena.
ObjectContent ToObjectContent(const Value& v);

// Local name of a possibly prefixed XML name ("soapenv:Body" -> "Body").
std::string_view LocalName(std::string_view name);

}  // namespace vmwp::vsphere::detail
