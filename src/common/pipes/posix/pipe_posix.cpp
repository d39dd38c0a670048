// Local pipes over Unix-domain stream sockets.
//
// Names. An absolute path is the socket path itself. A Windows-style name "\\.\pipe\NAME"
// (prefix matched without regard to case), and a bare NAME, is the socket NAME inside the pipe
// directory:
//   * $VMWP_PIPE_DIR when set and not empty;
//   * otherwise /run/vmwp when /run is writable by this process (a service running as root);
//   * otherwise /tmp/vmwp-<uid>.
// NAME must be a single path component ("/", "\", ".", ".." and NUL are refused), so a pipe
// name can never point outside the pipe directory. The decipher channel
// "\\.\pipe\decipher-service-channel" maps the same way. Socket paths longer than the system
// allows (107 bytes on Linux) are refused with "file name too long".
//
// Access. The pipe directory is created with mode 0700; the default directories must be owned
// by this user (else creation fails rather than trusting a directory someone else prepared).
// Every socket is bound, set to mode 0600 and only then put into listening state, so there is
// no moment at which another user can connect. A non-empty security descriptor in PipeConfig
// additionally turns on a peer check: each accepted client's credentials are read from the
// kernel and a client running as another user (root excepted) is refused.
//
// One listener per name. Creating a pipe takes an exclusive lock on "<socket path>.lock" and
// holds it for the listener's life. A name whose lock is held belongs to a live listener:
// "open NAME: permission denied". A socket file left by a dead process (its lock was released
// by the kernel) is removed and replaced. The lock file itself is left in place.
//
// The busy pipe. A named pipe lets a client in only while the server waits in Accept. Sockets
// queue connections in the kernel instead, so every connection starts with a one-byte gate: the
// server's Accept writes ACK (0x06) to the new connection, and DialPipe returns only after
// reading it. A client that dials while the server is busy therefore waits in DialPipe, within
// its time limit, until the next Accept, and fails with "i/o timeout" otherwise. A refused peer
// reads NAK (0x15) and fails with "permission denied". Peers must speak this gate, so connect
// with this module (or the agent-core simulator's `send`) rather than a plain socket tool.
//
// Settings. PipeConfig's buffer sizes become the socket's buffer sizes (0: the system's choice);
// message mode is refused, sockets are byte streams only (the plugin never asks for it).
//
// Waiting. All blocking is poll() with the remaining time of a deadline; no operation sleeps.
// Listener Close wakes a pending Accept through a self-pipe; connection Close shuts the socket
// down, which wakes a pending Read or Write, and the descriptor is released once no operation
// uses it any more (so a descriptor number is never reused under a running call).
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/pipes/pipe.h"
#include "common/runtime/format.h"

namespace vmwp::pipes {

const Error ErrClosed = Error::New("use of closed network connection");
const Error ErrTimeout = Error::New("i/o timeout");
const Error ErrConnClosed = Error::New("file has already been closed");

namespace {

constexpr char kAck = 0x06;
constexpr char kNak = 0x15;
constexpr int kBacklog = 128;
// The wait of a dial without a time limit while the pipe is busy (a named pipe's default).
constexpr auto kDefaultDialWait = std::chrono::milliseconds(50);

// The system's text for an error number, in lower case like the rest of the error texts.
std::string ErrnoText(int e) {
  char buf[256];
  buf[0] = 0;
  std::string out;
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  out = ::strerror_r(e, buf, sizeof buf);
#else
  if (::strerror_r(e, buf, sizeof buf) != 0) std::snprintf(buf, sizeof buf, "errno %d", e);
  out = buf;
#endif
  if (!out.empty()) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  return out;
}

Error SysErr(std::string_view op, std::string_view name, int e) {
  return Errorf("%s %s: %s", op, name, ErrnoText(e));
}

bool IPrefix(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

struct PipeDir {
  std::string path;
  bool chosen_by_user = false;
};

PipeDir PipeDirectory() {
  if (const char* env = std::getenv("VMWP_PIPE_DIR"); env != nullptr && *env != 0) return {env, true};
  if (::access("/run", W_OK) == 0) return {"/run/vmwp", false};
  return {Sprintf("/tmp/vmwp-%d", static_cast<long long>(::geteuid())), false};
}

// Creates the pipe directory when missing (mode 0700). A default directory must be a real
// directory owned by this user and is narrowed to 0700; a directory named by VMWP_PIPE_DIR is
// the user's choice and kept as it is.
Error EnsureDir(const PipeDir& dir, std::string_view name) {
  if (::mkdir(dir.path.c_str(), 0700) == 0) return {};
  if (errno != EEXIST) return SysErr("open", name, errno);
  struct stat st {};
  if (::lstat(dir.path.c_str(), &st) != 0) return SysErr("open", name, errno);
  if (dir.chosen_by_user) {
    if (::stat(dir.path.c_str(), &st) != 0) return SysErr("open", name, errno);
    if (!S_ISDIR(st.st_mode)) return SysErr("open", name, ENOTDIR);
    return {};
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return SysErr("open", name, EACCES);
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.path.c_str(), 0700) != 0) return SysErr("open", name, errno);
  return {};
}

struct Resolved {
  std::string path;
  std::optional<PipeDir> dir;  // set when the name lives in the pipe directory
};

Result<Resolved> Resolve(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return SysErr("open", name, EINVAL);
  Resolved r;
  if (!name.empty() && name.front() == '/') {
    r.path = std::string(name);
  } else {
    std::string_view base = IPrefix(name, kPipePrefix) ? name.substr(kPipePrefix.size()) : name;
    if (base.empty() || base == "." || base == ".." || base.find_first_of("/\\") != std::string_view::npos)
      return SysErr("open", name, EINVAL);
    PipeDir dir = PipeDirectory();
    r.path = dir.path + "/" + std::string(base);
    r.dir = std::move(dir);
  }
  if (r.path.size() >= sizeof(sockaddr_un{}.sun_path)) return SysErr("open", name, ENAMETOOLONG);
  return r;
}

sockaddr_un MakeAddr(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  return a;
}

// Milliseconds left until `d` for poll(): -1 without a deadline, 0 once it has passed.
int PollTimeout(Deadline d) {
  if (d == Deadline{}) return -1;
  auto left = d - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, 1 << 30));
}

