#include "common/json/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "common/runtime/format.h"

namespace vmwp::json {

namespace {

const char kHex[] = "0123456789abcdef";

// Length of a valid UTF-8 sequence starting at s[i], or 0 when invalid.
size_t Utf8Len(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t len;
  uint32_t cp;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
  else return 0;
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
      (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
    return 0;
  return len;
}

}  // namespace

void WriteString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
      }
      ++i;
      start = i;
      continue;
    }
    size_t len = Utf8Len(s, i);
    if (len == 0) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      ++i;
      start = i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) are escaped for JavaScript safety.
    if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out.append(s.substr(start, i - start));
      out += (static_cast<unsigned char>(s[i + 2]) == 0xA8) ? "\\u2028" : "\\u2029";
      i += 3;
      start = i;
      continue;
    }
    i += len;
  }
  out.append(s.substr(start));
  out.push_back('"');
}

bool WriteFloat(std::string& out, double d) {
  if (std::isnan(d) || std::isinf(d)) return false;
  if (d == 0) {
    out += std::signbit(d) ? "-0" : "0";
    return true;
  }
  double a = std::fabs(d);
  char buf[64];
  if (a < 1e-6 || a >= 1e21) {
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // Clean up e-07 to e-7 (and e+21 stays e+21), as Go does.
    size_t e = s.find('e');
    if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0' && s.size() - e == 4) s.erase(e + 2, 1);
    out += s;
    return true;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out.append(buf, r.ptr);
  return true;
}

std::string Indent(std::string_view src, std::string_view indent) {
  std::string out;
  out.reserve(src.size() * 2);
  int depth = 0;
  bool in_str = false;
  bool need_indent = false;  // an opening bracket was written; newline pending unless it closes
  auto newline = [&] {
    out.push_back('\n');
    for (int k = 0; k < depth; ++k) out.append(indent);
  };
  for (size_t i = 0; i < src.size(); ++i) {
    char c = src[i];
    if (in_str) {
      out.push_back(c);
      if (c == '\\' && i + 1 < src.size()) {
        out.push_back(src[++i]);
      } else if (c == '"') {
        in_str = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (need_indent && c != ']' && c != '}') {
      need_indent = false;
      ++depth;
      newline();
    }
    switch (c) {
      case '"':
        in_str = true;
        out.push_back(c);
        break;
      case '{':
      case '[':
        out.push_back(c);
        need_indent = true;
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      case ':':
        out.push_back(c);
        out.push_back(' ');
        break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;  // empty object or list stays {} / []
        } else {
          --depth;
          newline();
        }
        out.push_back(c);
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

Error WriteAny(std::string& out, const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      return {};
    case nlohmann::json::value_t::boolean:
      out += j.get<bool>() ? "true" : "false";
      return {};
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(j.get<int64_t>());
      return {};
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(j.get<uint64_t>());
      return {};
    case nlohmann::json::value_t::number_float:
      if (!WriteFloat(out, j.get<double>())) return Error::New("json: unsupported value");
      return {};
    case nlohmann::json::value_t::string:
      WriteString(out, j.get_ref<const std::string&>());
      return {};
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& x : j) {
        if (!first) out.push_back(',');
        first = false;
        if (Error e = WriteAny(out, x); e) return e;
      }
      out.push_back(']');
      return {};
    }
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = j.begin(); it != j.end(); ++it) {  // std::map: ascending keys
        if (!first) out.push_back(',');
        first = false;
        WriteString(out, it.key());
        out.push_back(':');
        if (Error e = WriteAny(out, it.value()); e) return e;
      }
      out.push_back('}');
      return {};
    }
    case nlohmann::json::value_t::binary:
      return Error::New("json: unsupported type: binary");
  }
  return {};
}

const char* TypeName(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "a boolean";
    case nlohmann::json::value_t::string: return "a string";
    case nlohmann::json::value_t::array: return "a list";
    case nlohmann::json::value_t::object: return "an object";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "a whole number";
    case nlohmann::json::value_t::number_float: return "a fractional number";
    default: return "a value of another kind";
  }
}

std::string Path::Text() const {
  // Collected innermost first, written outermost first.
  std::vector<const Path*> chain;
  for (const Path* p = this; p != nullptr; p = p->up) chain.push_back(p);
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const Path* p = *it;
    if (p->is_index) {
      out += "[" + std::to_string(p->index) + "]";
    } else {
      if (!out.empty()) out.push_back('.');
      out.append(p->key);
    }
  }
  return out;
}

