#include "common/json/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vmwp::json {

namespace {

// The system's error text in the usual lower-case form ("no such file or directory").
std::string SysText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) s[0] = static_cast<char>(s[0] + 32);
  return s;
}

Error SysError(int err) { return Error::New(SysText(err)); }

}  // namespace

Result<std::string> ReadWholeFile(const std::string& path) {
  if (path.empty()) return MakeException(std::string(kJSONEmptyFilePath));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  auto fail = [&](int err) -> Error {
    Error inner = Error::New("open " + path + ": " + SysText(err));
    if (err == ENOENT) return MakeException(std::string(kJSONFileNotFound), inner);
    if (err == EACCES || err == EPERM) return MakeException(std::string(kJSONFilePermissionDenied), inner);
    return MakeException(std::string(kJSONInvalidFilePathOrUnableToRead), inner);
  };
  if (fd < 0) return fail(errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return MakeException(std::string(kJSONInvalidFilePathOrUnableToRead),
                           Error::New("read " + path + ": " + SysText(err)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Error CheckStream(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  if (i == text.size() || text[i] == '}' || text[i] == ']') return MakeException(std::string(kJSONInvalidStream));
  return {};
}

Error WriteWholeFile(const std::string& path, std::string_view data) {
  if (path.empty()) return MakeException(std::string(kJSONEmptyFilePath));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return MakeException(std::string(kErrJSONFileCreateError), SysError(errno));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return MakeException(std::string(kErrJSONFailedToSerialize), SysError(err));
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return MakeException(std::string(kErrJSONFailedToSerialize), SysError(errno));
  return {};
}

}  // namespace vmwp::json
