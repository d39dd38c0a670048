// Runs the plugin binary as the agent core would start it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "support/proc/process.h"

namespace vmwp {
namespace {

using ::testing::HasSubstr;
using test::RunProcess;

// Gives each test its own scratch directory, named from the process id and the test name so that
// parallel runs do not collide. It is cleared before use, in case an earlier run with the same id
// was cut short, and removed afterwards.
class PluginBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("vmwp-bin-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string P(const std::string& name) { return (dir_ / name).string(); }
  // A missing file reads as an empty string: a HasSubstr check then fails, but a negated one would
  // pass, so a negated check needs a positive one on the same file.
  std::string Read(const std::string& name) {
    std::ifstream in(P(name));
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  std::filesystem::path dir_;
};

TEST_F(PluginBinary, VersionPrintsOneCompactObjectAndCreatesNoPipe) {
  auto r = RunProcess({VMWP_PLUGIN_BINARY, "Version"}, dir_.string());
  EXPECT_EQ(r.exit_code, 0);
  // This has to be an ASSERT, since front() and back() below are undefined on an empty string.
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.front(), '{');
  EXPECT_EQ(r.out.back(), '}') << "no trailing newline";
  EXPECT_EQ(r.out.find('\n'), std::string::npos);
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["lastModifiedOn"], "0001-01-01T00:00:00Z");
  for (const char* k : {"name", "file_version", "product_version", "build_sha", "compiled_on", "running_since"})
    EXPECT_TRUE(j.contains(k)) << k;
  EXPECT_TRUE(std::filesystem::is_empty(dir_)) << "the Version command creates no file, log or pipe";
}

TEST_F(PluginBinary, InvalidConfigurationExitsOneWithExactErrorLine) {
  std::ofstream(P("cfg.json")) << "{not json";
  auto r = RunProcess({VMWP_PLUGIN_BINARY, P("cfg.json"), P("plugin.log")}, dir_.string());
  EXPECT_EQ(r.exit_code, 1);
  std::string log = Read("plugin.log");
  // The source line number and the error detail are left open, so edits to app.cpp do not break
  // the match. Matching the first line of the log also requires that nothing is logged before this
  // error.
  std::regex line(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} \S+ VMWARE-PLUGIN vmware-plugin app/app\.cpp:\d+: ERROR  DataNotRetrivedErr Error while reading config: .+$)");
  std::istringstream in(log);
  std::string first;
  std::getline(in, first);
  EXPECT_TRUE(std::regex_match(first, line)) << log;
  EXPECT_THAT(log, HasSubstr("FATAL   Error running plugin: "));
}

// A person running the plugin by hand sees why it ended: every fatal start-up failure also goes
// to standard error, in this program's words, without the configuration's text.
TEST_F(PluginBinary, FatalStartUpErrorsAlsoGoToStandardError) {
  struct Case {
    std::string name;
    std::string config;              // written to cfg.json ("" leaves no file)
    std::vector<std::string> args;   // after the program
    std::string reason;              // on standard error and in the log
  };
  // The planted hunter2-secret must not surface in the output or the log. In the trailing-text
  // case the object takes columns 1 to 14 and the space column 15, so the error is placed at 16,
  // where the stray word begins. A reason ending in a space is a prefix; the detail after it is
  // not compared.
  const Case cases[] = {
      {"wrong type", R"({"dbname":"hunter2-secret","watchdog":"hunter2-secret"})", {"cfg.json", "plugin.log"},
       R"(Error running plugin: configuration member "watchdog": want an object, got a string)"},
      {"trailing text", R"({"dbname":"x"} hunter2-secret)", {"cfg.json", "plugin.log"},
       "Error running plugin: configuration file CFG: invalid JSON at line 1, column 16: "},
      {"unusable route", R"({"pluginPath":{"hosts":"/vmware/{id:(a|b)}"}})", {"cfg.json", "plugin.log"},
       R"(Error running plugin: configuration member "pluginPath.hosts": not a usable request path: )"},
      {"missing file", "", {"missing.json", "plugin.log"}, "Error running plugin: open "},
      {"unknown flag", "", {"--verbose"}, R"(Error running plugin: command line: unknown flag "--verbose"; usage: )"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears both files so that a case sees neither the log lines nor the configuration of the one
    // before.
    std::filesystem::remove(P("plugin.log"));
    std::filesystem::remove(P("cfg.json"));
    if (!c.config.empty()) std::ofstream(P("cfg.json")) << c.config;
    std::vector<std::string> argv{VMWP_PLUGIN_BINARY};
    // A dot marks a file name, which is placed in the scratch directory; --verbose has none and is
    // passed unchanged.
    for (const auto& a : c.args) argv.push_back(a.find('.') != std::string::npos ? P(a) : a);
    auto r = RunProcess(argv, dir_.string());
    EXPECT_EQ(r.exit_code, 1);
    std::string reason = c.reason;
    if (auto p = reason.find("CFG"); p != std::string::npos) reason.replace(p, 3, P("cfg.json"));
    EXPECT_THAT(r.err, ::testing::StartsWith("vmware_agent_plugin: " + reason)) << r.err;
    EXPECT_EQ(r.err.back(), '\n');
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr("hunter2")));
    EXPECT_TRUE(r.out.empty()) << r.out;
    // The unknown-flag case passes no log path, so it has no plugin.log to read.
    if (c.args.size() > 1) {
      EXPECT_THAT(Read("plugin.log"), HasSubstr("FATAL   " + reason)) << "the log has it too";
      EXPECT_THAT(Read("plugin.log"), ::testing::Not(HasSubstr("hunter2")));
    }
  }
}

