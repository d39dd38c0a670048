// Internal: removes a connection's credentials from texts that did not come from this program:
// a server's answers (SOAP fault strings, task fault messages, content types) and a transport's
// failure reasons. Every error text built from such a text passes through a Scrubber first.
//
// Two rules:
//  - The user name and password are replaced by "xxxxx" wherever they occur, as written, in
//    their XML-escaped form (a fault that echoes the request) and in their percent-escaped form
//    (URL user-info). Secrets shorter than four characters are not searched for: they cannot be
//    told apart from ordinary words.
//  - The content of "userName" and "password" elements, written as markup or as escaped markup
//    ("&lt;password&gt;"), is replaced by "xxxxx" whatever it is, so an echoed login request
//    shows no credential even when it is short.
//
// Thread-safety: Apply and Clean may run on several threads at once. The forms of the secrets
// are worked out at the first of them: most connections never have a text to clean.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/runtime/error.h"

namespace vmwp::vsphere::detail {

class Scrubber {
 public:
  Scrubber() = default;
  Scrubber(std::string_view user, std::string_view password);
  Scrubber(const Scrubber&) = delete;
  Scrubber& operator=(const Scrubber&) = delete;

  void Apply(std::string& text) const;
  // The error itself when its text holds nothing to remove (its causes are kept); otherwise a
  // plain error with the cleaned text.
  Error Clean(const Error& err) const;

 private:
  const std::vector<std::string>& Secrets() const;

  std::string user_, password_;
  mutable std::once_flag built_;
  mutable std::vector<std::string> secrets_;  // longest first, so a secret inside another goes with it
};

}  // namespace vmwp::vsphere::detail
