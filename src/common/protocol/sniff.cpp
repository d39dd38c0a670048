// Content sniffing.
#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <string_view>

#include "common/protocol/http.h"

namespace vmwp::protocol {

namespace {

bool IsWS(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }
bool IsTagTerminator(unsigned char c) { return c == ' ' || c == '>'; }

// A markup signature: case-insensitive prefix (after leading blanks) followed by a blank or ">".
bool HtmlSig(std::string_view data, std::string_view sig) {
  // The extra byte is the terminator: "<B" alone is too short to match.
  if (data.size() < sig.size() + 1) return false;
  for (size_t i = 0; i < sig.size(); ++i) {
    unsigned char d = static_cast<unsigned char>(data[i]);
    unsigned char s = static_cast<unsigned char>(sig[i]);
    // Folds case only where the signature has a letter, so digits and punctuation must match
    // exactly.
    if (s >= 'A' && s <= 'Z') d = static_cast<unsigned char>(std::toupper(d));
    if (d != s) return false;
  }
  // Stops a short tag from claiming a longer one: "<body>" fails "<B" at the "o" and matches
  // "<BODY" later.
  return IsTagTerminator(static_cast<unsigned char>(data[sig.size()]));
}

struct Exact {
  std::string_view sig;
  std::string_view type;
};

}  // namespace

// Tries markup, then fixed signatures, then a scan for binary bytes. Empty input passes them all
// and yields plain text.
std::string DetectContentType(std::string_view data) {
  if (data.size() > 512) data = data.substr(0, 512);
  size_t ws = 0;
  while (ws < data.size() && IsWS(static_cast<unsigned char>(data[ws]))) ++ws;
  // Only the markup checks skip leading blanks; the signatures below must start at the first byte
  // of the data.
  std::string_view trimmed = data.substr(ws);

  static constexpr std::array<std::string_view, 17> kHtml = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
      "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  for (auto sig : kHtml) {
    if (HtmlSig(trimmed, sig)) return "text/html; charset=utf-8";
  }
  if (trimmed.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";

  using namespace std::string_view_literals;
  // The sv suffix keeps embedded zero bytes in the length, which a plain C string would cut short.
  // The byte order marks must be tested before the binary scan, since UTF-16 text usually holds
  // zero bytes.
  static constexpr std::array<Exact, 16> kExact = {{
      {"%PDF-"sv, "application/pdf"sv},
      {"%!PS-Adobe-"sv, "application/postscript"sv},
      {"\xFE\xFF"sv, "text/plain; charset=utf-16be"sv},
      {"\xFF\xFE"sv, "text/plain; charset=utf-16le"sv},
      {"\xEF\xBB\xBF"sv, "text/plain; charset=utf-8"sv},
      {"\x00\x00\x01\x00"sv, "image/x-icon"sv},
      {"\x00\x00\x02\x00"sv, "image/x-icon"sv},
      {"BM"sv, "image/bmp"sv},
      {"GIF87a"sv, "image/gif"sv},
      {"GIF89a"sv, "image/gif"sv},
      {"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"sv},
      {"\xFF\xD8\xFF"sv, "image/jpeg"sv},
      {"\x1F\x8B\x08"sv, "application/x-gzip"sv},
      {"PK\x03\x04"sv, "application/zip"sv},
      {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"sv},
      {"OggS\x00"sv, "application/ogg"sv},
  }};
  for (const auto& e : kExact) {
    if (data.substr(0, e.sig.size()) == e.sig) return std::string(e.type);
  }
  // Bytes 4 to 7 hold the RIFF size and are not compared. The length test comes first because
  // substr(8, 6) throws on fewer than 8 bytes.
  if (data.size() >= 14 && data.substr(0, 4) == "RIFF" && data.substr(8, 6) == "WEBPVP") return "image/webp";
  // The literal is split because "\x00a" would be read as one hex escape.
  if (data.substr(0, 4) == "\x00" "asm"sv) return "application/wasm";

  // Tab, line feed, form feed, carriage return and escape (0x1B) count as text, as do bytes from
  // 0x80 up, so UTF-8 passes.
  for (unsigned char c : data) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F))
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace vmwp::protocol