// A log file that cannot be written: a warning on standard error, and the log lines follow it
// there instead of being lost.
TEST_F(PluginBinary, AnUnusableLogFileIsReportedAndTheLogGoesToStandardError) {
  std::ofstream(P("cfg.json")) << R"({"watchdog":[]})";
  // A regular file used as a directory makes the open fail with "Not a directory" even for root,
  // which missing write permission would not.
  std::ofstream(P("not-a-dir")) << "x";
  const std::string log_path = P("not-a-dir") + "/plugin.log";
  auto r = RunProcess({VMWP_PLUGIN_BINARY, P("cfg.json"), log_path}, dir_.string());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, ::testing::StartsWith("warning: log file \"" + log_path +
                                           "\" cannot be written (Not a directory); logging continues on standard error\n"));
  EXPECT_THAT(r.err, HasSubstr("ERROR  DataNotRetrivedErr Error while reading config: configuration member \"watchdog\": "
                               "want an object, got a list\n"));
  EXPECT_THAT(r.err, HasSubstr("FATAL   Error running plugin: configuration member \"watchdog\""));
}

// An empty path argument must fail like a missing file instead of falling back to a default
// configuration.
TEST_F(PluginBinary, MissingConfigurationAndEmptyPathExitOne) {
  for (std::vector<std::string> args : {std::vector<std::string>{VMWP_PLUGIN_BINARY, P("missing.json"), P("a.log")},
                                        std::vector<std::string>{VMWP_PLUGIN_BINARY, "", P("b.log")}}) {
    auto r = RunProcess(args, dir_.string());
    EXPECT_EQ(r.exit_code, 1);
  }
  EXPECT_THAT(Read("a.log"), HasSubstr("DataNotRetrivedErr Error while reading config: open "));
}

TEST_F(PluginBinary, WithoutTheCoreStartUpFailsWithExitOne) {
  // No agent core answers: the host list cannot be fetched (one attempt, then its pause).
  std::ofstream(P("cfg.json")) << R"({"webFunctionCallAttempt":1})";
  auto r = RunProcess({VMWP_PLUGIN_BINARY, P("cfg.json"), P("plugin.log"), P("in.sock"), P("out.sock")}, dir_.string(),
                      {"VMWP_PIPE_DIR=" + dir_.string()}, std::chrono::seconds(30));
  EXPECT_EQ(r.exit_code, 1);
  std::string log = Read("plugin.log");
  // The checks follow one failure outwards: the connect error, then the empty host list, then the
  // FATAL line of the failed start and that of the whole run. A cause dropped on the way would
  // show here.
  EXPECT_THAT(log, HasSubstr("INFO   Starting vmware plugin..."));
  EXPECT_THAT(log, HasSubstr("WebFunctionErr Error in fetching data failed to connect to pipe '" + P("out.sock") + "'"));
  EXPECT_THAT(log, HasSubstr("FATAL   Failed to start plugin: failed to create new hosts service: no hosts found on DC"));
  EXPECT_THAT(log, HasSubstr("FATAL   Error running plugin: failed to create new hosts service: no hosts found on DC"));
}

TEST_F(PluginBinary, ServedPipeHeldByAnotherListenerFailsAndIsReported) {
  // Another plugin already serves the pipe: start-up fails with exit code 1.
  std::ofstream(P("cfg.json")) << R"({"webFunctionCallAttempt":1})";
  // Started without waiting for its end, because it has to hold in.sock while the second run tries
  // to open it. Separate log files keep the messages of the two apart.
  test::Process first({VMWP_PLUGIN_BINARY, P("cfg.json"), P("first.log"), P("in.sock"), P("out.sock")}, dir_.string(),
                      {"VMWP_PIPE_DIR=" + dir_.string()});
  // The socket file shows that the first process has created its pipe; started any earlier, the
  // second could take the pipe itself. Without a holder the rest proves nothing, so the test stops
  // here on a timeout.
  ASSERT_TRUE(test::WaitFor([&] { return std::filesystem::exists(P("in.sock")); }, std::chrono::seconds(10)));
  auto r = RunProcess({VMWP_PLUGIN_BINARY, P("cfg.json"), P("second.log"), P("in.sock"), P("out.sock")}, dir_.string(),
                      {"VMWP_PIPE_DIR=" + dir_.string()}, std::chrono::seconds(60));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(Read("second.log"), HasSubstr("failed to create pipe '" + P("in.sock") + "' - open " + P("in.sock")));
}

}  // namespace
}  // namespace vmwp
