/*
 * Copies the positional arguments into two process-wide records, each built on first use and
 * changed without a lock.
 */
#include "app/args.h"

namespace vmwp::app {

ArgDefaults& Defaults() {
  static ArgDefaults d;
  return d;
}

void ApplyArgs(const std::vector<std::string>& args) {
  ArgDefaults& d = Defaults();
  std::string* slots[] = {nullptr, &d.ConfigFile, &d.LogFile, &d.CoreToPluginPipe, &d.PluginToCorePipe, &d.LoggerPipe};
  // Slot 0, the program name, is null, so the loop starts at 1; three arguments in all set only
  // ConfigFile and LogFile.
  for (size_t i = 1; i < 6 && i < args.size(); ++i) *slots[i] = args[i];
}

void ServiceInit::SetupOsArgs(const std::string& config_default, const std::string& log_default,
                              const std::vector<std::string>& args, int config_index, int log_index) {
  configFilePath_ = config_default;
  logFilePath_ = log_default;
  configIndex_ = config_index;
  logIndex_ = log_index;
  auto in_range = [&](int i) { return i >= 0 && static_cast<size_t>(i) < args.size(); };
  // Unlike in ApplyArgs, an empty argument keeps the default passed in.
  if (in_range(config_index) && !args[config_index].empty()) configFilePath_ = args[config_index];
  if (in_range(log_index) && !args[log_index].empty()) logFilePath_ = args[log_index];
  if (!args.empty() && !args[0].empty()) {
    auto pos = args[0].rfind('/');
    // "/opt/x/agent" gives "/opt/x", "/agent" gives "/", and a bare "agent" gives ".".
    executablePath_ = pos == std::string::npos ? "." : (pos == 0 ? "/" : args[0].substr(0, pos));
  }
}

ServiceInit& GetServiceInit() {
  static ServiceInit s;
  return s;
}

}  // namespace vmwp::app
