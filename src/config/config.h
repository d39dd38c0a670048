// The plugin's configuration: one JSON file named on the command line, with per-member
// environment overrides (prefix "VMWP"), published through a live holder that a reload replaces.
//
// Records are never modified after publication: a reload builds a new record, so a reader may
// keep using the record it got without locking.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "common/json/json.h"
#include "common/logger/logger.h"
#include "common/pipes/pipe_config.h"
#include "common/runtime/context.h"
#include "common/runtime/duration.h"
#include "common/runtime/result.h"
#include "common/runtime/thread_annotations.h"
#include "model/host.h"

namespace vmwp::config {

// Paths on which the core's requests are served (one route per member except GenericPerf; an
// empty path never matches).
struct PluginPath {
  std::string Hosts = "/vmware/hosts";
  std::string Shutdown = "/vmware/shutdown";
  std::string Performance = "/vmware/metrics/performance";
  std::string HostServices = "/vmware/metrics/services";
  std::string Events = "/vmware/metrics/events";
  std::string Datastores = "/vmware/metrics/datastores";
  std::string Sensors = "/vmware/metrics/sensors";
  std::string ReloadConfig;
  std::string ValidateConnection;
  std::string Asset;
  std::string Systemstate;
  std::string HostsInventory;
  std::string Relations;
  std::string HostsPerformance;
  std::string Action;
  std::string HostsUpdate = "/vmware/hostsUpdate";
  std::string GenericPerf = "/vmware/generic_performance_counter";
};

// Request paths of the plugin's own requests to the core.
struct AgentPath {
  std::string Data = "/vmware/data";
  std::string Registration = "/vmware/registration";
  std::string Heartbeat = "/vmware/heartbeat";
  std::string WebFunction = "/vmware/webfunction";
};

// Broker-path header values of outgoing messages.
struct BrokerPath {
  std::string Heartbeat = "/heartbeat";
  std::string Vmware = "/vmware";
  std::string Datastore, Service, Event, Performance, Sensor, Asset, Systemstate, HostsInventory, Relations,
      HostsPerformance, Action, GenericPerfBroker;
};

// Host heartbeat timing.
struct Watchdog {
  DurationString MaxAttemptInterval;  // default at the point of use: 60s
  DurationString PingInterval;        // default at the point of use: 10s
  DurationString VCInterval;          // accepted; unused
};

// Forced re-send periods, whole seconds.
struct BrokerName {
  long long HostInfo = 0;
  long long Datastore = 0;
  long long Service = 0;
  long long Event = 0;
  long long Sensor = 0;
  long long HostsInventory = 0;
};

// The hosts-provider hook: the hosts service sets it to itself; `Hosts` returns a queue that
// delivers host lists.
class HostsProvider {
 public:
  virtual ~HostsProvider() = default;
  virtual Chan<std::vector<model::Host>> Hosts(const std::string& tx) = 0;
};

struct Config {
  std::map<std::string, DurationString> BroadcastInterval;
  HostsProvider* HostsInfo = nullptr;  // not read from the file
  config::PluginPath PluginPath;
  config::AgentPath AgentPath;
  config::BrokerPath BrokerPath;
  unsigned long long ConnectRetryCount = 0;
  DurationString ExecutionTimeout;
  DurationString RequestTimeout;
  logger::LogLevel LogLevel = logger::LogLevel::Unset;
  std::string LogFile;
  long long LogMaxFileSize = 0;
  long long LogKeepOldFiles = 0;
  config::Watchdog Watchdog;
  std::string DbName;
  bool EnableSecDescOnNamedPipe = false;
  bool EnableRealTimeEvent = true;
  BrokerName SnapshotInterval;
  DurationString ReconnectMaxInterval;  // default at the point of use: 10m
  std::string WebFunctionName = "GetVmwareHosts";
  std::string ProviderName = "VmwareHostsDetails";
  long long WebFunctionCallAttempt = 2;
  bool AllowUnverifiedHostCertificates = false;
};

// Reads the file at `path` (lexically cleaned), applies the defaults, decodes the JSON value
// over them (the file holds that one value and nothing else), binds the environment, checks
// the served paths and the pauses, and publishes the result as the live configuration.
//
// Errors name the member and what is wrong with it (`configuration member "watchdog": want an
// object, got a string`) and never quote the file's text. A served path that the plugin
// server's router would refuse (a capture group in a template) fails the load.
//
// Warnings: a "logLevel" that names no level (INFO applies) and every pause that
// NormalizeIntervals replaces. They go to `warnings` when given, otherwise to the process-wide
// logger.
Result<std::shared_ptr<const Config>> Load(const std::string& path, std::vector<std::string>* warnings = nullptr);

// Repeats Load with the path remembered by the last Load.
Result<std::shared_ptr<const Config>> Reload(std::vector<std::string>* warnings = nullptr);

// The longest pause a loop accepts from the configuration (about a hundred years); a clock
// reading plus a longer one could overflow.
inline constexpr Duration kLongestPause = std::chrono::hours(876000);

// Pauses of the plugin's loops (watchdog.pingInterval, watchdog.maxAttemptInterval,
// reconnectMaxInterval and every broadcastInterval entry): a text that does not parse, is zero
// or negative, or is longer than kLongestPause is emptied, so that its consumer's default
// applies as for a malformed text. Returns one warning naming each such member (an empty text
// is the ordinary way to ask for the default and gets none).
std::vector<std::string> NormalizeIntervals(Config& c);

// The live-configuration holder.
class CfgSrv {
 public:
  std::shared_ptr<const Config> Get() const;
  void ReplaceConfig(std::shared_ptr<const Config> cfg);

 private:
  mutable Mutex mu_;
  std::shared_ptr<const Config> cfg_ GUARDED_BY(mu_);
};
CfgSrv& sConfig();

// Server-side pipe settings (the record belongs to the pipes).
using PipeConfig = pipes::PipeConfig;

// The descriptor that grants access to the local system account only.
inline constexpr const char* kLocalSystemOnlySDDL = "D:P(A;OICI;GA;;;SY)";

// The pipe-configuration provider (replaceable process-wide value): reads the live
// configuration and sets the local-system-only descriptor when EnableSecDescOnNamedPipe is on.
using PipeConfigProvider = std::function<PipeConfig()>;
PipeConfigProvider& GetPipeConfig();

}  // namespace vmwp::config
