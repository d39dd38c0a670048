// agent-core-sim: the agent core's side of the plugin's pipes, for tests and demonstrations.
//
//   agent-core-sim [options]              serve the plugin-to-core and decipher pipes until
//                                         interrupted (Ctrl+C or SIGTERM)
//   agent-core-sim send [options] PATH [BODY]
//                                         send one request to the plugin's served pipe and
//                                         print the status, the headers and the body
#include <cstdio>
#include <iostream>

#include <CLI/CLI.hpp>

#include "common/runtime/duration.h"
#include "common/runtime/format.h"
#include "common/runtime/context.h"
#include "common/runtime/txid.h"
#include "core_sim.h"
#include "platform/platform.h"

using namespace vmwp;

namespace {

// Exit codes: 2 for a bad argument, found before any connection is made; 1 when the pipe cannot be
// dialled or the exchange fails; 0 once a response arrives, whatever its status. A 401 or 500
// answer still returns 0, so a calling script must read the printed status line.
int RunSend(const std::string& pipe, const std::string& path, const std::string& body, bool has_body,
            const std::vector<std::string>& headers, const std::string& timeout) {
  // This limit covers only the wait for the pipe to accept the connection. The exchange itself
  // runs under the separate five-minute deadline set after dialling.
  auto limit = ParseDuration(timeout);
  if (!limit) {
    std::fprintf(stderr, "--timeout: %s\n", limit.error().Text().c_str());
    return 2;
  }
  protocol::Request req;
  req.Path = path;
  for (const auto& h : headers) {
    // Splits at the first colon, so the value may hold more of them: "X-Time: 10:30" gives the
    // name "X-Time" and the value "10:30". One leading space is dropped and further ones are kept.
    auto colon = h.find(':');
    if (colon == std::string::npos) {
      std::fprintf(stderr, "--header %s: expected NAME:VALUE\n", h.c_str());
      return 2;
    }
    std::string value = h.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.erase(0, 1);
    req.Headers.Add(h.substr(0, colon), value);
  }
  // Must come after the loop above: an id passed with --header is kept, and a generated one fills
  // in only when there is none.
  if (!req.Headers.Has(protocol::kRequestID)) req.Headers.SetKeyValue(protocol::kRequestID, GetTransactionID());
  // has_body keeps an empty BODY argument apart from an omitted one; only the latter leaves
  // req.Body unset.
  if (has_body) req.Body = body;

  auto conn = pipes::GetPipeClient().DialPipe(pipe, *limit);
  if (!conn) {
    std::fprintf(stderr, "%s\n", Wrap(conn.error(), Sprintf("failed to connect to pipe '%s'", pipe)).Text().c_str());
    return 1;
  }
  (*conn)->SetDeadline(pipes::Clock::now() + std::chrono::minutes(5));
  protocol::clientHTTP codec(**conn, **conn);
  if (Error e = codec.SendRequest(req); e) {
    std::fprintf(stderr, "send: %s\n", e.Text().c_str());
    return 1;
  }
  // The result is held in resp, so the connection can be closed before success or failure is
  // looked at.
  auto resp = codec.ReceiveResponse();
  (void)(*conn)->Close();
  if (!resp) {
    std::fprintf(stderr, "receive: %s\n", resp.error().Text().c_str());
    return 1;
  }
  std::printf("%d %s\n", resp->Status, std::string(protocol::StatusText(resp->Status)).c_str());
  for (const auto& [k, vs] : resp->Headers)
    for (const auto& v : vs) std::printf("%s: %s\n", k.c_str(), v.c_str());
  std::printf("\n%s", resp->Body.value_or("").c_str());
  // Ends the output with a newline only when the body lacks one: "ok" gets one added, "[]\n" is
  // printed as it is.
  if (resp->Body && !resp->Body->empty() && resp->Body->back() != '\n') std::printf("\n");
  return 0;
}

// Blocks until the stop context is cancelled. Returns 1 if the pipes cannot be served, 0 after an
// orderly stop.
int RunServe(const coresim::Options& o) {
  // A request to stop from outside (Ctrl+C, SIGTERM, the console's control events) cancels
  // this context; the main thread waits on it.
  auto [stop, cancel] = WithCancel(Context::Background());
  // Installed before Start, so an interrupt during start-up is not lost: the context is then
  // already cancelled and the wait below returns at once. The handler holds its own copy of
  // cancel.
  platform::CatchInterrupts([cancel = cancel] { cancel(); });

  coresim::CoreSim sim(o);
  if (Error e = sim.Start(); e) {
    std::fprintf(stderr, "agent-core-sim: %s\n", e.Text().c_str());
    return 1;
  }
  // Shows the path the name resolves to on this platform, or the configured name when it cannot be
  // resolved.
  auto where = [](const std::string& name) {
    auto p = pipes::ResolvePipePath(name);
    return p ? *p : name;
  };
  std::printf("agent-core-sim: serving %s and %s\n", where(o.pipe).c_str(), where(o.decipherPipe).c_str());
  // Standard output is usually block-buffered when redirected to a file or pipe. Without the
  // flush, a script waiting for this line would see nothing while the main thread blocks below.
  std::fflush(stdout);
  stop.Wait();
  sim.Stop();
  std::printf("agent-core-sim: stopped\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Agent-core simulator: serves the plugin-to-core and decipher pipes"};
  // Request paths begin with "/": never an option, on Windows either.
  app.allow_windows_style_options(false);
  // The subcommand is optional: none means serve.
  app.require_subcommand(0, 1);
  coresim::Options o;
  std::string answer_delay = "0s";
  app.add_option("--pipe", o.pipe, "pipe to serve (plugin to core)")->capture_default_str();
  app.add_option("--decipher-pipe", o.decipherPipe, "decipher pipe to serve")->capture_default_str();
  app.add_option("--data-path", o.dataPath)->capture_default_str();
  app.add_option("--heartbeat-path", o.heartbeatPath)->capture_default_str();
  app.add_option("--registration-path", o.registrationPath)->capture_default_str();
  app.add_option("--webfunction-path", o.webFunctionPath)->capture_default_str();
  app.add_option("--data-status", o.dataStatus)->capture_default_str();
  app.add_option("--heartbeat-status", o.heartbeatStatus)->capture_default_str();
  app.add_option("--unknown-host-heartbeat-status", o.unknownHostHeartbeatStatus,
                 "status for heartbeats of hosts not registered yet (0: same as --heartbeat-status)")
      ->capture_default_str();
  app.add_option("--registration-status", o.registrationStatus)->capture_default_str();
  app.add_option("--webfunction-status", o.webFunctionStatus)->capture_default_str();
  app.add_option("--handshake-status", o.handshakeStatus)->capture_default_str();
  app.add_option("--decipher-status", o.decipherStatus)->capture_default_str();
  app.add_option("--hosts", o.hostsFile, "JSON file with the host list (read on every request)");
  app.add_option("--record", o.recordFile, "append one JSON line per received message to this file");
  app.add_option("--answer-delay", answer_delay, "wait this long before each answer (a busy core)")
      ->capture_default_str();
  app.add_flag("--verbose,-v", o.verbose, "print one line per received message");
  std::vector<std::string> status_for;
  app.add_option("--status-for", status_for,
                 "PATH:STATUS:COUNT answers the next COUNT requests to PATH with STATUS (repeatable)");

  auto* send = app.add_subcommand("send", "send one request to the plugin's pipe and print the answer");
  // Separate from o.pipe although both options are called --pipe: before the word "send" the
  // option sets the served pipe, which RunSend ignores; after it, this one.
  std::string send_pipe = R"(\\.\pipe\CoreToVmware)";
  std::string path, body, timeout = "30s";
  std::vector<std::string> headers;
  send->add_option("--pipe", send_pipe, "the plugin's served pipe")->capture_default_str();
  // One value per flag. A vector option would otherwise go on taking words, and "-H A:1
  // /vmware/data" would swallow PATH as a second header.
  send->add_option("--header,-H", headers, "extra header NAME:VALUE (repeatable)")->allow_extra_args(false);
  send->add_option("--timeout", timeout, "how long to wait for a busy pipe")->capture_default_str();
  send->add_option("PATH", path, "request path, e.g. /vmware/shutdown")->required();
  send->add_option("BODY", body, "request body");

  // Returns from main by itself on a parse error or --help, so the code below sees only parsed
  // arguments.
  CLI11_PARSE(app, argc, argv);

  if (*send) return RunSend(send_pipe, path, body, send->count("BODY") > 0, headers, timeout);
  auto delay = ParseDuration(answer_delay);
  if (!delay) {
    std::fprintf(stderr, "--answer-delay: %s\n", delay.error().Text().c_str());
    return 2;
  }
  // Truncates to whole milliseconds: 1.9 ms becomes 1 ms, and less than 1 ms means no delay.
  o.answerDelay = std::chrono::duration_cast<std::chrono::milliseconds>(*delay);
  // Keeps command-line order, which decides the rule used first. With "/vmware/data:503:2" the
  // next two data requests get 503, then --data-status applies again. One malformed rule ends the
  // program before any pipe is created.
  for (const std::string& text : status_for) {
    coresim::Options::StatusFor rule;
    if (!coresim::ParseStatusFor(text, rule)) {
      std::fprintf(stderr, "--status-for %s: expected PATH:STATUS:COUNT\n", text.c_str());
      return 2;
    }
    o.statusFor.push_back(rule);
  }
  return RunServe(o);
}
