/*
 * Renders printf-style format strings against an array of typed arguments, with verbs and error
 * markers modelled on Go's fmt. AppendFormat scans the format, collects flags, width and precision
 * into a spec, and hands each argument to FormatArg, which selects by argument kind and then by
 * verb. Finished text goes through Pad for the width, while a verb that does not suit the kind
 * goes to BadVerb. Missing or surplus arguments and unsuitable verbs show up in the output as "%!"
 * markers instead of being reported to the caller. Output is appended, so earlier content of the
 * string stays.
 */
#include "common/runtime/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/runtime/duration.h"

namespace vmwp {

namespace {

// Decodes one UTF-8 sequence; returns the code point and its length, or -1 and 1 for an
// invalid byte.
std::pair<int32_t, int> DecodeRune(std::string_view s, size_t i) {
  // The caller must pass an index inside the text. An invalid sequence consumes just one byte, so
  // scanning resumes at the very next one.
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1};
  int len = 0;
  int32_t cp = 0;
  if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
  else return {-1, 1};
  // A sequence cut off by the end of the text is rejected before its missing bytes would be read.
  if (i + len > s.size()) return {-1, 1};
  // Each continuation byte adds six bits: for C2 B5 the lead leaves 0x02, and (0x02 << 6) | 0x35
  // is 0xB5.
  for (int k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Overlong forms, surrogates and out-of-range values are invalid.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
      (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
    return {-1, 1};
  return {cp, len};
}

// Works by exclusion: a code point not listed here counts as printable and is later copied
// unescaped by AppendQuoted.
bool IsPrintRune(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD) return false;                       // soft hyphen
  if (r == 0x2028 || r == 0x2029) return false;      // line/paragraph separators
  if (r >= 0xE000 && r <= 0xF8FF) return false;      // private use
  if (r == 0xFEFF || r == 0xFFFE || r == 0xFFFF) return false;
  return true;
}

// Brings `body` up to the width; longer text is never cut. Left alignment takes precedence over
// zero filling, and zeros are used only if the caller allows them, so text is filled with spaces
// even under a zero flag.
void Pad(std::string& out, std::string_view body, const FmtSpec& sp, bool zero_ok = false) {
  int w = sp.width;
  int len = 0;
  for (size_t i = 0; i < body.size();) {  // width counts runes
    i += DecodeRune(body, i).second;
    ++len;
  }
  if (w <= len) { out.append(body); return; }
  size_t fill = static_cast<size_t>(w - len);
  if (sp.minus) { out.append(body); out.append(fill, ' '); return; }
  if (sp.zero && zero_ok) {
    // The sign must stay ahead of the zeros: "-5" at width 5 has a fill of 3 and becomes "-0005".
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    out.append(body.substr(0, sign));
    out.append(fill, '0');
    out.append(body.substr(sign));
    return;
  }
  out.append(fill, ' ');
  out.append(body);
}

std::string IntText(long long v, const FmtSpec& sp, int base, bool upper) {
  bool neg = v < 0;
  // Negating in unsigned arithmetic also gives the right magnitude for the lowest value, which has
  // no positive signed counterpart.
  unsigned long long u = neg ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  // Base 2 needs up to 64 digits, so the buffer covers every base used here.
  char buf[72];
  auto r = std::to_chars(buf, buf + sizeof buf, u, base);
  std::string digits(buf, r.ptr);
  if (upper) for (auto& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // For integers precision is a minimum number of digits: 7 with precision 3 becomes "007".
  if (sp.precision >= 0 && static_cast<int>(digits.size()) < sp.precision)
    digits.insert(0, static_cast<size_t>(sp.precision) - digits.size(), '0');
  // Each insertion goes to the front, so the order matters: digits are filled first, then the
  // prefix, then the sign. With %#.3x, -255 grows from "ff" to "0ff", "0x0ff" and "-0x0ff".
  if (sp.sharp && base == 16) digits.insert(0, upper ? "0X" : "0x");
  if (neg) digits.insert(0, "-");
  else if (sp.plus) digits.insert(0, "+");
  else if (sp.space) digits.insert(0, " ");
  return digits;
}

std::string UintText(unsigned long long u, const FmtSpec& sp, int base, bool upper) {
  char buf[72];
  auto r = std::to_chars(buf, buf + sizeof buf, u, base);
  std::string digits(buf, r.ptr);
  if (upper) for (auto& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (sp.precision >= 0 && static_cast<int>(digits.size()) < sp.precision)
    digits.insert(0, static_cast<size_t>(sp.precision) - digits.size(), '0');
  if (sp.sharp && base == 16) digits.insert(0, upper ? "0X" : "0x");
  // There is no minus case for unsigned values; a sign appears only when the plus flag asks for
  // it.
  if (sp.plus) digits.insert(0, "+");
  return digits;
}

std::string HexOfText(std::string_view s, bool upper) {
  static const char* lo = "0123456789abcdef";
  static const char* hi = "0123456789ABCDEF";
  const char* t = upper ? hi : lo;
  std::string out;
  out.reserve(s.size() * 2);
  // The loop variable must be unsigned: with a signed char, bytes from 0x80 up would give negative
  // table indexes.
  for (unsigned char c : s) { out += t[c >> 4]; out += t[c & 15]; }
  return out;
}

std::string FixedText(double d, const FmtSpec& sp, char verb) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? (sp.plus ? "+Inf" : "+Inf") : "-Inf";
  // Six decimals apply when no precision was given, so 1.5 prints as "1.500000".
  int prec = sp.precision >= 0 ? sp.precision : 6;
  char buf[512];
  std::to_chars_result r{};
  if (verb == 'e' || verb == 'E')
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific, prec);
  else
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, prec);
  std::string s(buf, r.ptr);
  if (verb == 'E') for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (sp.plus && d >= 0) s.insert(0, "+");
  return s;
}

// Declared ahead because the calls form a cycle: FormatArg calls BadVerb, which comes back to
// FormatArg through TextOf.
void BadVerb(std::string& out, const FmtSpec& sp, const FmtArg& a);
void FormatArg(std::string& out, const FmtSpec& sp, const FmtArg& a);

// Renders an argument inside a marker. The verb is forced to 'v', which every kind in FormatArg
// accepts, and this is what ends the cycle with BadVerb. A new kind must therefore handle 'v' too.
// The width is cleared so that no padding lands inside the marker; the other flags carry over.
void TextOf(std::string& out, const FmtArg& a, const FmtSpec& sp) {
  FmtSpec v = sp;
  v.verb = 'v';
  v.width = -1;
  FormatArg(out, v, a);
}

void FormatArg(std::string& out, const FmtSpec& sp, const FmtArg& a) {
  const char verb = sp.verb;
  switch (a.kind) {
    case FmtArg::Kind::kNil:
      if (verb == 'v' || verb == 's') Pad(out, "<nil>", sp);
      else if (verb == 'q') Pad(out, "%!q(<nil>)", sp);
      else BadVerb(out, sp, a);
      return;
    case FmtArg::Kind::kStr:
      switch (verb) {
        case 'v': case 's': {
          std::string_view s = a.str;
          // For text precision is an upper limit, not a minimum as for integers: %.3s of "abcdef"
          // gives "abc".
          if (sp.precision >= 0 && static_cast<size_t>(sp.precision) < s.size()) s = s.substr(0, sp.precision);
          Pad(out, s, sp);
          return;
        }
        case 'q': { std::string q; AppendQuoted(q, a.str); Pad(out, q, sp); return; }
        case 'x': Pad(out, HexOfText(a.str, false), sp); return;
        case 'X': Pad(out, HexOfText(a.str, true), sp); return;
        default: BadVerb(out, sp, a); return;
      }
    case FmtArg::Kind::kInt:
      switch (verb) {
        case 'v': case 'd': Pad(out, IntText(a.i, sp, 10, false), sp, true); return;
        case 'x': Pad(out, IntText(a.i, sp, 16, false), sp, true); return;
        case 'X': Pad(out, IntText(a.i, sp, 16, true), sp, true); return;
        case 'o': Pad(out, IntText(a.i, sp, 8, false), sp, true); return;
        case 'b': Pad(out, IntText(a.i, sp, 2, false), sp, true); return;
        case 'c': { std::string s; if (a.i >= 0 && a.i < 128) s += static_cast<char>(a.i); Pad(out, s, sp); return; }
        case 'q': { std::string s; if (a.i >= 0 && a.i < 128) s += static_cast<char>(a.i); Pad(out, "'" + s + "'", sp); return; }
        default: BadVerb(out, sp, a); return;
      }
    case FmtArg::Kind::kUint:
      switch (verb) {
        case 'v': case 'd': Pad(out, UintText(a.u, sp, 10, false), sp, true); return;
        case 'x': Pad(out, UintText(a.u, sp, 16, false), sp, true); return;
        case 'X': Pad(out, UintText(a.u, sp, 16, true), sp, true); return;
        case 'o': Pad(out, UintText(a.u, sp, 8, false), sp, true); return;
        case 'b': Pad(out, UintText(a.u, sp, 2, false), sp, true); return;
        default: BadVerb(out, sp, a); return;
      }
    case FmtArg::Kind::kDouble:
      switch (verb) {
        case 'v': case 'g': {
          std::string s = FormatFloatG(a.d);
          if (sp.plus && a.d >= 0) s.insert(0, "+");
          Pad(out, s, sp, true);
          return;
        }
        case 'f': case 'F': case 'e': case 'E': Pad(out, FixedText(a.d, sp, verb), sp, true); return;
        default: BadVerb(out, sp, a); return;
      }
    case FmtArg::Kind::kBool:
      if (verb == 'v' || verb == 't') Pad(out, a.b ? "true" : "false", sp);
      else BadVerb(out, sp, a);
      return;
    case FmtArg::Kind::kError:
      switch (verb) {
        case 'v':
          Pad(out, sp.plus ? a.err->Detailed() : a.err->Default(), sp);
          return;
        case 's':
          // An exception record written as plain text is its code and a newline.
          Pad(out, a.err->IsException() ? a.err->GetErrorCode() + "\n" : a.err->Text(), sp);
          return;
        // Quoting starts from Text, so an exception shows its code without the newline that %s
        // adds.
        case 'q': { std::string q; AppendQuoted(q, a.err->Text()); Pad(out, q, sp); return; }
        case 'x': Pad(out, HexOfText(a.err->Text(), false), sp); return;
        default: BadVerb(out, sp, a); return;
      }
    case FmtArg::Kind::kDuration:
      switch (verb) {
        case 'v': case 's': Pad(out, FormatDuration(Duration(a.i)), sp); return;
        case 'q': { std::string q; AppendQuoted(q, FormatDuration(Duration(a.i))); Pad(out, q, sp); return; }
        // The argument carries nanoseconds, so %d prints the raw count, 1500000000, where %v
        // prints "1.5s".
        case 'd': Pad(out, IntText(a.i, sp, 10, false), sp, true); return;
        default: BadVerb(out, sp, a); return;
      }
    case FmtArg::Kind::kPtr: {
      char buf[32];
      std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(a.ptr)));
      if (verb == 'v' || verb == 'p' || verb == 'x') Pad(out, buf, sp);
      else BadVerb(out, sp, a);
      return;
    }
    case FmtArg::Kind::kCustom: {
      if (verb == 'v' || verb == 's') {
        // The callback writes into a local string because Pad has to measure the complete text
        // before filling.
        std::string s;
        a.custom(a.ptr, s, sp);
        Pad(out, s, sp);
      } else if (verb == 'q') {
        std::string s;
        FmtSpec v = sp;
        // The callback is asked for plain text, as it may not know 'q'; the quotes and escapes are
        // added afterwards.
        v.verb = 's';
        a.custom(a.ptr, s, v);
        std::string q;
        AppendQuoted(q, s);
        Pad(out, q, sp);
      } else {
        BadVerb(out, sp, a);
      }
      return;
    }
  }
}

