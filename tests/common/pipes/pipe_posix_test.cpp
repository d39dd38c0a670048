// The Unix-socket implementation: the contract suite, plus what only this platform has (names
// in the pipe directory, stale sockets, file modes, the peer check).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "pipe_contract.h"

namespace vmwp::pipes::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A private directory for this test program's sockets (short, to fit the socket path limit).
const std::string& TestDir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/vmwp-pt-XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    return std::string(d != nullptr ? d : "/tmp");
  }();
  return dir;
}

// Removes the directory when the program ends.
class TestDirCleanup : public ::testing::Environment {
 public:
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(TestDir(), ec);
  }
};
const auto* const kCleanup = ::testing::AddGlobalTestEnvironment(new TestDirCleanup);

std::string FreshPath() {
  static std::atomic<int> n{0};
  return TestDir() + "/p" + std::to_string(n++);
}

INSTANTIATE_TEST_SUITE_P(Posix, PipeContract,
                         ::testing::Values(PipeImpl{"posix", &GetPipeServer, &GetPipeClient, &FreshPath}),
                         [](const auto& info) { return info.param.label; });

// Sets VMWP_PIPE_DIR for one test.
class PipeDirEnv {
 public:
  explicit PipeDirEnv(const std::string& dir) { ::setenv("VMWP_PIPE_DIR", dir.c_str(), 1); }
  ~PipeDirEnv() { ::unsetenv("VMWP_PIPE_DIR"); }
};

TEST(PosixPipeNames, WindowsStyleNamesLiveInThePipeDirectory) {
  PipeDirEnv env(TestDir() + "/dir");
  struct Case {
    std::string name;
    std::string want;  // path, or the error text
    bool ok;
  };
  const Case cases[] = {
      {R"(\\.\pipe\CoreToVmware)", TestDir() + "/dir/CoreToVmware", true},
      {R"(\\.\PIPE\decipher-service-channel)", TestDir() + "/dir/decipher-service-channel", true},
      {"VmwareToCore", TestDir() + "/dir/VmwareToCore", true},
      {"/abs/path.sock", "/abs/path.sock", true},
      {R"(\\.\pipe\..)", R"(open \\.\pipe\..: invalid argument)", false},
      {R"(\\.\pipe\a/../../etc)", R"(open \\.\pipe\a/../../etc: invalid argument)", false},
      {R"(\\.\pipe\a\b)", R"(open \\.\pipe\a\b: invalid argument)", false},
      {R"(\\.\pipe\)", R"(open \\.\pipe\: invalid argument)", false},
      {"/" + std::string(200, 'x'), "open /" + std::string(200, 'x') + ": file name too long", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ResolvePipePath(c.name);
    ASSERT_EQ(r.ok(), c.ok);
    EXPECT_EQ(r ? *r : r.error().Text(), c.want);
  }
}

TEST(PosixPipeNames, OwnerOnlyDirectoryAndSocket) {
  std::string dir = TestDir() + "/owner";
  PipeDirEnv env(dir);
  auto l = GetPipeServer().CreatePipe(R"(\\.\pipe\svc)", {});
  ASSERT_TRUE(l) << l.error().Text();
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir + "/svc").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A client reaches it by the same Windows-style name.
  std::thread t([&] { (void)(*l)->Accept(); });
  auto c = GetPipeClient().DialPipe(R"(\\.\pipe\svc)", 5s);
  t.join();
  EXPECT_TRUE(c) << c.error().Text();
  ASSERT_FALSE((*l)->Close());
  EXPECT_FALSE(fs::exists(dir + "/svc")) << "closing removes the socket";
}

