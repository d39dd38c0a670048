#include "config/checksum_file.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "common/json/files.h"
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

ChecksumFile::ChecksumFile(std::string_view configPath) : path_(ChecksumFilePath(configPath)) {}

Result<model::ESxiHostDetailChecksumConfig> ChecksumFile::ReadLocked() const {
  if (path_.empty()) return ErrChecksumFileNotFound;
  model::ESxiHostDetailChecksumConfig table;
  if (Error e = json_.GetDeserializerJSON().ReadFile(&table, path_); e) return e;
  return table;
}

Error ChecksumFile::WriteLocked(const model::ESxiHostDetailChecksumConfig& table) const {
  if (path_.empty()) return ErrChecksumFileNotFound;
  auto text = json_.GetSerializerJSON().WriteByteStream(table);
  if (!text) return text.error();
  return WriteFileAtomic(path_, *text);
}

Result<model::ESxiHostDetailChecksumConfig> ChecksumFile::GetCheckSumConfig() {
  MutexLock lk(mu_);
  return ReadLocked();
}

Error ChecksumFile::SetChecksumConfig(const model::ESxiHostDetailChecksumConfig& table) {
  MutexLock lk(mu_);
  return WriteLocked(table);
}

Error ChecksumFile::UpdateChecksumConfig(const Modifier& modify) {
  MutexLock lk(mu_);
  auto read = ReadLocked();
  return WriteLocked(modify(read));
}

}  // namespace vmwp::config
