#include "config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace vmwp::config {
namespace {

using ::testing::HasSubstr;

// Sets environment variables for one test and restores them afterwards.
class EnvGuard {
 public:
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
    const char* old = std::getenv(k.c_str());
    saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class ConfigTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& text) {
    std::string path = ::testing::TempDir() + "vmwp-cfg-" + std::to_string(::getpid()) + ".json";
    std::ofstream(path) << text;
    return path;
  }
  std::shared_ptr<const Config> MustLoad(const std::string& text) {
    auto r = Load(Write(text));
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : nullptr;
  }
};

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
  EXPECT_EQ(sConfig().Get(), c) << "Load publishes the record";
}

TEST_F(ConfigTest, FileReplacesOnlyWhatItNames) {
  auto c = MustLoad(R"({"PLUGINPATH":{"hosts":"/x/hosts"},"broadcastInterval":{"hostsInfo":"90s"},
                       "watchdog":{"pingInterval":"2s"},"snapshotIntervalInSecond":{"hostsInfo":30},
                       "allowUnverifiedHostCertificates":true,"unknownKey":{"a":1}} trailing text is ignored)");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->PluginPath.Hosts, "/x/hosts");
  EXPECT_EQ(c->PluginPath.Shutdown, "/vmware/shutdown") << "a group replaces only the members it names";
  EXPECT_EQ(c->BroadcastInterval.at("hostsInfo").DurationDefault({}), std::chrono::seconds(90));
  EXPECT_EQ(c->Watchdog.PingInterval.str(), "2s");
  EXPECT_EQ(c->SnapshotInterval.HostInfo, 30);
  EXPECT_TRUE(c->AllowUnverifiedHostCertificates);
}

TEST_F(ConfigTest, LogLevelIsReadLeniently) {
  struct Case {
    const char* json;
    logger::LogLevel want;
  };
  const Case cases[] = {{R"({"logLevel":" debug "})", logger::LogLevel::Debug},
                        {R"({"logLevel":"verbose"})", logger::LogLevel::Info},
                        {R"({"logLevel":5})", logger::LogLevel::Info},
                        {R"({"loglevel":"WARN"})", logger::LogLevel::Warn}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto cfg = MustLoad(c.json);
    ASSERT_TRUE(cfg);
    EXPECT_EQ(logger::Effective(cfg->LogLevel), c.want);
  }
}

TEST_F(ConfigTest, DecodingFailures) {
  for (const char* bad : {"{invalid", R"({"snapshotIntervalInSecond":{"hostsInfo":1.5}})",
                          R"({"webFunctionCallAttempt":"2"})", "null", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Load(Write(bad)));
  }
  auto missing = Load("/nonexistent/dir/./vmware_agent_plugin_cfg.json");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Text(), HasSubstr("no such file or directory"));
  EXPECT_THAT(missing.error().Text(), HasSubstr("/nonexistent/dir/vmware_agent_plugin_cfg.json")) << "path is cleaned";
}

TEST_F(ConfigTest, EnvironmentOverrides) {
  EnvGuard env;
  env.Set("VMWP_HOSTS_PATH", "/env/hosts");
  env.Set("VMWP_CONFIG_RELOAD_PATH", "/vmware/reload");
  env.Set("VMWP_CONNECTRETRYCOUNT", "7");
  env.Set("VMWP_AGENTPATH_REGISTRATION", "/env/reg");
  env.Set("VMWP_ENABLEREALTIMEEVENT", "false");
  env.Set("VMWP_BROADCASTINTERVAL", "hostsInfo:30s,events:1m");
  env.Set("VMWP_WATCHDOG_PING_TIMEOUT", "3s");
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

  // The derived name is looked up before the fixed one; an empty value still applies.
  env.Set("VMWP_PLUGINPATH_VMWP_HOSTS_PATH", "/derived/hosts");
  env.Set("VMWP_SHUTDOWN_PATH", "");
  c = MustLoad("{}");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->PluginPath.Hosts, "/derived/hosts");
  EXPECT_EQ(c->PluginPath.Shutdown, "");
}

TEST_F(ConfigTest, UnconvertibleEnvironmentValueFailsAndKeepsLiveRecord) {
  auto good = MustLoad(R"({"dbname":"first"})");
  ASSERT_TRUE(good);
  EnvGuard env;
  env.Set("VMWP_WEBFUNCTIONCALLATTEMPT", "two");
  auto r = Load(Write("{}"));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), ::testing::StartsWith("failed to read env vars: "));
  EXPECT_EQ(sConfig().Get()->DbName, "first") << "a failed load leaves the live record in place";
  auto again = Reload();
  EXPECT_FALSE(again) << "reload uses the remembered path and fails the same way";
}

TEST_F(ConfigTest, PipeConfigProviderFollowsLiveConfiguration) {
  MustLoad(R"({"enableSecDescOnNamedPipe":true})");
  PipeConfig pc = GetPipeConfig()();
  EXPECT_EQ(pc.SecurityDescriptor, "D:P(A;OICI;GA;;;SY)");
  EXPECT_FALSE(pc.MessageMode);
  EXPECT_EQ(pc.InputBufferSize, 0);
  MustLoad("{}");
  EXPECT_EQ(GetPipeConfig()().SecurityDescriptor, "");
}

}  // namespace
}  // namespace vmwp::config
