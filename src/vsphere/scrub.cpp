/*
 * Cleans texts in two passes: known secrets are replaced in each of their written forms, then
 * whatever stands inside password and userName elements is masked. The list of forms is built
 * once, on first use, and only read afterwards, so const calls can share it. Clean runs both
 * passes on a copy and compares it with the original to decide whether a new error is needed.
 */
#include "vsphere/internal/scrub.h"

#include <algorithm>
#include <cctype>

#include "vsphere/url.h"
#include "vsphere/xml_escape.h"

namespace vmwp::vsphere::detail {

namespace {

constexpr std::string_view kMask = "xxxxx";
constexpr size_t kMinSecret = 4;

void ReplaceAll(std::string& text, std::string_view secret) {
  size_t pos = 0;
  while ((pos = text.find(secret, pos)) != std::string::npos) {
    text.replace(pos, secret.size(), kMask);
    // Steps over the mask just written. A secret "xxxx" would otherwise match inside "xxxxx" again
    // and the loop would never end.
    pos += kMask.size();
  }
}

bool IsNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
}

// Masks the content of every element `name` whose tags are written with `open` and `close`
// ("<" and ">", or "&lt;" and "&gt;"): from the end of its start tag (prefixed or not, with
// attributes or not) to the next tag.
void MaskElements(std::string& text, std::string_view name, std::string_view open, std::string_view close) {
  size_t pos = 0;
  while ((pos = text.find(name, pos)) != std::string::npos) {
    size_t after = pos + name.size();
    size_t before = pos;
    if (before > 0 && text[before - 1] == ':') {
      // Walks back over a namespace prefix, so in "<ns:password>" the opening mark is looked for
      // before "ns".
      --before;
      while (before > 0 && IsNameChar(text[before - 1])) --before;
    }
    // A closing tag fails here because of its slash, and a longer name such as "passwordHint"
    // because of what follows.
    bool start_tag = before >= open.size() && text.compare(before - open.size(), open.size(), open) == 0 &&
                     after < text.size() && (text[after] == ' ' || text.compare(after, close.size(), close) == 0);
    if (!start_tag) {
      pos = after;
      continue;
    }
    size_t content = text.find(close, after);
    if (content == std::string::npos) break;
    content += close.size();
    size_t end = text.find(open, content);
    // A text cut off inside the element is masked to its end.
    if (end == std::string::npos) end = text.size();
    if (end > content) {
      text.replace(content, end - content, kMask);
      end = content + kMask.size();
    }
    pos = end;
  }
}

}  // namespace

Scrubber::Scrubber(std::string_view user, std::string_view password) : user_(user), password_(password) {}

const std::vector<std::string>& Scrubber::Secrets() const {
  std::call_once(built_, [this] {
    for (std::string_view s : {std::string_view(password_), std::string_view(user_)}) {
      if (s.size() < kMinSecret) continue;
      for (std::string form : {std::string(s), XmlEscape(s), EscapeUserInfo(s)}) {
        // A secret without special characters has equal forms and is stored once.
        if (std::find(secrets_.begin(), secrets_.end(), form) == secrets_.end()) secrets_.push_back(std::move(form));
      }
    }
    // With "admin" and "admin123", replacing the shorter first would leave "xxxxx123".
    std::stable_sort(secrets_.begin(), secrets_.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  });
  return secrets_;
}

void Scrubber::Apply(std::string& text) const {
  for (const std::string& s : Secrets()) ReplaceAll(text, s);
  for (std::string_view name : {"password", "userName"}) {
    MaskElements(text, name, "<", ">");
    MaskElements(text, name, "&lt;", "&gt;");
  }
}

Error Scrubber::Clean(const Error& err) const {
  if (!err) return err;
  std::string text = err.Text();
  std::string cleaned = text;
  Apply(cleaned);
  if (cleaned == text) return err;
  return Error::NewFault(std::move(cleaned), err.Fault());
}

}  // namespace vmwp::vsphere::detail
