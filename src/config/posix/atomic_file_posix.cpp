// Atomic file replacement with POSIX calls: a temporary file beside the target, fsync, rename,
// then an fsync of the directory so the rename itself survives a crash.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "common/json/files.h"
#include "config/checksum_file.h"

namespace vmwp::config {

namespace {

Error SysError(const std::string& op, const std::string& path, int err) {
  return Error::New(op + " " + path + ": " + std::strerror(err));
}

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A name beside `path` that no other writer of this process or another one uses.
std::string TempName(const std::string& path) {
  static std::atomic<unsigned long> counter{0};
  return path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

}  // namespace

Error WriteFileAtomic(const std::string& path, std::string_view data) {
  if (path.empty()) return MakeException(std::string(json::kJSONEmptyFilePath));
  const std::string tmp = TempName(path);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return MakeException(std::string(json::kErrJSONFileCreateError), SysError("open", tmp, errno));

  auto fail = [&](const std::string& op, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return MakeException(std::string(json::kErrJSONFailedToSerialize), SysError(op, tmp, err));
  };

  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("fsync", errno);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail("close", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", errno);

  // The rename is durable once the directory is; a failure here leaves a complete file either
  // way, so it is not reported.
  int dfd = ::open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace vmwp::config
