/*
 * Starts child processes with fork and execve, on a merged environment and redirected standard
 * streams, and reads CPU and memory figures of processes from /proc. Both ways of running a child
 * go through Spawn. RunProcess blocks: it drains two pipes until both close or the deadline
 * passes, then reaps the child. Process keeps only a pid and a cached exit code; Running is where
 * it reaps, so Wait and the destructor poll through it, and Signal relies on the code it has
 * cached.
 */
#include "support/proc/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace vmwp::test {

namespace {

pid_t Spawn(const std::vector<std::string>& argv, const std::string& dir, const std::vector<std::string>& env_extra,
            int out_fd, int err_fd) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& kv : env_extra) {
    auto eq = kv.find('=');
    std::string key = kv.substr(0, eq + 1);
    // The key keeps its '=', so "A=1" replaces "A=0" but leaves "AB=0" alone. Old entries go
    // before the new one is added, so the last setting of a key wins.
    for (auto it = env.begin(); it != env.end();) it = it->rfind(key, 0) == 0 ? env.erase(it) : it + 1;
    env.push_back(kv);
  }
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  // The pointer arrays borrow from argv and env and are complete before the fork. The child of a
  // threaded parent must not allocate, because another thread may have held the heap lock at that
  // moment.
  pid_t pid = ::fork();
  if (pid == 0) {
    // 126 marks a failed chdir and 127 a failed execve, as shells do. _exit skips the exit
    // handlers and stdio buffers inherited from the parent.
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(126);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    // The copies made by dup2 lose close-on-exec, so they outlive execve while the originals
    // close. A negative descriptor leaves the parent's stream in place.
    if (out_fd >= 0) ::dup2(out_fd, 1);
    if (err_fd >= 0) ::dup2(err_fd, 2);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  return pid;
}

int Decode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

RunResult RunProcess(const std::vector<std::string>& argv, const std::string& dir,
                     const std::vector<std::string>& env_extra, std::chrono::milliseconds timeout) {
  RunResult r;
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return r;
  // The parent closes its copies of the write ends right after this; while it held them, the reads
  // below would not see end of file.
  pid_t pid = Spawn(argv, dir, env_extra, out[1], err[1]);
  ::close(out[1]);
  ::close(err[1]);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[4096];
  // Both pipes are drained together, so a child that fills one cannot block while the parent waits
  // on the other.
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A hang-up may come without POLLIN, and the read is what turns it into end of file. poll
      // skips entries whose descriptor is -1.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.exit_code = Decode(status);
  return r;
}

Process::Process(const std::vector<std::string>& argv, const std::string& dir, const std::vector<std::string>& env_extra,
                 const std::string& stdout_file, const std::string& stderr_file) {
  int out = stdout_file.empty() ? -1 : ::open(stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err = stderr_file.empty() ? -1 : ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_ = Spawn(argv, dir, env_extra, out, err);
  if (out >= 0) ::close(out);
  if (err >= 0) ::close(err);
}

Process::~Process() {
  if (Running()) {
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
}

void Process::Signal(int sig) {
  // Once the child is reaped its pid may belong to another process, so a cached code blocks the
  // signal.
  if (code_ == kStillRunning && pid_ > 0) ::kill(pid_, sig);
}

bool Process::Running() {
  if (code_ != kStillRunning || pid_ <= 0) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  // With WNOHANG the result is 0 while the child runs. A child can be reaped only once, hence the
  // cached code.
  if (r == pid_) code_ = Decode(status);
  return code_ == kStillRunning;
}

int Process::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    if (std::chrono::steady_clock::now() >= deadline) return kStillRunning;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return code_;
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the clock, so a zero timeout still tests it once.
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), {});
  // The command name may hold spaces and parentheses: fields are counted after the last ')'.
  auto close = s.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(s.substr(close + 1));
  std::string f;
  unsigned long long ut = 0, st = 0;
  // The first word after the ')' is field 3, the state; 14 and 15 are user and system time in
  // clock ticks. At 100 ticks a second, 150 and 50 give 2.0 seconds.
  for (int field = 3; field <= 15 && rest >> f; ++field) {
    if (field == 14) ut = std::strtoull(f.c_str(), nullptr, 10);
    if (field == 15) st = std::strtoull(f.c_str(), nullptr, 10);
  }
  return static_cast<double>(ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  const std::string prefix = field + ":";
  for (std::string line; std::getline(in, line);) {
    // The colon in the prefix prevents a match on a longer field name. strtol skips the padding
    // and stops at the unit: "VmRSS:   5120 kB" gives 5120.
    if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  }
  return -1;
}

}  // namespace vmwp::test
