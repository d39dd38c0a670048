#include "vsphere/internal/xml_reader.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "common/runtime/format.h"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define VMWP_XML_SSE2 1
#endif

namespace vmwp::vsphere::detail {

namespace {

constexpr size_t kMaxDepth = 200;

// Character classes, looked up once per byte in the loops that scan names, blanks and text.
enum : uint8_t {
  kSpace = 1,
  kNameEnd = 2,
  kTextWork = 4,  // needs decoding in character data: '&', '\r'
  kAttrWork = 8,  // needs decoding in an attribute value: also '\n', '\t'
};

constexpr std::array<uint8_t, 256> kClass = [] {
  std::array<uint8_t, 256> t{};
  for (unsigned char c : {' ', '\t', '\r', '\n'}) t[c] |= kSpace | kNameEnd;
  for (unsigned char c : {'/', '>', '=', '<', '"', '\''}) t[c] |= kNameEnd;
  for (unsigned char c : {'&', '\r'}) t[c] |= kTextWork | kAttrWork;
  for (unsigned char c : {'\n', '\t'}) t[c] |= kAttrWork;
  return t;
}();

inline bool Is(char c, uint8_t cls) { return (kClass[static_cast<unsigned char>(c)] & cls) != 0; }
inline bool IsSpace(char c) { return Is(c, kSpace); }
inline bool IsNameEnd(char c) { return Is(c, kNameEnd); }

// The number of bytes equal to `c`, eight at a time (a plain loop over the bytes is not
// vectorised at -O2 and cost a fifth of the reading time of a large answer).
size_t CountByte(const char* s, size_t n, char c) {
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  const uint64_t pattern = 0x0101010101010101ULL * static_cast<unsigned char>(c);
  size_t count = 0, i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, s + i, 8);
    const uint64_t x = w ^ pattern;  // zero bytes where s has c
    // High bit set exactly in the zero bytes of x (no carries between bytes).
    const uint64_t zero = ~(((x & kLow7) + kLow7) | x | kLow7);
    // Sum of the high bits: each byte's bit moved to the low place, summed by one multiply (a
    // population count instruction is not part of the baseline instruction set).
    count += static_cast<size_t>(((zero >> 7) * 0x0101010101010101ULL) >> 56);
  }
  for (; i < n; ++i) count += s[i] == c;
  return count;
}

// The first place of `word` (not empty) in [s, s + n), or n. Candidates are the places where
// both the first and the last byte of the word match, sixteen places at a time; only those are
// compared in full. Element names in a tag-dense answer are found this way many times faster
// than by visiting every tag.
size_t FindWord(const char* s, size_t n, std::string_view word) {
  const size_t k = word.size();
  if (n < k) return n;
  size_t i = 0;
#ifdef VMWP_XML_SSE2
  const __m128i first = _mm_set1_epi8(word.front());
  const __m128i last = _mm_set1_epi8(word.back());
  for (; i + (k - 1) + 16 <= n; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + k - 1));
    auto hits = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
    while (hits != 0) {
      const size_t at = i + static_cast<size_t>(std::countr_zero(hits));
      if (k <= 2 || std::memcmp(s + at + 1, word.data() + 1, k - 2) == 0) return at;
      hits &= hits - 1;
    }
  }
#endif
  const size_t rest = std::string_view(s + i, n - i).find(word);
  return rest == std::string_view::npos ? n : i + rest;
}

// Whether an xsi:type names a list value (ArrayOfString, ArrayOfHostVirtualNic, ...).
bool IsListType(std::string_view xsiType) { return xsiType.substr(0, 7) == "ArrayOf"; }

// One element whose end tag has not been read yet.
struct Open {
  uint32_t node = 0;  // index in document (pre-)order
  StrRef raw_name;    // with its prefix, to match the end tag
  StrRef ref_type;    // "type" attribute
  bool has_ref = false;
  bool has_xsi = false;
  bool primitive = false;  // xsi:type with the xsd prefix
  bool has_text = false;
  bool blank = true;  // no character data other than blanks so far (as written)
  uint32_t text_start = 0;
  uint32_t text_end = 0;  // decoded text so far is [text_start, text_end)
  // Reading only some paths of a property: where this element stands (see Reader::Place).
  uint8_t place = 0;
  uint32_t path_len = 0;       // its length of Reader::path_ while place is kOnTheWay
  bool skipped_child = false;  // a field of it was skipped
};