// Waits until `fd` is ready for `events` or the deadline passes; false on timeout. Other poll
// failures are returned through `err`.
bool WaitReady(int fd, short events, Deadline d, int& err) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, PollTimeout(d));
    if (n > 0) return true;
    if (n == 0) {
      if (d != Deadline{} && Clock::now() < d) continue;  // woke early (rounding)
      return false;
    }
    if (errno == EINTR) continue;
    err = errno;
    return true;
  }
}

void SetNonBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

bool PeerAllowed(int fd) {
#if defined(SO_PEERCRED)
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  uid_t uid = cred.uid;
#else
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(fd, &uid, &gid) != 0) return false;
#endif
  return uid == 0 || uid == ::geteuid();
}

// --- connection -------------------------------------------------------------------------------

class PosixConn final : public Conn {
 public:
  PosixConn(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~PosixConn() override { (void)Close(); }

  Result<size_t> Read(char* p, size_t n) override {
    int fd = Enter();
    if (fd < 0) return ErrConnClosed;
    Result<size_t> r = DoRead(fd, p, n);
    Leave();
    return r;
  }

  Error Write(const char* p, size_t n) override {
    int fd = Enter();
    if (fd < 0) return ErrConnClosed;
    Error e = DoWrite(fd, p, n);
    Leave();
    return e;
  }

  Error Close() override {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return ErrConnClosed;
    closed_ = true;
    ::shutdown(fd_, SHUT_RDWR);  // wakes a blocked Read or Write
    if (active_ == 0) Release();
    return {};
  }

  PipeAddr LocalAddr() const override { return {name_}; }
  PipeAddr RemoteAddr() const override { return {name_}; }
  void SetDeadline(Deadline d) override {
    SetReadDeadline(d);
    SetWriteDeadline(d);
  }
  void SetReadDeadline(Deadline d) override { read_deadline_.store(d.time_since_epoch().count()); }
  void SetWriteDeadline(Deadline d) override { write_deadline_.store(d.time_since_epoch().count()); }

 private:
  static Deadline Load(const std::atomic<Clock::rep>& a) { return Deadline(Clock::duration(a.load())); }

  int Enter() {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return -1;
    ++active_;
    return fd_;
  }
  void Leave() {
    std::lock_guard<std::mutex> lk(mu_);
    if (--active_ == 0 && closed_) Release();
  }
  void Release() {  // mu_ held
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool IsClosed() {
    std::lock_guard<std::mutex> lk(mu_);
    return closed_;
  }

  Result<size_t> DoRead(int fd, char* p, size_t n) {
    if (n == 0) return size_t{0};
    for (;;) {
      ssize_t got = ::recv(fd, p, n, 0);
      if (got > 0) return static_cast<size_t>(got);
      if (got == 0) return IsClosed() ? ErrConnClosed : io::ErrEOF;
      if (errno == EINTR) continue;
      if (errno == ECONNRESET) return IsClosed() ? ErrConnClosed : io::ErrEOF;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return SysErr("read", name_, errno);
      int err = 0;
      if (!WaitReady(fd, POLLIN, Load(read_deadline_), err)) return ErrTimeout;
      if (err != 0) return SysErr("read", name_, err);
    }
  }

  Error DoWrite(int fd, const char* p, size_t n) {
    size_t done = 0;
    while (done < n) {
      ssize_t put = ::send(fd, p + done, n - done, MSG_NOSIGNAL);
      if (put > 0) {
        done += static_cast<size_t>(put);
        continue;
      }
      if (put < 0 && errno == EINTR) continue;
      if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        int err = 0;
        if (!WaitReady(fd, POLLOUT, Load(write_deadline_), err)) return ErrTimeout;
        if (err != 0) return SysErr("write", name_, err);
        continue;
      }
      if (IsClosed()) return ErrConnClosed;
      return SysErr("write", name_, put < 0 ? errno : EPIPE);
    }
    return {};
  }

  std::mutex mu_;
  int fd_;
  bool closed_ = false;
  int active_ = 0;
  const std::string name_;
  std::atomic<Clock::rep> read_deadline_{0};
  std::atomic<Clock::rep> write_deadline_{0};
};

// --- listener ---------------------------------------------------------------------------------

class PosixListener final : public Listener {
 public:
  PosixListener(std::string name, std::string path, int lfd, int lockfd, int wake_r, int wake_w,
                bool check_peer, dev_t dev, ino_t ino)
      : name_(std::move(name)), path_(std::move(path)), lfd_(lfd), lockfd_(lockfd), wake_r_(wake_r),
        wake_w_(wake_w), check_peer_(check_peer), dev_(dev), ino_(ino) {}
  ~PosixListener() override { (void)Close(); }

