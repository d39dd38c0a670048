// Files on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/platform.h"

namespace vmwp::platform {

namespace {

// Returns 0 or the error number. write may take fewer bytes than asked, so the loop goes on from
// `off`: if 4 of 10 bytes were taken, the next call offers the remaining 6. A call interrupted by
// a signal is repeated.
int WriteAll(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    off += static_cast<size_t>(n);
  }
  return 0;
}

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // For "/a.log" the text before the slash is empty, so the root is named explicitly; "logs/a.log"
  // gives "logs".
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A name beside `path` that no other writer of this process or another one uses.
std::string TempName(const std::string& path) {
  static std::atomic<unsigned long> counter{0};
  return path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

}  // namespace

void WriteStandardError(std::string_view text) { (void)WriteAll(STDERR_FILENO, text); }

int ReadFile(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  // Cleared after the open succeeded: a failed open leaves `out` untouched, while a failed read
  // leaves the part read so far.
  out.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return 0;
}

int WriteFile(const std::string& path, std::string_view data, std::string* op) {
  auto failed = [&](const char* step, int err) {
    if (op != nullptr) *op = step;
    return err;
  };
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return failed("open", errno);
  if (int err = WriteAll(fd, data); err != 0) {
    ::close(fd);
    return failed("write", err);
  }
  // close can still report an error of an earlier write, so its result counts as a failure of the
  // whole operation.
  if (::close(fd) != 0) return failed("close", errno);
  return 0;
}

int ReplaceFile(const std::string& path, std::string_view data, std::string& op, std::string& at) {
  const std::string tmp = TempName(path);
  at = tmp;
  // O_EXCL refuses an existing name instead of truncating it. This failure returns before `fail`
  // exists, so a file that was already there is not unlinked.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    op = "open";
    return errno;
  }
  // Callers pass errno as an argument, so it is read before close and unlink can change it.
  auto fail = [&](const char* step, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    op = step;
    return err;
  };
  if (int err = WriteAll(fd, data); err != 0) return fail("write", err);
  // The data must be on disk before the rename; otherwise a crash could leave the target name on
  // incomplete content.
  if (::fsync(fd) != 0) return fail("fsync", errno);
  int closed = ::close(fd);
  // Keeps `fail` from closing the number a second time, when another thread may already have been
  // given it.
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
  return 0;
}

int AppendFile::Open(const std::string& path, int64_t& size) {
  // The previous file is closed first, so a failed open leaves the object closed.
  Close();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  struct stat st{};
  size = ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  handle_ = fd;
  return 0;
}

int AppendFile::Write(std::string_view data) {
  if (handle_ < 0) return EBADF;
  return WriteAll(static_cast<int>(handle_), data);
}

void AppendFile::Close() {
  if (handle_ >= 0) {
    ::close(static_cast<int>(handle_));
    handle_ = -1;
  }
}

int File::Open(const std::string& path, Mode mode) {
  (void)Close();
  int fd = mode == Mode::kRead ? ::open(path.c_str(), O_RDONLY | O_CLOEXEC)
                               : ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  handle_ = fd;
  return 0;
}

int File::Read(char* p, size_t n, size_t& got) {
  // A result of 0 with `got` still 0 means the end of the file when `n` is not 0; a short read is
  // returned as it is, not filled up to `n`.
  got = 0;
  if (handle_ < 0) return EBADF;
  for (;;) {
    ssize_t r = ::read(static_cast<int>(handle_), p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errno;
    got = static_cast<size_t>(r);
    return 0;
  }
}

int File::Write(std::string_view data) {
  if (handle_ < 0) return EBADF;
  return WriteAll(static_cast<int>(handle_), data);
}

int File::Close() {
  if (handle_ < 0) return 0;
  int rc = ::close(static_cast<int>(handle_));
  // Cleared even when close failed, so the destructor or a later Close does not close a reused
  // descriptor.
  handle_ = -1;
  return rc == 0 ? 0 : errno;
}

}  // namespace vmwp::platform
