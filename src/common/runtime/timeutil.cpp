/*
 * Converts between instants, held as UTC epoch seconds plus nanoseconds, and calendar text.
 * Rendering goes through ToCivil, which adds the zone offset before splitting the count into
 * fields. Parsing runs the other way: ParseRFC3339 has CivilToUnix read the written fields as if
 * they were UTC, then subtracts the offset. The offset therefore affects how an instant is shown,
 * not which instant is stored.
 */
#include "common/runtime/timeutil.h"

#include <cstdio>
#include <ctime>

#include "common/runtime/format.h"
#include "platform/platform.h"

namespace vmwp {

namespace {

using namespace std::chrono;

// Nine padded digits lose their trailing zeros: 500000000 gives ".5". Zero returns early, so a
// non-zero digit always stops the loop before the dot.
std::string Frac(int32_t nsec) {
  if (nsec == 0) return {};
  char buf[16];
  std::snprintf(buf, sizeof buf, ".%09d", nsec);
  std::string s(buf);
  while (s.back() == '0') s.pop_back();
  return s;
}

}  // namespace

int64_t CivilToUnix(int year, int month, int day, int hour, int minute, int second) {
  sys_days d = year_month_day{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                              std::chrono::day{static_cast<unsigned>(day)}};
  return static_cast<int64_t>(d.time_since_epoch().count()) * 86400 + hour * 3600 + minute * 60 + second;
}

Time Time::FromSystem(system_clock::time_point tp) {
  auto ns = duration_cast<nanoseconds>(tp.time_since_epoch()).count();
  Time t;
  t.unix_sec = ns / 1000000000LL;
  t.nsec = static_cast<int32_t>(ns % 1000000000LL);
  // Division truncates toward zero, so instants before 1970 leave a negative remainder. Borrowing
  // a second keeps nsec within 0 to 999999999: -1 ns becomes second -1 with nsec 999999999.
  if (t.nsec < 0) {
    t.nsec += 1000000000;
    t.unix_sec -= 1;
  }
  return t;
}

Time Time::Now() { return FromSystem(system_clock::now()); }

Time Time::NowLocal() {
  Time t = Now();
  platform::LocalZone z = platform::LocalZoneAt(t.unix_sec);
  t.offset_sec = z.offset_sec;
  t.zone = std::move(z.name);
  return t;
}

Time::Civil Time::ToCivil() const {
  int64_t local = unix_sec + offset_sec;
  int64_t days = local / 86400;
  int64_t rem = local % 86400;
  // The same borrow for days: local second -1 becomes day -1 with remainder 86399, which is
  // 1969-12-31 23:59:59.
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  return Civil{static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
               static_cast<int>(static_cast<unsigned>(ymd.day())), static_cast<int>(rem / 3600),
               static_cast<int>((rem / 60) % 60), static_cast<int>(rem % 60)};
}

std::string Time::RFC3339Nano() const {
  Civil c = ToCivil();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute, c.second);
  std::string out = buf;
  out += Frac(nsec);
  if (offset_sec == 0) {
    out += 'Z';
  } else {
    // The sign is printed separately, so hours and minutes must come from the magnitude: -19800
    // gives "-05:30".
    int off = offset_sec < 0 ? -offset_sec : offset_sec;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset_sec < 0 ? '-' : '+', off / 3600, (off / 60) % 60);
    out += buf;
  }
  return out;
}

std::string Time::GoString() const {
  Civil c = ToCivil();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute, c.second);
  std::string out = buf;
  out += Frac(nsec);
  int off = offset_sec < 0 ? -offset_sec : offset_sec;
  std::snprintf(buf, sizeof buf, " %c%02d%02d ", offset_sec < 0 ? '-' : '+', off / 3600, (off / 60) % 60);
  out += buf;
  out += zone.empty() ? (offset_sec == 0 ? "UTC" : "") : zone;
  return out;
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Errorf("parsing time %s as \"2006-01-02T15:04:05Z07:00\": cannot parse", Quote(s)); };
  auto num = [&](size_t pos, size_t len, int& out) {
    if (pos + len > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int Y, M, D, h, m, sec;
  // The length check must precede the direct indexing. Twenty is the 19-character date and time
  // plus at least a "Z".
  if (!num(0, 4, Y) || s.size() < 20 || s[4] != '-' || !num(5, 2, M) || s[7] != '-' || !num(8, 2, D) ||
      (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, m) || s[16] != ':' ||
      !num(17, 2, sec))
    return bad();
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 59) return bad();
  size_t i = 19;
  int32_t nsec = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t st = i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the ninth are consumed but dropped, so longer fractions are truncated, not
      // rounded.
      if (digits < 9) {
        nsec = nsec * 10 + (s[i] - '0');
        ++digits;
      }
      ++i;
    }
    if (i == st) return bad();
    // Scales a short fraction to nanoseconds: ".5" is multiplied by ten eight times, giving
    // 500000000.
    for (; digits < 9; ++digits) nsec *= 10;
  }
  int offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    int oh, om;
    if (!num(i + 1, 2, oh) || !num(i + 4, 2, om)) return bad();
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  Time t;
  // 10:15 at +01:00 has offset 3600 and is stored as 09:15 UTC.
  t.unix_sec = CivilToUnix(Y, M, D, h, m, sec) - offset;
  t.nsec = nsec;
  t.offset_sec = offset;
  return t;
}

}  // namespace vmwp
