#include "config/checksum_file.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>

#include "common/json/files.h"
#include "platform/paths.h"
#include "platform/platform.h"

namespace vmwp::config {

Error WriteFileAtomic(const std::string& path, std::string_view data) {
  if (path.empty()) return MakeException(std::string(json::kJSONEmptyFilePath));
  std::string op, at;
  if (int err = platform::ReplaceFile(path, data, op, at); err != 0) {
    Error cause = Error::New(op + " " + at + ": " + std::strerror(err));
    // A temporary file that cannot even be made is a creation failure; any later step a write one.
    return MakeException(std::string(op == "open" ? json::kErrJSONFileCreateError : json::kErrJSONFailedToSerialize),
                         cause);
  }
  return {};
}

const Error ErrChecksumFileNotFound = Error::New("Unable to locate checksum file");

std::string ChecksumFilePath(std::string_view configPath) {
  size_t at = configPath.find(kConfigFileName);
  if (at == std::string_view::npos) return {};
  std::string out(configPath);
  out.replace(at, kConfigFileName.size(), kChecksumFileName);
  bool blank = std::all_of(out.begin(), out.end(), [](unsigned char c) { return std::isspace(c) != 0; });
  return blank ? std::string() : out;
}

ChecksumFile::ChecksumFile(std::string_view configPath, Duration writeDelay)
    : path_(ChecksumFilePath(configPath)), writeDelay_(writeDelay) {
  if (writeDelay_ <= Duration::zero() || path_.empty()) return;
  wake_ = Chan<bool>::Make(1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  stop_ = cancel;
  writer_.Spawn([this, ctx = ctx] { WriteBehind(ctx); });
}

ChecksumFile::~ChecksumFile() {
  stop_();
  writer_.Join();
}

void ChecksumFile::WriteBehind(const Context& ctx) {
  while (wake_.Recv(ctx)) {
    // The changes of the next moments join this write; stopping writes at once.
    ctx.WaitFor(writeDelay_);
    WritePending();
  }
  WritePending();
}

void ChecksumFile::WritePending() {
  MutexLock lk(mu_);
  if (!pending_ || !cached_) return;
  // On failure the table stays the one in force, written again with the next change.
  if (Error e = WriteFileLocked(); e) {
    pendingError_ = std::move(e);
    return;
  }
  pending_ = false;
  pendingError_ = Error();
}

std::optional<ChecksumFile::Stamp> ChecksumFile::StampOfFile() const {
  const std::filesystem::path p = platform::PathFromUtf8(path_);
  std::error_code ec;
  Stamp s;
  s.modified = std::filesystem::last_write_time(p, ec);
  if (ec) return std::nullopt;
  s.size = std::filesystem::file_size(p, ec);
  if (ec) return std::nullopt;
  return s;
}

Result<model::ESxiHostDetailChecksumConfig*> ChecksumFile::ReadLocked() {
  if (path_.empty()) return ErrChecksumFileNotFound;
  if (pending_ && cached_) return &*cached_;  // newer than the file
  const std::optional<Stamp> stamp = StampOfFile();
  if (cached_ && stamp && cached_stamp_ == stamp) return &*cached_;
  cached_.reset();
  cached_stamp_.reset();
  model::ESxiHostDetailChecksumConfig table;
  if (Error e = json_.GetDeserializerJSON().ReadFile(&table, path_); e) return e;
  cached_ = std::move(table);
  // A file replaced between the look at its stamp and the read is simply read again next time.
  if (stamp && StampOfFile() == stamp) cached_stamp_ = stamp;
  return &*cached_;
}

Error ChecksumFile::WriteLocked() {
  if (!wake_) {
    Error e = WriteFileLocked();
    if (e) {
      // The file keeps what it had: so does the next read.
      cached_.reset();
      cached_stamp_.reset();
    }
    return e;
  }
  pending_ = true;
  wake_.TrySend(true);
  // A failure of an earlier deferred write is this change's failure too: its table is not on
  // disk either until the writer succeeds.
  return std::exchange(pendingError_, Error());
}

Error ChecksumFile::WriteFileLocked() {
  auto text = json_.GetSerializerJSON().WriteByteStream(*cached_);
  if (!text) return text.error();
  if (Error e = WriteFileAtomic(path_, *text); e) return e;
  cached_stamp_ = StampOfFile();
  return {};
}

Result<model::ESxiHostDetailChecksumConfig> ChecksumFile::GetCheckSumConfig() {
  MutexLock lk(mu_);
  auto read = ReadLocked();
  if (!read) return read.error();
  return **read;
}

Error ChecksumFile::SetChecksumConfig(const model::ESxiHostDetailChecksumConfig& table) {
  MutexLock lk(mu_);
  if (path_.empty()) return ErrChecksumFileNotFound;
  cached_ = table;
  return WriteLocked();
}

void ChecksumFile::LookAtChecksumConfig(const Looker& look) {
  MutexLock lk(mu_);
  auto read = ReadLocked();
  if (!read) {
    look(read.error());
  } else {
    look(static_cast<const model::ESxiHostDetailChecksumConfig*>(*read));
  }
}

Error ChecksumFile::UpdateChecksumConfig(const Modifier& modify) {
  MutexLock lk(mu_);
  auto read = ReadLocked();
  if (read) {
    modify(**read, Error());
  } else {
    model::ESxiHostDetailChecksumConfig table;
    modify(table, read.error());
    if (path_.empty()) return ErrChecksumFileNotFound;
    cached_ = std::move(table);
  }
  return WriteLocked();
}

}  // namespace vmwp::config
