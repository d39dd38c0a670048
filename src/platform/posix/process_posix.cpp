// Process-wide calls on POSIX systems: signals, descriptor limits, host name, random bytes,
// call stacks.
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/platform.h"

namespace vmwp::platform {

void IgnoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

DescriptorLimit RaiseDescriptorLimit() {
  DescriptorLimit out;
  struct rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) {
    out.err = errno;
    return out;
  }
  out.before = out.after = static_cast<uint64_t>(rl.rlim_cur);
  if (rl.rlim_cur == rl.rlim_max) return out;
  rl.rlim_cur = rl.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) {
    out.err = errno;
    return out;
  }
  out.after = static_cast<uint64_t>(rl.rlim_cur);
  return out;
}

void ConfigureAllocator() {
#ifdef __GLIBC__
  // Two heaps whatever the number of threads (glibc's default is eight per core, each keeping
  // its own free memory); blocks of 4 MiB and more in their own mappings; free memory at the
  // top of a heap kept up to 4 MiB. Setting the thresholds also stops glibc from raising them
  // by itself after large blocks were freed, which would keep such blocks in the heaps.
  ::mallopt(M_ARENA_MAX, 2);
  ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 4 << 20);
#endif
}

MemoryFigures ReadMemoryFigures() {
  MemoryFigures f;
#ifdef __GLIBC__
  struct mallinfo2 mi = ::mallinfo2();
  f.inUse = static_cast<uint64_t>(mi.uordblks) + static_cast<uint64_t>(mi.hblkhd);
#endif
  // RssAnon of /proc/self/status, in KiB.
  int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return f;
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return f;
  buf[n] = '\0';
  if (const char* p = std::strstr(buf, "RssAnon:")) f.privateResident = std::strtoull(p + 8, nullptr, 10) * 1024;
  return f;
}

bool ReturnFreeMemory() {
#ifdef __GLIBC__
  return ::malloc_trim(0) != 0;
#else
  return false;
#endif
}

std::string Hostname() {
  char buf[256] = {0};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

bool RandomBytes(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(p + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

int CaptureStack(void** frames, int max) { return ::backtrace(frames, max); }

bool DescribeAddress(void* pc, CodeLocation& out) {
  Dl_info info{};
  if (::dladdr(pc, &info) == 0) return false;
  out.symbol = info.dli_sname ? info.dli_sname : "";
  out.module = info.dli_fname ? info.dli_fname : "";
  out.offset = static_cast<size_t>(static_cast<char*>(pc) - static_cast<char*>(info.dli_fbase));
  return true;
}

// ---- Interrupts: a self-pipe written by the signal handler, read by one watcher thread ----

namespace {

int g_pipe[2] = {-1, -1};

extern "C" void OnSignal(int) {
  const int saved = errno;
  char b = 1;
  ssize_t r = ::write(g_pipe[1], &b, 1);
  (void)r;
  errno = saved;
}

struct Watcher {
  std::mutex mu;
  std::function<void()> deliver;  // guarded by mu
  std::thread thread;             // lives as long as the process, blocked in read(2)

  Watcher() {
    if (::pipe2(g_pipe, O_CLOEXEC) != 0) return;
    thread = std::thread([this] {
      char b;
      for (;;) {
        ssize_t n = ::read(g_pipe[0], &b, 1);
        if (n == 1) {
          std::function<void()> d;
          {
            std::lock_guard<std::mutex> lk(mu);
            d = deliver;
          }
          if (d) d();
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else {
          return;
        }
      }
    });
  }
};

Watcher& TheWatcher() {
  static Watcher* w = new Watcher();  // process lifetime, with its thread
  return *w;
}

}  // namespace

void CatchInterrupts(std::function<void()> deliver) {
  Watcher& w = TheWatcher();
  {
    std::lock_guard<std::mutex> lk(w.mu);
    w.deliver = std::move(deliver);
  }
  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

void DefaultInterrupts() {
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
}

}  // namespace vmwp::platform
