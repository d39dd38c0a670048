// std::source_location for clang 14 over libstdc++ 12, whose <source_location> needs a builtin
// that clang gains only in version 15. CMake force-includes it into every build by clang older than
// 15 (the sanitizer and fuzz builds); GCC builds never see it.
#pragma once

#include <cstdint>
#include <version>

#if defined(__clang__) && !__has_builtin(__builtin_source_location)
#include <source_location>  // defines nothing here; included first so it cannot clash later
namespace std {
struct source_location {
  static constexpr source_location current(const char* file = __builtin_FILE(),
                                           const char* func = __builtin_FUNCTION(),
                                           uint_least32_t line = __builtin_LINE(),
                                           uint_least32_t column = __builtin_COLUMN()) noexcept {
    source_location s;
    s.file_ = file;
    s.func_ = func;
    s.line_ = line;
    s.column_ = column;
    return s;
  }
  constexpr source_location() noexcept = default;
  constexpr uint_least32_t line() const noexcept { return line_; }
  constexpr uint_least32_t column() const noexcept { return column_; }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return func_; }

 private:
  const char* file_ = "";
  const char* func_ = "";
  uint_least32_t line_ = 0;
  uint_least32_t column_ = 0;
};
}  // namespace std
#endif
