/*
 * Reads and writes whole files through the platform layer and turns its errno values into the JSON
 * error texts, with the system's message as the inner error. CheckStream is a separate first test
 * on text already in memory.
 */
#include "common/json/files.h"

#include <cerrno>
#include <cstring>

#include "platform/platform.h"

namespace vmwp::json {

namespace {

// The system's error text in the usual lower-case form ("no such file or directory").
std::string SysText(int err) {
  std::string s = std::strerror(err);
  // Text that starts with two capitals is left alone, so a leading acronym keeps its case;
  // otherwise adding 32 turns an ASCII capital into its small letter.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) s[0] = static_cast<char>(s[0] + 32);
  return s;
}

Error SysError(int err) { return Error::New(SysText(err)); }

}  // namespace

Result<std::string> ReadWholeFile(const std::string& path) {
  if (path.empty()) return MakeException(std::string(kJSONEmptyFilePath));
  std::string out;
  if (int err = platform::ReadFile(path, out); err != 0) {
    Error inner = Error::New("open " + path + ": " + SysText(err));
    if (err == ENOENT) return MakeException(std::string(kJSONFileNotFound), inner);
    if (err == EACCES || err == EPERM) return MakeException(std::string(kJSONFilePermissionDenied), inner);
    return MakeException(std::string(kJSONInvalidFilePathOrUnableToRead), inner);
  }
  return out;
}

Error CheckStream(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  // Only the first character after the blanks is judged: empty or blank text and a stray closing
  // bracket fail, while other malformed text passes.
  if (i == text.size() || text[i] == '}' || text[i] == ']') return MakeException(std::string(kJSONInvalidStream));
  return {};
}

Error WriteWholeFile(const std::string& path, std::string_view data) {
  if (path.empty()) return MakeException(std::string(kJSONEmptyFilePath));
  std::string op;
  if (int err = platform::WriteFile(path, data, &op); err != 0) {
    return MakeException(std::string(op == "open" ? kErrJSONFileCreateError : kErrJSONFailedToSerialize), SysError(err));
  }
  return {};
}

}  // namespace vmwp::json
