/*
 * Checks Sprintf and Errorf, which follow the verb syntax of Go's fmt package. Each case formats
 * its arguments while the table is built, and one loop then compares the texts. Wrong use of a
 * verb must show up in the output instead of failing.
 */
#include "common/runtime/format.h"

#include <gtest/gtest.h>

#include <chrono>

namespace vmwp {
namespace {

struct Rec {
  std::string name;
  // Stands for a type that brings its own rendering: Sprintf calls this hook and passes the plus
  // flag, so %v and %+v can differ.
  void GoFormat(std::string& out, const FmtSpec& s) const { out += s.plus ? "{Name:" + name + "}" : "{" + name + "}"; }
};

TEST(Sprintf, Verbs) {
  using namespace std::chrono_literals;
  struct Case {
    std::string got, want;
  };
  Error err = Error::New("boom");
  Error none;
  Rec rec{"esx01"};
  // Widths are minimums, so %02d pads 5 to "05" but leaves 123 whole. 6.75 is exact in binary, so
  // %.1f meets a true tie and gives 6.8. Missing, mistyped and surplus arguments each leave a %!
  // marker.
  const Case cases[] = {
      {Sprintf("a %s b", "x"), "a x b"},
      {Sprintf("%v", 42), "42"},
      {Sprintf("%d", -7), "-7"},
      {Sprintf("%02d", 5), "05"},
      {Sprintf("%02d", 123), "123"},
      {Sprintf("%.1f", 6.75), "6.8"},
      {Sprintf("%.1f", 9.0f), "9.0"},
      {Sprintf("%x", 255), "ff"},
      {Sprintf("%x", "hi"), "6869"},
      {Sprintf("%q", "a\"b\n\x01\xff"), "\"a\\\"b\\n\\x01\\xff\""},
      {Sprintf("%q", "héllo"), "\"héllo\""},
      {Sprintf("%q", err), "\"boom\""},
      {Sprintf("%v %s", err, err), "boom boom"},
      {Sprintf("%v", none), "<nil>"},
      {Sprintf("%t %v", true, false), "true false"},
      {Sprintf("%v", 1.6), "1.6"},
      {Sprintf("%v", 1e6), "1e+06"},
      {Sprintf("%v", 123456.0), "123456"},
      {Sprintf("%v", 1600ms), "1.6s"},
      {Sprintf("%v", rec), "{esx01}"},
      {Sprintf("%+v", rec), "{Name:esx01}"},
      {Sprintf("%+v %+d", 500, 5), "500 +5"},
      {Sprintf("%T", std::string("x")), "string"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("x", 1), "x%!(EXTRA int=1)"},
      {Sprintf("%5s|%-5s|", "ab", "cd"), "   ab|cd   |"},
      {Sprintf("%s", std::string_view("view")), "view"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Sprintf, ErrorfBuildsPlainError) {
  // The float nearest to 9.1 is slightly off once widened to double; one decimal hides that.
  Error e = Errorf("unsupported ESXi API version %.1f", 9.1f);
  EXPECT_EQ(e.Text(), "unsupported ESXi API version 9.1");
}

}  // namespace
}  // namespace vmwp
