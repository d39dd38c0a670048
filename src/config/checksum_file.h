// The checksum file: a JSON table kept next to the configuration file, read and written as a
// whole by the change detection.
//
// Location: the configuration path with its first "vmware_agent_plugin_cfg.json" replaced by
// "platform_vmware_checksum_cfg.json". Without that name in the path the file is unavailable:
// every read and write fails with "Unable to locate checksum file".
//
// Writes are atomic: the table goes to a temporary file in the same directory, which is flushed
// to disk and then renamed over the file, so a crash or a full disk never leaves a half-written
// file behind. The format is the indented JSON of the file helpers.
//
// Reads are served from the table last read or written while the file still has the size and
// modification time it had then; a file changed by anyone else is read again.
//
// With a write delay, a change is made in memory at once (every later read sees it) and written
// to the file by the object's own writer task after the delay, together with every change made
// meanwhile: the broadcasts of many hosts change many slots within moments, and writing the
// whole table for each of them made a broadcast cycle's file work grow with the square of the
// host count. Destroying the object writes what is pending without waiting. A failed deferred
// write is returned by the next change (and retried with it).
//
// Thread-safety: one `ChecksumFile` exists per process (start-up makes it and hands it to every
// checksum handler); its lock serialises every read, write and read-modify-write of the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/files.h"
#include "common/runtime/context.h"
#include "common/runtime/duration.h"
#include "common/runtime/error.h"
#include "common/runtime/result.h"
#include "common/runtime/tasks.h"
#include "common/runtime/thread_annotations.h"
#include "model/checksum.h"

namespace vmwp::config {

inline constexpr std::string_view kConfigFileName = "vmware_agent_plugin_cfg.json";
inline constexpr std::string_view kChecksumFileName = "platform_vmware_checksum_cfg.json";

// "Unable to locate checksum file".
extern const Error ErrChecksumFileNotFound;

// The checksum file's path for a configuration path; empty when the path does not name the
// configuration file (or the result is blank).
std::string ChecksumFilePath(std::string_view configPath);

// Replaces the file at `path` with `data` through a flushed temporary file and a rename.
// Errors are exception records: ErrJSONFileCreateError when the temporary file cannot be made,
// ErrJSONFailedToSerialize when writing, flushing or renaming fails. On failure the previous
// file is untouched and no temporary file is left.
Error WriteFileAtomic(const std::string& path, std::string_view data);

// Access to the checksum table (a seam for handlers and their tests).
//
// A broadcast cycle looks at and changes one host's slots at a time, many times over; the
// table is therefore lent to `look` and `modify` in place rather than copied for each of them
// (a copy per access made the cycle's work grow with the square of the host count).
class CfgDal {
 public:
  virtual ~CfgDal() = default;
  // A copy of the table.
  virtual Result<model::ESxiHostDetailChecksumConfig> GetCheckSumConfig() = 0;
  virtual Error SetChecksumConfig(const model::ESxiHostDetailChecksumConfig& table) = 0;
  // Calls `look` with the table, or with the read error, under the file's lock. The table is
  // only lent: `look` must not keep a reference to it.
  using Looker = std::function<void(const Result<const model::ESxiHostDetailChecksumConfig*>& read)>;
  virtual void LookAtChecksumConfig(const Looker& look) = 0;
  // Reads the table, lets `modify` change it and writes the result, with no other access of the
  // file in between. When the read fails, `modify` gets an empty table and the read error.
  using Modifier = std::function<void(model::ESxiHostDetailChecksumConfig& table, const Error& readError)>;
  virtual Error UpdateChecksumConfig(const Modifier& modify) = 0;
};

class ChecksumFile final : public CfgDal {
 public:
  // The file beside the configuration file at `configPath`. A zero `writeDelay` writes every
  // change before the call returns.
  explicit ChecksumFile(std::string_view configPath, Duration writeDelay = Duration::zero());
  ~ChecksumFile() override;
  ChecksumFile(const ChecksumFile&) = delete;
  ChecksumFile& operator=(const ChecksumFile&) = delete;

  // The file's path; empty when unavailable.
  const std::string& Path() const { return path_; }

  Result<model::ESxiHostDetailChecksumConfig> GetCheckSumConfig() override;
  Error SetChecksumConfig(const model::ESxiHostDetailChecksumConfig& table) override;
  void LookAtChecksumConfig(const Looker& look) override;
  Error UpdateChecksumConfig(const Modifier& modify) override;

 private:
  // What identifies one state of the file.
  struct Stamp {
    std::filesystem::file_time_type modified;
    std::uintmax_t size = 0;
    bool operator==(const Stamp&) const = default;
  };
  std::optional<Stamp> StampOfFile() const;

  // The file itself is what the lock guards, with the copy of its table. A successful read
  // leaves the table in `cached_` and points at it.
  Result<model::ESxiHostDetailChecksumConfig*> ReadLocked() REQUIRES(mu_);
  // Writes the table in `cached_` now, or with a write delay hands it to the writer task.
  Error WriteLocked() REQUIRES(mu_);
  Error WriteFileLocked() REQUIRES(mu_);  // writes `cached_`, which must hold a table
  // The writer task: writes the pending table a write delay after a change wakes it.
  void WriteBehind(const Context& ctx);
  void WritePending();

  const std::string path_;
  const Duration writeDelay_;
  Mutex mu_;
  json::FactoryJSON json_;
  std::optional<model::ESxiHostDetailChecksumConfig> cached_ GUARDED_BY(mu_);
  // The file's stamp when `cached_` was read or written; none when the file may differ.
  std::optional<Stamp> cached_stamp_ GUARDED_BY(mu_);
  // With a write delay: `cached_` holds changes the file does not have yet.
  bool pending_ GUARDED_BY(mu_) = false;
  Error pendingError_ GUARDED_BY(mu_);  // the last deferred write's failure, not yet reported
  Chan<bool> wake_;
  CancelFunc stop_;
  TaskGroup writer_;  // last: joined before the members it uses go
};

}  // namespace vmwp::config
