#include "vsphere/value.h"

#include <charconv>
#include <cstdlib>
#include <limits>

#include <pugixml.hpp>

#include "vsphere/internal/arena.h"

namespace vmwp::vsphere {

void ManagedObjectReference::GoFormat(std::string& out, const FmtSpec& spec) const {
  if (spec.verb == 'q') out += '"';
  out += Type;
  out += ':';
  out += Value;
  if (spec.verb == 'q') out += '"';
}

namespace detail {

std::string_view LocalName(std::string_view name) {
  auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

namespace {

constexpr int kMaxDepth = 200;

StrRef Ref(const Arena& a, const char* p) {
  if (p == nullptr) return {};
  const char* base = a.buf.data();
  if (p < base || p >= base + a.buf.size()) return {};  // pugixml's static empty string
  size_t len = std::char_traits<char>::length(p);
  return StrRef{static_cast<uint32_t>(p - base), static_cast<uint32_t>(len)};
}

StrRef SubRef(StrRef r, size_t skip) {
  if (skip > r.len) return {};
  return StrRef{static_cast<uint32_t>(r.off + skip), static_cast<uint32_t>(r.len - skip)};
}

// Strips a namespace prefix from a reference into the arena.
StrRef LocalRef(const Arena& a, StrRef r) {
  std::string_view s = a.S(r);
  auto colon = s.find(':');
  return colon == std::string_view::npos ? r : SubRef(r, colon + 1);
}

bool PrimitivePrefix(std::string_view type_attr) {
  auto colon = type_attr.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view prefix = type_attr.substr(0, colon);
  return prefix == "xsd" || prefix == "xs";
}

// Fills arena.nodes[idx] from `e`; its children get one contiguous block.
Error Fill(Arena& a, uint32_t idx, const pugi::xml_node& e, int depth) {
  if (depth > kMaxDepth) return Error::New("invalid XML: nesting too deep");
  Node n;
  n.name = LocalRef(a, Ref(a, e.name()));
  bool has_xsi = false, primitive = false, has_ref_type = false;
  StrRef ref_type;
  for (pugi::xml_attribute at = e.first_attribute(); at; at = at.next_attribute()) {
    std::string_view an = at.name();
    if (an == "type") {
      ref_type = Ref(a, at.value());
      has_ref_type = true;
    } else if (an.size() > 5 && an.substr(an.size() - 5) == ":type") {
      StrRef full = Ref(a, at.value());
      primitive = PrimitivePrefix(a.S(full));
      n.type = LocalRef(a, full);
      has_xsi = true;
    }
  }
  uint32_t count = 0;
  for (pugi::xml_node c = e.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element) ++count;
  }
  std::string_view type = a.S(n.type);
  if (has_xsi && type.substr(0, 7) == "ArrayOf") {
    n.kind = Kind::kList;
  } else if (count > 0) {
    n.kind = Kind::kObject;
  } else if (has_ref_type && (!has_xsi || type == "ManagedObjectReference")) {
    n.kind = Kind::kRef;
    n.type = ref_type;
    n.text = Ref(a, e.child_value());
  } else {
    n.text = Ref(a, e.child_value());
    // A typed element without text and without fields is an empty data object; typed text
    // (an enumeration such as VirtualMachinePowerState) and primitives are scalars.
    n.kind = (has_xsi && !primitive && n.text.len == 0) ? Kind::kObject : Kind::kScalar;
  }
  if (count > 0 && n.kind != Kind::kRef) {
    if (a.nodes.size() + count > std::numeric_limits<uint32_t>::max()) return Error::New("invalid XML: too many elements");
    n.first = static_cast<uint32_t>(a.nodes.size());
    n.count = count;
    a.nodes.resize(a.nodes.size() + count);
  }
  a.nodes[idx] = n;
  if (n.count > 0) {
    uint32_t i = n.first;
    for (pugi::xml_node c = e.first_child(); c; c = c.next_sibling()) {
      if (c.type() != pugi::node_element) continue;
      if (Error err = Fill(a, i++, c, depth + 1)) return err;
    }
  }
  return Error();
}

// Elements in the subtree of `e` (itself included), without recursion.
size_t CountElements(const pugi::xml_node& e) {
  size_t n = 0;
  pugi::xml_node cur = e;
  for (;;) {
    if (cur.type() == pugi::node_element) ++n;
    pugi::xml_node child = cur.first_child();
    if (child) {
      cur = child;
      continue;
    }
    while (cur != e && !cur.next_sibling()) cur = cur.parent();
    if (cur == e) return n;
    cur = cur.next_sibling();
  }
}

}  // namespace

Result<uint32_t> BuildNode(Arena& a, const pugi::xml_node& element) {
  a.nodes.reserve(a.nodes.size() + CountElements(element));
  uint32_t idx = static_cast<uint32_t>(a.nodes.size());
  a.nodes.emplace_back();
  if (Error err = Fill(a, idx, element, 0)) return err;
  return idx;
}

struct XmlDoc::Rep {
  pugi::xml_document doc;
};

XmlDoc::XmlDoc() : rep_(std::make_unique<Rep>()) {}
XmlDoc::~XmlDoc() = default;

Error XmlDoc::Load(Arena& a) {
  if (a.buf.size() >= std::numeric_limits<uint32_t>::max()) return Error::New("invalid XML: document too large");
  if (a.buf.empty()) return Error::New("invalid XML: empty document");
  pugi::xml_parse_result r = rep_->doc.load_buffer_inplace(
      a.buf.data(), a.buf.size(), pugi::parse_default | pugi::parse_embed_pcdata, pugi::encoding_utf8);
  if (!r) {
    return Error::New(Sprintf("invalid XML: %s at offset %d", r.description(), static_cast<long long>(r.offset)));
  }
  if (!rep_->doc.document_element()) return Error::New("invalid XML: no root element");
  return Error();
}

pugi::xml_node XmlDoc::Root() const { return rep_->doc.document_element(); }

}  // namespace detail

using detail::Arena;
using detail::Node;

namespace {

const Node& N(const Value& v) { return v.arena()->nodes[v.index()]; }

std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t dot = path.find('.', start);
    if (dot == std::string_view::npos) dot = path.size();
    out.push_back(path.substr(start, dot - start));
    start = dot + 1;
  }
  return out;
}

