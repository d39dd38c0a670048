// JSON records: one declarative field table per record serves both writing and reading.
//
// A record declares its fields once, next to its definition, with a function found by
// argument-dependent lookup:
//
//   struct Host { std::string RegID, Address; std::vector<std::string> TargetIPs; };
//   constexpr auto JsonFields(const Host*) {
//     using namespace vmwp::json;
//     return std::tuple{Field("regID", &Host::RegID), Field("address", &Host::Address),
//                       Field("targetIPs", &Host::TargetIPs)};
//   }
//
// Field flags: kOmitEmpty leaves the member out when it is empty, zero, false or absent;
// kEmptyArray writes an empty list or map as [] / {} instead of null; kNoWrite keeps the member
// out of JSON entirely. `Embed(&R::member)` writes a nested record's (or optional record's)
// fields at the outer level, as an embedded struct is.
//
// Writing follows the system's conventions exactly: members in declaration order, map keys in
// ascending order, "<", ">" and "&" inside strings as \u003c, \u003e, \u0026 (also U+2028 and
// U+2029 escaped, invalid UTF-8 replaced by U+FFFD), points in time as RFC 3339 with only the
// non-zero fractional digits, compact form, or the indented form with a trailing newline.
// An empty list or map that is not marked kEmptyArray is written as null (a list that was never
// filled), and an absent optional as null.
//
// Reading matches object keys to fields exactly first and then without regard to letter case,
// ignores unknown keys, leaves members untouched for JSON null, and reports a value of the wrong
// JSON type as an error (the rest of the value is still decoded; the first error is returned).
// Decoding errors name the member by its path and say what was wanted and what was found, never
// the value itself (it may be a password):
//   member "watchdog.pingInterval": want a duration text, got a number
//   member "hosts[2].targetIPs": want a list, got a string
// Syntax errors give the line and column and never quote the input either.
//
// Types of their own take part by specialising `vmwp::json::Codec<T>` with
//   static void Write(std::string& out, const T&);
//   static Error Read(const nlohmann::json&, T&);      // j is never null here
//   static bool Empty(const T&);
// Read's error says what is wrong with the value ("want a duration text, got a number"); the
// decoder puts the member's path in front of it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/runtime/ascii.h"
#include "common/runtime/duration.h"
#include "common/runtime/error.h"
#include "common/runtime/result.h"
#include "common/runtime/timeutil.h"

