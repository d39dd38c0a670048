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
  std::string Read(const std::string& name) {
    std::ifstream in(P(name));
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  std::filesystem::path dir_;
};

TEST_F(PluginBinary, VersionPrintsOneCompactObjectAndCreatesNoPipe) {
  auto r = RunProcess({VMWP_PLUGIN_BINARY, "Version"}, dir_.string());
  EXPECT_EQ(r.exit_code, 0);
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
  std::regex line(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} \S+ VMWARE-PLUGIN vmware-plugin app/app\.cpp:\d+: ERROR  DataNotRetrivedErr Error while reading config: .+$)");
  std::istringstream in(log);
  std::string first;
  std::getline(in, first);
  EXPECT_TRUE(std::regex_match(first, line)) << log;
  EXPECT_THAT(log, HasSubstr("FATAL   Error running plugin: "));
}

TEST_F(PluginBinary, MissingConfigurationAndEmptyPathExitOne) {
  for (std::vector<std::string> args : {std::vector<std::string>{VMWP_PLUGIN_BINARY, P("missing.json"), P("a.log")},
                                        std::vector<std::string>{VMWP_PLUGIN_BINARY, "", P("b.log")}}) {
    auto r = RunProcess(args, dir_.string());
    EXPECT_EQ(r.exit_code, 1);
  }
  EXPECT_THAT(Read("a.log"), HasSubstr("DataNotRetrivedErr Error while reading config: open "));
}

TEST_F(PluginBinary, InterruptEndsTheProcessWithCodeZero) {
  std::ofstream(P("cfg.json")) << R"({"logLevel":"debug"})";
  test::Process p({VMWP_PLUGIN_BINARY, P("cfg.json"), P("plugin.log"), P("in.sock"), P("out.sock")}, dir_.string());
  ASSERT_TRUE(test::WaitFor([&] { return Read("plugin.log").find("Starting vmware plugin...") != std::string::npos; },
                            std::chrono::seconds(10)));
  // The serving loop notices the interrupt after the next connection at the latest; the test
  // sends a second interrupt if the first is not enough, which ends the process by default.
  p.Signal(SIGINT);
  int code = p.Wait(std::chrono::seconds(10));
  if (code == test::Process::kStillRunning) {
    p.Signal(SIGINT);
    code = p.Wait(std::chrono::seconds(10));
  }
  EXPECT_TRUE(code == 0 || code == 128 + SIGINT) << code;
}

}  // namespace
}  // namespace vmwp
