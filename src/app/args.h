// The positional-argument contract of the plugin and the service-init record.
//
//   <program> [config-file [log-file [core-to-plugin-pipe [plugin-to-core-pipe [logger-pipe]]]]]
#pragma once

#include <string>
#include <vector>

namespace vmwp::app {

// The five process-wide defaults, overwritten by ApplyArgs.
struct ArgDefaults {
  std::string ConfigFile = "vmware_agent_plugin_cfg.json";
  std::string LogFile = "vmware_agent_plugin.log";
  std::string CoreToPluginPipe = "\\\\.\\pipe\\CoreToVmware";
  std::string PluginToCorePipe = "\\\\.\\pipe\\VmwareToCore";
  std::string LoggerPipe = "\\\\.\\pipe\\logger";  // accepted and stored; unused
};
ArgDefaults& Defaults();

// Overwrites each default with the argument of the same index whenever that index exists, even
// when the argument is empty.
void ApplyArgs(const std::vector<std::string>& args);

// The service-init record (one per process).
class ServiceInit {
 public:
  const std::string& GetConfigPath() const { return configFilePath_; }
  const std::string& GetLogFilePath() const { return logFilePath_; }
  const std::string& GetExecutablePath() const { return executablePath_; }

  void SetupOsArgs(const std::string& config_default, const std::string& log_default,
                   const std::vector<std::string>& args, int config_index, int log_index);

 private:
  std::string configFilePath_;
  int configIndex_ = 1;
  std::string logFilePath_ = "kvr_vmware_agent_plugin.log";
  int logIndex_ = 2;
  std::string executablePath_;
};
ServiceInit& GetServiceInit();

}  // namespace vmwp::app
