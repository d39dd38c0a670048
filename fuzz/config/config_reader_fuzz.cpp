// Fuzz target: the JSON readers of the plugin's own files and of the host list. Every input is
// read three ways, each through the same code the plugin runs:
//   - as the configuration file (read from disk, decoded over the defaults, environment bound,
//     paths and pauses checked);
//   - as the checksum file next to it;
//   - as the decipher service's answer, the host list (the web-function answer is stripped of
//     its quotes first, as the plugin does with the core's answer).
// Any input must give a value or an error, never a crash, a hang or an unbounded allocation.
// Two properties are checked on what is accepted: every pause of a loaded configuration is one
// a loop can use (loading normalises them), and a host record's log rendering never shows its
// password.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/runtime/format.h"
#include "config/checksum_file.h"
#include "config/config.h"
#include "util/agent/client.h"
#include "webfunction/webfunction.h"

namespace {

// A private directory for the files of one run, made once.
const std::string& Dir() {
  static const std::string dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vmwp-fuzz-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) std::abort();
    return templ;
  }();
  return dir;
}

void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  if (std::fclose(f) != 0) std::abort();
}

void ConfigurationFile(const uint8_t* data, size_t size) {
  const std::string path = Dir() + "/" + std::string(vmwp::config::kConfigFileName);
  WriteFile(path, data, size);
  std::vector<std::string> warnings;
  auto cfg = vmwp::config::Load(path, &warnings);
  if (!cfg.ok()) return;
  // A loaded configuration has only usable pauses: normalising it again changes nothing.
  vmwp::config::Config copy = **cfg;
  if (!vmwp::config::NormalizeIntervals(copy).empty()) __builtin_trap();
}

void ChecksumFile(const uint8_t* data, size_t size) {
  vmwp::config::ChecksumFile file(Dir() + "/" + std::string(vmwp::config::kConfigFileName));
  WriteFile(file.Path(), data, size);
  auto table = file.GetCheckSumConfig();
  if (!table.ok()) return;
  for (const auto& [address, slots] : table->EsxiHostDetailsMap) {
    if (!slots) continue;
    (void)slots->Slot(vmwp::model::kGroupServices);
    (void)slots->Empty();
  }
}

void HostList(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)vmwp::webfunction::StripQuotedAnswer(text);
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception&) {
    return;
  }
  std::vector<vmwp::Error> skipped;
  auto hosts = vmwp::agent::UnmarshalHostsData(value, &skipped);
  if (!hosts.ok()) return;
  static const std::string kSecret = "pw-7f3a9c1e-sentinel";
  for (auto h : *hosts) {
    (void)vmwp::model::HasDeletionMarker(h);
    (void)vmwp::model::findHostByUUID(*hosts, h.UUID);
    h.Password.clear();
    if (vmwp::Sprintf("%+v", h).find(kSecret) != std::string::npos) continue;  // the input carries it elsewhere
    h.Password = kSecret;
    const std::string shown = vmwp::Sprintf("%v %+v", h, h);
    if (shown.find(kSecret) != std::string::npos) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ConfigurationFile(data, size);
  ChecksumFile(data, size);
  HostList(data, size);
  return 0;
}