// The default pipe directory (no VMWP_PIPE_DIR) is taken only when it is a real directory of
// this user: a directory another user made at that path, or a link there, would let that user
// see or replace the sockets. Running as root, the check runs in a child that becomes the
// unprivileged user 65534 (whose default directory is /tmp/vmwp-65534, root owning what the test
// puts there); otherwise, for this user's own default directory, only the link case can be
// made, and only while that path is free.
TEST(PosixPipeNames, ADefaultDirectoryNotOwnedByThisUserIsRefused) {
  const bool root = ::geteuid() == 0;
  const uid_t uid = root ? 65534 : ::geteuid();
  const std::string dir = "/tmp/vmwp-" + std::to_string(uid);
  struct Case {
    const char* name;
    bool link;  // a link to a directory of the user, else a directory of another user
  };
  std::vector<Case> cases = {{"a link to a directory of the user", true}};
  if (root) cases.insert(cases.begin(), Case{"a directory of another user", false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat existing {};
    if (::lstat(dir.c_str(), &existing) == 0) GTEST_SKIP() << dir << " is in use; the test does not touch it";
    // The situation, made by the test (as root, owned by root; the link's target belongs to
    // the user).
    std::string target = TestDir() + "/link-target";
    if (c.link) {
      ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
      ASSERT_EQ(::chown(target.c_str(), uid, static_cast<gid_t>(-1)), 0);
      ASSERT_EQ(::chmod(TestDir().c_str(), 0755), 0);
      ASSERT_EQ(::symlink(target.c_str(), dir.c_str()), 0);
    } else {
      ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
      ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);  // writable by everybody, as a planted one would be
    }
    struct Remove {
      std::string dir, target;
      ~Remove() {
        std::error_code ec;
        fs::remove_all(dir, ec);  // a link is removed, not its target
        fs::remove_all(target, ec);
      }
    } remove{dir, target};

    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::unsetenv("VMWP_PIPE_DIR");
      if (root && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(10);
      if (::access("/run", W_OK) == 0) ::_exit(11);  // the default would be /run/vmwp
      auto l = GetPipeServer().CreatePipe(R"(\\.\pipe\svc)", {});
      if (l) ::_exit(1);
      if (l.error().Text() != R"(open \\.\pipe\svc: permission denied)") ::_exit(2);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 11) {
      ADD_FAILURE() << "/run is writable by the unprivileged user: the default directory is not " << dir;
      continue;
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the pipe was created; 2: another error; 10: no user change";
    // Nothing was made in the foreign directory, and it was left as it was.
    const std::string made_in = c.link ? target : dir;
    EXPECT_TRUE(fs::is_empty(made_in)) << made_in;
    struct stat st {};
    ASSERT_EQ(::stat(made_in.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.link ? 0700u : 0777u);
  }
}

// A plain socket of another program at `path`, in one of the states a name can be left in.
enum class Foreign { BoundOnly, ListenerClosed, IdleListener, BusyListener };

struct ForeignSocket {
  int listener = -1;
  int queued = -1;  // a connection waiting in a full accept queue
  ~ForeignSocket() {
    if (queued >= 0) ::close(queued);
    if (listener >= 0) ::close(listener);
  }
};

sockaddr_un Addr(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  return a;
}

// A non-blocking connect of a plain socket: its descriptor, or -errno.
int PlainConnect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_un a = Addr(path);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  int e = errno;
  ::close(fd);
  return -e;
}

void MakeForeign(const std::string& path, Foreign state, ForeignSocket& out) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a = Addr(path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  if (state == Foreign::BoundOnly) {
    ::close(fd);
    return;
  }
  ASSERT_EQ(::listen(fd, state == Foreign::BusyListener ? 0 : 4), 0);
  if (state == Foreign::ListenerClosed) {
    ::close(fd);  // the file stays behind
    return;
  }
  out.listener = fd;
  if (state == Foreign::BusyListener) {
    out.queued = PlainConnect(path);
    ASSERT_GE(out.queued, 0);
    ASSERT_EQ(PlainConnect(path), -EAGAIN) << "the foreign listener's queue is full";
  }
}

TEST(PosixPipes, ASocketFileIsReplacedOnlyWhenNobodyAcceptsOnIt) {
  struct Case {
    const char* name;
    Foreign state;
    bool replaced;
  };
  const Case cases[] = {
      {"bound, never listening", Foreign::BoundOnly, true},
      {"its listener has closed", Foreign::ListenerClosed, true},
      {"a live listener of another program", Foreign::IdleListener, false},
      {"a live listener of another program with a full queue", Foreign::BusyListener, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = FreshPath();
    ForeignSocket foreign;
    ASSERT_NO_FATAL_FAILURE(MakeForeign(path, c.state, foreign));
    struct stat before {};
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);

    auto l = GetPipeServer().CreatePipe(path, {});
    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    if (!c.replaced) {
      ASSERT_FALSE(l) << "a live listener must keep its name";
      EXPECT_EQ(l.error().Text(), "open " + path + ": permission denied");
      EXPECT_EQ(after.st_ino, before.st_ino) << "its socket file is left alone";
      // And it still serves: a new client reaches it once its queue has room.
      if (foreign.queued >= 0) {
        int taken = ::accept(foreign.listener, nullptr, nullptr);
        ASSERT_GE(taken, 0);
        ::close(taken);
      }
      int client = PlainConnect(path);
      ASSERT_GE(client, 0) << std::strerror(-client);
      int got = ::accept(foreign.listener, nullptr, nullptr);
      EXPECT_GE(got, 0);
      ::close(got);
      ::close(client);
      continue;
    }
    ASSERT_TRUE(l) << l.error().Text();
    std::thread t([&] { (void)(*l)->Accept(); });
    auto dial = GetPipeClient().DialPipe(path, 5s);
    t.join();
    EXPECT_TRUE(dial) << dial.error().Text();
  }
}

TEST(PosixPipes, ADialToAStaleSocketFailsAtOnce) {
  std::string path = FreshPath();
  ForeignSocket none;
  ASSERT_NO_FATAL_FAILURE(MakeForeign(path, Foreign::ListenerClosed, none));
  auto start = Clock::now();
  auto dial = GetPipeClient().DialPipe(path, 5s);
  ASSERT_FALSE(dial) << "nobody listens on a stale socket";
  EXPECT_EQ(dial.error().Text(), "open " + path + ": connection refused");
  EXPECT_LT(Clock::now() - start, 1s);
}

// Nothing but the caller's bytes travels: plain sockets on the other end see exactly them.
TEST(PosixPipes, PlainSocketPeersSeeOnlyTheCallersBytes) {
  std::string path = FreshPath();
  {
    SCOPED_TRACE("a plain client of our listener");
    auto l = GetPipeServer().CreatePipe(path, {});
    ASSERT_TRUE(l) << l.error().Text();
    std::thread server([&] {
      auto c = (*l)->Accept();
      ASSERT_TRUE(c) << c.error().Text();
      ASSERT_FALSE((*c)->Write(std::string_view("HTTP/1.1 204 No Content\r\n\r\n")));
      ASSERT_FALSE((*c)->Close());
    });
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a = Addr(path);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    std::string got;
    char buf[256];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    ::close(fd);
    server.join();
    EXPECT_EQ(got, "HTTP/1.1 204 No Content\r\n\r\n");
    ASSERT_FALSE((*l)->Close());
  }
  {
    SCOPED_TRACE("our client of a plain listener");
    int lfd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a = Addr(path);
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(lfd, 1), 0);
    auto c = GetPipeClient().DialPipe(path, 5s);
    ASSERT_TRUE(c) << c.error().Text();
    ASSERT_FALSE((*c)->Write(std::string_view("POST / HTTP/1.1\r\n\r\n")));
    ASSERT_FALSE((*c)->Close());
    int fd = ::accept(lfd, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    std::string got;
    char buf[256];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    ::close(fd);
    ::close(lfd);
    EXPECT_EQ(got, "POST / HTTP/1.1\r\n\r\n");
  }
}

// Holds every free descriptor of the process (under a lowered limit) until released.
class DescriptorExhaustion {
 public:
  DescriptorExhaustion() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 512);
    ::setrlimit(RLIMIT_NOFILE, &low);
    int base = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (base < 0) return;
    held_.push_back(base);
    for (;;) {
      int fd = ::fcntl(base, F_DUPFD_CLOEXEC, 0);
      if (fd < 0) break;
      held_.push_back(fd);
    }
  }
  ~DescriptorExhaustion() { Release(); }
  void Release() {
    for (int fd : held_) ::close(fd);
    held_.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  bool Exhausted() {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    return fd < 0 && errno == EMFILE;
  }

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

std::chrono::nanoseconds ProcessCpuTime() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Runs `f` when the scope ends.
template <class F>
struct AtExit {
  F f;
  ~AtExit() { f(); }
};
template <class F>
AtExit(F) -> AtExit<F>;

// Out of descriptors, Accept neither fails for good nor spins: it pauses and tries again, and
// Close still ends it at once.
TEST(PosixPipes, AcceptOutOfDescriptorsWaitsQuietlyAndStaysClosable) {
  for (bool recover : {true, false}) {
    SCOPED_TRACE(recover ? "descriptors come back" : "the listener is closed meanwhile");
    std::string path = FreshPath();
    auto l = GetPipeServer().CreatePipe(path, {});
    ASSERT_TRUE(l) << l.error().Text();
    // A plain client made before the exhaustion waits in the queue to be taken.
    int client = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(client, 0);
    std::thread connector([&] {
      sockaddr_un a = Addr(path);
      EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    });
    std::promise<Result<std::unique_ptr<Conn>>> accepted;
    auto done = accepted.get_future();
    std::thread acceptor;
    DescriptorExhaustion ex;
    // On every way out: descriptors back, listener closed (which ends a waiting Accept and the
    // client's connect), threads joined.
    AtExit cleanup{[&] {
      ex.Release();
      (void)(*l)->Close();
      if (acceptor.joinable()) acceptor.join();
      if (connector.joinable()) connector.join();
      ::close(client);
    }};
    ASSERT_TRUE(ex.Exhausted());
    acceptor = std::thread([&] { accepted.set_value((*l)->Accept()); });
    std::this_thread::sleep_for(100ms);
    auto cpu_before = ProcessCpuTime();
    std::this_thread::sleep_for(700ms);
    auto cpu = ProcessCpuTime() - cpu_before;
    ASSERT_EQ(done.wait_for(0ms), std::future_status::timeout) << "Accept returned while no descriptor was free";
    EXPECT_LT(cpu, 50ms) << "Accept must pause between tries, not spin";

    auto start = Clock::now();
    if (recover) {
      ex.Release();
    } else {
      ASSERT_FALSE((*l)->Close());
    }
    // The pause has grown to hundreds of milliseconds by now: Close must not wait for it; a
    // recovery is noticed within the one-second cap.
    ASSERT_EQ(done.wait_for(recover ? 3s : 2s), std::future_status::ready);
    auto took = Clock::now() - start;
    auto r = done.get();
    if (!recover) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(Is(r.error(), ErrClosed)) << r.error().Text();
      EXPECT_LT(took, 200ms) << "Close ends a pausing Accept at once";
      connector.join();
      char b;
      EXPECT_LE(::read(client, &b, 1), 0) << "the waiting client's connection ends with the listener";
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_LT(took, 1500ms);
    connector.join();
    ASSERT_EQ(::write(client, "hi", 2), 2);
    char buf[2];
    size_t got = 0;
    while (got < 2) {
      auto n = (*r)->Read(buf + got, 2 - got);
      ASSERT_TRUE(n) << n.error().Text();
      got += *n;
    }
    EXPECT_EQ(std::string(buf, 2), "hi") << "the waiting client is the one let in";
  }
}

TEST(PosixPipes, AListenerOfADeadProcessGivesTheNameFree) {
  std::string path = FreshPath();
  pid_t pid = ::fork();
  if (pid == 0) {
    auto l = GetPipeServer().CreatePipe(path, {});
    ::_exit(l ? 0 : 1);  // dies without closing: socket file stays, the lock goes with the process
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(fs::exists(path));
  auto l = GetPipeServer().CreatePipe(path, {});
  EXPECT_TRUE(l) << l.error().Text();
}

TEST(PosixPipes, SomethingElseAtThePathIsNotDeleted) {
  std::string path = FreshPath();
  { FILE* f = std::fopen(path.c_str(), "w"); std::fputs("data", f); std::fclose(f); }
  auto l = GetPipeServer().CreatePipe(path, {});
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Text(), "open " + path + ": file exists");
  EXPECT_TRUE(fs::is_regular_file(path));
}

TEST(PosixPipes, InvalidSecurityDescriptor) {
  pipes::PipeConfig cfg;
  cfg.SecurityDescriptor = "nonsense";
  auto l = GetPipeServer().CreatePipe(FreshPath(), cfg);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Text(), "convert nonsense: invalid argument");
}

