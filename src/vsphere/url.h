// URLs of vSphere endpoints, with the credentials kept apart from everything printable.
//
// An SDK URL carries the user name and password in its user-info ("https://user:pass@host/sdk",
// each part percent-escaped). The client layer takes them from there to log in, and never hands
// a URL with user-info to the transport: requests go to `Redacted()` and the credentials travel
// separately (Login body, or basic authorization for raw POSTs).
//
// Printing a Url with %v/%s gives the redacted form, so a Url in a log line or an error text
// never shows credentials. Parse and build errors never quote the input text either.
//
// Thread-safety: a Url is a plain value.
#pragma once

#include <string>
#include <string_view>

#include "common/runtime/format.h"
#include "common/runtime/result.h"

namespace vmwp::vsphere {

struct Url {
  std::string Scheme = "https";
  std::string User;      // decoded user name (empty when none)
  std::string Password;  // decoded password (empty when none)
  bool HasUserInfo = false;
  std::string Host;  // host with optional port ("10.0.0.5", "esx01:8443", "[fe80::1]:443")
  std::string Path;  // "/sdk"; empty means "/"
  std::string Query; // without '?'; empty when none

  // The URL without user-info: the only form passed to the transport and shown anywhere.
  std::string Redacted() const;
  // The full URL with percent-escaped user-info. Only for handing a URL to code that takes the
  // credentials from it; never log it.
  std::string WithUserInfo() const;
  // Host part without the port (brackets of an IPv6 literal removed).
  std::string Hostname() const;
  // The same URL with another path (and no query).
  Url WithPath(std::string_view path) const;

  // %v and %s render the redacted form.
  void GoFormat(std::string& out, const FmtSpec& spec) const;
};

// Parses an absolute http or https URL. User-info parts are percent-decoded. The error text
// never contains the input (it may carry credentials).
Result<Url> ParseURL(std::string_view text);

// The SDK URL of a vSphere endpoint: https://<address>/sdk with `user` and `password` as
// user-info (both may be empty, then no user-info is set). The address is taken unchanged and
// may carry a port; an address with characters a host cannot have (such as "/", "@", "?", "#",
// spaces or control characters) fails with "invalid host address" (the address is not
// repeated, callers name it in their own message).
Result<Url> SdkURL(std::string_view address, std::string_view user, std::string_view password);

// Percent-escapes a user-info part (user name or password) as RFC 3986 requires.
std::string EscapeUserInfo(std::string_view part);

}  // namespace vmwp::vsphere
