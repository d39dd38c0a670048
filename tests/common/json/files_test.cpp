/*
 * Reads and writes JSON through real files in a scratch folder and checks the error code given for
 * each way this can fail. The fixture creates the folder before each test and removes it
 * afterwards. The permission test needs a user whom file modes can refuse, so under root the read
 * runs in a forked child that gives up its rights and returns the code through a pipe. The write
 * test reads its own output back to check the round trip.
 */
#include "common/json/files.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <fstream>

namespace vmwp::json {
namespace {

struct Rec {
  std::string Name;
  int N = 0;
};
// The pointer parameter serves to select the overload by type; its value is not used.
constexpr auto JsonFields(const Rec*) { return std::tuple{Field("name", &Rec::Name), Field("n", &Rec::N)}; }

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folder.
    dir_ = std::filesystem::temp_directory_path() / ("vmwp-files-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const char* name) { return (dir_ / name).string(); }
  std::filesystem::path dir_;
};

TEST_F(FilesTest, ReadErrorsCarryTheirCodes) {
  DeserializerJSON de;
  Rec r;
  struct Case {
    std::string path_or_text;
    bool is_file;
    std::string code;
  };
  std::ofstream(Path("blank.json")) << "   \n";
  std::ofstream(Path("bad.json")) << "{\"n\":\"x\"}";
  // Close neighbours have different codes: a text of no characters is JSONBlankString, one of
  // blanks is JSONInvalidStream. bad.json is valid JSON with a string where n wants a number,
  // hence JSONFailedToDeserialize.
  const Case cases[] = {
      {"", true, "JSONEmptyFilePath"},
      {Path("missing.json"), true, "JSONFileNotFound"},
      {dir_.string(), true, "JSONInvalidFilePathOrUnableToRead"},
      {Path("blank.json"), true, "JSONInvalidStream"},
      {Path("bad.json"), true, "JSONFailedToDeserialize"},
      {"", false, "JSONBlankString"},
      {"]", false, "JSONInvalidStream"},
      {"   ", false, "JSONInvalidStream"},
      {"  }", false, "JSONInvalidStream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path_or_text + " " + c.code);
    Error e = c.is_file ? de.ReadFile(&r, c.path_or_text) : de.ReadString(&r, c.path_or_text);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e.IsException());
    EXPECT_EQ(e.GetErrorCode(), c.code);
  }
  // A bare nullptr has no record type to deduce, so Rec is spelled out.
  EXPECT_EQ(de.ReadString<Rec>(nullptr, "{}").GetErrorCode(), "JSONNotAPointerOrNil");
  EXPECT_TRUE(de.ReadFile(&r, Path("bad.json")).GetInnerError()) << "the decoder's error is kept as inner error";
}

// The error code of reading `path`, as an unprivileged user. Root reads every file, so a suite
// run as root reads in a child that has become the user and group nobody (65534); the child
// sends the code back through a pipe.
std::string ReadCodeUnprivileged(const std::string& path) {
  auto read = [&] {
    Rec r;
    return DeserializerJSON().ReadFile(&r, path).GetErrorCode();
  };
  if (::geteuid() != 0) return read();
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Groups go first and the user last, because after setuid the process may no longer change its
    // groups. _exit skips the exit handlers and stream buffers inherited from the parent.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0 || ::geteuid() == 0) ::_exit(2);
    const std::string code = read();
    const bool written = ::write(fds[1], code.data(), code.size()) == static_cast<ssize_t>(code.size());
    ::_exit(written ? 0 : 3);
  }
  ::close(fds[1]);
  std::string out;
  char buf[256];
  // A read of 0 bytes comes only when every write end is closed, so the parent closes its own copy
  // before this loop or would wait forever. After a failed fork the loop ends at once and the
  // failure is reported below.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return "fork failed";
  // Status 2 means the rights could not be dropped, 3 that the code was not fully written. The
  // returned text equals no expected code, so the test fails and shows the reason.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed, status " + std::to_string(status);
  return out;
}

TEST_F(FilesTest, PermissionDenied) {
  std::ofstream(Path("locked.json")) << "{}";
  ASSERT_EQ(::chmod(Path("locked.json").c_str(), 0), 0);
  // Only the file's own mode may refuse: the folder is open to every user.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  EXPECT_EQ(ReadCodeUnprivileged(Path("locked.json")), "JSONFilePermissionDenied");
  // The same reader on a readable file: the refusal above is the mode's, not the user's.
  std::ofstream(Path("open.json")) << "{}";
  ASSERT_EQ(::chmod(Path("open.json").c_str(), 0644), 0);
  EXPECT_EQ(ReadCodeUnprivileged(Path("open.json")), "");
}

TEST_F(FilesTest, WriteFileReplacesContentWithIndentedJSON) {
  SerializerJSON se;
  // The old content is longer than the new text, so any remainder left behind would show in the
  // comparison.
  std::ofstream(Path("out.json")) << std::string(500, 'x');
  ASSERT_FALSE(se.WriteFile(Path("out.json"), Rec{"a&b", 2}));
  std::ifstream in(Path("out.json"));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "{\n   \"name\": \"a\\u0026b\",\n   \"n\": 2\n}\n");
  Rec back;
  ASSERT_FALSE(DeserializerJSON().ReadFile(&back, Path("out.json")));
  EXPECT_EQ(back.Name, "a&b");
  EXPECT_EQ(se.WriteFile("", Rec{}).GetErrorCode(), "JSONEmptyFilePath");
  EXPECT_EQ(se.WriteFile(Path("no/such/dir/x.json"), Rec{}).GetErrorCode(), "ErrJSONFileCreateError");
  auto bytes = se.WriteByteStream(Rec{"x", 1});
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->back(), '\n');
}

}  // namespace
}  // namespace vmwp::json
