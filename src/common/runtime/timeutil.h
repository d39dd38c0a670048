// Points in time as the plugin writes them: seconds and nanoseconds since the Unix epoch plus
// the zone offset they are shown in. The zero value is "never set": January 1 of year 1,
// 00:00:00 UTC, written as 0001-01-01T00:00:00Z.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/runtime/result.h"

namespace vmwp {

struct Time {
  static constexpr int64_t kZeroUnix = -62135596800LL;  // 0001-01-01T00:00:00Z

  int64_t unix_sec = kZeroUnix;
  int32_t nsec = 0;
  int32_t offset_sec = 0;  // zone offset east of UTC, used when rendering
  std::string zone;        // zone abbreviation when known (e.g. "CET"); empty for UTC

  static Time Zero() { return Time(); }
  static Time Now();       // current time in UTC
  static Time NowLocal();  // current time in the machine's local zone
  static Time FromSystem(std::chrono::system_clock::time_point tp);
  static Time FromUnix(int64_t sec, int32_t nsec = 0) {
    Time t;
    t.unix_sec = sec;
    t.nsec = nsec;
    return t;
  }

  bool IsZero() const { return unix_sec == kZeroUnix && nsec == 0; }
  Time UTC() const {
    Time t = *this;
    t.offset_sec = 0;
    t.zone.clear();
    return t;
  }

  // RFC 3339 with only the non-zero fractional digits (up to nine) and the zone ("Z" for UTC).
  std::string RFC3339Nano() const;
  // "2006-01-02 15:04:05.999999999 -0700 MST": date, time with fractional seconds (trailing
  // zeros dropped), numeric zone offset and zone abbreviation.
  std::string GoString() const;
  // Civil fields in the time's own zone.
  struct Civil {
    int year, month, day, hour, minute, second;
  };
  Civil ToCivil() const;

  bool operator==(const Time& o) const { return unix_sec == o.unix_sec && nsec == o.nsec; }
  bool operator<(const Time& o) const { return unix_sec < o.unix_sec || (unix_sec == o.unix_sec && nsec < o.nsec); }
};

// Parses RFC 3339 text ("2024-01-31T10:15:00.5+01:00", "...Z").
Result<Time> ParseRFC3339(std::string_view text);

// Seconds since the epoch of a civil date-time in UTC (proleptic Gregorian, year 1 and later).
int64_t CivilToUnix(int year, int month, int day, int hour, int minute, int second);

}  // namespace vmwp
