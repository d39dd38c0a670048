#include "app/app.h"

#include <CLI/CLI.hpp>

#include <cstring>
#include <exception>
#include <cstdio>
#include <filesystem>

#include "app/args.h"
#include "app/bootstrap.h"
#include "app/interrupt.h"
#include "app/version.h"
#include "check/check.h"
#include "common/logger/logger.h"
#include "common/runtime/format.h"
#include "common/runtime/txid.h"
#include "config/config.h"
#include "platform/platform.h"

namespace vmwp::app {

namespace {

constexpr const char* kEarlyTx = "vmware-plugin";
constexpr const char* kServiceName = "VMWARE-PLUGIN";

// Process arguments as given (the start action reads them itself).
std::vector<std::string>& ProcessArgs() {
  static std::vector<std::string> a;
  return a;
}

std::string& LogFilePath() {
  static std::string p;
  return p;
}

// A fatal start-up failure is also written to standard error, so that a person who runs the
// plugin by hand sees why it ended without looking for the log file.
void ReportOnStderr(const std::string& text) {
  std::string line = logger::DefaultName() + ": " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

logger::Config LoggerConfig(logger::LogLevel level, int max_size_mb, int backups) {
  logger::Config c;
  c.Name = "";
  c.FileName = LogFilePath();
  c.Level = level;
  c.ServiceName = kServiceName;
  c.Dest = logger::Destination::File;
  c.MaxSize = max_size_mb;
  c.MaxBackups = backups;
  c.MaxAge = 0;
  c.LogFormat = "Text";
  return c;
}

// Steps 5 to 13: runs the plugin until shutdown.
// The open-descriptor limits seen and set when the process started (logged once the logger is
// configured).
platform::DescriptorLimit& DescriptorLimitAtStart() {
  static platform::DescriptorLimit limit;
  return limit;
}

Error StartAction_(const std::vector<std::string>&) {
  logger::Log& log = logger::Get();
  const auto& args = ProcessArgs();
  ApplyArgs(args);
  GetServiceInit().SetupOsArgs(Defaults().ConfigFile, Defaults().LogFile, args, 1, 2);

  std::vector<std::string> warnings;
  auto cfg = config::Load(GetServiceInit().GetConfigPath(), &warnings);
  if (!cfg) {
    log.Error(kEarlyTx, "DataNotRetrivedErr", "Error while reading config: %v", cfg.error());
    return cfg.error();
  }
  for (const auto& w : warnings) log.Warn(kEarlyTx, "%s", w);

  auto [shutdown, cancel_shutdown] = CancelHandler();
  auto [reload, cancel_reload] = CancelHandler();
  ContextHolder reload_ctx(reload);
  CancelHolder reload_cancel(cancel_reload);
  const std::string tx = GetTransactionID();

  auto updated = logger::Update(LoggerConfig((*cfg)->LogLevel, static_cast<int>((*cfg)->LogMaxFileSize),
                                             static_cast<int>((*cfg)->LogKeepOldFiles)));
  if (!updated) {
    log.Fatal(kEarlyTx, "", "error while initializing a logger: %s", updated.error());
    ReportOnStderr(Sprintf("error while initializing a logger: %s", updated.error()));
    std::fflush(nullptr);
    std::_Exit(1);
  }
  vmwp::log::SetHandle(**updated);
  logger::Log& plog = **updated;
  plog.Info(tx, "Starting vmware plugin...");
  if (const platform::DescriptorLimit& fds = DescriptorLimitAtStart(); fds.err != 0) {
    plog.Warn(tx, "could not raise the open-descriptor limit above %d: %s", fds.before, std::strerror(fds.err));
  } else if (fds.after != fds.before) {
    plog.Debug(tx, "open-descriptor limit raised from %d to %d", fds.before, fds.after);
  }

  if (Error err = Bootstrap(shutdown, *cfg, cancel_shutdown, reload_ctx, reload_cancel, tx); err) {
    plog.Fatal(tx, "", "Failed to start plugin: %s", err.Text());
    return err;
  }
  return {};
}

// `Check [--json] [--timeout DURATION] [config-file [hosts-file]]`.
int RunCheck(const std::vector<std::string>& args) {
  logger::Config quiet = LoggerConfig(logger::LogLevel::Error, 1, 1);
  quiet.Dest = logger::Destination::Discard;
  auto made = logger::Create(quiet);
  if (made) vmwp::log::SetHandle(**made);
  auto opts = check::ParseArgs(std::vector<std::string>(args.begin() + 2, args.end()));
  if (!opts) {
    ReportOnStderr(Sprintf("Check: %s; usage: %s Check [--json] [--timeout DURATION] [config-file [hosts-file]]",
                           opts.error(), logger::DefaultName()));
    return 1;
  }
  opts->pluginToCorePipe = Defaults().PluginToCorePipe;
  // An interrupt ends the check early; the sessions it holds are still logged out.
  auto [stop, cancel] = CancelHandler();
  (void)cancel;
  return check::Run(*opts, stop, stdout, stderr);
}

}  // namespace

Error Create(const std::vector<std::string>& argv, const StartAction& start) {
  auto md = GetMetadata();
  StringFileInfo sfi = md ? md->StringFileInfo : StringFileInfo{};
  std::string compiled = md ? md->CompiledOn.RFC3339Nano() : std::string();

  CLI::App cli(sfi.Description, sfi.Filename.empty() ? "vmware_agent_plugin" : sfi.Filename);
  cli.set_version_flag("-v,--version", sfi.ProductVersion + " (compiled " + compiled + ")");
  cli.footer(sfi.LegalCopyright);
  cli.allow_extras();  // the positional arguments belong to the start action
  cli.prefix_command();
  bool version = false;
  CLI::App* vcmd = cli.add_subcommand("Version", "Binary Version Information");
  vcmd->group(sfi.ProductName.empty() ? "Commands" : sfi.ProductName);
  vcmd->callback([&] { version = true; });
  // Listed for the help text; Main runs it before anything of the plugin starts.
  CLI::App* ccmd = cli.add_subcommand(
      "Check", "One-shot check of every host: [--json] [--timeout DURATION] [config-file [hosts-file]]");
  ccmd->group(sfi.ProductName.empty() ? "Commands" : sfi.ProductName);
  ccmd->allow_extras();
  CLI::App* help = cli.add_subcommand("help", "Shows a list of commands or help for one command");
  help->callback([&] { throw CLI::CallForHelp(); });

  std::vector<std::string> rest;
  try {
    std::vector<std::string> tail(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
    // Only a first argument that names a command or a flag is a command; anything else is the
    // start action's positional list.
    if (!tail.empty() && (tail[0] == "Version" || tail[0] == "help" || (!tail[0].empty() && tail[0][0] == '-'))) {
      std::reverse(tail.begin(), tail.end());
      cli.parse(tail);
      rest = cli.remaining();
    } else {
      rest = tail;
    }
  } catch (const CLI::ParseError& e) {
    // Help and version requests print their text and succeed; a parse failure is returned (the
    // caller reports it on standard error and in the log).
    if (e.get_exit_code() != 0) return Errorf("command line: %s", e.what());
    cli.exit(e);
    return {};
  } catch (const std::exception& e) {
    return Errorf("command line: %s", e.what());
  }
  // The plugin has no flags of its own beyond help and version: a flag the parser left over is
  // a mistake, not a configuration path.
  if (!rest.empty() && rest.front().size() > 1 && rest.front()[0] == '-') {
    return Errorf("command line: unknown flag %q; usage: %s [config-file [log-file [core-to-plugin-pipe "
                  "[plugin-to-core-pipe [logger-pipe]]]]] | Version | Check [--json] [--timeout DURATION] "
                  "[config-file [hosts-file]] | --help",
                  rest.front(), cli.get_name());
  }
  if (version) {
    Error e = WriteVersion(stdout);
    std::fflush(stdout);
    return e;
  }
  // A fault that escapes the start action ends the start-up with an error, not the process.
  try {
    return start(rest);
  } catch (const std::exception& ex) {
    return Errorf("start action failed: %s", ex.what());
  } catch (...) {
    return Error::New("start action failed: unknown fault");
  }
}

int Main(int argc, char** argv) { return Main(std::vector<std::string>(argv, argv + argc), StartAction_); }

int Main(const std::vector<std::string>& args, const StartAction& start) {
  // A peer that closes its end makes a write fail with an error, never end the process.
  platform::IgnoreBrokenPipe();
  // Every managed host costs descriptors (its connections, its pipes): run with the hard limit,
  // not the common soft limit of 1,024.
  const platform::DescriptorLimit fds = platform::RaiseDescriptorLimit();
  DescriptorLimitAtStart() = fds;
  // Memory goes back to the system after work (see ConfigureAllocator and MemoryKeeper).
  platform::ConfigureAllocator();
  ProcessArgs() = args;
  logger::SetProgramPath(args.empty() ? std::string() : args[0]);

  // The Version command needs nothing else: no logger, no configuration, no pipe.
  if (args.size() >= 2 && args[1] == "Version") {
    Error e = Create(args, [](const std::vector<std::string>&) { return Error(); });
    return e ? 1 : 0;
  }

  // The check of every host needs no agent core and leaves the plugin's log file alone: what it
  // finds goes to standard output, its own problems to standard error.
  if (args.size() >= 2 && args[1] == "Check") return RunCheck(args);

  // 1. Program directory, made absolute.
  std::error_code ec;
  std::string arg0 = args.empty() ? std::string() : args[0];
  std::filesystem::path dir = std::filesystem::path(arg0).parent_path();
  std::filesystem::path absdir = std::filesystem::absolute(dir.empty() ? "." : dir, ec);
  if (ec) {
    logger::Get().Fatal(kEarlyTx, "", "VMwareFilePathError: Retrieval of absolute file path failed for %s; Error: %v",
                        arg0, Error::New(ec.message()));
    ReportOnStderr(Sprintf("VMwareFilePathError: Retrieval of absolute file path failed for %s; Error: %v", arg0,
                           Error::New(ec.message())));
    return 1;
  }
  // 2. Log file path.
  LogFilePath() = args.size() < 3 ? (absdir.lexically_normal() / "vmware_agent_plugin.log").string() : args[2];
  // 3. Initial logger.
  auto initial = logger::Create(LoggerConfig(logger::LogLevel::Info, 50, 1));
  if (!initial) {
    logger::Get().Fatal(kEarlyTx, "", "error while initializing a logger: %s", initial.error());
    ReportOnStderr(Sprintf("error while initializing a logger: %s", initial.error()));
    return 1;
  }
  // 4. Command line and start action.
  if (Error err = Create(args, start); err) {
    vmwp::log::Handle().Fatal(kEarlyTx, "", "Error running plugin: %s", err);
    ReportOnStderr(Sprintf("Error running plugin: %s", err));
    return 1;
  }
  return 0;
}

}  // namespace vmwp::app
