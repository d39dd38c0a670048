// A log-file writer that rotates by size.
//
// The file is opened for appending on the first write (created if missing). When a write would
// make it larger than the maximum size, the file is renamed to
//   <base>-<YYYY>-<MM>-<DD>T<hh>-<mm>-<ss>.<mmm><ext>     (rotation time in UTC)
// and a new file is started. Rotated files are compressed with gzip (".gz" appended) by a
// background task, and the oldest are removed beyond the configured count or age. A failure of
// that task never reaches the writing threads; it is kept for TakeBackgroundError.
//
// A log file that cannot be opened or written (a missing permission, a full disk) does not
// silence the log: the writer says so once on standard error and writes the lines there,
// trying the file again at most once a minute (and saying so when it is back).
//
// Thread-safety: Write may be called from any thread; writes are serialised.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/logger/logger.h"
#include "common/runtime/timeutil.h"
#include "platform/platform.h"

namespace vmwp::logger {

struct RotationPolicy {
  int64_t max_bytes = 20LL * 1024 * 1024;
  int max_backups = 5;
  int max_age_days = 30;
  bool compress = true;
};

class RotatingFileWriter final : public Writer {
 public:
  using Clock = std::function<Time()>;
  RotatingFileWriter(std::string path, RotationPolicy policy, Clock clock = &Time::Now);
  ~RotatingFileWriter() override;

  void Write(std::string_view line) override;
  void Close() override;
  // A failure of the background clean-up since the last call (a directory that cannot be
  // listed, or any fault inside it); the clean-up itself goes on at the next rotation.
  Error TakeBackgroundError() override;

  // Blocks until pending compression and clean-up have finished (tests, shutdown).
  void WaitIdle();

  // The rotated name for `path` at time `t` (UTC), e.g. app-2024-01-31T10-15-00.123.log.
  static std::string BackupName(const std::string& path, const Time& t);

 private:
  bool OpenLocked();
  void RotateLocked();
  // The file failed with `err` (an errno value): lines go to standard error from now on.
  void FallBackLocked(int err);
  void MillLoop();
  Error Mill();

  const std::string path_;
  const RotationPolicy policy_;
  const Clock clock_;

  std::mutex mu_;
  platform::AppendFile file_;  // one write per line: no user-space buffer to flush
  int64_t size_ = 0;
  bool closed_ = false;
  bool on_stderr_ = false;                          // the file is unusable; lines go to fd 2
  std::chrono::steady_clock::time_point retry_at_;  // when to try the file again

  std::mutex mill_mu_;
  std::condition_variable mill_cv_;
  bool mill_pending_ = false;
  bool mill_busy_ = false;
  bool mill_stop_ = false;
  Error mill_error_;                     // guarded by mill_mu_
  std::atomic<bool> mill_failed_{false};  // mill_error_ is set (read without the lock per line)
  std::thread mill_thread_;
};

}  // namespace vmwp::logger
