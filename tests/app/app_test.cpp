/*
 * Start-up is checked piece by piece in one process: how positional arguments replace defaults,
 * what the version record looks like as JSON, how an interrupt reaches its listeners, and how an
 * exception in the start action becomes an error and then an exit code. The record behind
 * Defaults(), the signal handlers and the process logger belong to the whole process, so a test
 * must not leave them changed for the next.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "app/app.h"
#include "app/args.h"
#include "app/interrupt.h"
#include "app/version.h"
#include "common/json/json.h"

namespace vmwp::app {
namespace {

// Position decides which field is written, and an empty string counts as a value: {"prog",
// "c.json", ""} ends with an empty LogFile, while {"prog", "c.json"} keeps the default. Entries
// after the fifth argument change nothing.
TEST(Args, ApplyArgsOverwritesByIndexEvenWhenEmpty) {
  struct Case {
    std::vector<std::string> args;
    ArgDefaults want;
  };
  ArgDefaults d;
  ArgDefaults one = d;
  one.ConfigFile = "c.json";
  ArgDefaults empty_log = d;
  empty_log.ConfigFile = "c.json";
  empty_log.LogFile = "";
  ArgDefaults all{"c", "l", "/tmp/in.sock", "/tmp/out.sock", "lp"};
  const Case cases[] = {
      {{"prog"}, d},
      {{"prog", "c.json"}, one},
      {{"prog", "c.json", ""}, empty_log},
      {{"prog", "c", "l", "/tmp/in.sock", "/tmp/out.sock", "lp", "ignored"}, all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.size());
    // ApplyArgs writes into a shared record, so without this reset a field set earlier would
    // survive wherever the current list is shorter.
    Defaults() = ArgDefaults{};
    ApplyArgs(c.args);
    EXPECT_EQ(Defaults().ConfigFile, c.want.ConfigFile);
    EXPECT_EQ(Defaults().LogFile, c.want.LogFile);
    EXPECT_EQ(Defaults().CoreToPluginPipe, c.want.CoreToPluginPipe);
    EXPECT_EQ(Defaults().PluginToCorePipe, c.want.PluginToCorePipe);
    EXPECT_EQ(Defaults().LoggerPipe, c.want.LoggerPipe);
  }
  // Puts the defaults back for later tests, then pins two pipe names literally, since the table
  // takes its expected defaults from ArgDefaults itself and would follow a change there.
  Defaults() = ArgDefaults{};
  EXPECT_EQ(Defaults().CoreToPluginPipe, "\\\\.\\pipe\\CoreToVmware");
  EXPECT_EQ(Defaults().PluginToCorePipe, "\\\\.\\pipe\\VmwareToCore");
}

TEST(Args, SetupOsArgsKeepsDefaultForEmptyArgument) {
  ServiceInit s;
  s.SetupOsArgs("vmware_agent_plugin_cfg.json", "default.log", {"/opt/p/bin/plugin"}, 1, 2);
  EXPECT_EQ(s.GetConfigPath(), "vmware_agent_plugin_cfg.json");
  EXPECT_EQ(s.GetExecutablePath(), "/opt/p/bin");
  // The second call replaces the earlier result: the empty argument falls back to the default
  // passed in this call, here "", not to the path s held before.
  s.SetupOsArgs("", "default.log", {"plugin", "", "x.log"}, 1, 2);
  EXPECT_EQ(s.GetConfigPath(), "") << "the caller's default (already overwritten by ApplyArgs) stays";
  EXPECT_EQ(s.GetLogFilePath(), "x.log");
}

TEST(Version, RecordShapeAndTimes) {
  auto v = CreateVersion();
  ASSERT_TRUE(v) << v.error().Text();
  auto text = json::Marshal(*v);
  ASSERT_TRUE(text);
  nlohmann::json j = nlohmann::json::parse(*text);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The exact set of keys is required, so an added or renamed member fails; their order is left
  // open.
  EXPECT_THAT(keys, ::testing::UnorderedElementsAre("name", "file_version", "product_version", "lastModifiedOn",
                                                    "build_sha", "compiled_on", "running_since"));
  EXPECT_EQ(j["lastModifiedOn"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(j["name"], "vmware_agent_plugin");
  EXPECT_THAT(j["file_version"].get<std::string>(), ::testing::MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+"));
  EXPECT_NE(j["build_sha"], "");
}

TEST(Version, ParsesBuildTimeInRFC1123WithNumericZone) {
  auto t = ParseRFC1123Z("Wed, 31 Jan 2024 11:15:00 +0100");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->RFC3339Nano(), "2024-01-31T11:15:00+01:00");
  // 11:15 at +01:00 is 10:15 in UTC; the parsed value keeps its own offset until converted.
  EXPECT_EQ(t->UTC().RFC3339Nano(), "2024-01-31T10:15:00Z");
  EXPECT_FALSE(ParseRFC1123Z("2024-01-31T10:15:00Z"));
  EXPECT_FALSE(ParseRFC1123Z("Wed, 31 Foo 2024 11:15:00 +0100"));
}

TEST(Interrupt, OneInterruptCancelsEveryHandler) {
  auto [a, ca] = CancelHandler();
  auto [b, cb] = CancelHandler();
  EXPECT_FALSE(a.Cancelled());
  struct sigaction during{};
  ::sigaction(SIGTERM, nullptr, &during);
  EXPECT_NE(during.sa_handler, SIG_DFL) << "caught while someone listens";
  SimulateInterrupt();
  // Both waits must succeed before the handlers are read again below, because the default returns
  // once neither listener is left.
  EXPECT_TRUE(a.WaitFor(std::chrono::seconds(5)));
  EXPECT_TRUE(b.WaitFor(std::chrono::seconds(5)));
  // Both stopped listening: a further interrupt gets the default handling and ends the process.
  struct sigaction after{};
  ::sigaction(SIGTERM, nullptr, &after);
  EXPECT_EQ(after.sa_handler, SIG_DFL);
  ::sigaction(SIGINT, nullptr, &after);
  EXPECT_EQ(after.sa_handler, SIG_DFL);
}

// Create turns a thrown value into an Error prefixed "start action failed: ", with the exception's
// own text or, for a value such as 42, "unknown fault". A returned Error passes through without
// the prefix.
TEST(Create, AFaultEscapingTheStartActionIsAnError) {
  struct Case {
    const char* name;
    StartAction start;
    std::string want;
  };
  const Case cases[] = {
      {"a standard exception", [](const std::vector<std::string>&) -> Error { throw std::runtime_error("no memory"); },
       "start action failed: no memory"},
      {"anything else", [](const std::vector<std::string>&) -> Error { throw 42; }, "start action failed: unknown fault"},
      {"an error value", [](const std::vector<std::string>&) { return Error::New("plain"); }, "plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error e = Create({"vmware_agent_plugin", "cfg.json"}, c.start);
    EXPECT_EQ(e.Text(), c.want);
  }
}

// The whole process with a start action that throws (this creates the process logger, so it is
// the only test here that runs Main).
TEST(Main, AnExceptionInTheStartActionGivesExitCodeOneAndALoggedError) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("vmwp-main-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string log = (dir / "plugin.log").string();
  // No cfg.json is written, because the start action throws without reading it.
  int code = Main({(dir / "vmware_agent_plugin").string(), (dir / "cfg.json").string(), log},
                  [](const std::vector<std::string>&) -> Error { throw std::logic_error("broken start"); });
  EXPECT_EQ(code, 1);
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_THAT(text, ::testing::HasSubstr("FATAL   Error running plugin: start action failed: broken start\n"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vmwp::app
