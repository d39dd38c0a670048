/*
 * Checks the conversion between C++ records and JSON text in both directions. Each record type
 * lists its members in a JsonFields function, and the writing and reading functions follow that
 * list, including its flags and embedded records. The writing tests compare exact text; the
 * reading tests cover key matching, type and range errors, nesting depth and decoding of just the
 * first value in a text. Error texts are compared in full, because they must name the place of a
 * fault without quoting the input.
 */
#include "common/json/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vmwp::json {
namespace {

using ::testing::HasSubstr;

struct Product {
  std::string Type, Version;
};
constexpr auto JsonFields(const Product*) {
  return std::tuple{Field("type", &Product::Type, kOmitEmpty), Field("version", &Product::Version, kOmitEmpty)};
}

struct Endpoint {
  std::string PartnerID;
  bool HasAgent = false;
};
// hasAgent has no kOmitEmpty, so false is written too, while an empty partnerId disappears.
constexpr auto JsonFields(const Endpoint*) {
  return std::tuple{Field("partnerId", &Endpoint::PartnerID, kOmitEmpty), Field("hasAgent", &Endpoint::HasAgent)};
}

// Brings together the member kinds and flags under test: embedded records with and without
// optional, lists, a map, a time and a member kept out of JSON.
struct Node {
  std::optional<Endpoint> Ep;
  Product Prod;
  std::string Name;
  std::vector<std::string> Tags;
  std::vector<std::string> Always;
  std::map<std::string, std::vector<std::string>> Net;
  std::optional<Product> Details;
  std::string Secret;
  Time When;
  double Ratio = 0;
  long long Count = 0;
};
// The order in this tuple is the order of the members in the output. Embed lifts the inner
// record's members to the outer level, so partnerId and type appear beside name and not in objects
// of their own.
constexpr auto JsonFields(const Node*) {
  return std::tuple{Embed(&Node::Ep),
                    Embed(&Node::Prod),
                    Field("name", &Node::Name),
                    Field("tags", &Node::Tags, kOmitEmpty),
                    Field("always", &Node::Always, kEmptyArray),
                    Field("network", &Node::Net, kOmitEmpty),
                    Field("details", &Node::Details, kOmitEmpty),
                    Field("secret", &Node::Secret, kNoWrite),
                    Field("when", &Node::When),
                    Field("ratio", &Node::Ratio),
                    Field("count", &Node::Count)};
}

TEST(JsonWrite, FollowsConventions) {
  Node n;
  n.Prod = {"ESXi", "7.0.3"};
  n.Name = "a<b>&c";
  n.Net = {{"mac2", {"10.0.0.2"}}, {"mac1", {"10.0.0.1", "fe80::1"}}};
  n.Secret = "hunter2";
  n.Ratio = 0.5;
  n.Count = 3;
  auto out = Marshal(n);
  ASSERT_TRUE(out);
  // The absent Ep, the empty Tags and the empty Details leave no trace, while Always is empty too
  // but gives [] because of kEmptyArray. The map was filled with mac2 first and comes out sorted.
  // A Time never set is written as the first day of year 1.
  EXPECT_EQ(*out,
            "{\"type\":\"ESXi\",\"version\":\"7.0.3\",\"name\":\"a\\u003cb\\u003e\\u0026c\",\"always\":[],"
            "\"network\":{\"mac1\":[\"10.0.0.1\",\"fe80::1\"],\"mac2\":[\"10.0.0.2\"]},"
            "\"when\":\"0001-01-01T00:00:00Z\",\"ratio\":0.5,\"count\":3}");
  // The embedded optional record appears at the outer level only when present.
  n.Ep = Endpoint{"p1", true};
  n.Details = Product{"x", ""};
  // 120000000 ns is written as .12, with the trailing zeros dropped.
  n.When = Time::FromUnix(1706696100, 120000000);
  out = Marshal(n);
  ASSERT_TRUE(out);
  EXPECT_THAT(*out, ::testing::StartsWith("{\"partnerId\":\"p1\",\"hasAgent\":true,\"type\":\"ESXi\""));
  EXPECT_THAT(*out, HasSubstr("\"details\":{\"type\":\"x\"}"));
  EXPECT_THAT(*out, HasSubstr("\"when\":\"2024-01-31T10:15:00.12Z\""));
}

TEST(JsonWrite, StringEscapes) {
  struct Case {
    std::string in, want;
  };
  // Valid UTF-8 such as the two bytes of é passes through unchanged, whereas a byte that is not
  // valid UTF-8 turns into the escape for U+FFFD. U+2028 is valid but is escaped all the same.
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\s", "\"q\\\"b\\\\s\""},
      {"\n\r\t\x01", "\"\\n\\r\\t\\u0001\""},
      {"h\xC3\xA9", "\"h\xC3\xA9\""},
      {"bad\xff", "\"bad\\ufffd\""},
      {"\xE2\x80\xA8", "\"\\u2028\""},
  };
  for (const auto& c : cases) {
    std::string out;
    WriteString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonWrite, FloatsAsGoWritesThem) {
  struct Case {
    double d;
    const char* want;
  };
  // The exponent form starts at 1e21: 1e20 is still written with all of its 21 digits. At the
  // small end 1e-7 already has an exponent, without a padded zero.
  const Case cases[] = {{1, "1"}, {0.1, "0.1"}, {1e21, "1e+21"}, {1e20, "100000000000000000000"},
                        {1e-7, "1e-7"}, {123.456, "123.456"}, {-2.5, "-2.5"}};
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(WriteFloat(out, c.d));
    EXPECT_EQ(out, c.want);
  }
  std::string out;
  EXPECT_FALSE(WriteFloat(out, std::nan("")));
  // One element that cannot be encoded fails the whole list; no partial text is returned.
  EXPECT_FALSE(Marshal(std::vector<double>{1.0, std::nan("")})) << "NaN cannot be encoded";
}