namespace vmwp::json {

// The deepest nesting of objects and arrays any read accepts. The system's own documents are a
// few levels deep; anything far deeper is hostile, and the walkers of a parsed value recurse.
inline constexpr int kMaxJsonDepth = 512;

enum FieldFlags : unsigned {
  kPlain = 0,
  kOmitEmpty = 1u << 0,
  kEmbed = 1u << 1,
  kNoWrite = 1u << 2,
  kEmptyArray = 1u << 3,
};

template <typename R, typename M>
struct FieldDesc {
  std::string_view key;
  M R::*member;
  unsigned flags;
};

template <typename R, typename M>
constexpr FieldDesc<R, M> Field(std::string_view key, M R::*member, unsigned flags = kPlain) {
  return {key, member, flags};
}

template <typename R, typename M>
constexpr FieldDesc<R, M> Embed(M R::*member) {
  return {std::string_view(), member, kEmbed};
}

// A JSON text kept as it is and written verbatim (for "any value" members).
struct RawMessage {
  std::string text;  // empty means null
  bool operator==(const RawMessage& o) const { return text == o.text; }
};

template <typename T, typename = void>
struct Codec;  // specialised by types of their own

template <typename T>
concept Record = requires { JsonFields(static_cast<const T*>(nullptr)); };

template <typename T>
concept HasCodec = requires(std::string& s, const T& v, const nlohmann::json& j, T& m) {
  Codec<T>::Write(s, v);
  { Codec<T>::Read(j, m) } -> std::same_as<Error>;
};

// --- low-level pieces -------------------------------------------------------------------------

// Appends `s` as a JSON string with the escaping rules above.
void WriteString(std::string& out, std::string_view s);
// Appends a float64 as Go writes it in JSON; false for NaN and infinities.
bool WriteFloat(std::string& out, double d);
// Re-indents compact JSON: `indent` per level, no prefix, "key": value, empty {} and [] kept.
std::string Indent(std::string_view compact, std::string_view indent);
// Writes a generic JSON value (objects with sorted keys) with the escaping rules above.
Error WriteAny(std::string& out, const nlohmann::json& j);

// A JSON value's kind as the decoding errors show it: "a string", "a whole number", "a
// fractional number", "an object", "a list", "a boolean", "null".
const char* TypeName(const nlohmann::json& j);

// Where a value sits in the document being decoded: a chain of member names and list indexes
// that lives on the decoder's stack and is turned into text only when an error names it.
struct Path {
  const Path* up = nullptr;
  std::string_view key;  // the member's name (its declared key) or a map key
  size_t index = 0;      // the list index when key is empty
  bool is_index = false;
  // "watchdog.pingInterval", "hosts[2].targetIPs", "[0]"; empty for the whole document.
  std::string Text() const;
};
// "member \"PATH\": WHAT", or WHAT alone for the whole document (no path).
Error PathError(const Path* at, std::string_view what);
// "want WANT, got KIND" at `at`; WANT with its article ("a string", "an object").
Error TypeError(const nlohmann::json& j, const Path* at, std::string_view want);

namespace detail {

template <typename T> struct IsVector : std::false_type {};
template <typename T, typename A> struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T> struct IsMap : std::false_type {};
template <typename T, typename C, typename A> struct IsMap<std::map<std::string, T, C, A>> : std::true_type {};
template <typename T> struct IsOptional : std::false_type {};
template <typename T> struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<T>) return v == 0;
  else if constexpr (std::is_same_v<T, std::string>) return v.empty();
  else if constexpr (IsVector<T>::value || IsMap<T>::value) return v.empty();
  else if constexpr (IsOptional<T>::value) return !v.has_value();
  else if constexpr (std::is_same_v<T, RawMessage>) return v.text.empty();
  else if constexpr (std::is_same_v<T, nlohmann::json>) return v.is_null();
  else if constexpr (HasCodec<T>) return Codec<T>::Empty(v);
  else return false;  // records and points in time are never empty
}

template <typename T>
Error WriteValue(std::string& out, const T& v, unsigned flags = 0);
template <typename T>
Error ReadValue(const nlohmann::json& j, T& v, const Path* at);

template <Record R>
Error WriteFields(std::string& out, const R& r, bool& first) {
  Error err;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fd) {
          if (err) return;
          using M = std::remove_cvref_t<decltype(r.*(fd.member))>;
          const M& m = r.*(fd.member);
          if (fd.flags & kNoWrite) return;
          if (fd.flags & kEmbed) {
            if constexpr (IsOptional<M>::value) {
              if constexpr (Record<typename M::value_type>) {
                if (m.has_value()) err = WriteFields(out, *m, first);
              }
            } else if constexpr (Record<M>) {
              err = WriteFields(out, m, first);
            }
            return;
          }
          if ((fd.flags & kOmitEmpty) && IsEmpty(m)) return;
          if (!first) out.push_back(',');
          first = false;
          WriteString(out, fd.key);
          out.push_back(':');
          err = WriteValue(out, m, fd.flags);
        };
        (one(f), ...);
      },
      JsonFields(static_cast<const R*>(nullptr)));
  return err;
}

template <typename T>
Error WriteValue(std::string& out, const T& v, unsigned flags) {
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!WriteFloat(out, static_cast<double>(v))) return Error::New("json: unsupported value: " + std::to_string(v));
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    WriteString(out, v);
  } else if constexpr (std::is_same_v<T, const char*>) {
    WriteString(out, v);
  } else if constexpr (std::is_same_v<T, Time>) {
    WriteString(out, v.RFC3339Nano());
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    out += v.text.empty() ? "null" : v.text;
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return WriteAny(out, v);
  } else if constexpr (IsOptional<T>::value) {
    if (!v) out += "null";
    else return WriteValue(out, *v, flags);
  } else if constexpr (IsVector<T>::value) {
    if (v.empty() && !(flags & kEmptyArray)) { out += "null"; return {}; }
    out.push_back('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out.push_back(',');
      if (Error e = WriteValue(out, v[i]); e) return e;
    }
    out.push_back(']');
  } else if constexpr (IsMap<T>::value) {
    if (v.empty() && !(flags & kEmptyArray)) { out += "null"; return {}; }
    out.push_back('{');
    bool first = true;
    for (const auto& [k, x] : v) {
      if (!first) out.push_back(',');
      first = false;
      WriteString(out, k);
      out.push_back(':');
      if (Error e = WriteValue(out, x); e) return e;
    }
    out.push_back('}');
  } else if constexpr (HasCodec<T>) {
    Codec<T>::Write(out, v);
  } else if constexpr (Record<T>) {
    out.push_back('{');
    bool first = true;
    if (Error e = WriteFields(out, v, first); e) return e;
    out.push_back('}');
  } else {
    static_assert(Record<T>, "type has no JSON form: declare JsonFields or a Codec");
  }
  return {};
}