// Where an element stands with respect to the paths a caller reads.
enum : uint8_t {
  kEverything = 0,  // outside a property that is read in part, or on or below a read path
  kOnTheWay = 1,    // above a read path: each of its fields is placed in turn
};

class Reader {
 public:
  Reader(Arena& a, const std::vector<std::string>* read)
      : a_(a), b_(a.buf.data()), n_(a.buf.size()), read_(read != nullptr && !read->empty() ? read : nullptr) {}

  Error Run() {
    if (n_ == 0) return Error::New("invalid XML: empty document");
    if (n_ >= std::numeric_limits<uint32_t>::max()) return Error::New("invalid XML: document too large");
    // Every element has an opening '<' and, unless it closes itself, a closing one: half the
    // count of '<' is close to the number of elements, so the node vector is reserved once.
    // Reading some paths makes nodes for a small part only: no pass over the whole text for that.
    if (read_ == nullptr) {
      size_t angles = CountByte(b_, n_, '<');
      a_.nodes.reserve(a_.nodes.size() + angles / 2 + 4);
    }
    base_ = static_cast<uint32_t>(a_.nodes.size());

    size_t p = 0;
    if (n_ >= 3 && std::memcmp(b_, "\xEF\xBB\xBF", 3) == 0) p = 3;
    bool root_done = false;
    for (;;) {
      while (p < n_ && IsSpace(b_[p])) ++p;
      if (p == n_) break;
      if (b_[p] != '<') return Fail(root_done ? "content after the root element" : "text outside the root element", p);
      if (Starts(p, "<?")) {
        if (Error err = Skip(p, "?>", "unterminated processing instruction")) return err;
        continue;
      }
      if (Starts(p, "<!--")) {
        if (Error err = Skip(p, "-->", "unterminated comment")) return err;
        continue;
      }
      if (Starts(p, "<!")) return Fail("declarations are not accepted", p);
      if (root_done) return Fail("content after the root element", p);
      if (Error err = Element(p)) return err;
      root_done = true;
    }
    if (!root_done) return Fail("no root element", p);
    Layout();
    return Error();
  }

 private:
  Error Fail(std::string_view reason, size_t at) const {
    return Error::New(Sprintf("invalid XML: %s at offset %d", reason, static_cast<long long>(at)));
  }

  bool Starts(size_t p, std::string_view s) const {
    return n_ - p >= s.size() && std::memcmp(b_ + p, s.data(), s.size()) == 0;
  }

  // Moves p past the next `terminator`.
  Error Skip(size_t& p, std::string_view terminator, std::string_view what) {
    std::string_view rest(b_ + p, n_ - p);
    size_t at = rest.find(terminator, 2);
    if (at == std::string_view::npos) return Fail(what, p);
    p += at + terminator.size();
    return Error();
  }

  StrRef Local(StrRef raw) const {
    std::string_view s(b_ + raw.off, raw.len);
    size_t colon = s.find(':');
    if (colon == std::string_view::npos) return raw;
    return StrRef{static_cast<uint32_t>(raw.off + colon + 1), static_cast<uint32_t>(raw.len - colon - 1)};
  }

