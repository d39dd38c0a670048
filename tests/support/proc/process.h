// Test helper: child processes (the plugin binary, the simulators).
//
//   auto r = test::RunProcess({binary, "Version"}, dir);          // runs to completion
//   test::Process p({binary, cfg, log, in, out}, dir);            // runs in the background
//   p.Signal(SIGINT); int code = p.Wait(5s);
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace vmwp::test {

struct RunResult {
  int exit_code = -1;  // exit status, or 128 + signal
  std::string out;     // standard output
  std::string err;     // standard error
};

// Runs `argv` in `dir` with `env_extra` ("K=V") added to the environment, waits at most
// `timeout` (then kills it), and returns its exit code and output.
RunResult RunProcess(const std::vector<std::string>& argv, const std::string& dir,
                     const std::vector<std::string>& env_extra = {},
                     std::chrono::milliseconds timeout = std::chrono::seconds(60));

class Process {
 public:
  static constexpr int kStillRunning = -1000;
  Process(const std::vector<std::string>& argv, const std::string& dir, const std::vector<std::string>& env_extra = {},
          const std::string& stdout_file = "", const std::string& stderr_file = "");
  ~Process();  // SIGKILL and reap when still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig);
  // Waits up to `timeout` for the exit; returns the exit code (128 + signal) or kStillRunning.
  int Wait(std::chrono::milliseconds timeout);
  bool Running();

 private:
  pid_t pid_ = -1;
  int code_ = kStillRunning;
};

// Polls `cond` every 20 ms until it is true or `timeout` passes.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout);

// CPU time (user + system) a process has used so far, in seconds, from /proc/PID/stat; -1 when
// it cannot be read.
double CpuSeconds(pid_t pid);

// A memory figure of a process from /proc/PID/status ("VmRSS", "VmHWM"), in KiB; -1 when
// absent.
long StatusKiB(pid_t pid, const std::string& field);

}  // namespace vmwp::test
