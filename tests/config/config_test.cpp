/*
 * Checks how the configuration record is built: defaults first, then what the JSON file names,
 * then environment variables, followed by checks that replace or refuse values. Most tests write a
 * JSON text to a temporary file, pass it to Load and look at the record, the warnings or the error
 * text. A successful Load also publishes the record for the whole process, and Reload uses the
 * path remembered from a load. Tests of what survives a failure therefore publish a known record
 * first.
 */
#include "config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "support/fakes/capture_log.h"

#ifdef _WIN32
// The C runtime's forms of the POSIX calls (an empty value removes the variable).
static int setenv(const char* k, const char* v, int) { return _putenv_s(k, v); }
static int unsetenv(const char* k) { return _putenv_s(k, ""); }
#endif

namespace vmwp::config {
namespace {

using ::testing::HasSubstr;

// Sets environment variables for one test and restores them afterwards.
class EnvGuard {
 public:
  // An empty optional means the variable did not exist before, so it is removed; setting it to an
  // empty text instead would count as an override in later tests.
  ~EnvGuard() {
    for (auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
  }
  void Set(const std::string& k, const std::string& v) {
    Save(k);
    ::setenv(k.c_str(), v.c_str(), 1);
  }

 private:
  void Save(const std::string& k) {
    // The value is copied into a string at once, because the pointer from getenv may become
    // invalid when setenv changes that variable.
    const char* old = std::getenv(k.c_str());
    saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class ConfigTest : public ::testing::Test {
 protected:
  // A capturing logger set as the process-wide handle for this test.
  std::pair<logger::Log*, std::shared_ptr<fakes::CaptureWriter>> CaptureLog() {
    // Load logs through the process-wide handle when the caller passes no list for warnings, so
    // the capturing logger has to be installed there.
    auto lc = fakes::CaptureLogger();
    log::SetHandle(*lc.first);
    return lc;
  }
  std::string Write(const std::string& text) {
    // The process id keeps test programs running side by side apart. Within one process the path
    // stays the same, so each call replaces the file written before it.
    std::string path = ::testing::TempDir() + "vmwp-cfg-" + std::to_string(::getpid()) + ".json";
    std::ofstream(path) << text;
    return path;
  }
  // Returns null when the load fails. A fatal ASSERT cannot be used in a function that returns a
  // value, so callers check the pointer before they use it.
  std::shared_ptr<const Config> MustLoad(const std::string& text) {
    auto r = Load(Write(text));
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : nullptr;
  }
};

// Changing a default changes the behaviour of installations whose file does not name the member,
// so each value is spelled out here. Empty paths are defaults as well.
TEST_F(ConfigTest, EmptyObjectGivesExactlyTheDefaults) {
  auto c = MustLoad("{}");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->PluginPath.Hosts, "/vmware/hosts");
  EXPECT_EQ(c->PluginPath.Shutdown, "/vmware/shutdown");
  EXPECT_EQ(c->PluginPath.Performance, "/vmware/metrics/performance");
  EXPECT_EQ(c->PluginPath.HostServices, "/vmware/metrics/services");
  EXPECT_EQ(c->PluginPath.Events, "/vmware/metrics/events");
  EXPECT_EQ(c->PluginPath.Datastores, "/vmware/metrics/datastores");
  EXPECT_EQ(c->PluginPath.Sensors, "/vmware/metrics/sensors");
  EXPECT_EQ(c->PluginPath.HostsUpdate, "/vmware/hostsUpdate");
  EXPECT_EQ(c->PluginPath.GenericPerf, "/vmware/generic_performance_counter");
  EXPECT_EQ(c->PluginPath.ReloadConfig, "");
  EXPECT_EQ(c->PluginPath.Action, "");
  EXPECT_EQ(c->AgentPath.Data, "/vmware/data");
  EXPECT_EQ(c->AgentPath.Registration, "/vmware/registration");
  EXPECT_EQ(c->AgentPath.Heartbeat, "/vmware/heartbeat");
  EXPECT_EQ(c->AgentPath.WebFunction, "/vmware/webfunction");
  EXPECT_EQ(c->BrokerPath.Heartbeat, "/heartbeat");
  EXPECT_EQ(c->BrokerPath.Vmware, "/vmware");
  EXPECT_EQ(c->BrokerPath.Event, "");
  EXPECT_TRUE(c->EnableRealTimeEvent);
  EXPECT_EQ(c->WebFunctionName, "GetVmwareHosts");
  EXPECT_EQ(c->ProviderName, "VmwareHostsDetails");
  EXPECT_EQ(c->WebFunctionCallAttempt, 2);
  EXPECT_TRUE(c->BroadcastInterval.empty());
  EXPECT_FALSE(c->AllowUnverifiedHostCertificates);
  EXPECT_EQ(c->LogLevel, logger::LogLevel::Unset);
  // Compares pointers, not contents: the record returned and the one published are the same
  // object.
  EXPECT_EQ(sConfig().Get(), c) << "Load publishes the record";
}

TEST_F(ConfigTest, FileReplacesOnlyWhatItNames) {
  // Member names match without regard to case, unknown members are ignored, and white space after
  // the closing brace is accepted.
  auto c = MustLoad(R"({"PLUGINPATH":{"hosts":"/x/hosts"},"broadcastInterval":{"hostsInfo":"90s"},
                       "watchdog":{"pingInterval":"2s"},"snapshotIntervalInSecond":{"hostsInfo":30},
                       "allowUnverifiedHostCertificates":true,"unknownKey":{"a":1}}   )"
                    "\n\t");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->PluginPath.Hosts, "/x/hosts");
  EXPECT_EQ(c->PluginPath.Shutdown, "/vmware/shutdown") << "a group replaces only the members it names";
  // The fallback passed here is zero, so a text that was lost or failed to parse could not pass
  // for 90 seconds.
  EXPECT_EQ(c->BroadcastInterval.at("hostsInfo").DurationDefault({}), std::chrono::seconds(90));
  EXPECT_EQ(c->Watchdog.PingInterval.str(), "2s");
  EXPECT_EQ(c->SnapshotInterval.HostInfo, 30);
  EXPECT_TRUE(c->AllowUnverifiedHostCertificates);
}

TEST_F(ConfigTest, LogLevelIsReadLeniently) {
  struct Case {
    const char* json;
    logger::LogLevel want;
    bool names_none;  // a warning says that the value names no level
  };
  // Blanks around the level, its case and the case of the member name do not matter. An unknown
  // word or a number falls back to INFO with a warning, while null gives INFO silently.
  const Case cases[] = {{R"({"logLevel":" debug "})", logger::LogLevel::Debug, false},
                        {R"({"logLevel":"verbose"})", logger::LogLevel::Info, true},
                        {R"({"logLevel":5})", logger::LogLevel::Info, true},
                        {R"({"loglevel":"WARN"})", logger::LogLevel::Warn, false},
                        {R"({"logLevel":null})", logger::LogLevel::Info, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    std::vector<std::string> warnings;
    auto cfg = Load(Write(c.json), &warnings);
    ASSERT_TRUE(cfg) << cfg.error().Text();
    // Compares the level that applies rather than the one stored, since a record may hold Unset.
    EXPECT_EQ(logger::Effective((*cfg)->LogLevel), c.want);
    // A value that names no level still means INFO, but the operator is told which member.
    if (c.names_none) {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_THAT(warnings[0], ::testing::StartsWith(R"(configuration member "logLevel" names no log level)"));
      EXPECT_THAT(warnings[0], HasSubstr("INFO applies"));
      // The warning names the member but leaves out the rejected value, which might be something
      // private typed in the wrong place.
      EXPECT_THAT(warnings[0], ::testing::Not(HasSubstr("verbose")));
    } else {
      EXPECT_TRUE(warnings.empty()) << warnings[0];
    }
  }
}

// Pauses of the plugin's loops: zero, negative and overflowing values would make a loop run
// without rest, so they count as texts that do not parse (the consumer's default applies) and
// each gets a warning naming its member.
TEST_F(ConfigTest, UnusablePausesTakeTheDefaultWithAWarningNamingTheMember) {
  struct Case {
    std::string value;
    bool kept;             // the text stays as written
    std::string why;       // part of the warning when replaced ("" when not kept and nothing to say)
  };
  // The limit of 876000h is 100 years of 365 days, and one nanosecond more is refused.
  // 2562047h47m16s still fits in 64-bit nanoseconds, so it is the limit that rejects it and not
  // the parser. A value that parses is quoted in its warning; a text that does not parse is left
  // out.
  const Case cases[] = {
      {"300ms", true, ""},
      {"1h30m", true, ""},
      {"876000h", true, ""},  // the longest accepted
      {"", true, ""},         // the ordinary way to ask for the default: no warning
      {"0s", false, R"(is "0s", zero or negative)"},
      {"0", false, R"(is "0", zero or negative)"},
      {"-1s", false, R"(is "-1s", zero or negative)"},
      {"2562047h47m16s", false, R"(is "2562047h47m16s", longer than 876000h0m0s)"},
      {"876000h1ns", false, "longer than"},
      {"hunter2", false, "is not a duration text"},
  };
  // Describes one pause member: its dotted name as warnings give it, how to write it in JSON, how
  // to find it in the record, and the fallback its consumer would pass.
  struct Member {
    std::string name;
    std::function<std::string(const std::string&)> json;
    std::function<const DurationString&(const Config&)> get;
    Duration fallback;  // the consumer's default
  };
  // The four members cover the places a pause can stand: in a group, at the top level and in a map
  // keyed by name. Each is tried with every value, which makes 40 loads.
  const Member members[] = {
      {"watchdog.pingInterval", [](const std::string& v) { return R"({"watchdog":{"pingInterval":")" + v + R"("}})"; },
       [](const Config& c) -> const DurationString& { return c.Watchdog.PingInterval; }, std::chrono::seconds(10)},
      {"watchdog.maxAttemptInterval",
       [](const std::string& v) { return R"({"watchdog":{"maxAttemptInterval":")" + v + R"("}})"; },
       [](const Config& c) -> const DurationString& { return c.Watchdog.MaxAttemptInterval; }, std::chrono::seconds(60)},
      {"reconnectMaxInterval", [](const std::string& v) { return R"({"reconnectMaxInterval":")" + v + R"("})"; },
       [](const Config& c) -> const DurationString& { return c.ReconnectMaxInterval; }, std::chrono::minutes(10)},
      {"broadcastInterval.events", [](const std::string& v) { return R"({"broadcastInterval":{"events":")" + v + R"("}})"; },
       [](const Config& c) -> const DurationString& { return c.BroadcastInterval.at("events"); }, std::chrono::minutes(10)},
  };
  for (const auto& m : members) {
    for (const auto& c : cases) {
      SCOPED_TRACE(m.name + " = \"" + c.value + "\"");
      std::vector<std::string> warnings;
      auto cfg = Load(Write(m.json(c.value)), &warnings);
      ASSERT_TRUE(cfg) << cfg.error().Text();
      const DurationString& got = m.get(**cfg);
      if (c.kept) {
        EXPECT_EQ(got.str(), c.value);
        // The text after << is evaluated only when the check fails, so warnings[0] is not touched
        // while the list is empty.
        EXPECT_TRUE(warnings.empty()) << warnings[0];
        continue;
      }
      // A replaced value must act like an unset one: whatever default the consumer passes comes
      // back.
      EXPECT_EQ(got.DurationDefault(m.fallback), m.fallback) << "the consumer's default applies";
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_THAT(warnings[0], ::testing::StartsWith("configuration member \"" + m.name + "\" "));
      EXPECT_THAT(warnings[0], HasSubstr(c.why));
      EXPECT_THAT(warnings[0], ::testing::EndsWith("; the default applies"));
      EXPECT_THAT(warnings[0], ::testing::Not(HasSubstr("hunter2"))) << "a text that is no duration is not repeated";
    }
  }
}

TEST_F(ConfigTest, PausesFromTheEnvironmentAreCheckedAndWarningsGoToTheLogWhenNotAskedFor) {
  auto [log, capture] = CaptureLog();
  EnvGuard env;
  env.Set("VMWP_WATCHDOG_PING_TIMEOUT", "0s");
  // A map is written in one variable as name:duration pairs separated by commas. Each pair is
  // checked on its own, so the bad hostsInfo does not affect events.
  env.Set("VMWP_BROADCASTINTERVAL", "hostsInfo:-5m,events:1m");
  auto c = MustLoad(R"({"watchdog":{"pingInterval":"5s"}})");
  ASSERT_TRUE(c);
  // The environment value had already replaced the "5s" from the file, so rejecting it leaves the
  // member empty; the file's value does not return.
  EXPECT_EQ(c->Watchdog.PingInterval.str(), "");
  EXPECT_EQ(c->BroadcastInterval.at("hostsInfo").str(), "");
  EXPECT_EQ(c->BroadcastInterval.at("events").str(), "1m");
  // No list was passed to Load, so the warnings go to the log, once each. They name the
  // configuration member, not the variable that set it.
  EXPECT_EQ(capture->Count(R"(WARN   configuration member "watchdog.pingInterval" is "0s", zero or negative)"), 1);
  EXPECT_EQ(capture->Count(R"(WARN   configuration member "broadcastInterval.hostsInfo" is "-5m")"), 1);
}

// What an operator reads when the file is wrong: which member and what is wrong with it, in
// this program's words, and never the file's text (a password may be in it).
TEST_F(ConfigTest, ErrorsNameTheMemberAndNeverQuoteTheFile) {
  struct Case {
    std::string json;
    std::string want;  // the whole text, or its beginning when it ends in "..."
  };
  // Columns count from 1. The object {"dbname":"x"} is 14 characters long, so text directly behind
  // it is reported at column 15, and after one blank at column 16. A text that ends too early is
  // reported just past its end: 18 characters give column 19. Members appear in their standard
  // spelling, so "HOSTS" is reported as "hosts".
  const Case cases[] = {
      {R"({"dbname":"hunter2","watchdog":"hunter2"})", R"(configuration member "watchdog": want an object, got a string)"},
      {R"({"watchdog":{"pingInterval":4242}})",
       R"(configuration member "watchdog.pingInterval": want a duration text, got a whole number)"},
      {R"({"webFunctionCallAttempt":"hunter2"})",
       R"(configuration member "webFunctionCallAttempt": want a whole number, got a string)"},
      {R"({"snapshotIntervalInSecond":{"hostsInfo":1.5}})",
       R"(configuration member "snapshotIntervalInSecond.hostsInfo": want a whole number, got a fractional number)"},
      {R"({"broadcastInterval":{"events":60}})",
       R"(configuration member "broadcastInterval.events": want a duration text, got a whole number)"},
      {R"({"pluginPath":{"HOSTS":4242}})", R"(configuration member "pluginPath.hosts": want a string, got a whole number)"},
      {R"({"enableRealTimeEvent":"hunter2"})", R"(configuration member "enableRealTimeEvent": want true or false, got a string)"},
      {R"(["hunter2"])", "configuration: want an object, got a list"},
      {"null", "configuration: want an object, got null"},
      {R"({"dbname":"x"} hunter2)", "configuration file PATH: invalid JSON at line 1, column 16: ..."},
      {R"({"dbname":"x"}{"password":"hunter2"})", "configuration file PATH: invalid JSON at line 1, column 15: ..."},
      {R"({"dbname":"hunter2)", "configuration file PATH: invalid JSON at line 1, column 19: ..."},
      {"", "configuration file PATH: invalid JSON at line 1, column 1: ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const std::string path = Write(c.json);
    auto r = Load(path);
    ASSERT_FALSE(r);
    std::string want = c.want;
    // The path is only known at run time, so PATH in the table stands for it.
    if (auto p = want.find("PATH"); p != std::string::npos) want.replace(p, 4, path);
    // The parser's own wording follows the position and is not pinned, so these cases compare only
    // the beginning.
    if (want.size() > 3 && want.compare(want.size() - 3, 3, "...") == 0) {
      EXPECT_THAT(r.error().Text(), ::testing::StartsWith(want.substr(0, want.size() - 3)));
    } else {
      EXPECT_EQ(r.error().Text(), want);
    }
    EXPECT_THAT(r.error().Text(), ::testing::Not(HasSubstr("hunter2")));
    // Names of Go types must not appear in messages either, since they mean nothing to an
    // operator.
    EXPECT_THAT(r.error().Text(), ::testing::Not(HasSubstr("Go ")));
  }
}

// A served path the router cannot use would fail on every request; it is refused up front, and
// a reload that brings one keeps the running configuration.
TEST_F(ConfigTest, RouteTemplatesTheRouterRefusesFailTheLoad) {
  // Also serves as the live record that the refused loads below must leave alone.
  auto good = MustLoad(R"({"pluginPath":{"hosts":"/vmware/hosts/{id}","action":"/vmware/{kind:(?:on|off)}"}})");
  ASSERT_TRUE(good) << "templates with variables and non-capturing groups are usable";
  struct Case {
    std::string json;
    std::string member;
    std::string why;
  };
  // Each template breaks a different rule: a capturing group inside a variable, a brace left open,
  // a variable without a name, and a pattern that is not a valid regular expression.
  const Case cases[] = {
      {R"({"pluginPath":{"hosts":"/vmware/{id:(on|off)}"}})", "pluginPath.hosts", "capture groups"},
      {R"({"pluginPath":{"reloadConfig":"/vmware/{id"}})", "pluginPath.reloadConfig", "unbalanced braces"},
      {R"({"pluginPath":{"action":"/vmware/{:x}"}})", "pluginPath.action", "missing name or pattern"},
      {R"({"pluginPath":{"events":"/vmware/{id:[}"}})", "pluginPath.events", "invalid pattern"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = Load(Write(c.json));
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Text(),
                ::testing::StartsWith("configuration member \"" + c.member + "\": not a usable request path: "));
    EXPECT_THAT(r.error().Text(), HasSubstr(c.why));
    // The same pointer must still be published, so a refused load has not replaced the record even
    // with an equal copy.
    EXPECT_EQ(sConfig().Get(), good) << "the live configuration stays";
  }
  EnvGuard env;
  // The file is an empty object here, so the bad path can only come from the variable; the error
  // still names the member it was meant for.
  env.Set("VMWP_HOSTS_PATH", "/vmware/{id:(x)}");
  auto r = Load(Write("{}"));
  ASSERT_FALSE(r) << "a path from the environment is checked as well";
  EXPECT_THAT(r.error().Text(), HasSubstr(R"("pluginPath.hosts")"));
}

TEST_F(ConfigTest, MissingFile) {
  // The "/./" in the path must be gone from the message, which shows the cleaned path.
  auto missing = Load("/nonexistent/dir/./vmware_agent_plugin_cfg.json");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Text(), HasSubstr("no such file or directory"));
  // Cleaned, with the system's own separators.
  const std::string cleaned =
      std::filesystem::path("/nonexistent/dir/vmware_agent_plugin_cfg.json").make_preferred().string();
  EXPECT_THAT(missing.error().Text(), HasSubstr(cleaned)) << "path is cleaned";
}

TEST_F(ConfigTest, EnvironmentOverrides) {
  EnvGuard env;
  // The file below also sets this path and enableRealTimeEvent, which shows that the environment
  // wins over the file.
  env.Set("VMWP_HOSTS_PATH", "/env/hosts");
  env.Set("VMWP_CONFIG_RELOAD_PATH", "/vmware/reload");
  env.Set("VMWP_CONNECTRETRYCOUNT", "7");
  env.Set("VMWP_AGENTPATH_REGISTRATION", "/env/reg");
  env.Set("VMWP_ENABLEREALTIMEEVENT", "false");
  env.Set("VMWP_BROADCASTINTERVAL", "hostsInfo:30s,events:1m");
  env.Set("VMWP_WATCHDOG_PING_TIMEOUT", "3s");
  // The variable takes a duration text but the record holds whole seconds, so "2m" becomes 120. In
  // the file the same group takes plain numbers.
  env.Set("VMWP_SNAPSHOTINTERVAL_SERVICE", "2m");
  auto c = MustLoad(R"({"pluginPath":{"hosts":"/file/hosts"},"enableRealTimeEvent":true})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->PluginPath.Hosts, "/env/hosts");
  EXPECT_EQ(c->PluginPath.ReloadConfig, "/vmware/reload");
  EXPECT_EQ(c->ConnectRetryCount, 7u);
  EXPECT_EQ(c->AgentPath.Registration, "/env/reg");
  EXPECT_FALSE(c->EnableRealTimeEvent);
  EXPECT_EQ(c->BroadcastInterval.size(), 2u);
  EXPECT_EQ(c->BroadcastInterval.at("events").str(), "1m");
  EXPECT_EQ(c->Watchdog.PingInterval.str(), "3s");
  EXPECT_EQ(c->SnapshotInterval.Service, 120);

  // The derived name is looked up before the fixed one; an empty value still applies (Windows
  // holds no empty values: setting one removes the variable).
  env.Set("VMWP_PLUGINPATH_VMWP_HOSTS_PATH", "/derived/hosts");
#ifndef _WIN32
  // The variable exists but is empty, which differs from being unset: the path becomes empty
  // instead of keeping its default.
  env.Set("VMWP_SHUTDOWN_PATH", "");
#endif
  // VMWP_HOSTS_PATH still holds "/env/hosts", so two variables now name the same member. The
  // longer name, made of the group's name and the fixed one, is found first and wins.
  c = MustLoad("{}");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->PluginPath.Hosts, "/derived/hosts");
#ifndef _WIN32
  EXPECT_EQ(c->PluginPath.Shutdown, "");
#endif
}

TEST_F(ConfigTest, UnconvertibleEnvironmentValueFailsAndKeepsLiveRecord) {
  // Gives the live record a recognisable value, so the check after the failed load can tell that
  // it was kept.
  auto good = MustLoad(R"({"dbname":"first"})");
  ASSERT_TRUE(good);
  EnvGuard env;
  env.Set("VMWP_WEBFUNCTIONCALLATTEMPT", "two");
  auto r = Load(Write("{}"));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), ::testing::StartsWith("failed to read env vars: "));
  EXPECT_EQ(sConfig().Get()->DbName, "first") << "a failed load leaves the live record in place";
  // The file now holds "{}", which is valid, but the variable is still set to "two", so the reload
  // fails on the environment as Load did.
  auto again = Reload();
  EXPECT_FALSE(again) << "reload uses the remembered path and fails the same way";
}

TEST_F(ConfigTest, PipeConfigProviderFollowsLiveConfiguration) {
  MustLoad(R"({"enableSecDescOnNamedPipe":true})");
  // The first call returns a provider and the second asks it for the settings, which come from the
  // configuration published at that moment.
  PipeConfig pc = GetPipeConfig()();
  // In SDDL this is a protected access list that inherits nothing from a parent and grants full
  // access to the Local System account alone.
  EXPECT_EQ(pc.SecurityDescriptor, "D:P(A;OICI;GA;;;SY)");
  EXPECT_FALSE(pc.MessageMode);
  EXPECT_EQ(pc.InputBufferSize, 0);
  MustLoad("{}");
  // Loading an empty object publishes a record with the option off, and the descriptor is empty
  // again; no restart is needed for the settings to change.
  EXPECT_EQ(GetPipeConfig()().SecurityDescriptor, "");
}

}  // namespace
}  // namespace vmwp::config
