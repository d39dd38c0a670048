// The agent-core simulator: plays the agent core (and the agent's decipher service) for the
// plugin on this machine, over the same pipes and message codec the plugin uses. The pipes carry
// plain HTTP/1.1, so any HTTP client can try it as well, e.g.
//   curl -i --unix-socket <core pipe path> -X POST http://core/vmware/data
//
// It serves the plugin-to-core pipe and the decipher pipe, one connection per exchange, and
// answers each exchange the plugin makes with a configurable status:
//   data path          data messages, host-down alerts, pipe-failure reports
//   heartbeat path     heartbeats (an unknown host may get its own status, e.g. 401, until a
//                      registration for it has been seen) and deregistrations (method DELETE)
//   registration path  registrations (remembers the host id)
//   web-function path  200 with the host list file's JSON, base64-encoded, as a quoted JSON
//                      string and a newline (the "encrypted" list)
//   decipher pipe      "/handshake", then "/data": decodes the text back and answers the JSON
// and, for a core that refuses for a while, a chosen status for the next N requests of a path.
// The host list file is read again for every request, so a test can change it between
// requests. Every received message is recorded as one JSON line (time, pipe, path, headers,
// body, status answered).
//
// Thread-safety: Start and Stop from one thread; the serving threads are owned by the object.
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/pipes/pipe.h"
#include "common/protocol/http.h"

namespace vmwp::coresim {

struct Options {
  std::string pipe = R"(\\.\pipe\VmwareToCore)";
  std::string decipherPipe = R"(\\.\pipe\decipher-service-channel)";
  std::string dataPath = "/vmware/data";
  std::string heartbeatPath = "/vmware/heartbeat";
  std::string registrationPath = "/vmware/registration";
  std::string webFunctionPath = "/vmware/webfunction";
  int dataStatus = 200;
  int heartbeatStatus = 200;
  int unknownHostHeartbeatStatus = 0;  // 0: unknown hosts get heartbeatStatus too
  int registrationStatus = 200;
  int webFunctionStatus = 200;
  int handshakeStatus = 200;
  int decipherStatus = 200;
  std::string hostsFile;   // JSON array of host objects; empty: "[]"
  std::string recordFile;  // one JSON line per received message; empty: none
  bool verbose = false;    // one readable line per message on standard output
  std::chrono::milliseconds answerDelay{0};  // a slow core: wait this long before answering
  // A core that refuses for a while: the next `count` requests to `path` (of the plugin-to-core
  // pipe) are answered with `status`, before the answers above. Rules are taken in order.
  struct StatusFor {
    std::string path;
    int status = 0;
    int count = 0;
  };
  std::vector<StatusFor> statusFor;
};

// Reads "PATH:STATUS:COUNT" (the --status-for option); false when the text has another form.
bool ParseStatusFor(const std::string& text, Options::StatusFor& out);

class CoreSim {
 public:
  explicit CoreSim(Options o);
  ~CoreSim();  // stops
  // Creates both pipes and starts serving.
  Error Start();
  // Closes the pipes and waits for the serving threads.
  void Stop();

  // Answers one request of the core pipe or the decipher pipe (exposed for tests).
  protocol::Response AnswerCore(const protocol::Request& req);
  protocol::Response AnswerDecipher(const protocol::Request& req);

 private:
  void Serve(pipes::Listener& l, bool decipher);
  void Record(const char* pipe, const protocol::Request& req, const protocol::Response& resp);

  Options o_;
  std::unique_ptr<pipes::Listener> core_, decipher_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::set<std::string> registered_;  // host ids seen in registrations
  std::vector<Options::StatusFor> statusFor_;  // what is left of o_.statusFor (guarded by mu_)
  FILE* record_ = nullptr;
};

std::string Base64Encode(std::string_view in);
// False for text that is not base64 (standard alphabet, padding optional, line breaks ignored).
bool Base64Decode(std::string_view in, std::string& out);

}  // namespace vmwp::coresim
