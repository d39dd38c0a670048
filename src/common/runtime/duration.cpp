/*
 * Converts between duration text and a signed 64-bit count of nanoseconds. Parsing eats the text
 * from the front, one number and unit per loop round, and sums unsigned magnitudes; the sign is
 * set aside first and applied at the end. Formatting also works on the magnitude and picks its
 * layout by size. Rejected text comes back as an error quoting the whole original input, sign
 * included.
 */
#include "common/runtime/duration.h"

#include <cmath>
#include <cstdint>

#include "common/runtime/format.h"

namespace vmwp {

namespace {

Error Invalid(std::string_view text) { return Errorf("time: invalid duration %s", Quote(text)); }

}  // namespace

Result<Duration> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // This is the one number accepted without a unit. It is tested after the sign is removed, so
  // "-0" and "+0" pass too, while "00" ends in the missing unit error.
  if (s == "0") return Duration::zero();
  if (s.empty()) return Invalid(orig);
  // Accumulate in unsigned nanoseconds with overflow checks; the limit is 2^63 (2^63-1 when
  // positive), as for a signed 64-bit count.
  unsigned long long total = 0;
  const unsigned long long limit = 1ULL << 63;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return Invalid(orig);
    unsigned long long whole = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Tested before multiplying: up to (2^63-1)/10, ten times the value plus 9 still fits 64
      // unsigned bits. The loop keeps eating digits after an overflow, whose wrapped value is then
      // discarded.
      if (whole > (limit - 1) / 10) overflow = true;
      whole = whole * 10 + static_cast<unsigned>(s[i] - '0');
      if (whole > limit) overflow = true;
      ++i;
    }
    if (overflow) return Invalid(orig);
    bool pre = i > 0;
    unsigned long long frac = 0;
    double scale = 1;
    bool post = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      size_t st = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        if (frac <= (limit - 1) / 10) {  // keep precision while it fits, drop later digits
          frac = frac * 10 + static_cast<unsigned>(s[i] - '0');
          scale *= 10;
        }
        ++i;
      }
      post = i > st;
    }
    // One side of the point may be empty, as in ".5s" or "5.s", but not both.
    if (!pre && !post) return Invalid(orig);
    size_t u = i;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    std::string_view unit = s.substr(i, u - i);
    if (unit.empty()) return Errorf("time: missing unit in duration %s", Quote(orig));
    unsigned long long mult = 0;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mult = 1000;
    else if (unit == "ms") mult = 1000000ULL;
    else if (unit == "s") mult = 1000000000ULL;
    else if (unit == "m") mult = 60ULL * 1000000000ULL;
    else if (unit == "h") mult = 3600ULL * 1000000000ULL;
    else return Errorf("time: unknown unit %s in duration %s", Quote(unit), Quote(orig));
    // Dividing the limit avoids a product that could wrap; for "h" the largest accepted whole part
    // is 2562047.
    if (whole > limit / mult) return Invalid(orig);
    unsigned long long v = whole * mult;
    if (frac > 0) {
      // For "1.5s" frac is 5 and scale 10, which adds 500000000. The cast drops anything below a
      // nanosecond, so "1.5ns" gives 1.
      v += static_cast<unsigned long long>(static_cast<double>(frac) * (static_cast<double>(mult) / scale));
      if (v > limit) return Invalid(orig);
    }
    total += v;
    if (total > limit) return Invalid(orig);
    s.remove_prefix(u);
  }
  // A magnitude of exactly 2^63 exists only as a negative count.
  if (!neg && total > limit - 1) return Invalid(orig);
  long long n = neg ? static_cast<long long>(0ULL - total) : static_cast<long long>(total);
  return Duration(n);
}

std::string FormatDuration(Duration d) {
  // Go's time.Duration.String.
  long long v = d.count();
  if (v == 0) return "0s";
  bool neg = v < 0;
  unsigned long long u = neg ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  auto frac_text = [](unsigned long long value, int digits) {
    // value has `digits` decimal places; render "int.frac" without trailing zeros.
    std::string s = std::to_string(value);
    // Zeros on the left guarantee a digit before the point: 5 with 9 places becomes "0000000005",
    // then "0.000000005".
    if (static_cast<int>(s.size()) <= digits) s.insert(0, static_cast<size_t>(digits) + 1 - s.size(), '0');
    std::string ip = s.substr(0, s.size() - digits);
    std::string fp = s.substr(s.size() - digits);
    while (!fp.empty() && fp.back() == '0') fp.pop_back();
    return fp.empty() ? ip : ip + "." + fp;
  };
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000ULL) out = std::to_string(u) + "ns";
    else if (u < 1000000ULL) out = frac_text(u, 3) + "\xC2\xB5s";
    else out = frac_text(u, 6) + "ms";
  } else {
    unsigned long long secs = u / 1000000000ULL;
    unsigned long long nanos = u % 1000000000ULL;
    unsigned long long h = secs / 3600, m = (secs / 60) % 60, sec = secs % 60;
    std::string sp = frac_text(sec * 1000000000ULL + nanos, 9) + "s";
    // Minutes are written even when zero once there are hours, so 3600 seconds give "1h0m0s".
    if (h > 0) out = std::to_string(h) + "h" + std::to_string(m) + "m" + sp;
    else if (m > 0) out = std::to_string(m) + "m" + sp;
    else out = sp;
  }
  return neg ? "-" + out : out;
}

}  // namespace vmwp
