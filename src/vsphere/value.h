// The generic property model: vSphere data objects as an immutable tree read from the SOAP XML.
//
// No vSphere type has a hand-written parser. Every XML element of a result becomes a node that
// keeps its element name, its vSphere type (the xsi:type attribute without prefix, empty when
// the server did not send one) and either its text, its fields or its items:
//
//   kScalar  text leaf (string, number, boolean, date-time, enumeration text)
//   kRef     managed-object reference: Ref() gives type and value (<host type="HostSystem">host-21</host>)
//   kObject  data object: its fields in document order; a field that the server repeats (an
//            array field such as config.network.vnic) appears once per item, under the same name
//   kList    an ArrayOf... wrapper (xsi:type="ArrayOfManagedObjectReference" and the like),
//            flattened: its items are its children
//   kAbsent  nothing (a property or field the server did not send)
//
// Absent and empty stay distinct: a property sent as an empty list is a present kList of size 0;
// a property not sent at all is kAbsent.
//
// Property paths are dot-separated field names ("summary.config.name",
// "config.network.vnic"). Walking a path passes through lists: every item of a list (and every
// repeat of a field) is followed, so All("config.network.vnic") returns every VMkernel NIC and
// All("guest.net") every guest NIC. Get(path) returns the first match, without expanding the
// last step, so Get("vm") on a host gives the list itself (present even when empty).
//
// Typed accessors come in two forms: `String(path)`, `Int(path)`, ... return a default (empty,
// 0, false, zero time) when the value is absent or does not read as that type; `GetString`,
// `GetInt`, ... return a Result whose error names the path.
//
// Storage: a whole SOAP response is one arena (the received text, parsed in place, plus one
// vector of nodes); a Value is a cheap handle (shared arena + index) and can be copied freely
// and kept after the call that produced it. Values are immutable.
//
// Thread-safety: Values and ObjectContents are immutable; copies may be used from any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/runtime/format.h"
#include "common/runtime/result.h"
#include "common/runtime/timeutil.h"

namespace vmwp::vsphere {

// A managed-object reference: the object's type ("HostSystem") and its value ("host-21").
struct ManagedObjectReference {
  std::string Type;
  std::string Value;

  bool IsZero() const { return Type.empty() && Value.empty(); }
  bool operator==(const ManagedObjectReference&) const = default;
  auto operator<=>(const ManagedObjectReference&) const = default;
  // %v and %s render "Type:Value".
  void GoFormat(std::string& out, const FmtSpec& spec) const;
};
using MoRef = ManagedObjectReference;

namespace detail {
struct Arena;
}

enum class Kind : uint8_t { kAbsent, kScalar, kRef, kObject, kList };

class Value;

// Typed accessors shared by Value and ObjectContent. `D` provides
//   Value Get(std::string_view path) const;
//   std::vector<Value> All(std::string_view path) const;
template <typename D>
class PathAccessors {
 public:
  bool Has(std::string_view path) const;

  // Defaults on absence or mismatch.
  std::string String(std::string_view path) const;
  int64_t Int(std::string_view path) const;
  double Double(std::string_view path) const;
  bool Bool(std::string_view path) const;
  Time Timestamp(std::string_view path) const;
  ManagedObjectReference Ref(std::string_view path) const;
  // Every match of the path (lists and repeated fields walked), as text / references.
  std::vector<std::string> Strings(std::string_view path) const;
  std::vector<ManagedObjectReference> Refs(std::string_view path) const;

  // Result forms: "property %q is absent", "property %q: %q is not a valid integer", ...
  Result<std::string> GetString(std::string_view path) const;
  Result<int64_t> GetInt(std::string_view path) const;
  Result<double> GetDouble(std::string_view path) const;
  Result<bool> GetBool(std::string_view path) const;
  Result<Time> GetTime(std::string_view path) const;
  Result<ManagedObjectReference> GetRef(std::string_view path) const;

 private:
  const D& self() const { return static_cast<const D&>(*this); }
};

class Value : public PathAccessors<Value> {
 public:
  Value() = default;  // absent

  Kind kind() const;
  bool Present() const { return kind() != Kind::kAbsent; }
  explicit operator bool() const { return Present(); }
  bool IsScalar() const { return kind() == Kind::kScalar; }
  bool IsRef() const { return kind() == Kind::kRef; }
  bool IsObject() const { return kind() == Kind::kObject; }
  bool IsList() const { return kind() == Kind::kList; }