// Visits every field of R (embedded fields included) whose key matches `key`: exact first, then
// without regard to case. Returns true when a field took the value.
template <Record R>
bool FindField(R& r, std::string_view key, bool fold, const nlohmann::json& j, const Path* at, Error& first_err) {
  bool found = false;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fd) {
          if (found) return;
          using M = std::remove_cvref_t<decltype(r.*(fd.member))>;
          M& m = r.*(fd.member);
          if (fd.flags & kEmbed) {
            if constexpr (IsOptional<M>::value) {
              using E = typename M::value_type;
              if constexpr (Record<E>) {
                E probe{};
                if (m.has_value()) {
                  found = FindField(*m, key, fold, j, at, first_err);
                } else if (FindField(probe, key, fold, j, at, first_err)) {
                  m.emplace(std::move(probe));
                  found = true;
                }
              }
            } else if constexpr (Record<M>) {
              found = FindField(m, key, fold, j, at, first_err);
            }
            return;
          }
          if (fd.flags & kNoWrite) return;
          if (fold ? !EqualFold(fd.key, key) : fd.key != key) return;
          found = true;
          const Path member{at, fd.key};
          Error e = ReadValue(j, m, &member);
          if (e && !first_err) first_err = e;
        };
        (one(f), ...);
      },
      JsonFields(static_cast<const R*>(nullptr)));
  return found;
}

// "a whole number from MIN to MAX, got one out of that range" (the number itself is not shown).
Error RangeError(const Path* at, long long min, unsigned long long max);

template <typename T>
Error ReadInt(const nlohmann::json& j, T& v, const Path* at) {
  constexpr const char* want = std::is_unsigned_v<T> ? "a whole number, not negative" : "a whole number";
  auto range = [&] {
    return RangeError(at, static_cast<long long>(std::numeric_limits<T>::min()),
                      static_cast<unsigned long long>(std::numeric_limits<T>::max()));
  };
  if (j.is_number_unsigned()) {
    auto u = j.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return range();
    v = static_cast<T>(u);
    return {};
  }
  if (j.is_number_integer()) {
    auto s = j.get<int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (s < 0) return range();
    }
    if (s < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        (s > 0 && static_cast<uint64_t>(s) > static_cast<uint64_t>(std::numeric_limits<T>::max())))
      return range();
    v = static_cast<T>(s);
    return {};
  }
  return TypeError(j, at, want);
}

