// Duration texts in the syntax of the configuration ("90s", "1h30m", "1.5s", "300ms", "-2m"):
// one or more decimal numbers, each with an optional fraction and a unit "ns", "us" (or "µs"),
// "ms", "s", "m" or "h"; "0" alone is zero. `FormatDuration` renders a duration the way the
// plugin's messages show it ("10m0s", "1.6s", "300ms", "0s").
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/runtime/error.h"
#include "common/runtime/result.h"

namespace vmwp {

using Duration = std::chrono::nanoseconds;

// Parses a duration text; the error reads `time: invalid duration "TEXT"` (or
// `time: missing unit in duration "TEXT"`, `time: unknown unit "U" in duration "TEXT"`).
Result<Duration> ParseDuration(std::string_view text);

// Renders as hours, minutes and seconds with the largest unit first ("1h2m3.5s", "10m0s");
// durations under a second use "ms", "µs" or "ns".
std::string FormatDuration(Duration d);

// A configuration value holding a duration text. Each consumer applies its own default when
// the text is empty or malformed.
class DurationString {
 public:
  DurationString() = default;
  DurationString(std::string text) : text_(std::move(text)) {}  // NOLINT: implicit by design
  const std::string& str() const { return text_; }
  bool empty() const { return text_.empty(); }
  Result<Duration> ToDuration() const { return ParseDuration(text_); }
  Duration DurationDefault(Duration fallback) const {
    auto r = ParseDuration(text_);
    return r ? *r : fallback;
  }
  bool operator==(const DurationString& o) const { return text_ == o.text_; }

 private:
  std::string text_;
};

}  // namespace vmwp
