#include "vsphere/value.h"

#include <charconv>
#include <cstring>
#include <cstdlib>
#include <limits>

#include "vsphere/internal/arena.h"
#include "vsphere/xml_escape.h"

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

}  // namespace detail

using detail::Arena;
using detail::Node;

namespace {

const Node& N(const Value& v) { return v.arena()->nodes[v.index()]; }

// The segments of a dotted path. Paths of up to eight segments (all the program's) are held in
// place: a lookup makes no allocation of its own.
class Segments {
 public:
  explicit Segments(std::string_view path) {
    size_t start = 0;
    while (start <= path.size()) {
      size_t dot = path.find('.', start);
      if (dot == std::string_view::npos) dot = path.size();
      Add(path.substr(start, dot - start));
      start = dot + 1;
    }
  }
  Segments() = default;
  size_t size() const { return n_; }
  std::string_view operator[](size_t i) const { return i < kInPlace ? in_place_[i] : more_[i - kInPlace]; }

 private:
  static constexpr size_t kInPlace = 8;
  void Add(std::string_view seg) {
    if (n_ < kInPlace) {
      in_place_[n_] = seg;
    } else {
      more_.push_back(seg);
    }
    ++n_;
  }
  std::string_view in_place_[kInPlace];
  std::vector<std::string_view> more_;
  size_t n_ = 0;
};

// Depth-first walk of `segs[si..]` from node `idx`. Lists met on the way are entered (each item
// followed). With `expand_last`, a list found at the end yields its items. `visit` returns false
// to stop; Walk then returns false.
template <typename F>
bool Walk(const std::shared_ptr<const Arena>& a, uint32_t idx, const Segments& segs,
          size_t si, bool expand_last, F& visit) {
  const Node& n = a->nodes[idx];
  if (si == segs.size()) {
    if (expand_last && n.kind == Kind::kList) {
      for (uint32_t i = 0; i < n.count; ++i) {
        if (!visit(Value(a, a->kids[n.first + i]))) return false;
      }
      return true;
    }
    return visit(Value(a, idx));
  }
  if (n.kind == Kind::kList) {
    for (uint32_t i = 0; i < n.count; ++i) {
      if (!Walk(a, a->kids[n.first + i], segs, si, expand_last, visit)) return false;
    }
    return true;
  }
  if (n.kind != Kind::kObject) return true;
  std::string_view seg = segs[si];
  for (uint32_t i = 0; i < n.count; ++i) {
    const Node& c = a->nodes[a->kids[n.first + i]];
    if (a->S(c.name) == seg) {
      if (!Walk(a, a->kids[n.first + i], segs, si + 1, expand_last, visit)) return false;
    }
  }
  return true;
}

Value GetPath(const Value& v, std::string_view path) {
  if (!v.Present()) return Value();
  if (path.empty()) return v;
  const Segments segs(path);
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
  const Segments segs = path.empty() ? Segments() : Segments(path);
  auto visit = [&](const Value& x) {
    out.push_back(x);
    return true;
  };
  Walk(v.arena(), v.index(), segs, 0, true, visit);
  return out;
}

void WriteXML(std::string& out, const Arena& a, uint32_t idx) {
  const Node& n = a.nodes[idx];
  std::string_view name = a.S(n.name);
  out += '<';
  out += name;
  if (n.kind == Kind::kRef) {
    out += " type=\"";
    AppendXmlEscaped(out, a.S(n.type));
    out += '"';
  } else if (n.type.len) {
    out += " xsi:type=\"";
    AppendXmlEscaped(out, a.S(n.type));
    out += '"';
  }
  if (n.count == 0 && n.text.len == 0) {
    out += "/>";
    return;
  }
  out += '>';
  if (n.count > 0) {
    for (uint32_t i = 0; i < n.count; ++i) WriteXML(out, a, a.kids[n.first + i]);
  } else {
    AppendXmlEscaped(out, a.S(n.text));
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
  return Value(a_, a_->kids[N(*this).first + i]);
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
    uint32_t k = a_->kids[n.first + i];
    if (a_->S(a_->nodes[k].name) == name) return Value(a_, k);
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

}  // namespace vmwp::vsphere
