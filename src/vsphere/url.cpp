/*
 * Splits URLs into parts, builds them and prints them. User and Password are held decoded:
 * ParseURL removes the percent escapes and WithUserInfo puts them back. Redacted and GoFormat
 * leave the user-info out, which is why session.cpp can format an endpoint into logs and errors
 * without the credentials. Path and Query stay as written in the text.
 */
#include "vsphere/url.h"

#include <cctype>

namespace vmwp::vsphere {

namespace {

// Takes an unsigned char because std::isalnum is undefined for negative values, which bytes above
// 0x7F could otherwise be.
bool IsUnreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// sub-delims that may stay literal in user-info (RFC 3986 3.2.1); ':' is escaped in both parts
// so that a colon inside a user name cannot be taken for the separator.
bool IsUserInfoSafe(unsigned char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
    case ';': case '=':
      return true;
    default:
      return IsUnreserved(c);
  }
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only percent escapes are decoded; a '+' stays a plus. "%41" gives 4 * 16 + 1 = 65, the letter A.
Result<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must exist: for "%4" i + 2 equals the size, and reading on would pass the end.
    if (i + 2 >= s.size()) return Error::New("invalid URL escape in user-info");
    int hi = HexVal(s[i + 1]);
    int lo = HexVal(s[i + 2]);
    if (hi < 0 || lo < 0) return Error::New("invalid URL escape in user-info");
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// A host[:port] part: no characters that end or change the authority, no blanks or controls.
bool ValidHost(std::string_view h) {
  if (h.empty()) return false;
  for (unsigned char c : h) {
    if (c <= 0x20 || c == 0x7f) return false;
    // SdkURL hands an address in directly, so a '/' or '@' inside it would move the borders of the
    // URL's parts. Rejecting '%' also rules out escaped host names.
    switch (c) {
      case '/': case '\\': case '@': case '?': case '#': case '"': case '<': case '>': case '`':
      case '{': case '}': case '|': case '^': case '%':
        return false;
      default:
        break;
    }
  }
  // A bracketed IPv6 literal must close its bracket.
  if (h.front() == '[' && h.find(']') == std::string_view::npos) return false;
  return true;
}

}  // namespace

// Works byte by byte, so a UTF-8 character becomes several escapes. "p@s:1" turns into
// "p%40s%3A1", and PercentDecode reverses it.
std::string EscapeUserInfo(std::string_view part) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(part.size());
  for (unsigned char c : part) {
    if (IsUserInfoSafe(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Drops user and password but keeps the query.
std::string Url::Redacted() const {
  std::string s = Scheme + "://" + Host + (Path.empty() ? "/" : Path);
  if (!Query.empty()) s += "?" + Query;
  return s;
}

// The result holds the password in readable form, so it must not go into a log or an error text.
// An empty password still leaves the colon after the user.
std::string Url::WithUserInfo() const {
  if (!HasUserInfo) return Redacted();
  std::string s = Scheme + "://" + EscapeUserInfo(User) + ":" + EscapeUserInfo(Password) + "@" + Host +
                  (Path.empty() ? "/" : Path);
  if (!Query.empty()) s += "?" + Query;
  return s;
}

// "[::1]:443" gives "::1" and "vc:443" gives "vc". A host with several colons and no brackets is
// taken as a bare IPv6 address and returned whole, since its last colon starts no port.
std::string Url::Hostname() const {
  if (!Host.empty() && Host.front() == '[') {
    auto end = Host.find(']');
    return Host.substr(1, end == std::string::npos ? std::string::npos : end - 1);
  }
  auto colon = Host.rfind(':');
  if (colon != std::string::npos && Host.find(':') == colon) return Host.substr(0, colon);
  return Host;
}

// Keeps the credentials and the host; the query belonged to the old path and is cleared.
Url Url::WithPath(std::string_view path) const {
  Url u = *this;
  u.Path = std::string(path);
  u.Query.clear();
  return u;
}

void Url::GoFormat(std::string& out, const FmtSpec& spec) const {
  if (spec.verb == 'q') {
    out += '"';
    out += Redacted();
    out += '"';
    return;
  }
  out += Redacted();
}

Result<Url> ParseURL(std::string_view text) {
  Url u;
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return Error::New("invalid URL: missing scheme");
  std::string scheme;
  for (char c : text.substr(0, sep)) scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (scheme != "https" && scheme != "http") return Error::New("invalid URL: unsupported scheme");
  u.Scheme = scheme;
  std::string_view rest = text.substr(sep + 3);
  // The authority ends at the first of these characters, so a password containing one must have it
  // escaped.
  size_t auth_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view tail = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);
  // The last '@' separates the host, so an unescaped one in a password survives: "u:p@s@vc" has
  // the password "p@s". The user ends at the first colon, so a colon in a user name must be
  // escaped.
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view ui = authority.substr(0, at);
    authority = authority.substr(at + 1);
    auto colon = ui.find(':');
    auto user = PercentDecode(ui.substr(0, colon));
    if (!user) return user.error();
    u.User = std::move(*user);
    if (colon != std::string_view::npos) {
      auto pass = PercentDecode(ui.substr(colon + 1));
      if (!pass) return pass.error();
      u.Password = std::move(*pass);
    }
    u.HasUserInfo = true;
  }
  if (!ValidHost(authority)) return Error::New("invalid URL: invalid host address");
  u.Host = std::string(authority);
  // The fragment is cut before the query is sought, as a '?' after '#' belongs to the fragment.
  auto hash = tail.find('#');
  if (hash != std::string_view::npos) tail = tail.substr(0, hash);
  auto q = tail.find('?');
  u.Path = std::string(tail.substr(0, q));
  if (q != std::string_view::npos) u.Query = std::string(tail.substr(q + 1));
  return u;
}

// Takes user and password as plain text, without decoding: a '%' in them stays a '%'. With both
// empty HasUserInfo stays unset, and Client::Init then skips the login.
Result<Url> SdkURL(std::string_view address, std::string_view user, std::string_view password) {
  if (!ValidHost(address)) return Error::New("invalid host address");
  Url u;
  u.Scheme = "https";
  u.Host = std::string(address);
  u.Path = "/sdk";
  if (!user.empty() || !password.empty()) {
    u.User = std::string(user);
    u.Password = std::string(password);
    u.HasUserInfo = true;
  }
  return u;
}

}  // namespace vmwp::vsphere