// Depth-first walk of `segs[si..]` from node `idx`. Lists met on the way are entered (each item
// followed). With `expand_last`, a list found at the end yields its items. `visit` returns false
// to stop; Walk then returns false.
template <typename F>
bool Walk(const std::shared_ptr<const Arena>& a, uint32_t idx, const std::vector<std::string_view>& segs,
          size_t si, bool expand_last, F& visit) {
  const Node& n = a->nodes[idx];
  if (si == segs.size()) {
    if (expand_last && n.kind == Kind::kList) {
      for (uint32_t i = 0; i < n.count; ++i) {
        if (!visit(Value(a, n.first + i))) return false;
      }
      return true;
    }
    return visit(Value(a, idx));
  }
  if (n.kind == Kind::kList) {
    for (uint32_t i = 0; i < n.count; ++i) {
      if (!Walk(a, n.first + i, segs, si, expand_last, visit)) return false;
    }
    return true;
  }
  if (n.kind != Kind::kObject) return true;
  std::string_view seg = segs[si];
  for (uint32_t i = 0; i < n.count; ++i) {
    const Node& c = a->nodes[n.first + i];
    if (a->S(c.name) == seg) {
      if (!Walk(a, n.first + i, segs, si + 1, expand_last, visit)) return false;
    }
  }
  return true;
}

Value GetPath(const Value& v, std::string_view path) {
  if (!v.Present()) return Value();
  if (path.empty()) return v;
  auto segs = SplitPath(path);
  Value found;
  auto visit = [&](const Value& x) {
    found = x;
    return false;
  };
  Walk(v.arena(), v.index(), segs, 0, false, visit);
  return found;
}

