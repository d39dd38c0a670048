/*
 * Checks how durations are read from configuration text and written in messages, and what a
 * transaction ID looks like. Tables of cases go through ParseDuration and FormatDuration, with
 * results compared as values and one error compared as text. DurationString is checked for the
 * fallback its callers get when the text is unusable.
 */
#include "common/runtime/duration.h"

#include <gtest/gtest.h>

#include "common/runtime/txid.h"

namespace vmwp {
namespace {

using namespace std::chrono_literals;

TEST(Duration, ParsesConfigurationSyntax) {
  struct Case {
    const char* text;
    Duration want;
  };
  // A fraction may lack its whole part, so ".5h" is half of 60 minutes, and "0" is the one entry
  // accepted without a unit.
  const Case ok[] = {{"90s", 90s}, {"1h30m", 90min}, {"1.5s", 1500ms}, {"300ms", 300ms}, {"0", 0s},
                     {"-2m", -2min}, {"1us", 1us}, {"2ns", 2ns}, {".5h", 30min}, {"1h0m0.25s", 1h + 250ms}};
  for (const auto& c : ok) {
    auto r = ParseDuration(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.text;
  }
  // Leading blanks and a trailing number without a unit are refused, and so is 9999999999999h,
  // about 3.6e25 ns, far beyond a 64-bit count.
  for (const char* bad : {"", "10", "s", "1x", "1.s.", "abc", " 1s", "9999999999999h", "1s2"}) {
    EXPECT_FALSE(ParseDuration(bad)) << bad;
  }
  EXPECT_EQ(ParseDuration("10").error().Text(), "time: missing unit in duration \"10\"");
}

TEST(Duration, RendersLikeMessages) {
  struct Case {
    Duration d;
    const char* want;
  };
  const Case cases[] = {{10min, "10m0s"}, {1600ms, "1.6s"}, {0s, "0s"}, {100ms, "100ms"}, {409600ms, "6m49.6s"},
                        {1h + 2min + 3500ms, "1h2m3.5s"}, {1500ns, "1.5\xC2\xB5s"}, {-90s, "-1m30s"}, {7ns, "7ns"}};
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(Duration, DurationStringFallsBackToDefault) {
  EXPECT_EQ(DurationString("").DurationDefault(10s), 10s);
  EXPECT_EQ(DurationString("bogus").DurationDefault(60s), 60s);
  EXPECT_EQ(DurationString("2s").DurationDefault(60s), 2s);
}

TEST(TransactionID, IsRandomVersion4Lowercase) {
  std::string a = GetTransactionID(), b = GetTransactionID();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 36u);
  for (size_t i = 0; i < a.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(a[i], '-');
    } else {
      EXPECT_TRUE((a[i] >= '0' && a[i] <= '9') || (a[i] >= 'a' && a[i] <= 'f')) << a;
    }
  }
  // Index 14 holds the UUID version digit; index 19 holds the variant, whose top bits 10 leave
  // only 8, 9, a or b.
  EXPECT_EQ(a[14], '4');
  EXPECT_TRUE(a[19] == '8' || a[19] == '9' || a[19] == 'a' || a[19] == 'b');
}

}  // namespace
}  // namespace vmwp