  // Element name ("summary", "vnic", "returnval"); empty when absent.
  std::string_view Name() const;
  // vSphere type from xsi:type without its prefix ("HostListSummary", "string",
  // "ArrayOfManagedObjectReference", "VmPoweredOnEvent"); "ManagedObjectReference" for
  // references; empty when the server sent no type.
  std::string_view Type() const;
  // Text of a scalar, value of a reference; empty otherwise.
  std::string_view Text() const;
  // The reference of a kRef node; zero otherwise.
  ManagedObjectReference AsRef() const;

  // Children (fields of an object, items of a list) in document order.
  size_t Size() const;
  bool Empty() const { return Size() == 0; }
  Value operator[](size_t i) const;
  std::vector<Value> Children() const;

  // First child field named `name` (no path walking, no list expansion).
  Value Field(std::string_view name) const;

  // Path access; the empty path means this value itself.
  Value Get(std::string_view path) const;
  std::vector<Value> All(std::string_view path) const;

  using PathAccessors<Value>::String;
  using PathAccessors<Value>::Int;
  using PathAccessors<Value>::Bool;
  std::string String() const { return String(""); }
  int64_t Int() const { return Int(""); }
  bool Bool() const { return Bool(""); }

  // The value written back as XML (for logs and test failures; never holds credentials since
  // results never do).
  std::string XML() const;
  // %v renders the XML form.
  void GoFormat(std::string& out, const FmtSpec& spec) const;

  // Internal: a node of an arena.
  Value(std::shared_ptr<const detail::Arena> arena, uint32_t index) : a_(std::move(arena)), i_(index) {}
  const std::shared_ptr<const detail::Arena>& arena() const { return a_; }
  uint32_t index() const { return i_; }

 private:
  std::shared_ptr<const detail::Arena> a_;
  uint32_t i_ = 0;
};

// A property the server could not read for an object (ObjectContent.missingSet).
struct MissingProperty {
  std::string Path;
  std::string FaultType;  // e.g. "NoPermission"
  std::string Message;    // localizedMessage, may be empty
};

// One managed object with the properties the server returned for it (ObjectContent).
// Get/All take a property path: the longest returned property name that is the path or a
// prefix of it (followed by '.') is looked up, and the rest of the path walked inside it. So an
// object read with "summary" answers Get("summary.config.name"), and one read with
// "summary.config.name" answers it too.
class ObjectContent : public PathAccessors<ObjectContent> {
 public:
  ObjectContent() = default;

  const ManagedObjectReference& Obj() const { return obj_; }
  // Returned properties, in server order. `Name` points into the answer that `Val` keeps
  // alive: keep the Property (or the ObjectContent), not the bare name.
  struct Property {
    std::string_view Name;
    vsphere::Value Val;
  };
  const std::vector<Property>& Props() const { return props_; }
  const std::vector<MissingProperty>& Missing() const { return missing_; }

  Value Get(std::string_view path) const;
  std::vector<Value> All(std::string_view path) const;

  // Internal: built by the response reader.
  ObjectContent(ManagedObjectReference obj, std::vector<Property> props, std::vector<MissingProperty> missing)
      : obj_(std::move(obj)), props_(std::move(props)), missing_(std::move(missing)) {}

 private:
  ManagedObjectReference obj_;
  std::vector<Property> props_;
  std::vector<MissingProperty> missing_;
};

// Parses one XML element (with its subtree) into a Value; for tests and recorded data.
// Namespace prefixes are ignored; "xsi:type" gives the type, a "type" attribute marks a
// reference.
Result<Value> ParseValue(std::string xml);

// Parses every "objects" element (ObjectContent) found in `xml`, in document order: a recorded
// RetrievePropertiesEx answer, or a bare list of <objects> elements under any root. `read`
// limits what is read of the properties as RetrieveOptions::Read does.
Result<std::vector<ObjectContent>> ParseObjectContents(std::string xml, const std::vector<std::string>& read = {});

// ---------------------------------------------------------------------------------------------

template <typename D>
bool PathAccessors<D>::Has(std::string_view path) const {
  return self().Get(path).Present();
}

}  // namespace vmwp::vsphere