std::vector<Value> AllPath(const Value& v, std::string_view path) {
  std::vector<Value> out;
  if (!v.Present()) return out;
  std::vector<std::string_view> segs;
  if (!path.empty()) segs = SplitPath(path);
  auto visit = [&](const Value& x) {
    out.push_back(x);
    return true;
  };
  Walk(v.arena(), v.index(), segs, 0, true, visit);
  return out;
}

void AppendEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
}

void WriteXML(std::string& out, const Arena& a, uint32_t idx) {
  const Node& n = a.nodes[idx];
  std::string_view name = a.S(n.name);
  out += '<';
  out += name;
  if (n.kind == Kind::kRef) {
    out += " type=\"";
    AppendEscaped(out, a.S(n.type));
    out += '"';
  } else if (n.type.len) {
    out += " xsi:type=\"";
    AppendEscaped(out, a.S(n.type));
    out += '"';
  }
  if (n.count == 0 && n.text.len == 0) {
    out += "/>";
    return;
  }
  out += '>';
  if (n.count > 0) {
    for (uint32_t i = 0; i < n.count; ++i) WriteXML(out, a, n.first + i);
  } else {
    AppendEscaped(out, a.S(n.text));
  }
  out += "</";
  out += name;
  out += '>';
}

std::optional<int64_t> ToInt(std::string_view s) {
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::optional<double> ToDouble(std::string_view s) {
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<bool> ToBool(std::string_view s) {
  if (s == "true" || s == "1") return true;
  if (s == "false" || s == "0") return false;
  return std::nullopt;
}

bool IsText(const Value& v) { return v.IsScalar() || v.IsRef(); }

}  // namespace

// --- Value ---------------------------------------------------------------------------------

Kind Value::kind() const { return a_ ? N(*this).kind : Kind::kAbsent; }
std::string_view Value::Name() const { return a_ ? a_->S(N(*this).name) : std::string_view(); }
std::string_view Value::Type() const {
  if (!a_) return {};
  const Node& n = N(*this);
  if (n.kind == Kind::kRef) return "ManagedObjectReference";
  return a_->S(n.type);
}
std::string_view Value::Text() const {
  if (!a_) return {};
  const Node& n = N(*this);
  return (n.kind == Kind::kScalar || n.kind == Kind::kRef) ? a_->S(n.text) : std::string_view();
}
ManagedObjectReference Value::AsRef() const {
  if (!IsRef()) return {};
  const Node& n = N(*this);
  return ManagedObjectReference{std::string(a_->S(n.type)), std::string(a_->S(n.text))};
}
size_t Value::Size() const { return a_ ? N(*this).count : 0; }
Value Value::operator[](size_t i) const {
  if (!a_ || i >= N(*this).count) return Value();
  return Value(a_, N(*this).first + static_cast<uint32_t>(i));
}
std::vector<Value> Value::Children() const {
  std::vector<Value> out;
  size_t n = Size();
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back((*this)[i]);
  return out;
}
Value Value::Field(std::string_view name) const {
  if (!IsObject()) return Value();
  const Node& n = N(*this);
  for (uint32_t i = 0; i < n.count; ++i) {
    if (a_->S(a_->nodes[n.first + i].name) == name) return Value(a_, n.first + i);
  }
  return Value();
}
Value Value::Get(std::string_view path) const { return GetPath(*this, path); }
std::vector<Value> Value::All(std::string_view path) const { return AllPath(*this, path); }

std::string Value::XML() const {
  std::string out;
  if (a_) WriteXML(out, *a_, i_);
  return out;
}

void Value::GoFormat(std::string& out, const FmtSpec& spec) const {
  if (!a_) {
    out += "<nil>";
    return;
  }
  WriteXML(out, *a_, i_);
}

// --- ObjectContent -------------------------------------------------------------------------

namespace {

// The property whose name is `path` or the longest prefix of it followed by '.'; `rest` gets
// the remaining path.
const ObjectContent::Property* FindProp(const std::vector<ObjectContent::Property>& props, std::string_view path,
                                        std::string_view& rest) {
  const ObjectContent::Property* best = nullptr;
  for (const auto& p : props) {
    if (p.Name == path) {
      rest = {};
      return &p;
    }
    if (path.size() > p.Name.size() && path[p.Name.size()] == '.' && path.substr(0, p.Name.size()) == p.Name) {
      if (!best || p.Name.size() > best->Name.size()) best = &p;
    }
  }
  if (best) rest = path.substr(best->Name.size() + 1);
  return best;
}

}  // namespace

Value ObjectContent::Get(std::string_view path) const {
  std::string_view rest;
  const Property* p = FindProp(props_, path, rest);
  return p ? p->Val.Get(rest) : Value();
}

std::vector<Value> ObjectContent::All(std::string_view path) const {
  std::string_view rest;
  const Property* p = FindProp(props_, path, rest);
  return p ? p->Val.All(rest) : std::vector<Value>();
}

// --- PathAccessors ---------------------------------------------------------------------------

template <typename D>
std::string PathAccessors<D>::String(std::string_view path) const {
  Value v = self().Get(path);
  return IsText(v) ? std::string(v.Text()) : std::string();
}

template <typename D>
int64_t PathAccessors<D>::Int(std::string_view path) const {
  Value v = self().Get(path);
  return IsText(v) ? ToInt(v.Text()).value_or(0) : 0;
}

template <typename D>
double PathAccessors<D>::Double(std::string_view path) const {
  Value v = self().Get(path);
  return IsText(v) ? ToDouble(v.Text()).value_or(0) : 0;
}

template <typename D>
bool PathAccessors<D>::Bool(std::string_view path) const {
  Value v = self().Get(path);
  return IsText(v) ? ToBool(v.Text()).value_or(false) : false;
}

template <typename D>
Time PathAccessors<D>::Timestamp(std::string_view path) const {
  Value v = self().Get(path);
  if (!v.IsScalar()) return Time();
  auto t = ParseRFC3339(v.Text());
  return t ? *t : Time();
}

template <typename D>
ManagedObjectReference PathAccessors<D>::Ref(std::string_view path) const {
  return self().Get(path).AsRef();
}

template <typename D>
std::vector<std::string> PathAccessors<D>::Strings(std::string_view path) const {
  std::vector<std::string> out;
  for (const Value& v : self().All(path)) {
    if (IsText(v)) out.emplace_back(v.Text());
  }
  return out;
}

template <typename D>
std::vector<ManagedObjectReference> PathAccessors<D>::Refs(std::string_view path) const {
  std::vector<ManagedObjectReference> out;
  for (const Value& v : self().All(path)) {
    if (v.IsRef()) out.push_back(v.AsRef());
  }
  return out;
}

namespace {

Result<Value> TextAt(const Value& v, std::string_view path) {
  if (!v.Present()) return Error::New(Sprintf("property %q is absent", path));
  if (!IsText(v)) return Error::New(Sprintf("property %q is not a simple value", path));
  return v;
}

}  // namespace

template <typename D>
Result<std::string> PathAccessors<D>::GetString(std::string_view path) const {
  auto v = TextAt(self().Get(path), path);
  if (!v) return v.error();
  return std::string(v->Text());
}

template <typename D>
Result<int64_t> PathAccessors<D>::GetInt(std::string_view path) const {
  auto v = TextAt(self().Get(path), path);
  if (!v) return v.error();
  auto n = ToInt(v->Text());
  if (!n) return Error::New(Sprintf("property %q: %q is not a valid integer", path, v->Text()));
  return *n;
}

template <typename D>
Result<double> PathAccessors<D>::GetDouble(std::string_view path) const {
  auto v = TextAt(self().Get(path), path);
  if (!v) return v.error();
  auto n = ToDouble(v->Text());
  if (!n) return Error::New(Sprintf("property %q: %q is not a valid number", path, v->Text()));
  return *n;
}

template <typename D>
Result<bool> PathAccessors<D>::GetBool(std::string_view path) const {
  auto v = TextAt(self().Get(path), path);
  if (!v) return v.error();
  auto b = ToBool(v->Text());
  if (!b) return Error::New(Sprintf("property %q: %q is not a valid boolean", path, v->Text()));
  return *b;
}

template <typename D>
Result<Time> PathAccessors<D>::GetTime(std::string_view path) const {
  auto v = TextAt(self().Get(path), path);
  if (!v) return v.error();
  auto t = ParseRFC3339(v->Text());
  if (!t) return Error::New(Sprintf("property %q: %q is not a valid date-time", path, v->Text()));
  return *t;
}

template <typename D>
Result<ManagedObjectReference> PathAccessors<D>::GetRef(std::string_view path) const {
  Value v = self().Get(path);
  if (!v.Present()) return Error::New(Sprintf("property %q is absent", path));
  if (!v.IsRef()) return Error::New(Sprintf("property %q is not a managed object reference", path));
  return v.AsRef();
}

template class PathAccessors<Value>;
template class PathAccessors<ObjectContent>;

// --- Parsing helpers -------------------------------------------------------------------------

Result<Value> ParseValue(std::string xml) {
  auto a = std::make_shared<Arena>();
  a->buf = std::move(xml);
  detail::XmlDoc doc;
  if (Error err = doc.Load(*a)) return err;
  auto idx = detail::BuildNode(*a, doc.Root());
  if (!idx) return idx.error();
  return Value(std::shared_ptr<const Arena>(a), *idx);
}

namespace detail {

ObjectContent ToObjectContent(const Value& v) {
  ManagedObjectReference obj = v.Field("obj").AsRef();
  std::vector<ObjectContent::Property> props;
  std::vector<MissingProperty> missing;
  size_t n = v.Size();
  for (size_t i = 0; i < n; ++i) {
    Value c = v[i];
    std::string_view name = c.Name();
    if (name == "propSet") {
      props.push_back(ObjectContent::Property{c.Field("name").Text(), c.Field("val")});
    } else if (name == "missingSet") {
      MissingProperty m;
      m.Path = std::string(c.Field("path").Text());
      Value fault = c.Field("fault");
      m.FaultType = std::string(fault.Field("fault").Type());
      m.Message = std::string(fault.Field("localizedMessage").Text());
      missing.push_back(std::move(m));
    }
  }
  return ObjectContent(std::move(obj), std::move(props), std::move(missing));
}

}  // namespace detail

Result<std::vector<ObjectContent>> ParseObjectContents(std::string xml) {
  auto a = std::make_shared<Arena>();
  a->buf = std::move(xml);
  detail::XmlDoc doc;
  if (Error err = doc.Load(*a)) return err;
  std::vector<pugi::xml_node> found;
  struct Finder : pugi::xml_tree_walker {
    std::vector<pugi::xml_node>* out;
    bool for_each(pugi::xml_node& n) override {
      if (n.type() != pugi::node_element || detail::LocalName(n.name()) != "objects") return true;
      // Not one nested in another ObjectContent (a property that happens to be named so).
      for (pugi::xml_node p = n.parent(); p; p = p.parent()) {
        if (detail::LocalName(p.name()) == "objects") return true;
      }
      out->push_back(n);
      return true;
    }
  } finder;
  finder.out = &found;
  pugi::xml_node root = doc.Root();
  if (detail::LocalName(root.name()) == "objects") {
    found.push_back(root);
  } else {
    root.traverse(finder);
  }
  std::vector<uint32_t> idx;
  for (const auto& n : found) {
    auto i = detail::BuildNode(*a, n);
    if (!i) return i.error();
    idx.push_back(*i);
  }
  std::shared_ptr<const Arena> ca = a;
  std::vector<ObjectContent> out;
  out.reserve(idx.size());
  for (uint32_t i : idx) out.push_back(detail::ToObjectContent(Value(ca, i)));
  return out;
}

}  // namespace vmwp::vsphere