Error PathError(const Path* at, std::string_view what) {
  if (at == nullptr) return Error::New(std::string(what));
  return Errorf("member %q: %s", at->Text(), what);
}

Error TypeError(const nlohmann::json& j, const Path* at, std::string_view want) {
  return PathError(at, "want " + std::string(want) + ", got " + TypeName(j));
}

namespace detail {

Error RangeError(const Path* at, long long min, unsigned long long max) {
  return PathError(at, "want a whole number from " + std::to_string(min) + " to " + std::to_string(max) +
                           ", got one out of that range");
}

}  // namespace detail

namespace {

// The parser's message without the text it read: "parse error at line 1, column 9: syntax
// error while parsing value - invalid literal; last read: 'p4ss'; expected ..." quotes the
// input, which may hold a password. What it read is dropped; the fixed parts stay.
std::string SyntaxMessage(const nlohmann::json::parse_error& ex) {
  std::string m = ex.what();
  if (auto p = m.find("] "); m.rfind("[json.exception", 0) == 0 && p != std::string::npos) m = m.substr(p + 2);
  if (m.rfind("parse error ", 0) == 0) m = "invalid JSON " + m.substr(12);
  const std::string_view kRead = "; last read: '";
  size_t read = m.find(kRead);
  if (read == std::string::npos) return m;
  std::string tail = m.substr(read + kRead.size());
  m.resize(read);
  // What follows the read text is "'" and, optionally, "; expected <token kind>"; the kinds are
  // the parser's fixed names, so the suffix is kept only when it is one of them.
  static const char* const kKinds[] = {"true literal", "false literal", "null literal", "string literal",
                                       "number literal", "'['", "'{'", "']'", "'}'", "':'", "','",
                                       "end of input", "'[', '{', or a literal"};
  for (const char* kind : kKinds) {
    std::string suffix = std::string("'; expected ") + kind;
    if (tail.size() >= suffix.size() && tail.compare(tail.size() - suffix.size(), suffix.size(), suffix) == 0) {
      m += "; expected ";
      m += kind;
      break;
    }
  }
  return m;
}

}  // namespace

namespace detail {

// Walks the text once: the nesting of objects and arrays (outside strings) must stay within
// kMaxJsonDepth; `first_end`, when given, gets where a first value that is an object or array
// ends (npos when it does not end).
Error ScanNesting(std::string_view text, size_t* first_end) {
  int depth = 0;
  bool in_str = false;
  if (first_end != nullptr) *first_end = std::string_view::npos;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_str) {
      if (c == '\\') ++i;
      else if (c == '"') in_str = false;
    } else if (c == '"') {
      in_str = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) {
        // Line and column counted as the parser counts them for a syntax error.
        size_t line = 1, column = 1;
        for (size_t k = 0; k < i; ++k) {
          if (text[k] == '\n') {
            ++line;
            column = 1;
          } else {
            ++column;
          }
        }
        return Errorf("invalid JSON at line %d, column %d: nested deeper than %d levels", line, column,
                      kMaxJsonDepth);
      }
    } else if (c == ']' || c == '}') {
      if (--depth == 0 && first_end != nullptr && *first_end == std::string_view::npos) *first_end = i + 1;
    }
  }
  return {};
}

Result<nlohmann::json> ParseText(std::string_view text, bool first_only) {
  // The library reports malformed input by exception; it is turned into an Error here and
  // never leaves this function.
  size_t first_end = std::string_view::npos;
  if (Error e = ScanNesting(text, &first_end)) return e;
  try {
    if (first_only) {
      // Only the first value is read; the rest is ignored. A first value that is an object or
      // array is parsed as the text up to its end (as fast as a whole-text parse); any other
      // first value goes through the stream reader, which stops after one complete value.
      size_t start = text.find_first_not_of(" \t\r\n");
      bool composite = start != std::string_view::npos && (text[start] == '{' || text[start] == '[');
      if (composite && first_end != std::string_view::npos) {
        return nlohmann::json::parse(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(first_end));
      }
      std::istringstream is{std::string(text)};
      nlohmann::json j;
      is >> j;
      return j;
    }
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& ex) {
    return Error::New(SyntaxMessage(ex));
  } catch (const nlohmann::json::out_of_range&) {
    // "number overflow parsing '...'" quotes the number.
    return Error::New("invalid JSON: a number is too large");
  } catch (const nlohmann::json::exception&) {
    return Error::New("invalid JSON");
  }
}

}  // namespace detail

Error CheckNesting(std::string_view text) { return detail::ScanNesting(text, nullptr); }

}  // namespace vmwp::json
