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
// no moment at which another user can connect.
//
// One listener per name. Creating a pipe takes an exclusive lock on "<socket path>.lock" and
// holds it for the listener's life. A name whose lock is held belongs to a live listener:
// "open NAME: permission denied". A socket file at the path is removed and replaced only when
// nobody accepts on it: a probing connect that is refused means the listener is gone; a connect
// that gets in, or finds the accept queue full, means a live listener of some program (one that
// knows nothing of the lock file), which keeps its name: "open NAME: permission denied". The
// lock file itself is left in place.
//
// The wire. A connection carries the message protocol's bytes and nothing else, so any HTTP
// client or server that speaks over a Unix socket (curl --unix-socket, a plain Python socket
// server) is a peer.
//
// The queue. Connections wait in the kernel's accept queue (kAcceptQueue places) until Accept
// takes them, first come first served: concurrent clients all get in and are served one after
// the other, as by any socket server. Only a full queue makes the pipe busy: a non-blocking
// connect is refused with EAGAIN, and DialPipe waits in the kernel (a blocking connect with a
// send time-out, which the next accept wakes; renewed every 50 ms at most, so a wake-up lost to
// another waiter costs no more than that) within its time limit, failing with "i/o timeout"
// after it.
//
// Peers. A non-empty security descriptor in PipeConfig turns on a peer check: each accepted
// client's credentials are read from the kernel and a client running as another user (root
// excepted) has its connection closed without a byte.
//
// Settings. PipeConfig's buffer sizes become the socket's buffer sizes (0: the system's choice);
// message mode is refused, sockets are byte streams only (the plugin never asks for it).
//
// Waiting. Reads, writes and Accept block in poll() with the remaining time of a deadline.
// Listener Close wakes a pending Accept through a self-pipe; connection Close shuts the socket
// down, which wakes a pending Read or Write, and the descriptor is released once no operation
// uses it any more (so a descriptor number is never reused under a running call). When accept
// fails for want of descriptors (EMFILE, ENFILE) or kernel memory, Accept pauses (5 ms, doubling
// up to 1 s, back to 5 ms after a success) waiting on the self-pipe, so Close still ends it at
// once, and tries again.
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
#include "common/runtime/ascii.h"
#include "common/runtime/backoff.h"
#include "common/runtime/format.h"
#include "common/runtime/thread_annotations.h"

namespace vmwp::pipes {

const Error ErrClosed = Error::New("use of closed network connection");
const Error ErrTimeout = Error::New("i/o timeout");
const Error ErrConnClosed = Error::New("file has already been closed");

namespace {

// The wait of a dial without a time limit while the pipe is busy (a named pipe's default).
constexpr auto kDefaultDialWait = std::chrono::milliseconds(50);
// The longest single blocking connect of a waiting dial.
constexpr auto kConnectSlice = std::chrono::milliseconds(50);
// Pauses of Accept while the process has no descriptor (or the kernel no memory) for a new
// connection.
constexpr auto kAcceptPauseFirst = std::chrono::milliseconds(5);
constexpr auto kAcceptPauseMax = std::chrono::milliseconds(1000);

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
    std::string_view base = HasPrefixFold(name, kPipePrefix) ? name.substr(kPipePrefix.size()) : name;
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
    MutexLock lk(mu_);
    if (closed_) return ErrConnClosed;
    closed_ = true;
    if (active_ == 0) {
      Release();
    } else {
      ::shutdown(fd_, SHUT_RDWR);  // wakes the blocked Read or Write, which then releases it
    }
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
    MutexLock lk(mu_);
    if (closed_) return -1;
    ++active_;
    return fd_;
  }
  void Leave() {
    MutexLock lk(mu_);
    if (--active_ == 0 && closed_) Release();
  }
  void Release() REQUIRES(mu_) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool IsClosed() {
    MutexLock lk(mu_);
    return closed_;
  }

  Result<size_t> DoRead(int fd, char* p, size_t n) {
    if (n == 0) return size_t{0};
    // Right after a request went out its answer is not there yet: wait for it first instead
    // of trying a read that would only find nothing.
    bool wait = answer_pending_.exchange(false, std::memory_order_relaxed);
    for (;;) {
      if (wait) {
        int err = 0;
        if (!WaitReady(fd, POLLIN, Load(read_deadline_), err)) return ErrTimeout;
        if (err != 0) return SysErr("read", name_, err);
      }
      wait = true;
      ssize_t got = ::recv(fd, p, n, 0);
      if (got > 0) return static_cast<size_t>(got);
      if (got == 0) return IsClosed() ? ErrConnClosed : io::ErrEOF;
      if (errno == EINTR) continue;
      if (errno == ECONNRESET) return IsClosed() ? ErrConnClosed : io::ErrEOF;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return SysErr("read", name_, errno);
    }
  }