  // Decodes [r, e) to position w (w <= r): entity and character references, line ends ("\r\n"
  // and "\r" become "\n"; in attribute values every line end and tab becomes a blank).
  // Returns the new write position.
  size_t Decode(size_t w, size_t r, size_t e, bool attr) {
    char* b = b_;
    const uint8_t work = attr ? kAttrWork : kTextWork;
    for (;;) {
      // Copy the run up to the next character that needs work.
      size_t run = r;
      while (run < e && !Is(b[run], work)) ++run;
      if (w != r && run > r) std::memmove(b + w, b + r, run - r);
      w += run - r;
      r = run;
      if (r >= e) return w;
      char c = b[r];
      if (c == '\r') {
        b[w++] = attr ? ' ' : '\n';
        ++r;
        if (r < e && b[r] == '\n') ++r;
        continue;
      }
      if (c != '&') {  // '\n' or '\t' in an attribute value
        b[w++] = ' ';
        ++r;
        continue;
      }
      size_t semi = r + 1;
      while (semi < e && semi - r <= 12 && b[semi] != ';') ++semi;
      if (semi >= e || b[semi] != ';') {
        b[w++] = b[r++];
        continue;
      }
      std::string_view ent(b + r + 1, semi - r - 1);
      char one = 0;
      if (ent == "lt") one = '<';
      else if (ent == "gt") one = '>';
      else if (ent == "amp") one = '&';
      else if (ent == "quot") one = '"';
      else if (ent == "apos") one = '\'';
      if (one) {
        b[w++] = one;
        r = semi + 1;
        continue;
      }
      unsigned long cp = 0;
      bool ok = ent.size() >= 2 && ent[0] == '#';
      if (ok) {
        bool hex = ent[1] == 'x';
        std::string_view digits = ent.substr(hex ? 2 : 1);
        ok = !digits.empty();
        for (char d : digits) {
          int v = (d >= '0' && d <= '9') ? d - '0'
                  : (hex && d >= 'a' && d <= 'f') ? d - 'a' + 10
                  : (hex && d >= 'A' && d <= 'F') ? d - 'A' + 10
                  : -1;
          if (v < 0 || cp > 0x10FFFF) {
            ok = false;
            break;
          }
          cp = cp * (hex ? 16 : 10) + static_cast<unsigned long>(v);
        }
        ok = ok && cp > 0 && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
      }
      if (!ok) {  // unknown entity: kept as written
        b[w++] = b[r++];
        continue;
      }
      if (cp < 0x80) {
        b[w++] = static_cast<char>(cp);
      } else if (cp < 0x800) {
        b[w++] = static_cast<char>(0xC0 | (cp >> 6));
        b[w++] = static_cast<char>(0x80 | (cp & 0x3F));
      } else if (cp < 0x10000) {
        b[w++] = static_cast<char>(0xE0 | (cp >> 12));
        b[w++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        b[w++] = static_cast<char>(0x80 | (cp & 0x3F));
      } else {
        b[w++] = static_cast<char>(0xF0 | (cp >> 18));
        b[w++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        b[w++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        b[w++] = static_cast<char>(0x80 | (cp & 0x3F));
      }
      r = semi + 1;
    }
  }

  // Character data [s, e) of the innermost open element (raw: CDATA content).
  void Text(size_t s, size_t e, bool raw) {
    Open& o = stack_.back();
    if (a_.nodes[o.node].count > 0) return;  // beside child elements: ignored
    if (!o.has_text) {
      o.has_text = true;
      o.text_start = o.text_end = static_cast<uint32_t>(s);
    }
    // A CDATA section is text even when it holds only blanks: it was written on purpose.
    if (raw && e > s) o.blank = false;
    for (size_t i = s; i < e && o.blank; ++i) o.blank = IsSpace(b_[i]);
    size_t w = o.text_end;
    if (raw) {
      if (w != s) std::memmove(b_ + w, b_ + s, e - s);
      w += e - s;
    } else {
      w = Decode(w, s, e, false);
    }
    o.text_end = static_cast<uint32_t>(w);
  }

  // Reads a start tag at p ('<'); `closed` tells whether it closed itself.
  Error StartTag(size_t& p, bool& closed) {
    size_t q = p + 1;
    size_t ns = q;
    while (q < n_ && !IsNameEnd(b_[q])) ++q;
    if (q == ns) return Fail("element name expected", p);
    if (stack_.size() >= kMaxDepth) return Fail("nesting too deep", p);
    if (a_.nodes.size() >= std::numeric_limits<uint32_t>::max() - 1) return Fail("too many elements", p);
    Open o;
    o.node = static_cast<uint32_t>(a_.nodes.size());
    o.raw_name = StrRef{static_cast<uint32_t>(ns), static_cast<uint32_t>(q - ns)};
    if (read_ != nullptr && !stack_.empty()) {
      Step step = Place(o);
      if (step == Step::kSkip) return SkipElement(p, q, o.raw_name);
    }
    if (!stack_.empty()) {
      Open& parent = stack_.back();
      ++a_.nodes[parent.node].count;
      parent.has_text = false;  // text beside child elements is not kept
      parent.blank = true;
    }
    a_.nodes.emplace_back();
    a_.nodes.back().name = Local(o.raw_name);
    StrRef xsi_type;
    for (;;) {
      while (q < n_ && IsSpace(b_[q])) ++q;
      if (q >= n_) return Fail("unterminated start tag", p);
      if (b_[q] == '>') {
        ++q;
        closed = false;
        break;
      }
      if (b_[q] == '/') {
        if (q + 1 < n_ && b_[q + 1] == '>') {
          q += 2;
          closed = true;
          break;
        }
        return Fail("malformed start tag", q);
      }
      size_t as = q;
      while (q < n_ && !IsNameEnd(b_[q])) ++q;
      if (q == as) return Fail("attribute name expected", q);
      std::string_view an(b_ + as, q - as);
      while (q < n_ && IsSpace(b_[q])) ++q;
      if (q >= n_ || b_[q] != '=') return Fail("'=' expected after an attribute name", q);
      ++q;
      while (q < n_ && IsSpace(b_[q])) ++q;
      if (q >= n_ || (b_[q] != '"' && b_[q] != '\'')) return Fail("quoted attribute value expected", q);
      char quote = b_[q];
      size_t vs = ++q;
      const void* ve_ptr = std::memchr(b_ + vs, quote, n_ - vs);
      if (!ve_ptr) return Fail("unterminated attribute value", vs);
      size_t ve = static_cast<size_t>(static_cast<const char*>(ve_ptr) - b_);
      if (std::memchr(b_ + vs, '<', ve - vs)) return Fail("'<' in an attribute value", vs);
      q = ve + 1;
      if (q < n_ && !IsSpace(b_[q]) && b_[q] != '>' && b_[q] != '/') return Fail("malformed start tag", q);
      bool is_ref_type = an == "type";
      bool is_xsi_type = !is_ref_type && an.size() > 5 && an.substr(an.size() - 5) == ":type";
      if (is_ref_type || is_xsi_type) {
        size_t we = Decode(vs, vs, ve, true);
        StrRef v{static_cast<uint32_t>(vs), static_cast<uint32_t>(we - vs)};
        if (is_ref_type) {
          o.ref_type = v;
          o.has_ref = true;
        } else {
          std::string_view tv(b_ + v.off, v.len);
          size_t colon = tv.find(':');
          o.primitive = colon != std::string_view::npos && (tv.substr(0, colon) == "xsd" || tv.substr(0, colon) == "xs");
          xsi_type = Local(v);
          o.has_xsi = true;
        }
      }
    }
    a_.nodes[o.node].type = xsi_type;
    p = q;
    stack_.push_back(o);
    if (closed) Close();
    return Error();
  }

  // Ends the innermost open element: its kind, text and (for now) the index past its subtree.
  void Close() {
    Open& o = stack_.back();
    Node& nd = a_.nodes[o.node];
    std::string_view type(b_ + nd.type.off, nd.type.len);
    StrRef text;
    if (o.has_text && !o.blank) text = StrRef{o.text_start, o.text_end - o.text_start};
    if (o.has_xsi && IsListType(type)) {
      nd.kind = Kind::kList;
    } else if (nd.count > 0 || o.skipped_child) {
      nd.kind = Kind::kObject;
    } else if (o.has_ref && (!o.has_xsi || type == "ManagedObjectReference")) {
      nd.kind = Kind::kRef;
      nd.type = o.ref_type;
      nd.text = text;
    } else {
      nd.text = text;
      // A typed element without text and without fields is an empty data object; typed text
      // (an enumeration such as VirtualMachinePowerState) and primitives are scalars.
      nd.kind = (o.has_xsi && !o.primitive && text.len == 0) ? Kind::kObject : Kind::kScalar;
    }
    nd.first = static_cast<uint32_t>(a_.nodes.size());  // subtree end until Layout
    if (read_ != nullptr && stack_.size() >= 2 && NameIs(nd, "name") &&
        NameIs(a_.nodes[stack_[stack_.size() - 2].node], "propSet")) {
      prop_ = std::string_view(b_ + nd.text.off, nd.text.len);
    }
    stack_.pop_back();
  }

  // --- reading some paths of a property ------------------------------------------------------
  //
  // A property (objects/propSet: its name, then its val) is read in part when some read path
  // lies below its name ("config.network" below "config"). Inside its <val>, an element whose
  // path ("config.network", "config.network.vnic", ...) is a read path or lies below one is
  // read whole; one that lies above a read path is read and its fields placed in turn; any
  // other is skipped with everything inside it: no node is made for it, and its content is
  // only searched for the element's end (see SkipContent; the full scan of SkipElement when that
  // search cannot be trusted). Other properties are read whole.

  enum class Step { kRead, kSkip };

  bool NameIs(const Node& nd, std::string_view name) const {
    return std::string_view(b_ + nd.name.off, nd.name.len) == name;
  }

  // What a read path says of `path`: on or below it (2), above it (1), unrelated (0).
  int Relation(std::string_view path) const {
    int best = 0;
    for (const std::string& k : *read_) {
      if (path.size() >= k.size() && path.compare(0, k.size(), k) == 0 &&
          (path.size() == k.size() || path[k.size()] == '.')) {
        return 2;
      }
      if (k.size() > path.size() && k.compare(0, path.size(), path) == 0 && k[path.size()] == '.') best = 1;
    }
    return best;
  }

  // Places the element `o` (its name read, its node not made yet) under the innermost open
  // element.
  Step Place(Open& o) {
    const Open& parent = stack_.back();
    const StrRef local = Local(o.raw_name);
    const std::string_view name(b_ + local.off, local.len);
    if (parent.place == kOnTheWay) {
      // The items of a list (an ArrayOf... value) stand where the list stands: a path names
      // fields, never items.
      const Node& pn = a_.nodes[parent.node];
      if (IsListType(std::string_view(b_ + pn.type.off, pn.type.len))) {
        o.place = kOnTheWay;
        o.path_len = parent.path_len;
        return Step::kRead;
      }
      path_.resize(parent.path_len);
      path_ += '.';
      path_ += name;
      int r = Relation(path_);
      if (r == 0) return Step::kSkip;
      if (r == 1) {
        o.place = kOnTheWay;
        o.path_len = static_cast<uint32_t>(path_.size());
      }
      return Step::kRead;
    }
    if (name == "propSet") {
      prop_ = {};
    } else if (name == "val" && !prop_.empty() && stack_.size() >= 2 && NameIs(a_.nodes[parent.node], "propSet") &&
               NameIs(a_.nodes[stack_[stack_.size() - 2].node], "objects") && Relation(prop_) == 1) {
      path_.assign(prop_);
      o.place = kOnTheWay;
      o.path_len = static_cast<uint32_t>(path_.size());
    }
    return Step::kRead;
  }

  // Moves q past the '>' of the tag that starts at `start`, over quoted attribute values;
  // `closed` tells whether the tag closed itself.
  Error TagEnd(size_t start, size_t& q, bool& closed) {
    for (;;) {
      while (q < n_ && b_[q] != '>' && b_[q] != '"' && b_[q] != '\'' && b_[q] != '<') ++q;
      if (q >= n_) return Fail("unterminated start tag", start);
      char c = b_[q];
      if (c == '<') return Fail("malformed start tag", q);
      if (c == '>') {
        closed = b_[q - 1] == '/';
        ++q;
        return Error();
      }
      const void* e = std::memchr(b_ + q + 1, c, n_ - q - 1);
      if (e == nullptr) return Fail("unterminated attribute value", q + 1);
      q = static_cast<size_t>(static_cast<const char*>(e) - b_) + 1;
    }
  }

  // Moves q (just past the start tag of an element named `raw`) past the element's end tag,
  // looking only at the tags of the same name: between an element's tags every element is
  // closed, so only the ones of the same name can be taken for its end. Comments, CDATA
  // sections and processing instructions could hide such a tag; content holding any of them,
  // and content that does not end as it should, is left to the full scan (false). What lies
  // between is not checked further: a skipped field is never read.
  bool SkipContent(size_t& q, StrRef raw) {
    const std::string_view name(b_ + raw.off, raw.len);
    size_t depth = 0;
    for (size_t at = q;;) {
      const size_t i = at + FindWord(b_ + at, n_ - at, name);
      if (i >= n_) return false;
      const size_t after = i + raw.len;
      at = i + 1;
      if (after >= n_ || !IsNameEnd(b_[after])) continue;
      if (i > q && b_[i - 1] == '<') {  // a start tag
        bool closed = false;
        size_t e = after;
        if (TagEnd(i - 1, e, closed)) return false;
        depth += closed ? 0 : 1;
        at = e;
      } else if (i > q + 1 && b_[i - 1] == '/' && b_[i - 2] == '<') {  // an end tag
        size_t e = after;
        while (e < n_ && IsSpace(b_[e])) ++e;
        if (e >= n_ || b_[e] != '>') return false;
        if (depth-- > 0) {
          at = e + 1;
          continue;
        }
        if (Hides(q, i - 2)) return false;
        q = e + 1;
        return true;
      }
    }
  }

  // Whether [s, e) holds a comment, CDATA section, declaration or processing instruction.
  bool Hides(size_t s, size_t e) const {
    for (const char c : {'!', '?'}) {
      for (size_t at = s; at < e;) {
        const void* f = std::memchr(b_ + at, c, e - at);
        if (f == nullptr) break;
        const size_t i = static_cast<size_t>(static_cast<const char*>(f) - b_);
        if (i > s && b_[i - 1] == '<') return true;
        at = i + 1;
      }
    }
    return false;
  }

  // Skips the element whose start tag begins at p and whose name ends at q.
  Error SkipElement(size_t& p, size_t q, StrRef raw) {
    Open& parent = stack_.back();
    parent.has_text = false;  // as beside a child element that is read
    parent.blank = true;
    parent.skipped_child = true;
    const size_t start = p;
    bool closed = false;
    if (Error err = TagEnd(start, q, closed)) return err;
    if (!closed && SkipContent(q, raw)) {
      p = q;
      return Error();
    }
    // The full scan: every tag visited, which also names what is wrong with a malformed content.
    size_t depth = closed ? 0 : 1;
    while (depth > 0) {
      const void* lt_ptr = std::memchr(b_ + q, '<', n_ - q);
      if (lt_ptr == nullptr) return Fail("unclosed element", n_);
      q = static_cast<size_t>(static_cast<const char*>(lt_ptr) - b_);
      char next = q + 1 < n_ ? b_[q + 1] : '\0';
      if (next == '/') {
        const size_t at = q;
        const void* gt = q + 2 < n_ ? std::memchr(b_ + q + 2, '>', n_ - q - 2) : nullptr;
        if (gt == nullptr) return Fail("malformed end tag", at);
        q = static_cast<size_t>(static_cast<const char*>(gt) - b_) + 1;
        if (--depth == 0) {
          // The last end tag names the skipped element.
          size_t e = at + 2 + raw.len;
          if (e > q - 1 || std::memcmp(b_ + at + 2, b_ + raw.off, raw.len) != 0) return Fail("mismatched end tag", at);
          for (; e < q - 1; ++e) {
            if (!IsSpace(b_[e])) return Fail("mismatched end tag", at);
          }
        }
      } else if (next == '!') {
        if (Starts(q, "<!--")) {
          if (Error err = Skip(q, "-->", "unterminated comment")) return err;
        } else if (Starts(q, "<![CDATA[")) {
          if (Error err = Skip(q, "]]>", "unterminated CDATA section")) return err;
        } else {
          return Fail("declarations are not accepted", q);
        }
      } else if (next == '?') {
        if (Error err = Skip(q, "?>", "unterminated processing instruction")) return err;
      } else {
        const size_t at = q++;
        if (Error err = TagEnd(at, q, closed)) return err;
        if (!closed && stack_.size() + ++depth > kMaxDepth) return Fail("nesting too deep", at);
      }
    }
    p = q;
    return Error();
  }

  // Reads the root element at p with everything inside it.
  Error Element(size_t& p) {
    bool closed = false;
    if (Error err = StartTag(p, closed)) return err;
    while (!stack_.empty()) {
      const void* lt_ptr = std::memchr(b_ + p, '<', n_ - p);
      if (!lt_ptr) return Fail("unclosed element", n_);
      size_t lt = static_cast<size_t>(static_cast<const char*>(lt_ptr) - b_);
      if (lt > p) Text(p, lt, false);
      p = lt;
      char next = p + 1 < n_ ? b_[p + 1] : '\0';
      if (next == '/') {
        // The end tag names the innermost open element: its name, then a character that ends
        // a name (names hold none) or the end of the text.
        const Open& o = stack_.back();
        const size_t ns = p + 2;
        size_t q = ns + o.raw_name.len;
        if (q > n_ || std::memcmp(b_ + ns, b_ + o.raw_name.off, o.raw_name.len) != 0 ||
            (q < n_ && !IsNameEnd(b_[q]))) {
          return Fail("mismatched end tag", p);
        }
        while (q < n_ && IsSpace(b_[q])) ++q;
        if (q >= n_ || b_[q] != '>') return Fail("malformed end tag", q);
        p = q + 1;
        Close();
      } else if (next == '!') {
        if (Starts(p, "<!--")) {
          if (Error err = Skip(p, "-->", "unterminated comment")) return err;
        } else if (Starts(p, "<![CDATA[")) {
          std::string_view rest(b_ + p + 9, n_ - p - 9);
          size_t end = rest.find("]]>");
          if (end == std::string_view::npos) return Fail("unterminated CDATA section", p);
          Text(p + 9, p + 9 + end, true);
          p += 9 + end + 3;
        } else {
          return Fail("declarations are not accepted", p);
        }
      } else if (next == '?') {
        if (Error err = Skip(p, "?>", "unterminated processing instruction")) return err;
      } else {
        if (Error err = StartTag(p, closed)) return err;
      }
    }
    return Error();
  }

  // Lists each node's children in one block of `kids`, in document order. While reading,
  // `first` held the index just past the node's subtree, which is its next sibling.
  void Layout() {
    std::vector<Node>& nodes = a_.nodes;
    const uint32_t end = static_cast<uint32_t>(nodes.size());
    a_.kids.reserve(a_.kids.size() + (end - base_));
    for (uint32_t i = base_; i < end; ++i) {
      Node& nd = nodes[i];
      if (nd.kind == Kind::kRef) nd.count = 0;
      if (nd.count == 0) {
        nd.first = 0;
        continue;
      }
      uint32_t off = static_cast<uint32_t>(a_.kids.size());
      uint32_t c = i + 1;
      for (uint32_t k = 0; k < nd.count; ++k) {
        a_.kids.push_back(c);
        c = nodes[c].first;
      }
      nd.first = off;
    }
  }

  Arena& a_;
  char* b_;
  size_t n_;
  uint32_t base_ = 0;
  std::vector<Open> stack_;
  const std::vector<std::string>* read_;  // null: everything is read
  std::string_view prop_;                 // name of the property being read (propSet/name)
  std::string path_;                      // path of the element being placed
};

}  // namespace

Error ReadXml(Arena& arena, const std::vector<std::string>* read) { return Reader(arena, read).Run(); }

}  // namespace vmwp::vsphere::detail
