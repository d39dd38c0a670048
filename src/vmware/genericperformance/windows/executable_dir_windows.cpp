// The running executable's directory on Windows: the file the process was started from, as
// the system records it for the program's module, independent of the working directory and of
// argument 0.
#include <windows.h>

#include <filesystem>
#include <string>

#include "vmware/genericperformance/perf_cfg.h"

namespace vmwp::vmware::genericperformance {

std::string ExecutableDir() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return ".";
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(buf.size() * 2);  // truncated: a longer path
  }
  const std::filesystem::path exe(buf);
  if (!exe.is_absolute()) return ".";
  const std::u8string dir = exe.parent_path().u8string();
  return std::string(dir.begin(), dir.end());
}

}  // namespace vmwp::vmware::genericperformance