  Result<std::unique_ptr<Conn>> Accept() override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (closed_) return ErrClosed;
      ++accepting_;
    }
    Result<std::unique_ptr<Conn>> r = DoAccept();
    {
      std::lock_guard<std::mutex> lk(mu_);
      --accepting_;
    }
    cv_.notify_all();
    return r;
  }

  Error Close() override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (closed_) return {};
      closed_ = true;
    }
    char b = 1;
    while (::write(wake_w_, &b, 1) < 0 && errno == EINTR) {
    }
    {
      std::unique_lock<std::mutex> lk(mu_);
      cv_.wait(lk, [&] { return accepting_ == 0; });
    }
    Error err;
    // Remove the socket file only while it is still ours, then give the name free.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
    if (::close(lfd_) != 0) err = SysErr("close", name_, errno);
    ::close(lockfd_);
    ::close(wake_r_);
    ::close(wake_w_);
    return err;
  }

  PipeAddr Addr() const override { return {name_}; }

 private:
  bool IsClosed() {
    std::lock_guard<std::mutex> lk(mu_);
    return closed_;
  }

  Result<std::unique_ptr<Conn>> DoAccept() {
    for (;;) {
      pollfd p[2] = {{lfd_, POLLIN, 0}, {wake_r_, POLLIN, 0}};
      int n = ::poll(p, 2, -1);
      if (n < 0 && errno != EINTR) return SysErr("accept", name_, errno);
      if (IsClosed()) return ErrClosed;
      if (n <= 0 || !(p[0].revents & (POLLIN | POLLERR | POLLHUP))) continue;
      int cfd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (cfd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
        return SysErr("accept", name_, errno);
      }
      if (check_peer_ && !PeerAllowed(cfd)) {
        (void)::send(cfd, &kNak, 1, MSG_NOSIGNAL);
        ::close(cfd);
        continue;
      }
      // Open the gate. A client that gave up waiting has gone: take the next one.
      if (::send(cfd, &kAck, 1, MSG_NOSIGNAL) != 1) {
        ::close(cfd);
        continue;
      }
      return std::unique_ptr<Conn>(std::make_unique<PosixConn>(cfd, name_));
    }
  }

  const std::string name_, path_;
  const int lfd_, lockfd_, wake_r_, wake_w_;
  const bool check_peer_;
  const dev_t dev_;
  const ino_t ino_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  int accepting_ = 0;
};

