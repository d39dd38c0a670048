// The single-pass XML reader behind the property tree: what it accepts and refuses, how text is
// decoded, and agreement with a reference DOM reading (pugixml) on recorded and generated
// documents.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "vsphere/fake_transport.h"
#include "vsphere/value.h"
#include "vsphere/xml_reference.h"

namespace vmwp::vsphere {
namespace {

using ::testing::HasSubstr;
using vmwp::testing::FromValue;
using vmwp::testing::ReadTestdata;
using vmwp::testing::ReferenceRead;

TEST(XmlReaderTest, TextIsDecodedWhereItStands) {
  struct Case {
    std::string xml, want;
  } cases[] = {
      {"<a>plain</a>", "plain"},
      {"<a>&lt;&gt;&amp;&quot;&apos;</a>", "<>&\"'"},
      {"<a>&#65;&#x42;&#x10FFFF;&#x20AC;</a>", "AB\xF4\x8F\xBF\xBF\xE2\x82\xAC"},
      {"<a>&unknown; &#xZZ; &#0; &#xD800; & alone</a>", "&unknown; &#xZZ; &#0; &#xD800; & alone"},
      {"<a>one\r\ntwo\rthree\n</a>", "one\ntwo\nthree\n"},
      {"<a>  \r\n\t </a>", ""},              // blanks only
      {"<a> &#32; </a>", "   "},              // a written reference is text
      {"<a>x<!-- note -->y<?pi z?>z</a>", "xyz"},
      {"<a>x<![CDATA[<&>]]>y</a>", "x<&>y"},
      {"<a>\n <![CDATA[<only>]]>\n</a>", "\n <only>\n"},  // a CDATA section alone is text
      {"<a><![CDATA[ ]]></a>", " "},
      {"\xEF\xBB\xBF<?xml version=\"1.0\"?><!-- c --><a>bom</a><!-- after -->\n", "bom"},
      {"<p:a xmlns:p=\"urn:x\">prefixed</p:a >", "prefixed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xml);
    auto v = ParseValue(c.xml);
    ASSERT_TRUE(v.ok()) << v.error().Text();
    EXPECT_EQ(v->Name(), "a");
    EXPECT_EQ(v->String(), c.want);
  }
}

TEST(XmlReaderTest, AttributesDecideKindAndType) {
  struct Case {
    std::string xml;
    Kind kind;
    std::string type, text;
  } cases[] = {
      {R"(<v type="HostSystem">host-1</v>)", Kind::kRef, "HostSystem", "host-1"},
      {R"(<v xsi:type='ManagedObjectReference' type='Folder'>group-d1</v>)", Kind::kRef, "Folder", "group-d1"},
      {R"(<v a:type="xsd:string">x</v>)", Kind::kScalar, "string", "x"},
      {R"(<v a:type="xsd:string"/>)", Kind::kScalar, "string", ""},
      {R"(<v xsi:type="HostConfigInfo" />)", Kind::kObject, "HostConfigInfo", ""},
      {R"(<v xsi:type="VirtualMachinePowerState">poweredOn</v>)", Kind::kScalar, "VirtualMachinePowerState", "poweredOn"},
      {R"(<v xsi:type="ArrayOfString"><string>a</string></v>)", Kind::kList, "ArrayOfString", ""},
      {R"(<v xsi:type="ArrayOfString"/>)", Kind::kList, "ArrayOfString", ""},
      {"<v other=\"1\" type = \"Line&#10;Feed\t\">x</v>", Kind::kRef, "Line\nFeed ", "x"},  // references kept, blanks normalised
      {"<v>text<c/>more</v>", Kind::kObject, "", ""},  // text beside elements is dropped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xml);
    auto v = ParseValue(c.xml);
    ASSERT_TRUE(v.ok()) << v.error().Text();
    EXPECT_EQ(v->kind(), c.kind);
    EXPECT_EQ(v->IsRef() ? v->AsRef().Type : std::string(v->Type()), c.type);
    EXPECT_EQ(v->Text(), c.text);
  }
}

TEST(XmlReaderTest, MalformedDocumentsAreRefusedWithTheirPlace) {
  std::string deep, ok_deep;
  for (int i = 0; i < 201; ++i) deep += "<a>";
  for (int i = 0; i < 201; ++i) deep += "</a>";
  for (int i = 0; i < 200; ++i) ok_deep += "<a>";
  for (int i = 0; i < 200; ++i) ok_deep += "</a>";
  struct Case {
    std::string xml, want;
  } cases[] = {
      {"", "empty document"},
      {"   ", "no root element"},
      {"hello", "text outside the root element at offset 0"},
      {"<!DOCTYPE a [<!ENTITY x \"y\">]><a>&x;</a>", "declarations are not accepted at offset 0"},
      {"<a><!ENTITY x \"y\"></a>", "declarations are not accepted at offset 3"},
      {"<a></b>", "mismatched end tag at offset 3"},
      {"<a><b></a></b>", "mismatched end tag at offset 6"},
      {"<ab></a>", "mismatched end tag at offset 4"},
      {"<a></ab>", "mismatched end tag at offset 3"},
      {"<ab></a", "mismatched end tag at offset 4"},
      {"<ab></ab", "malformed end tag at offset 8"},
      {"<a>", "unclosed element"},
      {"<a><b/>", "unclosed element"},
      {"<a/><b/>", "content after the root element at offset 4"},
      {"<a/>tail", "content after the root element at offset 4"},
      {"<a x=1/>", "quoted attribute value expected"},
      {"<a x/>", "'=' expected after an attribute name"},
      {"<a x=\"1/>", "unterminated attribute value"},
      {"<a x=\"<\"/>", "'<' in an attribute value"},
      {"<a x=\"1\"y=\"2\"/>", "malformed start tag"},
      {"< a/>", "element name expected"},
      {"<a /x>", "malformed start tag"},
      {"<a></a x>", "malformed end tag"},
      {"<a><!-- open</a>", "unterminated comment"},
      {"<a><![CDATA[ open</a>", "unterminated CDATA section"},
      {"<?xml version=\"1.0\"", "unterminated processing instruction"},
      {deep, "nesting too deep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xml.substr(0, 60));
    auto v = ParseValue(c.xml);
    ASSERT_FALSE(v.ok());
    EXPECT_THAT(v.error().Text(), HasSubstr("invalid XML: " + c.want));
  }
  EXPECT_TRUE(ParseValue(ok_deep).ok());
}

// Agreement with the reference reading. Comments, processing instructions and CDATA are left
// out of the comparison: the reference keeps only the first piece of text around them, the
// reader joins them (the intended reading).
void ExpectSameAsReference(const std::string& xml) {
  auto ref = ReferenceRead(xml);
  auto got = ParseValue(xml);
  ASSERT_TRUE(ref.has_value());
  ASSERT_TRUE(got.ok()) << got.error().Text();
  auto mine = FromValue(*got);
  EXPECT_TRUE(mine == *ref) << "reader:\n" << mine.Dump() << "reference:\n" << ref->Dump();
}

TEST(XmlReaderTest, RecordedAnswersReadAsTheReferenceReadsThem) {
  for (std::string name : {"service_content_vcenter.xml", "login.xml", "retrieve_page1.xml", "retrieve_page2.xml",
                           "retrieve_page3.xml", "fault_not_authenticated.xml", "query_perf.xml",
                           "read_next_events.xml"}) {
    SCOPED_TRACE(name);
    ExpectSameAsReference(ReadTestdata(name));
  }
}

// Random documents from the pieces vSphere answers are made of.
std::string RandomDocument(std::mt19937& rng, int depth) {
  static const char* names[] = {"a", "val", "p:obj", "propSet", "ManagedObjectReference", "x-y.z"};
  static const char* texts[] = {"", " ", "plain", "a &amp; b", "&lt;tag&gt;", "line\r\nbreak", "&#x20AC;", "  pad  ",
                                "&quot;q&apos;", "\t"};
  static const char* attrs[] = {"", " type=\"HostSystem\"", " xsi:type=\"ArrayOfString\"", " xsi:type=\"xsd:int\"",
                                " xsi:type=\"HostConfigInfo\"", " XMLSchema-instance:type='ManagedObjectReference' type='Folder'",
                                " other=\"&amp;\"", " xsi:type=\"VirtualMachinePowerState\""};
  auto pick = [&](auto& arr) { return arr[rng() % (sizeof(arr) / sizeof(arr[0]))]; };
  std::string name = pick(names);
  std::string out = "<" + name + pick(attrs);
  int kids = depth > 4 ? 0 : static_cast<int>(rng() % 4);
  if (kids == 0 && rng() % 3 == 0) return out + "/>";
  out += ">";
  if (kids == 0) {
    out += pick(texts);
  } else {
    for (int i = 0; i < kids; ++i) {
      if (rng() % 4 == 0) out += pick(texts);
      out += RandomDocument(rng, depth + 1);
    }
  }
  return out + "</" + name + ">";
}

TEST(XmlReaderTest, GeneratedDocumentsReadAsTheReferenceReadsThem) {
  std::mt19937 rng(20240131);
  for (int i = 0; i < 2000; ++i) {
    std::string xml = RandomDocument(rng, 0);
    SCOPED_TRACE(xml);
    ExpectSameAsReference(xml);
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace vmwp::vsphere
