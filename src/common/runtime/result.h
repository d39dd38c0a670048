// Result<T>: a value or an Error (GCC 12 has no std::expected in C++20 mode).
//
//   Result<int> Parse(std::string_view);
//   auto r = Parse(text);
//   if (!r) return Wrap(r.error(), "bad number");
//   use(*r);
#pragma once

#include <cassert>
#include <utility>
#include <variant>

#include "common/runtime/error.h"

namespace vmwp {

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}   // NOLINT: implicit by design
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {     // NOLINT: implicit by design
    if (!std::get<1>(v_)) std::get<1>(v_) = Error::New("Result built from no error");
  }

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  const Error& error() const {
    static const Error kNone;
    return ok() ? kNone : std::get<1>(v_);
  }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T value_or(T fallback) const& { return ok() ? std::get<0>(v_) : std::move(fallback); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace vmwp
