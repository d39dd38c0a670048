// The Unix-socket implementation: the contract suite, plus what only this platform has (names
// in the pipe directory, stale sockets, file modes, the peer check).
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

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
                         ::testing::Values(PipeImpl{"posix", &GetPipeServer, &GetPipeClient, &FreshPath,
                                                    "permission denied", "no such file or directory"}),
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

TEST(PosixPipes, AStaleSocketOfADeadListenerIsReplaced) {
  std::string path = FreshPath();
  // A socket file left behind: bound, never unlinked, its owner gone.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
  ASSERT_TRUE(fs::exists(path));

  auto dial = GetPipeClient().DialPipe(path, 5s);
  ASSERT_FALSE(dial) << "nobody listens on a stale socket";
  EXPECT_EQ(dial.error().Text(), "open " + path + ": connection refused");

  auto l = GetPipeServer().CreatePipe(path, {});
  ASSERT_TRUE(l) << l.error().Text();
  std::thread t([&] { (void)(*l)->Accept(); });
  auto c = GetPipeClient().DialPipe(path, 5s);
  t.join();
  EXPECT_TRUE(c) << c.error().Text();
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
  config::PipeConfig cfg;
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
    config::PipeConfig cfg;
    if (with_descriptor) cfg.SecurityDescriptor = config::kLocalSystemOnlySDDL;
    auto l = GetPipeServer().CreatePipe(path, cfg);
    ASSERT_TRUE(l) << l.error().Text();
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);  // loosen the file mode to reach the peer check

    pid_t pid = ::fork();
    if (pid == 0) {
      if (::setuid(65534) != 0) ::_exit(3);
      auto c = GetPipeClient().DialPipe(path, 2s);
      if (c) ::_exit(0);
      ::_exit(c.error().Text() == "open " + path + ": permission denied" ? 1 : 2);
    }
    // Serve until the child has finished (a refused peer does not end Accept).
    std::thread acceptor([&] { (void)(*l)->Accept(); });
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
