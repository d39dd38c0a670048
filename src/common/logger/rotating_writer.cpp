#include "common/logger/rotating_writer.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/paths.h"
#include "platform/platform.h"

namespace vmwp::logger {

namespace fs = std::filesystem;

namespace {

using platform::PathFromUtf8;
using platform::Utf8FromPath;

// A backup of that name exists, as written or already compressed.
bool BackupTaken(const fs::path& backup) {
  std::error_code ec;
  fs::path gz = backup;
  gz += ".gz";
  return fs::exists(backup, ec) || fs::exists(gz, ec);
}

struct BackupFile {
  fs::path path;
  int64_t stamp_ms;  // rotation time from the name, for ordering and age
};

// Splits "dir/app.log" into ("app", ".log").
std::pair<std::string, std::string> BaseAndExt(const std::string& path) {
  fs::path p = PathFromUtf8(path);
  return {Utf8FromPath(p.stem()), Utf8FromPath(p.extension())};
}

// Parses the time stamp of a backup name; -1 when the name is not a backup of `base`/`ext`.
int64_t StampOf(const std::string& name, const std::string& base, const std::string& ext) {
  std::string prefix = base + "-";
  if (name.rfind(prefix, 0) != 0) return -1;
  std::string rest = name.substr(prefix.size());
  if (rest.size() >= 3 && rest.compare(rest.size() - 3, 3, ".gz") == 0) rest.resize(rest.size() - 3);
  if (rest.size() < ext.size() || rest.compare(rest.size() - ext.size(), ext.size(), ext) != 0) return -1;
  rest.resize(rest.size() - ext.size());
  int Y, M, D, h, m, s, ms;
  if (rest.size() != 23 || std::sscanf(rest.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d", &Y, &M, &D, &h, &m, &s, &ms) != 7)
    return -1;
  if (M < 1 || M > 12 || D < 1 || D > 31) return -1;
  return CivilToUnix(Y, M, D, h, m, s) * 1000 + ms;
}

// Writes the gzip form of `src` to `dst`, streaming (a log file may be large). Both are opened
// through the platform seam, as bytes: a compressed backup must not be touched by any line-end
// conversion.
bool GzipFile(const fs::path& src, const fs::path& dst) {
  platform::File in;
  if (in.Open(Utf8FromPath(src), platform::File::Mode::kRead) != 0) return false;
  platform::File out;
  if (out.Open(Utf8FromPath(dst), platform::File::Mode::kCreate) != 0) return false;
  z_stream zs{};
  // 15 window bits plus 16: a gzip header and trailer around the deflate data.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  std::vector<char> ibuf(1 << 16), obuf(1 << 16);
  bool ok = true;
  int flush = Z_NO_FLUSH;
  while (ok && flush != Z_FINISH) {
    size_t got = 0;
    if (in.Read(ibuf.data(), ibuf.size(), got) != 0) {
      ok = false;
      break;
    }
    flush = got == 0 ? Z_FINISH : Z_NO_FLUSH;
    zs.next_in = reinterpret_cast<Bytef*>(ibuf.data());
    zs.avail_in = static_cast<uInt>(got);
    do {
      zs.next_out = reinterpret_cast<Bytef*>(obuf.data());
      zs.avail_out = static_cast<uInt>(obuf.size());
      if (deflate(&zs, flush) == Z_STREAM_ERROR) {
        ok = false;
        break;
      }
      const size_t have = obuf.size() - zs.avail_out;
      if (have > 0 && out.Write(std::string_view(obuf.data(), have)) != 0) ok = false;
    } while (ok && zs.avail_out == 0);
  }
  deflateEnd(&zs);
  if (out.Close() != 0) ok = false;
  return ok;
}

}  // namespace

RotatingFileWriter::RotatingFileWriter(std::string path, RotationPolicy policy, Clock clock)
    : path_(std::move(path)), policy_(policy), clock_(std::move(clock)) {
  mill_thread_ = std::thread([this] { MillLoop(); });
}

RotatingFileWriter::~RotatingFileWriter() {
  Close();
  {
    std::lock_guard<std::mutex> lk(mill_mu_);
    mill_stop_ = true;
  }
  mill_cv_.notify_all();
  if (mill_thread_.joinable()) mill_thread_.join();
}

std::string RotatingFileWriter::BackupName(const std::string& path, const Time& t) {
  auto [base, ext] = BaseAndExt(path);
  Time::Civil c = t.UTC().ToCivil();
  char buf[64];
  std::snprintf(buf, sizeof buf, "-%04d-%02d-%02dT%02d-%02d-%02d.%03d", c.year, c.month, c.day, c.hour, c.minute,
                c.second, t.nsec / 1000000);
  // The backup sits beside the log, written with the log path's own separators.
  return Utf8FromPath(PathFromUtf8(path).replace_filename(PathFromUtf8(base + buf + ext)));
}

namespace {

constexpr auto kRetryFile = std::chrono::minutes(1);

}  // namespace

bool RotatingFileWriter::OpenLocked() {
  if (file_.IsOpen()) return true;
  if (on_stderr_ && std::chrono::steady_clock::now() < retry_at_) return false;
  std::error_code ec;
  fs::path dir = PathFromUtf8(path_).parent_path();
  if (!dir.empty()) fs::create_directories(dir, ec);
  int64_t size = 0;
  if (const int err = file_.Open(path_, size); err != 0) {
    if (on_stderr_) {
      retry_at_ = std::chrono::steady_clock::now() + kRetryFile;
    } else {
      FallBackLocked(err);
    }
    return false;
  }
  size_ = size;
  if (on_stderr_) {
    on_stderr_ = false;
    platform::WriteStandardError("log file \"" + path_ + "\" can be written again; logging continues there\n");
  }
  return true;
}

void RotatingFileWriter::FallBackLocked(int err) {
  file_.Close();
  on_stderr_ = true;
  retry_at_ = std::chrono::steady_clock::now() + kRetryFile;
  platform::WriteStandardError("warning: log file \"" + path_ + "\" cannot be written (" + std::strerror(err) +
                              "); logging continues on standard error\n");
}

void RotatingFileWriter::RotateLocked() {
  file_.Close();
  std::error_code ec;
  // Two rotations within one millisecond would name the same backup and the rename would replace
  // the first: the later one takes the next free millisecond instead.
  const Time now = clock_();
  int64_t ms = now.unix_sec * 1000 + now.nsec / 1000000;
  auto named = [&] {
    return PathFromUtf8(BackupName(path_, Time::FromUnix(ms / 1000, static_cast<int32_t>(ms % 1000) * 1000000)));
  };
  fs::path backup = named();
  for (int i = 0; i < 1000 && BackupTaken(backup); ++i) {
    ++ms;
    backup = named();
  }
  fs::rename(PathFromUtf8(path_), backup, ec);
  size_ = 0;
  {
    std::lock_guard<std::mutex> lk(mill_mu_);
    mill_pending_ = true;
  }
  mill_cv_.notify_all();
}

void RotatingFileWriter::Write(std::string_view line) {
  std::lock_guard<std::mutex> lk(mu_);
  if (closed_) return;
  if (OpenLocked() && size_ > 0 && size_ + static_cast<int64_t>(line.size()) > policy_.max_bytes) {
    RotateLocked();
    OpenLocked();
  }
  if (file_.IsOpen()) {
    const int err = file_.Write(line);
    if (err == 0) {
      size_ += static_cast<int64_t>(line.size());
      return;
    }
    FallBackLocked(err);
  }
  // The file is unusable: the line goes to standard error (a failure there is dropped).
  platform::WriteStandardError(line);
}

void RotatingFileWriter::Close() {
  std::lock_guard<std::mutex> lk(mu_);
  closed_ = true;
  file_.Close();
}

void RotatingFileWriter::WaitIdle() {
  std::unique_lock<std::mutex> lk(mill_mu_);
  mill_cv_.wait(lk, [this] { return !mill_pending_ && !mill_busy_; });
}

Error RotatingFileWriter::TakeBackgroundError() {
  if (!mill_failed_.load(std::memory_order_acquire)) return {};
  std::lock_guard<std::mutex> lk(mill_mu_);
  mill_failed_.store(false, std::memory_order_relaxed);
  return std::exchange(mill_error_, Error());
}

void RotatingFileWriter::MillLoop() {
  std::unique_lock<std::mutex> lk(mill_mu_);
  for (;;) {
    mill_cv_.wait(lk, [this] { return mill_pending_ || mill_stop_; });
    if (mill_pending_) {
      mill_pending_ = false;
      mill_busy_ = true;
      lk.unlock();
      // Nothing may escape this thread: a fault of the clean-up becomes an error for the log.
      Error err;
      try {
        err = Mill();
      } catch (const std::exception& ex) {
        err = Error::New(ex.what());
      } catch (...) {
        err = Error::New("unknown fault");
      }
      lk.lock();
      if (err) {
        mill_error_ = err;
        mill_failed_.store(true, std::memory_order_release);
      }
      mill_busy_ = false;
      mill_cv_.notify_all();
      continue;
    }
    if (mill_stop_) return;
  }
}

// Compresses uncompressed backups, then removes backups beyond the count and age limits. A
// directory that cannot be listed is an error; a backup that cannot be compressed or removed
// is left for the next time.
Error RotatingFileWriter::Mill() {
  auto [base, ext] = BaseAndExt(path_);
  fs::path dir = PathFromUtf8(path_).parent_path();
  if (dir.empty()) dir = ".";
  std::error_code ec;
  std::vector<BackupFile> backups;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = Utf8FromPath(it->path().filename());
    int64_t st = StampOf(name, base, ext);
    if (st >= 0) backups.push_back({it->path(), st});
  }
  if (ec) return Error::New("list " + Utf8FromPath(dir) + ": " + ec.message());
  if (policy_.compress) {
    for (auto& b : backups) {
      if (b.path.extension() == ".gz") continue;
      fs::path gz = b.path;
      gz += ".gz";
      if (GzipFile(b.path, gz)) {
        fs::remove(b.path, ec);
        b.path = gz;
      } else {
        fs::remove(gz, ec);
      }
    }
  }
  // A plain and a compressed copy of one backup count once; newest first.
  std::sort(backups.begin(), backups.end(), [](const BackupFile& a, const BackupFile& b) { return a.stamp_ms > b.stamp_ms; });
  const Time now = clock_();
  const int64_t now_ms = now.unix_sec * 1000 + now.nsec / 1000000;
  const int64_t max_age_ms = static_cast<int64_t>(policy_.max_age_days) * 86400 * 1000;
  int kept = 0;
  for (const auto& b : backups) {
    bool too_many = policy_.max_backups > 0 && kept >= policy_.max_backups;
    bool too_old = policy_.max_age_days > 0 && now_ms - b.stamp_ms > max_age_ms;
    if (too_many || too_old) {
      fs::remove(b.path, ec);
    } else {
      ++kept;
    }
  }
  return {};
}

}  // namespace vmwp::logger