// With a descriptor, a client of another user is refused even when file modes would let it in.
TEST(PosixPipes, TheDescriptorRefusesPeersOfOtherUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  for (bool with_descriptor : {true, false}) {
    SCOPED_TRACE(with_descriptor ? "with descriptor" : "without descriptor");
    char tmpl[] = "/tmp/vmwp-peer-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);  // reachable by the other user
    std::string path = dir + "/s";
    pipes::PipeConfig cfg;
    if (with_descriptor) cfg.SecurityDescriptor = "D:P(A;OICI;GA;;;SY)";  // local system only
    auto l = GetPipeServer().CreatePipe(path, cfg);
    ASSERT_TRUE(l) << l.error().Text();
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);  // loosen the file mode to reach the peer check

    pid_t pid = ::fork();
    if (pid == 0) {
      if (::setuid(65534) != 0) ::_exit(3);
      // A refused client gets in, but its connection is closed without a byte.
      auto c = GetPipeClient().DialPipe(path, 2s);
      if (!c) ::_exit(2);
      (void)(*c)->Write(std::string_view("ping"));
      char b;
      auto r = (*c)->Read(&b, 1);
      if (r) ::_exit(0);
      ::_exit(Is(r.error(), io::ErrEOF) ? 1 : 2);
    }
    // Serve until the child has finished (a refused peer does not end Accept); a served client
    // is answered with one byte.
    std::thread acceptor([&] {
      auto c = (*l)->Accept();
      if (c) (void)(*c)->Write(std::string_view("!"));
    });
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_FALSE((*l)->Close());
    acceptor.join();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), with_descriptor ? 1 : 0);
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace vmwp::pipes::testing
