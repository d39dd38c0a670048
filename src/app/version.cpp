/*
 * Turns the version data built into the program into the record that WriteVersion writes as JSON.
 * WriteVersion calls CreateVersion, which calls GetMetadata; that decodes the embedded JSON,
 * commit text and compile time once and keeps the outcome in function-local statics for later
 * callers. The JsonFields overloads tie the JSON keys to the struct members for that decoding.
 */
#include "app/version.h"

#include <mutex>

#include "common/json/json.h"
#include "common/runtime/format.h"

namespace vmwp::buildinfo {
extern const std::string_view kVersionJSON;
extern const std::string_view kCompiledOn;
extern const std::string_view kBuildSHA;
}  // namespace vmwp::buildinfo

namespace vmwp::app {

// The pointer parameter has no name and is not read: it serves only to select the overload by
// type.
constexpr auto JsonFields(const SymanticVersion*) {
  using json::Field;
  return std::tuple{Field("major", &SymanticVersion::Major), Field("minor", &SymanticVersion::Minor),
                    Field("patch", &SymanticVersion::Patch), Field("build", &SymanticVersion::Build)};
}
constexpr auto JsonFields(const FixedFileInfo*) {
  using json::Field;
  return std::tuple{Field("FileVersion", &FixedFileInfo::FileVersion),
                    Field("ProductVersion", &FixedFileInfo::ProductVersion),
                    Field("FileType", &FixedFileInfo::FileType)};
}
constexpr auto JsonFields(const StringFileInfo*) {
  using json::Field;
  return std::tuple{Field("FileDescription", &StringFileInfo::Description),
                    Field("LegalCopyright", &StringFileInfo::LegalCopyright),
                    Field("OriginalFilename", &StringFileInfo::Filename),
                    Field("ProductVersion", &StringFileInfo::ProductVersion),
                    Field("ProductName", &StringFileInfo::ProductName)};
}
// The shape of the embedded JSON. The member types are written with app:: because each member has
// the same name as its type and would otherwise hide it inside the struct.
struct VersionDocument {
  app::FixedFileInfo FixedFileInfo;
  app::StringFileInfo StringFileInfo;
};
constexpr auto JsonFields(const VersionDocument*) {
  using json::Field;
  return std::tuple{Field("FixedFileInfo", &VersionDocument::FixedFileInfo),
                    Field("StringFileInfo", &VersionDocument::StringFileInfo)};
}
std::string SymanticVersion::String() const { return Sprintf("%v.%v.%v.%v", Major, Minor, Patch, Build); }

Result<Time> ParseRFC1123Z(const std::string& s) {
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char wd[4] = {0}, mon[4] = {0}, sign = 0;
  int day, year, h, m, sec, oh, om;
  int consumed = 0;
  // sscanf must report 10 conversions, as %n is not counted. Comparing consumed with the length
  // then rejects text left over after the offset.
  if (std::sscanf(s.c_str(), "%3s, %2d %3s %4d %2d:%2d:%2d %c%2d%2d%n", wd, &day, mon, &year, &h, &m, &sec, &sign,
                  &oh, &om, &consumed) != 10 ||
      static_cast<size_t>(consumed) != s.size() || (sign != '+' && sign != '-'))
    return Errorf("parsing time %q as \"Mon, 02 Jan 2006 15:04:05 -0700\": cannot parse", s);
  int month = 0;
  for (int i = 0; i < 12; ++i)
    if (std::string(mon) == months[i]) month = i + 1;
  // Month 0 means that no name matched; the comparison is case-sensitive. Second 60 is let
  // through, which leaves room for a leap second. The weekday is read but not checked against the
  // date.
  if (month == 0 || day < 1 || day > 31 || h > 23 || m > 59 || sec > 60)
    return Errorf("parsing time %q: month or day out of range", s);
  int offset = (oh * 3600 + om * 60) * (sign == '-' ? -1 : 1);
  Time t;
  // The fields are local time, so the offset is subtracted to reach UTC: 15:04:05 -0700 gives
  // offset -25200 and therefore 22:04:05 UTC. The offset is kept beside it in offset_sec.
  t.unix_sec = CivilToUnix(year, month, day, h, m, sec) - offset;
  t.nsec = 0;
  t.offset_sec = offset;
  return t;
}

Result<Metadata> GetMetadata() {
  static std::once_flag once;
  static Metadata md;
  static Error err;
  std::call_once(once, [] {
    // This is the moment of the first call, not of process start, so an early call brings the two
    // closer.
    md.RunningSince = Time::Now();
    VersionDocument doc;
    if (Error e = json::DecodeFirst(buildinfo::kVersionJSON, doc); e) {
      err = e;
      return;
    }
    md.FixedFileInfo = doc.FixedFileInfo;
    md.StringFileInfo = doc.StringFileInfo;
    md.BuildSHA = std::string(buildinfo::kBuildSHA);
    auto compiled = ParseRFC1123Z(std::string(buildinfo::kCompiledOn));
    if (!compiled) {
      std::printf("%s\n", compiled.error().Text().c_str());
      md.CompiledOn = Time::Now();
    } else {
      md.CompiledOn = *compiled;
    }
  });
  // A decoding failure is kept as well: call_once does not run the body again, so later calls
  // return the same error.
  if (err) return err;
  return md;
}

Result<Version> CreateVersion() {
  auto md = GetMetadata();
  if (!md) return md.error();
  Version v;
  v.Name = md->StringFileInfo.Filename;
  v.FileVersion = md->FixedFileInfo.FileVersion.String();
  v.ProductVersion = md->StringFileInfo.ProductVersion;
  v.BuildSHA = md->BuildSHA;
  v.CompiledOn = md->CompiledOn;
  v.RunningSince = md->RunningSince;
  return v;
}

Error WriteVersion(std::FILE* out) {
  auto v = CreateVersion();
  if (!v) return v.error();
  auto text = json::Marshal(*v);
  if (!text) return text.error();
  if (std::fwrite(text->data(), 1, text->size(), out) != text->size()) return Error::New("short write");
  return {};
}

}  // namespace vmwp::app