// Closes a descriptor on scope exit unless released.
struct FdGuard {
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

class PosixServerPipe final : public ServerPipe {
 public:
  Result<std::unique_ptr<Listener>> CreatePipe(const std::string& name, const config::PipeConfig& cfg) override {
    // The descriptor is not interpreted here (owner-only access is the rule for every pipe);
    // it must look like a descriptor text and turns on the peer check.
    const std::string& sd = cfg.SecurityDescriptor;
    if (!sd.empty() && (sd.size() < 2 || sd[1] != ':' || std::string_view("OGDS").find(sd[0]) == std::string_view::npos))
      return Errorf("convert %s: %s", sd, ErrnoText(EINVAL));

    if (cfg.MessageMode) return Errorf("open %s: message-mode pipes are not supported", name);
    auto res = Resolve(name);
    if (!res) return res.error();
    if (res->dir) {
      if (Error e = EnsureDir(*res->dir, name); e) return e;
    }
    const std::string& path = res->path;

    FdGuard lock{::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)};
    if (lock.fd < 0) return SysErr("open", name, errno);
    if (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
      return SysErr("open", name, (errno == EWOULDBLOCK || errno == EAGAIN) ? EACCES : errno);
    }
    // The lock is ours, so a socket file at the path is a dead listener's: replace it. Anything
    // else at the path is not ours to delete.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode)) return SysErr("open", name, EEXIST);
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return SysErr("open", name, errno);
    }

    FdGuard sock{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (sock.fd < 0) return SysErr("open", name, errno);
    // Buffer sizes requested by the configuration (0: the system's choice); accepted
    // connections inherit them.
    if (cfg.InputBufferSize > 0) ::setsockopt(sock.fd, SOL_SOCKET, SO_RCVBUF, &cfg.InputBufferSize, sizeof(int32_t));
    if (cfg.OutputBufferSize > 0) ::setsockopt(sock.fd, SOL_SOCKET, SO_SNDBUF, &cfg.OutputBufferSize, sizeof(int32_t));
    sockaddr_un addr = MakeAddr(path);
    if (::bind(sock.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return SysErr("open", name, errno);
    // Owner-only before anyone can connect: connections are refused until listen().
    if (::chmod(path.c_str(), 0600) != 0 || ::lstat(path.c_str(), &st) != 0) {
      int e = errno;
      ::unlink(path.c_str());
      return SysErr("open", name, e);
    }
    if (::listen(sock.fd, kBacklog) != 0) {
      int e = errno;
      ::unlink(path.c_str());
      return SysErr("open", name, e);
    }
    SetNonBlocking(sock.fd);
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
      int e = errno;
      ::unlink(path.c_str());
      return SysErr("open", name, e);
    }
    return std::unique_ptr<Listener>(std::make_unique<PosixListener>(
        name, path, sock.release(), lock.release(), wake[0], wake[1], !sd.empty(), st.st_dev, st.st_ino));
  }
};

class PosixClientPipe final : public ClientPipe {
 public:
  Result<std::unique_ptr<Conn>> DialPipe(const std::string& name,
                                          std::optional<std::chrono::nanoseconds> timeout) override {
    const Deadline deadline = Clock::now() + (timeout ? std::chrono::duration_cast<Clock::duration>(*timeout)
                                                      : std::chrono::duration_cast<Clock::duration>(kDefaultDialWait));
    auto res = Resolve(name);
    if (!res) return res.error();
    FdGuard sock{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (sock.fd < 0) return SysErr("open", name, errno);

    // A full accept queue makes connect wait up to the send time-out; keep it to the deadline.
    auto left = std::max<Clock::duration>(deadline - Clock::now(), std::chrono::milliseconds(1));
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
    timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    ::setsockopt(sock.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

    sockaddr_un addr = MakeAddr(res->path);
    for (;;) {
      if (::connect(sock.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS) return ErrTimeout;
      // No such name, or a name without a listener: nothing to wait for.
      return SysErr("open", name, errno);
    }
    timeval zero{0, 0};
    ::setsockopt(sock.fd, SOL_SOCKET, SO_SNDTIMEO, &zero, sizeof zero);
    SetNonBlocking(sock.fd);

    // Wait for the server's Accept to open the gate.
    for (;;) {
      int err = 0;
      if (!WaitReady(sock.fd, POLLIN, deadline, err)) return ErrTimeout;
      if (err != 0) return SysErr("open", name, err);
      char b = 0;
      ssize_t got = ::recv(sock.fd, &b, 1, 0);
      if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (got < 0) return SysErr("open", name, errno);
      if (got == 0) return SysErr("open", name, ECONNRESET);
      if (b == kAck) break;
      if (b == kNak) return SysErr("open", name, EACCES);
      return SysErr("open", name, EPROTO);
    }
    return std::unique_ptr<Conn>(std::make_unique<PosixConn>(sock.release(), name));
  }
};

}  // namespace

Result<std::string> ResolvePipePath(std::string_view name) {
  auto r = Resolve(name);
  if (!r) return r.error();
  return r->path;
}

ServerPipe& GetPipeServer() {
  static PosixServerPipe server;
  return server;
}

ClientPipe& GetPipeClient() {
  static PosixClientPipe client;
  return client;
}

}  // namespace vmwp::pipes
