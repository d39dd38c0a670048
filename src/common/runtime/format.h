// Printf-style formatting with the placeholders used by the plugin's messages:
//   %s  value as text (an error's text)          %v  default form ("<nil>" for no error/absent)
//   %+v default form with member names; an error that recorded where it was created adds that
//   %q  double-quoted text with Go-style escapes %d  decimal integer (%02d: width 2, zero-padded)
//   %x  lower-case hexadecimal (%X upper)        %.1f decimal with one fractional digit
//   %t  boolean                                  %T  the value's type name
//   %%  a percent sign
// Flags "+", "-", "#", " ", "0", a width and a precision are honoured where they make sense.
// A verb that does not fit its argument writes "%!verb(type=value)"; a missing argument
// "%!verb(MISSING)"; surplus arguments "%!(EXTRA type=value, ...)", as Go's fmt does.
//
// Types of the project take part by offering
//   void GoFormat(std::string& out, const vmwp::FmtSpec& spec) const;
// which renders the value for verbs v, s and q (spec.plus is set for %+v).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "common/runtime/error.h"

namespace vmwp {

struct FmtSpec {
  char verb = 'v';
  bool plus = false, minus = false, sharp = false, space = false, zero = false;
  int width = -1;
  int precision = -1;
};

// One argument, type-erased and cheap to build. Holds references: use within one call.
struct FmtArg {
  enum class Kind { kStr, kInt, kUint, kDouble, kBool, kError, kDuration, kPtr, kCustom, kNil };
  Kind kind = Kind::kNil;
  std::string_view str;
  long long i = 0;
  unsigned long long u = 0;
  double d = 0;
  bool b = false;
  const Error* err = nullptr;
  const void* ptr = nullptr;
  void (*custom)(const void*, std::string&, const FmtSpec&) = nullptr;
  const char* type_name = "";
};

namespace detail {

template <typename T, typename = void>
struct HasGoFormat : std::false_type {};
template <typename T>
struct HasGoFormat<T, std::void_t<decltype(std::declval<const T&>().GoFormat(
                          std::declval<std::string&>(), std::declval<const FmtSpec&>()))>>
    : std::true_type {};

template <typename T>
void CallGoFormat(const void* p, std::string& out, const FmtSpec& s) {
  static_cast<const T*>(p)->GoFormat(out, s);
}

template <typename T> struct IsChronoDuration : std::false_type {};
template <typename R, typename P> struct IsChronoDuration<std::chrono::duration<R, P>> : std::true_type {};

}  // namespace detail

template <typename T>
FmtArg MakeFmtArg(const T& v) {
  using D = std::decay_t<T>;
  FmtArg a;
  if constexpr (std::is_same_v<D, bool>) {
    a.kind = FmtArg::Kind::kBool; a.b = v; a.type_name = "bool";
  } else if constexpr (std::is_same_v<D, char>) {
    a.kind = FmtArg::Kind::kInt; a.i = static_cast<unsigned char>(v); a.type_name = "uint8";
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.kind = FmtArg::Kind::kInt; a.i = v; a.type_name = sizeof(D) == 8 ? "int64" : "int";
  } else if constexpr (std::is_integral_v<D>) {
    a.kind = FmtArg::Kind::kUint; a.u = v; a.type_name = sizeof(D) == 8 ? "uint64" : "uint";
  } else if constexpr (std::is_enum_v<D>) {
    a.kind = FmtArg::Kind::kInt; a.i = static_cast<long long>(v); a.type_name = "int";
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = FmtArg::Kind::kDouble; a.d = static_cast<double>(v);
    a.type_name = sizeof(D) == 4 ? "float32" : "float64";
  } else if constexpr (std::is_same_v<D, Error>) {
    a.kind = v ? FmtArg::Kind::kError : FmtArg::Kind::kNil; a.err = &v; a.type_name = "error";
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    a.kind = FmtArg::Kind::kStr; a.str = std::string_view(v); a.type_name = "string";
  } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
    a.kind = FmtArg::Kind::kNil; a.type_name = "<nil>";
  } else if constexpr (detail::IsChronoDuration<D>::value) {
    a.kind = FmtArg::Kind::kDuration;
    a.i = std::chrono::duration_cast<std::chrono::nanoseconds>(v).count();
    a.type_name = "time.Duration";
  } else if constexpr (detail::HasGoFormat<D>::value) {
    a.kind = FmtArg::Kind::kCustom; a.ptr = &v; a.custom = &detail::CallGoFormat<D>;
    a.type_name = typeid(D).name();
  } else if constexpr (std::is_pointer_v<D>) {
    a.kind = v ? FmtArg::Kind::kPtr : FmtArg::Kind::kNil; a.ptr = v; a.type_name = "pointer";
  } else {
    static_assert(detail::HasGoFormat<D>::value, "type cannot be formatted: add GoFormat");
  }
  return a;
}

// Appends the formatted text to `out`.
void AppendFormat(std::string& out, std::string_view format, const FmtArg* args, size_t n);

template <typename... A>
std::string Sprintf(std::string_view format, const A&... args) {
  std::string out;
  if constexpr (sizeof...(A) == 0) {
    AppendFormat(out, format, nullptr, 0);
  } else {
    const FmtArg arr[] = {MakeFmtArg(args)...};
    AppendFormat(out, format, arr, sizeof...(A));
  }
  return out;
}

// A new plain error whose text is the formatted message.
template <typename... A>
Error Errorf(std::string_view format, const A&... args) {
  // The failure kind of the first error argument that has one goes with the new error.
  const std::string* fault = nullptr;
  (
      [&](const auto& arg) {
        if constexpr (std::is_same_v<std::decay_t<decltype(arg)>, Error>) {
          if (fault == nullptr && !arg.Fault().empty()) fault = &arg.Fault();
        }
      }(args),
      ...);
  if (fault != nullptr) return Error::NewFault(Sprintf(format, args...), *fault);
  return Error::New(Sprintf(format, args...));
}

// Go's strconv.Quote: a double-quoted text with escapes for quotes, backslashes, control and
// non-printable characters; invalid UTF-8 bytes become \xNN.
std::string Quote(std::string_view s);
void AppendQuoted(std::string& out, std::string_view s);

// Go's %v for a float64 (shortest representation, exponent form for large or small values).
std::string FormatFloatG(double d);

}  // namespace vmwp
