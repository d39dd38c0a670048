// Test helper: standard Base64 (with padding), written here so that tests of the plugin's
// decoder do not encode with the code under test.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vmwp::test {

inline std::string Base64(std::string_view in) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += k[(v >> s) & 63];
  }
  if (in.size() - i == 1) {
    unsigned v = uint8_t(in[i]) << 16;
    out = out + k[(v >> 18) & 63] + k[(v >> 12) & 63] + "==";
  } else if (in.size() - i == 2) {
    unsigned v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out = out + k[(v >> 18) & 63] + k[(v >> 12) & 63] + k[(v >> 6) & 63] + "=";
  }
  return out;
}

}  // namespace vmwp::test
