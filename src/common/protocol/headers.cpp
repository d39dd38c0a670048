/*
 * Normalises header names and keeps header values in an ordered map from key to value list. None
 * of the map methods canonicalises its key, so "x-a" and "X-A" are two entries unless the caller
 * runs CanonicalHeaderKey first.
 */
#include "common/protocol/headers.h"

namespace vmwp::protocol {

namespace {

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 'a' (0x61). Bytes from 0x80
  // up stay above 'z', so they fall through and are refused.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

bool ValidHeaderKey(std::string_view key) {
  if (key.empty()) return false;
  for (unsigned char c : key) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// `upper` starts true and is set again after each hyphen: "x-REQUEST-id" becomes "X-Request-Id".
std::string CanonicalHeaderKey(std::string_view key) {
  if (!ValidHeaderKey(key)) return std::string(key);
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = (c == '-');
  }
  return out;
}

void Headers::SetKeyValue(std::string_view key, std::string value) {
  auto& list = m_[std::string(key)];
  list.clear();
  list.push_back(std::move(value));
}

void Headers::SetKeyValues(std::string_view key, std::vector<std::string> values) {
  m_[std::string(key)] = std::move(values);
}

std::string Headers::GetKeyValue(std::string_view key) const {
  // find, unlike operator[], leaves no empty entry behind for an absent key, which Has and size
  // would then report.
  auto it = m_.find(key);
  if (it == m_.end() || it->second.empty()) return {};
  return it->second.front();
}

std::vector<std::string> Headers::GetKeyValues(std::string_view key) const {
  auto it = m_.find(key);
  if (it == m_.end()) return {};
  return it->second;
}

void Headers::Add(std::string_view key, std::string value) {
  auto it = m_.find(key);
  if (it == m_.end()) it = m_.emplace(std::string(key), std::vector<std::string>{}).first;
  it->second.push_back(std::move(value));
}

void Headers::Del(std::string_view key) {
  auto it = m_.find(key);
  if (it != m_.end()) m_.erase(it);
}

}  // namespace vmwp::protocol