// Writes "%!", the verb, then the type name and value in brackets: text "hi" under %d gives
// "%!d(TYPE=hi)", with TYPE being the argument's type name. The width is not applied to the
// marker.
void BadVerb(std::string& out, const FmtSpec& sp, const FmtArg& a) {
  out += "%!";
  out += sp.verb;
  out += '(';
  if (a.kind == FmtArg::Kind::kNil) {
    out += "<nil>";
  } else {
    out += a.type_name;
    out += '=';
    TextOf(out, a, sp);
  }
  out += ')';
}

}  // namespace

// Appends the text in double quotes with Go-style escapes. It advances by whole code points, so
// valid printable UTF-8 is copied unchanged, while bytes that do not decode are escaped one at a
// time.
void AppendQuoted(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto [r, len] = DecodeRune(s, i);
    // Must come before the switch, since -1 is no code point. Byte 0xFF on its own becomes \xff.
    if (r < 0) {
      out += "\\x";
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += hex[c >> 4];
      out += hex[c & 15];
      i += 1;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (IsPrintRune(r)) {
          out.append(s.substr(i, len));
        } else if (r < 0x80 && r < 0x20) {
          // Control characters without a short escape land here, for example 0x01 as \x01.
          out += "\\x";
          out += hex[(r >> 4) & 15];
          out += hex[r & 15];
        } else if (r < 0x10000) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
          out += buf;
        } else {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
          out += buf;
        }
    }
    i += len;
  }
  out += '"';
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