TEST(JsonWrite, IndentedFormHasThreeBlanksAndTrailingNewline) {
  // The empty list under b is written as null, since a plain map value has no kEmptyArray flag to
  // ask for [].
  std::map<std::string, std::vector<int>> v{{"a", {1, 2}}, {"b", {}}};
  auto out = MarshalIndent(v);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "{\n   \"a\": [\n      1,\n      2\n   ],\n   \"b\": null\n}\n");
  // Indent works on finished text, so it has to tell structure from string content: the commas,
  // colons and brackets inside "a,b:{[" stay as they are. Empty objects and lists stay on one
  // line, and unlike MarshalIndent it adds no final line end.
  EXPECT_EQ(Indent("{\"k\":{},\"l\":[],\"s\":\"a,b:{[\"}", "  "), "{\n  \"k\": {},\n  \"l\": [],\n  \"s\": \"a,b:{[\"\n}");
}

TEST(JsonRead, KeysWithoutRegardToCaseUnknownIgnoredNullKeeps) {
  Node n;
  n.Name = "keep";
  Error e = Unmarshal(R"({"NAME":null,"TYPE":"ESXi","Version":"8","unknown":[1,2],"PartnerID":"p","tags":["x"],)"
                      R"("network":{"m":["1"]},"when":"2024-01-31T10:15:00.5+01:00","secret":"no","count":7})",
                      n);
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(n.Name, "keep") << "null leaves the member as it was";
  EXPECT_EQ(n.Prod.Type, "ESXi");
  EXPECT_EQ(n.Prod.Version, "8");
  // Ep was absent before; finding a key of the embedded record is what creates it.
  ASSERT_TRUE(n.Ep);
  EXPECT_EQ(n.Ep->PartnerID, "p");
  EXPECT_EQ(n.Tags, std::vector<std::string>{"x"});
  // 10:15:00 at offset +01:00 is 09:15:00 UTC, hence 3600 seconds less than 1706696100.
  EXPECT_EQ(n.When.unix_sec, 1706696100 - 3600);
  EXPECT_EQ(n.When.nsec, 500000000);
  EXPECT_EQ(n.Secret, "") << "members kept out of JSON are not read either";
  EXPECT_EQ(n.Count, 7);
}

// Two members whose keys differ in case alone, to show which one a key reaches.
struct TwoKeys {
  std::string lower, upper;
};
constexpr auto JsonFields(const TwoKeys*) {
  return std::tuple{Field("id", &TwoKeys::lower), Field("ID", &TwoKeys::upper)};
}

TEST(JsonRead, ExactKeyWinsOverFoldedKey) {
  TwoKeys t;
  // ID comes first in the text while id is declared first. Taking the first match without case
  // would send both values to lower and leave upper empty.
  ASSERT_FALSE(Unmarshal(R"({"ID":"U","id":"L"})", t));
  EXPECT_EQ(t.lower, "L");
  EXPECT_EQ(t.upper, "U");
  TwoKeys f;
  ASSERT_FALSE(Unmarshal(R"({"Id":"folded"})", f));
  EXPECT_EQ(f.lower, "folded") << "without an exact match the first field matching without case takes it";
  std::map<std::string, std::string> m;
  ASSERT_FALSE(Unmarshal(R"({"A":"1","a":"2"})", m));
  EXPECT_EQ(m.size(), 2u) << "map keys are exact";
}

