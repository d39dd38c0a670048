// Paths are UTF-8 text everywhere in the program; std::filesystem reads a plain string in the
// system's narrow code page on Windows, so conversions go through the UTF-8 forms.
#pragma once

#include <filesystem>
#include <string>

namespace vmwp::platform {

inline std::filesystem::path PathFromUtf8(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string Utf8FromPath(const std::filesystem::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

}  // namespace vmwp::platform
