// The running executable's directory on Linux: the kernel's record of the file the process was
// started from (/proc/self/exe), independent of the working directory and of argument 0.
#include <filesystem>
#include <system_error>

#include "vmware/genericperformance/perf_cfg.h"

namespace vmwp::vmware::genericperformance {

std::string ExecutableDir() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.is_absolute()) return ".";
  return exe.parent_path().string();
}

}  // namespace vmwp::vmware::genericperformance