  Error DoWrite(int fd, const char* p, size_t n) {
    size_t done = 0;
    while (done < n) {
      ssize_t put = ::send(fd, p + done, n - done, MSG_NOSIGNAL);
      if (put > 0) {
        done += static_cast<size_t>(put);
        if (done == n) answer_pending_.store(true, std::memory_order_relaxed);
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

  Mutex mu_;
  int fd_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  int active_ GUARDED_BY(mu_) = 0;
  const std::string name_;
  std::atomic<Clock::rep> read_deadline_{0};
  std::atomic<Clock::rep> write_deadline_{0};
  std::atomic<bool> answer_pending_{false};  // a write completed and no read has followed
};

// --- helpers shared by listener and dial ------------------------------------------------------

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

// Sets the send time-out, which bounds a blocking connect on a full accept queue. `d` must be
// positive: a zero time-out means "wait for ever" to the kernel.
void SetSendTimeout(int fd, std::chrono::microseconds d) {
  timeval tv{static_cast<time_t>(d.count() / 1000000), static_cast<suseconds_t>(d.count() % 1000000)};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A probing non-blocking connect to `addr`: 0 when it got in (the connection is closed again),
// else the error number (EAGAIN: the accept queue is full; ECONNREFUSED: nobody listens).
int TryConnect(const sockaddr_un& addr) {
  FdGuard fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (fd.fd < 0) return errno;
  for (;;) {
    if (::connect(fd.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? EAGAIN : errno;
  }
  return 0;
}

bool OutOfResources(int e) { return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM; }

// --- listener ---------------------------------------------------------------------------------

class PosixListener final : public Listener {
 public:
  PosixListener(std::string name, std::string path, int lfd, int lockfd, int wake_r, int wake_w,
                bool check_peer, dev_t dev, ino_t ino)
      : name_(std::move(name)), path_(std::move(path)), lfd_(lfd), lockfd_(lockfd),
        wake_r_(wake_r), wake_w_(wake_w), check_peer_(check_peer), dev_(dev), ino_(ino) {}
  ~PosixListener() override { (void)Close(); }

  Result<std::unique_ptr<Conn>> Accept() override {
    {
      MutexLock lk(mu_);
      if (closed_) return ErrClosed;
      ++accepting_;
    }
    Result<std::unique_ptr<Conn>> r = DoAccept();
    {
      MutexLock lk(mu_);
      --accepting_;
    }
    cv_.notify_all();
    return r;
  }

  Error Close() override {
    {
      MutexLock lk(mu_);
      if (closed_) return {};
      closed_ = true;
    }
    char b = 1;
    while (::write(wake_w_, &b, 1) < 0 && errno == EINTR) {
    }
    {
      MutexLock lk(mu_);
      while (accepting_ != 0) cv_.wait(lk);
    }
    Error err;
    // Remove the socket file only while it is still ours, then give the name free.
    if (StillOurs()) ::unlink(path_.c_str());
    if (::close(lfd_) != 0) err = SysErr("close", name_, errno);
    ::close(lockfd_);
    ::close(wake_r_);
    ::close(wake_w_);
    return err;
  }

  PipeAddr Addr() const override { return {name_}; }

 private:
  bool IsClosed() {
    MutexLock lk(mu_);
    return closed_;
  }

  bool StillOurs() const {
    struct stat st {};
    return ::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
  }

  // Waits until the listening socket has a connection (true), until `pause` has passed (false)
  // or until the listener is closed (ErrClosed). While pausing, waiting connections do not end
  // the wait.
  Result<bool> Wait(std::optional<Duration> pause) {
    const Deadline until = pause ? Clock::now() + *pause : Deadline{};
    for (;;) {
      // While pausing, the listening socket stays readable (its connection could not be
      // taken), so only the self-pipe is watched.
      pollfd p[2] = {{wake_r_, POLLIN, 0}, {lfd_, POLLIN, 0}};
      int n = ::poll(p, pause ? 1 : 2, PollTimeout(until));
      if (n < 0 && errno != EINTR) return SysErr("accept", name_, errno);
      if (IsClosed()) return ErrClosed;
      if (pause && Clock::now() >= until) return false;
      if (!pause && n > 0 && (p[1].revents & (POLLIN | POLLERR | POLLHUP))) return true;
    }
  }

  Result<std::unique_ptr<Conn>> DoAccept() {
    std::optional<Duration> pause;
    for (;;) {
      if (auto ready = Wait(pause); !ready) return ready.error();
      pause.reset();
      int cfd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (cfd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
        if (OutOfResources(errno)) {
          pause = backoff_.next();
          continue;
        }
        return SysErr("accept", name_, errno);
      }
      backoff_.reset();
      if (check_peer_ && !PeerAllowed(cfd)) {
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
  // Only its pauses are used: they are waited on the self-pipe, not on its clock.
  Backoff backoff_{kAcceptPauseFirst, kAcceptPauseMax};
  Mutex mu_;
  std::condition_variable_any cv_;
  bool closed_ GUARDED_BY(mu_) = false;
  int accepting_ GUARDED_BY(mu_) = 0;
};

class PosixServerPipe final : public ServerPipe {
 public:
  Result<std::unique_ptr<Listener>> CreatePipe(const std::string& name, const PipeConfig& cfg) override {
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
    const sockaddr_un addr = MakeAddr(path);

    FdGuard lock{::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)};
    if (lock.fd < 0) return SysErr("open", name, errno);
    if (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
      return SysErr("open", name, (errno == EWOULDBLOCK || errno == EAGAIN) ? EACCES : errno);
    }
    // No listener of this module holds the name. A socket file at the path may still belong to
    // a live listener of another program: only one that refuses connections is replaced.
    // Anything else at the path is not ours to delete.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode)) return SysErr("open", name, EEXIST);
      int probe = TryConnect(addr);
      if (probe == 0 || probe == EAGAIN) return SysErr("open", name, EACCES);  // alive (and maybe busy)
      if (probe != ECONNREFUSED && probe != ENOENT) return SysErr("open", name, probe);
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return SysErr("open", name, errno);
    }

    FdGuard sock{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (sock.fd < 0) return SysErr("open", name, errno);
    // Buffer sizes requested by the configuration (0: the system's choice); accepted
    // connections inherit them.
    if (cfg.InputBufferSize > 0) ::setsockopt(sock.fd, SOL_SOCKET, SO_RCVBUF, &cfg.InputBufferSize, sizeof(int32_t));
    if (cfg.OutputBufferSize > 0) ::setsockopt(sock.fd, SOL_SOCKET, SO_SNDBUF, &cfg.OutputBufferSize, sizeof(int32_t));
    if (::bind(sock.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return SysErr("open", name, errno);
    // Owner-only before anyone can connect: connections are refused until listen().
    if (::chmod(path.c_str(), 0600) != 0 || ::lstat(path.c_str(), &st) != 0) {
      int e = errno;
      ::unlink(path.c_str());
      return SysErr("open", name, e);
    }
    if (::listen(sock.fd, kAcceptQueue) != 0) {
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
    FdGuard sock{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    if (sock.fd < 0) return SysErr("open", name, errno);

    // The usual case takes one attempt: a Unix-domain connect completes at once, and the
    // socket is already non-blocking as the connection wants it. A full accept queue (the server
    // is busy) refuses with EAGAIN; then the socket turns blocking, so that connect waits in the
    // kernel, up to the send time-out, until an accept makes room. Any other failure (no such
    // name, a name without a listener) leaves nothing to wait for.
    const sockaddr_un addr = MakeAddr(res->path);
    bool blocking = false;
    for (;;) {
      if (blocking) {
        auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now());
        SetSendTimeout(sock.fd, std::clamp<std::chrono::microseconds>(left, std::chrono::microseconds(1), kConnectSlice));
      }
      if (::connect(sock.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
      int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN || e == EWOULDBLOCK || e == EINPROGRESS) {
        if (Clock::now() >= deadline) return ErrTimeout;
        if (!blocking) {
          ::fcntl(sock.fd, F_SETFL, 0);
          blocking = true;
        }
        continue;
      }
      return SysErr("open", name, e);
    }
    // Non-blocking from here on (the send time-out no longer matters). A fresh socket has no
    // other status flag to keep, so the flags are set without reading them first.
    if (blocking) ::fcntl(sock.fd, F_SETFL, O_NONBLOCK);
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
