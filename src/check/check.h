// The one-shot check for operators:
//
//   vmware_agent_plugin Check [--json] [--timeout DURATION] [config-file [hosts-file]]
//
// It reads the configuration as the plugin does and a host list: the hosts file (a JSON list of
// the agent core's host records, passwords in clear), or without one the core's own list,
// fetched through the configured pipes as the plugin fetches it (web function, then the
// decipher channel). Then, for every host, it shows what the plugin would do with it:
//
//   * the address used (and the vCenter server the sessions go to), whether the server's
//     certificate was verified and against what, and why it was refused (from the TLS
//     library's verify result: unknown issuer, self-signed, expired, not yet valid, name
//     mismatch);
//   * the server's API type and version and whether the version check accepts it;
//   * whether the login was accepted (never a password, nor its length);
//   * the host systems the server offers and the one that stands for the record, and by what
//     (address, name, single host);
//   * every broadcaster that has an interval in the configuration, run once for this host
//     through the production broadcasters: `ok` with the size of what it would send and a
//     one-line summary, or the reason it sends nothing.
//
// Nothing goes to the agent core: the broadcasters' messages are captured where the agent
// client would send them. Change detection and the events windows use a store in memory that
// starts empty, so the checksum file is never read or written, what the running plugin sends
// next is unchanged, and nothing is held back as unchanged: the check shows everything the
// plugin would send. Every session it opens is logged out, every view and collector destroyed.
//
// Hosts are checked a few at a time and reported in list order; each host's check is bounded by
// the time limit (--timeout, default 2m), so a host that hangs holds up no other host for
// longer than that. With --json the captured messages go to standard output, one JSON line
// each ({"host", "broadcaster", "groupType", "path", "headers", "body"}), and the report to
// standard error; otherwise the report goes to standard output. The report ends with the line
// "N hosts: A complete, B with errors".
//
// Exit code: 0 when every host produced every enabled group, 1 otherwise (also when the
// configuration or the host list cannot be had).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "common/runtime/context.h"
#include "common/runtime/duration.h"
#include "common/runtime/result.h"

namespace vmwp::check {

struct Options {
  std::string configPath = "vmware_agent_plugin_cfg.json";
  std::string hostsPath;         // empty: the agent core's list
  std::string pluginToCorePipe;  // where the core's list is asked for
  bool json = false;
  Duration hostLimit = std::chrono::minutes(2);
  size_t parallel = 4;  // hosts checked at once
};

// The command's arguments after "Check": [--json] [--timeout DURATION] [config-file [hosts-file]].
Result<Options> ParseArgs(const std::vector<std::string>& args);

// Runs the check, writing the report (and with --json the messages) as described above. When
// `stop` ends (an interrupt), every host's work ends too, its sessions still logged out.
// Returns the exit code.
int Run(const Options& opts, const Context& stop, std::FILE* out, std::FILE* err);

}  // namespace vmwp::check