TEST(JsonRead, WrongTypesAreErrors) {
  // Each text has one fault: a wrong type, a fraction for a whole number, a malformed time, a list
  // at the top or an input that ends early.
  for (const char* text : {R"({"name":5})", R"({"count":"5"})", R"({"count":1.5})", R"({"tags":"x"})",
                           R"({"ratio":true})", R"({"when":"yesterday"})", R"([1])", R"({"name":)"}) {
    SCOPED_TRACE(text);
    Node n;
    EXPECT_TRUE(Unmarshal(text, n));
  }
  Node n;
  // The faulty member comes before the good one, so this shows that the error is kept and returned
  // while later members are still filled in.
  Error e = Unmarshal(R"({"count":"5","name":"still read"})", n);
  EXPECT_TRUE(e);
  EXPECT_EQ(n.Name, "still read") << "decoding continues past a type error";
}

// Holds the types Node lacks: 32-bit numbers with and without sign, a boolean of its own, a
// duration and a list of records.
struct Limits {
  int Small = 0;
  unsigned Count = 0;
  bool On = false;
  DurationString Every;
  std::vector<Product> Products;
};
constexpr auto JsonFields(const Limits*) {
  return std::tuple{Field("small", &Limits::Small), Field("count", &Limits::Count), Field("on", &Limits::On),
                    Field("every", &Limits::Every), Field("products", &Limits::Products)};
}

// The texts an operator reads: the member's path, what was wanted and what was found, in this
// program's words; never the value itself (a password may sit in any member).
TEST(JsonRead, ErrorsNameTheMemberAndWhatIsWrongWithoutTheValue) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The path uses the declared name, not the spelling in the input, so "Version" is reported as
  // details.version. List positions count from 0 in brackets, map keys follow a dot, and members
  // of an embedded record have no prefix. A fault in the outermost value has no member to name.
  const Case node_cases[] = {
      {R"({"name":424242})", R"(member "name": want a string, got a whole number)"},
      {R"({"NAME":"x","count":"424242"})", R"(member "count": want a whole number, got a string)"},
      {R"({"count":4.24242})", R"(member "count": want a whole number, got a fractional number)"},
      {R"({"tags":"424242"})", R"(member "tags": want a list, got a string)"},
      {R"({"tags":["a",424242]})", R"(member "tags[1]": want a string, got a whole number)"},
      {R"({"network":{"eth0":[true]}})", R"(member "network.eth0[0]": want a string, got a boolean)"},
      {R"({"details":{"Version":424242}})", R"(member "details.version": want a string, got a whole number)"},
      {R"({"hasAgent":"424242"})", R"(member "hasAgent": want true or false, got a string)"},
      {R"({"ratio":{}})", R"(member "ratio": want a number, got an object)"},
      {R"({"when":"424242"})", R"(member "when": want a time text (RFC 3339), got a string in another form)"},
      {R"(["424242"])", R"(want an object, got a list)"},
  };
  for (const auto& c : node_cases) {
    SCOPED_TRACE(c.text);
    Node n;
    Error e = Unmarshal(c.text, n);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Text(), c.want);
  }
  // 4242424242 is a whole number but above 2147483647, so the message gives the range and not the
  // type. In the fourth case null for on is accepted, which leaves every as the member reported.
  const Case limit_cases[] = {
      {R"({"small":4242424242})", R"(member "small": want a whole number from -2147483648 to 2147483647, got one out of that range)"},
      {R"({"count":-424242})", R"(member "count": want a whole number from 0 to 4294967295, got one out of that range)"},
      {R"({"count":"424242"})", R"(member "count": want a whole number, not negative, got a string)"},
      {R"({"on":null,"every":424242})", R"(member "every": want a duration text, got a whole number)"},
      {R"({"products":[{},{"type":["424242"]}]})", R"(member "products[1].type": want a string, got a list)"},
  };
  for (const auto& c : limit_cases) {
    SCOPED_TRACE(c.text);
    Limits l;
    Error e = Unmarshal(c.text, l);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Text(), c.want);
  }
}