template <typename T>
Error ReadValue(const nlohmann::json& j, T& v, const Path* at) {
  if constexpr (IsOptional<T>::value) {
    if (j.is_null()) { v.reset(); return {}; }
    typename T::value_type x{};
    Error e = ReadValue(j, x, at);
    v.emplace(std::move(x));
    return e;
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    v = j;
    return {};
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    v.text = j.is_null() ? std::string() : j.dump();
    return {};
  } else {
    if (j.is_null()) {
      if constexpr (IsVector<T>::value || IsMap<T>::value) v.clear();
      return {};
    }
    if constexpr (std::is_same_v<T, bool>) {
      if (!j.is_boolean()) return TypeError(j, at, "true or false");
      v = j.get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
      return ReadInt(j, v, at);
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!j.is_number()) return TypeError(j, at, "a number");
      v = static_cast<T>(j.get<double>());
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!j.is_string()) return TypeError(j, at, "a string");
      v = j.get_ref<const std::string&>();
    } else if constexpr (std::is_same_v<T, Time>) {
      if (!j.is_string()) return TypeError(j, at, "a time text (RFC 3339)");
      auto t = ParseRFC3339(j.get_ref<const std::string&>());
      if (!t) return PathError(at, "want a time text (RFC 3339), got a string in another form");
      v = *t;
    } else if constexpr (IsVector<T>::value) {
      if (!j.is_array()) return TypeError(j, at, "a list");
      v.clear();
      v.resize(j.size());
      Error first;
      for (size_t i = 0; i < j.size(); ++i) {
        const Path element{at, {}, i, true};
        Error e = ReadValue(j[i], v[i], &element);
        if (e && !first) first = e;
      }
      return first;
    } else if constexpr (IsMap<T>::value) {
      if (!j.is_object()) return TypeError(j, at, "an object");
      Error first;
      for (auto it = j.begin(); it != j.end(); ++it) {
        typename T::mapped_type x{};
        auto found = v.find(it.key());
        if (found != v.end()) x = found->second;
        const Path entry{at, it.key()};
        Error e = ReadValue(it.value(), x, &entry);
        if (e && !first) first = e;
        v[it.key()] = std::move(x);
      }
      return first;
    } else if constexpr (HasCodec<T>) {
      Error e = Codec<T>::Read(j, v);
      return e ? PathError(at, e.Text()) : e;
    } else if constexpr (Record<T>) {
      if (!j.is_object()) return TypeError(j, at, "an object");
      Error first;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!FindField(v, it.key(), false, it.value(), at, first)) FindField(v, it.key(), true, it.value(), at, first);
      }
      return first;
    } else {
      static_assert(Record<T>, "type has no JSON form: declare JsonFields or a Codec");
    }
    return {};
  }
}

// Parses one JSON value; `first_only` stops after the first value (trailing text ignored),
// otherwise nothing but blanks may follow it. A syntax error reads "invalid JSON at line L,
// column C: WHAT" without quoting the input; so does nesting deeper than kMaxJsonDepth.
Result<nlohmann::json> ParseText(std::string_view text, bool first_only);

}  // namespace detail

// Parses exactly one JSON value into a generic value (nothing but blanks may follow it). Errors
// as ParseText's: the position and what is wrong, never the input.
inline Result<nlohmann::json> Parse(std::string_view text) { return detail::ParseText(text, false); }

// The nesting check of every read on its own, for text that another parser reads: an error
// "invalid JSON at line L, column C: nested deeper than N levels" when objects and arrays are
// nested deeper than kMaxJsonDepth.
Error CheckNesting(std::string_view text);

// Compact JSON of `v`, without a trailing newline.
template <typename T>
Result<std::string> Marshal(const T& v) {
  std::string out;
  if (Error e = detail::WriteValue(out, v); e) return e;
  return out;
}

// Compact JSON followed by a newline, as a stream encoder writes one value.
template <typename T>
Result<std::string> MarshalLine(const T& v) {
  auto r = Marshal(v);
  if (r) r->push_back('\n');
  return r;
}

// Indented JSON (three blanks per level unless told otherwise) with a trailing newline.
template <typename T>
Result<std::string> MarshalIndent(const T& v, std::string_view indent = "   ") {
  auto r = Marshal(v);
  if (!r) return r;
  std::string out = Indent(*r, indent);
  out.push_back('\n');
  return out;
}

// Decodes exactly one JSON value (nothing but blanks may follow) into `v`.
template <typename T>
Error Unmarshal(std::string_view text, T& v) {
  auto j = detail::ParseText(text, false);
  if (!j) return j.error();
  return detail::ReadValue(*j, v, nullptr);
}

// Decodes the first JSON value of `text` into `v`; whatever follows it is not read.
template <typename T>
Error DecodeFirst(std::string_view text, T& v) {
  auto j = detail::ParseText(text, true);
  if (!j) return j.error();
  return detail::ReadValue(*j, v, nullptr);
}

// Decodes a parsed value into `v`.
template <typename T>
Error FromValue(const nlohmann::json& j, T& v) {
  return detail::ReadValue(j, v, nullptr);
}

// --- codecs of shared runtime types ---------------------------------------------------------

template <>
struct Codec<DurationString> {
  static void Write(std::string& out, const DurationString& d) { WriteString(out, d.str()); }
  static Error Read(const nlohmann::json& j, DurationString& d) {
    if (!j.is_string()) return TypeError(j, nullptr, "a duration text");
    d = DurationString(j.get<std::string>());
    return {};
  }
  static bool Empty(const DurationString& d) { return d.empty(); }
};

}  // namespace vmwp::json