std::string FormatFloatG(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // Zero is handled apart from the digit logic, and signbit is needed because -0.0 compares equal
  // to 0.
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  // Shortest digits and decimal exponent, then Go's %g layout decision.
  char buf[64];
  // Without a precision argument to_chars yields the shortest digits that read back as the same
  // value.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);  // e.g. "-1.2345e+06"
  bool neg = sci[0] == '-';
  std::string body = neg ? sci.substr(1) : sci;
  size_t epos = body.find('e');
  int exp10 = std::stoi(body.substr(epos + 1));
  std::string mant = body.substr(0, epos);
  std::string digits;
  for (char c : mant) if (c != '.') digits += c;
  int nd = static_cast<int>(digits.size());
  // For 1234.5 the scientific text is "1.2345e+03", so digits is "12345", exp10 is 3 and dp is 4:
  // four digits go before the point.
  int dp = exp10 + 1;  // position of the decimal point relative to the digits
  (void)nd;
  // Shortest form: the exponent form is chosen below 1e-4 and from 1e6 on, as Go's %v does.
  const int eprec = 6;
  std::string out = neg ? "-" : "";
  // 999999 has exponent 5 and stays plain, while 1000000 has exponent 6 and becomes "1e+06". The
  // exponent is written with at least two digits.
  if (exp10 < -4 || exp10 >= eprec) {
    out += digits.substr(0, 1);
    if (nd > 1) { out += '.'; out += digits.substr(1); }
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp10 < 0 ? '-' : '+', std::abs(exp10));
    out += eb;
    return out;
  }
  // The value is below 1: 0.0025 has digits "25" and dp -2, so two zeros go between the point and
  // the digits.
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out += digits;
  } else if (dp >= nd) {
    out += digits;
    // The digits end before the point: 1200 has digits "12" and dp 4, so two zeros are added.
    out.append(static_cast<size_t>(dp - nd), '0');
  } else {
    out += digits.substr(0, dp);
    out += '.';
    out += digits.substr(dp);
  }
  return out;
}