// Syntax errors say where, never what was read: the text around the fault may be a password.
TEST(JsonRead, SyntaxErrorsGiveThePositionWithoutTheInput) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"{\"password\": s3cr3t-pw}", "invalid JSON at line 1, column 14: syntax error while parsing value - invalid literal"},
      {"{\n  \"password\": \"s3cr3t-pw", "invalid JSON at line 2, column 25: syntax error while parsing value - invalid string: missing closing quote"},
      {"{\"password\": \"s3cr3t-pw\u0001\"}", "invalid JSON at line 1, column 24: syntax error while parsing value - invalid string: control character U+0001 (SOH) must be escaped to \\u0001"},
      {"{\"password\" \"s3cr3t-pw\"}", "invalid JSON at line 1, column 23: syntax error while parsing object separator - unexpected string literal; expected ':'"},
      {"{\"a\":1} s3cr3t-pw", "invalid JSON at line 1, column 9: syntax error while parsing value - invalid literal; expected end of input"},
      {"{\"a\":1} {\"b\":\"s3cr3t-pw\"}", "invalid JSON at line 1, column 9: syntax error while parsing value - unexpected '{'; expected end of input"},
      {"[1e99999]", "invalid JSON: a number is too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    nlohmann::json any;
    Error e = Unmarshal(c.text, any);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Text(), c.want);
    // Both checks run for every case, so neither the password nor the digits of the oversized
    // number may appear in any message.
    EXPECT_THAT(e.Text(), ::testing::Not(HasSubstr("s3cr3t")));
    EXPECT_THAT(e.Text(), ::testing::Not(HasSubstr("99999")));
  }
}

TEST(JsonRead, IntegerRangeIsChecked) {
  int small = 0;
  // 4294967296 is 2 to the 32nd power and would become 0 if cut to 32 bits, so it has to be
  // refused.
  EXPECT_TRUE(Unmarshal("4294967296", small));
  unsigned u = 0;
  EXPECT_TRUE(Unmarshal("-1", u));
  long long big = 0;
  EXPECT_FALSE(Unmarshal("9223372036854775807", big));
  EXPECT_EQ(big, 9223372036854775807LL);
}

TEST(JsonRead, FirstValueOnlyAndDepthLimit) {
  std::vector<int> v;
  // DecodeFirst stops after the first complete value; Unmarshal below refuses the same kind of
  // text.
  EXPECT_FALSE(DecodeFirst("[1,2] trailing garbage", v));
  EXPECT_EQ(v, (std::vector<int>{1, 2}));
  EXPECT_TRUE(Unmarshal("[1,2] trailing", v)) << "a whole-text decode rejects trailing text";
  // Hostile nesting is refused before the parse, with its position, not a stack overflow; the
  // bound is the same for every read.
  nlohmann::json any;
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  Error e = Unmarshal(deep, any);
  // Brackets 1 to 512 are within the bound, so the one at column 513 is the first refused.
  EXPECT_EQ(e.Text(), "invalid JSON at line 1, column 513: nested deeper than 512 levels");
  EXPECT_EQ(DecodeFirst("\n {\"a\":" + deep, any).Text(),
            "invalid JSON at line 2, column 518: nested deeper than 512 levels");
  EXPECT_EQ(CheckNesting(deep).Text(), e.Text());
  EXPECT_FALSE(Unmarshal(std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']'), any)) << "the bound itself is fine";
  // The real nesting here is two levels.
  EXPECT_FALSE(Unmarshal(R"(["[[[[", {"k":"{{{{"}])", any)) << "brackets inside texts do not count";
  EXPECT_FALSE(Parse(std::string(kMaxJsonDepth + 1, '{'))) << "generic values are bounded as well";

  // The first value alone decides, whatever follows it and however it ends.
  struct Case {
    const char* text;
    const char* value;  // compact form; empty when the decode must fail
  } cases[] = {
      {R"(  {"a":"}{","b":[1,{"c":"\"]"}]}  {"next":1})", R"({"a":"}{","b":[1,{"c":"\"]"}]})"},
      {"[[],{}]]]", "[[],{}]"},
      {"{\"a\":1}\n", R"({"a":1})"},
      {"7 8", "7"},
      {"\"s\" {", "\"s\""},
      {"{\"a\":", ""},
      {"{\"a\":]}", ""},
      {"[1,2", ""},
      {"", ""},
  };
  // The cases check that the end of the first value is found by structure: brackets inside strings
  // and after escaped quotes do not close anything, surplus closing brackets are ignored, and a
  // value cut short fails.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    nlohmann::json got;
    Error e = DecodeFirst(c.text, got);
    if (*c.value == '\0') {
      EXPECT_TRUE(e);
      continue;
    }
    ASSERT_FALSE(e) << e.Text();
    EXPECT_EQ(got.dump(), c.value);
  }
}

TEST(JsonRoundTrip, AnyValueWritesSortedKeys) {
  nlohmann::json j;
  ASSERT_FALSE(Unmarshal(R"({"b":1,"a":[true,null,"<x>"],"c":{"z":1.5,"y":-2}})", j));
  auto out = Marshal(j);
  ASSERT_TRUE(out);
  // Keys are sorted at each level, list order is kept, and < and > are escaped in generic values
  // as they are in records.
  EXPECT_EQ(*out, R"({"a":[true,null,"\u003cx\u003e"],"b":1,"c":{"y":-2,"z":1.5}})");
}

}  // namespace
}  // namespace vmwp::json
