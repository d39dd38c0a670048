// Build-time version metadata and the record printed by the Version command.
#pragma once

#include <cstdio>
#include <string>

#include "common/json/json.h"
#include "common/runtime/result.h"
#include "common/runtime/timeutil.h"

namespace vmwp::app {

struct SymanticVersion {
  long long Major = 0, Minor = 0, Patch = 0, Build = 0;
  // "major.minor.patch.build"
  std::string String() const;
};

struct FixedFileInfo {
  SymanticVersion FileVersion;
  SymanticVersion ProductVersion;
  std::string FileType;
};

struct StringFileInfo {
  std::string Description;   // "FileDescription"
  std::string LegalCopyright;
  std::string Filename;      // "OriginalFilename"
  std::string ProductVersion;
  std::string ProductName;
};

struct Metadata {
  app::FixedFileInfo FixedFileInfo;
  app::StringFileInfo StringFileInfo;
  Time RunningSince;
  Time CompiledOn;
  std::string BuildSHA;
};

struct Version {
  std::string Name;
  std::string FileVersion;
  std::string ProductVersion;
  Time LastModifiedOn;  // never set
  std::string BuildSHA;
  Time CompiledOn;
  Time RunningSince;
};

inline constexpr auto JsonFields(const Version*) {
  using json::Field;
  return std::tuple{Field("name", &Version::Name),
                    Field("file_version", &Version::FileVersion),
                    Field("product_version", &Version::ProductVersion),
                    Field("lastModifiedOn", &Version::LastModifiedOn),
                    Field("build_sha", &Version::BuildSHA),
                    Field("compiled_on", &Version::CompiledOn),
                    Field("running_since", &Version::RunningSince)};
}

// The cached metadata (computed on first use; a build time that cannot be parsed is reported on
// standard output and replaced by the current time).
Result<Metadata> GetMetadata();
Result<Version> CreateVersion();
// Writes the version record as compact JSON without a trailing newline.
Error WriteVersion(std::FILE* out);

// Parses "Mon, 02 Jan 2006 15:04:05 -0700".
Result<Time> ParseRFC1123Z(const std::string& text);

}  // namespace vmwp::app