// `args` must hold `n` entries. They are used strictly in order, one per verb, and a literal
// percent sign uses none.
void AppendFormat(std::string& out, std::string_view f, const FmtArg* args, size_t n) {
  size_t argi = 0;
  for (size_t i = 0; i < f.size();) {
    size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) { out.append(f.substr(i)); break; }
    out.append(f.substr(i, pct - i));
    i = pct + 1;
    // A percent sign with nothing after it ends the scan, but the check for surplus arguments
    // below still runs.
    if (i >= f.size()) { out += "%!(NOVERB)"; break; }
    FmtSpec sp;
    for (; i < f.size(); ++i) {
      char c = f[i];
      if (c == '+') sp.plus = true;
      else if (c == '-') sp.minus = true;
      else if (c == '#') sp.sharp = true;
      else if (c == ' ') sp.space = true;
      else if (c == '0') sp.zero = !sp.minus;
      else break;
    }
    while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
      sp.width = (sp.width < 0 ? 0 : sp.width) * 10 + (f[i] - '0');
      // The cap bounds the padding one verb can produce and keeps the next multiplication by ten
      // within int.
      if (sp.width > 10000) sp.width = 10000;
      ++i;
    }
    if (i < f.size() && f[i] == '.') {
      ++i;
      // A point without digits means precision 0, which differs from no precision at all: %.f of
      // 3.0 prints "3".
      sp.precision = 0;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        sp.precision = sp.precision * 10 + (f[i] - '0');
        if (sp.precision > 10000) sp.precision = 10000;
        ++i;
      }
    }
    if (i >= f.size()) { out += "%!(NOVERB)"; break; }
    // The verb is one rune.
    auto [r, len] = DecodeRune(f, i);
    // A verb outside ASCII becomes '?', which no kind accepts, so it ends up in BadVerb.
    sp.verb = (r >= 0 && r < 0x80) ? static_cast<char>(r) : '?';
    i += len;
    // Tested before an argument is fetched, so "%%" leaves the argument position alone.
    if (sp.verb == '%') { out += '%'; continue; }
    // The scan goes on after the marker, so each further verb without an argument gets its own,
    // such as "%!d(MISSING)".
    if (argi >= n) {
      out += "%!";
      out += sp.verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = args[argi++];
    if (sp.verb == 'T') {
      // Only the type name is needed, so this verb works for every kind without going through
      // FormatArg.
      Pad(out, a.kind == FmtArg::Kind::kNil ? "<nil>" : a.type_name, sp);
      continue;
    }
    // With %v the plus flag asks for member names (and error records), never for a sign.
    if (sp.verb == 'v' && (a.kind == FmtArg::Kind::kInt || a.kind == FmtArg::Kind::kUint ||
                           a.kind == FmtArg::Kind::kDouble)) {
      sp.plus = false;
    }
    FormatArg(out, sp, a);
  }
  // Arguments no verb has used are listed with type and value, so a format "a" with one surplus
  // integer 5 ends as "a%!(EXTRA TYPE=5)", TYPE being its type name.
  if (argi < n) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < n; ++k) {
      if (k > argi) out += ", ";
      const FmtArg& a = args[k];
      out += a.kind == FmtArg::Kind::kNil ? "<nil>" : a.type_name;
      out += '=';
      // A fresh spec keeps flags of earlier verbs out of this list.
      FmtSpec v;
      TextOf(out, a, v);
    }
    out += ')';
  }
}

}  // namespace vmwp
