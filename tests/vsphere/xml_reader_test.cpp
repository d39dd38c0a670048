// The single-pass XML reader behind the property tree: what it accepts and refuses, how text is
// decoded, and agreement with a reference DOM reading (pugixml) on recorded and generated
// documents.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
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

// Each document holds a single element, so the whole text path can be judged from one string. Text
// made only of blanks and line ends reads as empty, yet the same blanks survive once a reference
// or a CDATA section stands among them. A reference that names no known entity or no valid
// character is not an error: it stays in the text as written, as does a lone ampersand.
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
    // The fatal form is needed because the lines below dereference v; it also ends the whole test,
    // so cases after a failing one do not run.
    ASSERT_TRUE(v.ok()) << v.error().Text();
    // Holds for the prefixed case too: p:a has to come back as a.
    EXPECT_EQ(v->Name(), "a");
    EXPECT_EQ(v->String(), c.want);
  }
}

// The table fixes how the two kinds of type attribute combine. A plain type alone makes a
// reference; a prefixed one gives a data type, whatever its prefix is called, and its value loses
// its own prefix. For an empty element the value's prefix matters: xsd:string stays an empty
// scalar, while HostConfigInfo becomes an object without fields. A name starting with ArrayOf
// gives a list even when nothing is inside.
TEST(XmlReaderTest, AttributesDecideKindAndType) {
  struct Case {
    std::string xml;
    Kind kind;
    // For a reference, type is the kind of object it points to, so Folder is expected and not
    // ManagedObjectReference. Objects and lists expect an empty text.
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
    // A reference keeps its type in AsRef(), the other kinds in Type(), so the check has to choose
    // by kind before it compares.
    EXPECT_EQ(v->IsRef() ? v->AsRef().Type : std::string(v->Type()), c.type);
    EXPECT_EQ(v->Text(), c.text);
  }
}

// Offsets count bytes from zero and point at the start of the offending tag: in <a><b></a></b> the
// wrong end tag begins after two tags of three bytes, at 6. Where a tag is cut short the place is
// the end of the input, as in <ab></ab with offset 8. An end tag cut off in its name, as in
// <ab></a, counts as mismatched, not malformed.
TEST(XmlReaderTest, MalformedDocumentsAreRefusedWithTheirPlace) {
  std::string deep, ok_deep;
  // One level beyond the limit; the 200 levels built next are the deepest document that must still
  // be read. A change of the limit has to move both numbers.
  for (int i = 0; i < 201; ++i) deep += "<a>";
  for (int i = 0; i < 201; ++i) deep += "</a>";
  for (int i = 0; i < 200; ++i) ok_deep += "<a>";
  for (int i = 0; i < 200; ++i) ok_deep += "</a>";
  struct Case {
    // Matched as a part of the message after the fixed "invalid XML: " prefix, so a case may leave
    // out the offset and pin only the reason.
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
    // The deep document is 1407 characters long; cutting the trace keeps a failure message
    // readable.
    SCOPED_TRACE(c.xml.substr(0, 60));
    auto v = ParseValue(c.xml);
    ASSERT_FALSE(v.ok());
    EXPECT_THAT(v.error().Text(), HasSubstr("invalid XML: " + c.want));
  }
  // The other side of the depth check: without it, a reader that refused everything nested would
  // still pass the table.
  EXPECT_TRUE(ParseValue(ok_deep).ok());
}

// Agreement with the reference reading. Comments, processing instructions and CDATA are left
// out of the comparison: the reference keeps only the first piece of text around them, the
// reader joins them (the intended reading).
void ExpectSameAsReference(const std::string& xml) {
  // An assertion that fails in here returns from this helper only, not from the calling test. A
  // caller that loops has to look at HasFailure() itself if it wants to stop.
  auto ref = ReferenceRead(xml);
  auto got = ParseValue(xml);
  ASSERT_TRUE(ref.has_value());
  ASSERT_TRUE(got.ok()) << got.error().Text();
  // Both readings are brought into XmlTree, whose defaulted comparison covers name, type, text,
  // kind and the children in order, at every level.
  auto mine = FromValue(*got);
  EXPECT_TRUE(mine == *ref) << "reader:\n" << mine.Dump() << "reference:\n" << ref->Dump();
}

TEST(XmlReaderTest, RecordedAnswersReadAsTheReferenceReadsThem) {
  // Failures carry the file name through the trace, and the loop goes on to the remaining files,
  // since the helper's assertions do not leave this test.
  for (std::string name : {"service_content_vcenter.xml", "login.xml", "retrieve_page1.xml", "retrieve_page2.xml",
                           "retrieve_page3.xml", "fault_not_authenticated.xml", "query_perf.xml",
                           "read_next_events.xml"}) {
    SCOPED_TRACE(name);
    ExpectSameAsReference(ReadTestdata(name));
  }
}

// Random documents from the pieces vSphere answers are made of.
std::string RandomDocument(std::mt19937& rng, int depth) {
  // The names include a prefix, a hyphen and a dot, so that finding the end of a name and dropping
  // its prefix are both exercised.
  static const char* names[] = {"a", "val", "p:obj", "propSet", "ManagedObjectReference", "x-y.z"};
  static const char* texts[] = {"", " ", "plain", "a &amp; b", "&lt;tag&gt;", "line\r\nbreak", "&#x20AC;", "  pad  ",
                                "&quot;q&apos;", "\t"};
  static const char* attrs[] = {"", " type=\"HostSystem\"", " xsi:type=\"ArrayOfString\"", " xsi:type=\"xsd:int\"",
                                " xsi:type=\"HostConfigInfo\"", " XMLSchema-instance:type='ManagedObjectReference' type='Folder'",
                                " other=\"&amp;\"", " xsi:type=\"VirtualMachinePowerState\""};
  // Takes the array by reference because sizeof has to see the whole array; passed by value it
  // would decay to a pointer and the count would be wrong.
  auto pick = [&](auto& arr) { return arr[rng() % (sizeof(arr) / sizeof(arr[0]))]; };
  // Kept in a variable since the end tag must repeat the same choice; a second pick would mostly
  // give a mismatched tag.
  std::string name = pick(names);
  std::string out = "<" + name + pick(attrs);
  // Ends the recursion: elements at depth 5 get no children, so a document nests at most six
  // levels, far below the reader's limit. Above that an element has 0 to 3 children.
  int kids = depth > 4 ? 0 : static_cast<int>(rng() % 4);
  // Only an element without children may close itself, and about one in three of them does; the
  // others get a text, which can be empty, and an end tag.
  if (kids == 0 && rng() % 3 == 0) return out + "/>";
  out += ">";
  if (kids == 0) {
    out += pick(texts);
  } else {
    for (int i = 0; i < kids; ++i) {
      // Puts text beside elements now and then. Both readings must drop it, so it may not show up
      // in the parent's text.
      if (rng() % 4 == 0) out += pick(texts);
      out += RandomDocument(rng, depth + 1);
    }
  }
  return out + "</" + name + ">";
}

TEST(XmlReaderTest, GeneratedDocumentsReadAsTheReferenceReadsThem) {
  // The fixed seed gives the same 2000 documents in every run. The generator takes plain
  // remainders of mt19937, whose sequence the C++ standard lays down, so a failing document comes
  // back on other platforms as well.
  std::mt19937 rng(20240131);
  for (int i = 0; i < 2000; ++i) {
    std::string xml = RandomDocument(rng, 0);
    SCOPED_TRACE(xml);
    ExpectSameAsReference(xml);
    // Stops at the first disagreement, as the helper cannot end this loop and thousands of further
    // dumps would bury it.
    if (HasFailure()) break;
  }
}


// --- Reading some paths of a property -------------------------------------------------------

// Two host systems as a retrieval returns them; "config" holds, besides the parts that are read,
// parts whose content is awkward to skip: a quoted '>' and quotes of the other kind in
// attributes, an end tag inside a comment and inside a CDATA section, elements that close
// themselves, and an element nested in one of the same name.
std::string TwoHosts() {
  // HOST and ADDR are placeholders filled in per host. The search for them is case-sensitive and
  // takes the first match, so neither word may appear in capitals earlier in this text.
  std::string config = R"(<propSet><name>config</name><val xsi:type="HostConfigInfo">
    <host type="HostSystem">HOST</host>
    <storageDevice note='a > b "quoted"' other="it's"><!-- </storageDevice> --><scsiLun><lun/><![CDATA[</storageDevice>]]>
      <storageDevice><x y="/>"/></storageDevice></scsiLun><empty/></storageDevice>
    <network><vnic><device>vmk0</device><portgroup>Management Network</portgroup><spec><ip><ipAddress>ADDR</ipAddress></ip></spec></vnic>
      <vnic><device>vmk1</device><spec><ip><ipAddress>10.9.9.9</ipAddress></ip></spec></vnic>
      <consoleVnic><device>vswif0</device></consoleVnic><dnsConfig><hostName>h</hostName></dnsConfig></network>
    <option xsi:type="OptionValue"><key>a</key><value xsi:type="xsd:string">1</value></option>
    <service><service><key>ntpd</key><label>NTP &amp; time</label><running>true</running></service>
      <service><key>TSM-SSH</key><label>SSH</label><running>false</running></service></service>
    <networkInfo/>
  </val></propSet>)";
  std::string out = R"(<returnval xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">)";
  for (std::string id : {"host-1", "host-2"}) {
    // A fresh copy for each host: replacing in config itself would leave no placeholder for the
    // second one, and find would return npos.
    std::string c = config;
    c.replace(c.find("HOST"), 4, id);
    c.replace(c.find("ADDR"), 4, id == "host-1" ? "10.0.0.1" : "10.0.0.2");
    // The summary holds a field that is also called config. Paths under the config property must
    // leave it alone, which the comparison of the whole summary shows.
    out += "<objects><obj type=\"HostSystem\">" + id + "</obj>" + c +
           "<propSet><name>summary</name><val xsi:type=\"HostListSummary\"><config><name>" + id +
           "</name></config></val></propSet><propSet><name>runtime</name><val xsi:type=\"HostRuntimeInfo\">"
           "<connectionState>connected</connectionState><healthSystemRuntime><systemHealthInfo><numericSensorInfo>"
           "<name>fan</name></numericSensorInfo></systemHealthInfo></healthSystemRuntime></val></propSet></objects>";
  }
  return out + "</returnval>";
}

TEST(XmlReaderTest, ReadPathsKeepTheirPartsAndSkipTheRestOfTheirPropertyOnly) {
  // Read without paths, this is the yardstick for every case below.
  auto all = ParseObjectContents(TwoHosts());
  ASSERT_TRUE(all.ok()) << all.error().Text();
  ASSERT_EQ(all->size(), 2u);
  struct Case {
    std::vector<std::string> read;
    // The order is that of the document, not of the paths: asking for service before network still
    // gives network first. Path steps match whole names, so config.net keeps nothing of network,
    // and a property that no path reaches into, as with summary and runtime alone, stays complete.
    std::vector<std::string> kept;    // config's fields after reading, in order
  } cases[] = {
      {{"config.network", "config.service"}, {"network", "service"}},
      {{"config.service", "config.network"}, {"network", "service"}},
      {{"config.network.vnic"}, {"network"}},
      {{"config.network.vnic.spec.ip"}, {"network"}},
      {{"config.storageDevice", "summary"}, {"storageDevice"}},
      {{"config.option.value", "config.networkInfo"}, {"option", "networkInfo"}},
      {{"config.none"}, {}},
      {{"config"}, {"host", "storageDevice", "network", "option", "service", "networkInfo"}},
      {{"summary", "runtime"}, {"host", "storageDevice", "network", "option", "service", "networkInfo"}},
      {{"config.net", "configX.network"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.read));
    auto got = ParseObjectContents(TwoHosts(), c.read);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    ASSERT_EQ(got->size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      const ObjectContent& h = (*got)[i];
      const ObjectContent& whole = (*all)[i];
      EXPECT_EQ(h.Obj(), whole.Obj());
      // Config, summary and runtime are all still there, also when the paths name just one of
      // them.
      ASSERT_EQ(h.Props().size(), 3u);
      // The property itself stays a present data object, however little of it is read.
      Value config = h.Get("config");
      EXPECT_TRUE(config.IsObject());
      EXPECT_EQ(config.Type(), "HostConfigInfo");
      std::vector<std::string> fields;
      for (const Value& f : config.Children()) fields.emplace_back(f.Name());
      EXPECT_EQ(fields, c.kept);
      // What is kept reads exactly as without the paths; other properties are whole.
      auto whole_field = [&](const std::string& field) {
        // A field can be compared in full if a path names exactly that field or if no path goes
        // below config. With config.network.vnic the network field is kept but trimmed, so its XML
        // differs rightly and the comparison is skipped.
        const auto& r = c.read;
        return std::find(r.begin(), r.end(), "config." + field) != r.end() ||
               std::none_of(r.begin(), r.end(), [](const std::string& p) { return p.rfind("config.", 0) == 0; });
      };
      for (const std::string& field : fields) {
        if (!whole_field(field)) continue;
        EXPECT_EQ(config.Field(field).XML(), whole.Get("config").Field(field).XML()) << field;
      }
      EXPECT_EQ(h.Get("summary").XML(), whole.Get("summary").XML());
      EXPECT_EQ(h.Get("runtime").XML(), whole.Get("runtime").XML());
    }
  }
  // Below a read path that is not a whole field, only the way to it is kept.
  auto vnic = ParseObjectContents(TwoHosts(), {"config.network.vnic.spec.ip"});
  ASSERT_TRUE(vnic.ok());
  const ObjectContent& h2 = (*vnic)[1];
  // Both vnic elements of host-2 are followed: the first address is the one filled in for ADDR,
  // the second is the same for both hosts.
  EXPECT_THAT(h2.Strings("config.network.vnic.spec.ip.ipAddress"), ::testing::ElementsAre("10.0.0.2", "10.9.9.9"));
  EXPECT_FALSE(h2.Has("config.network.vnic.device"));
  EXPECT_FALSE(h2.Has("config.network.consoleVnic"));
  EXPECT_EQ(h2.Get("config.network.vnic").Size(), 1u);

  // A property whose value is a list: paths name the fields of its items, not the items.
  auto nics = ParseObjectContents(R"(<returnval><objects><propSet><name>guest.net</name>
    <val xsi:type="ArrayOfGuestNicInfo"><GuestNicInfo><network>VM Network</network><ipAddress>10.1.0.7</ipAddress>
    <ipAddress>fe80::7</ipAddress></GuestNicInfo><GuestNicInfo><network>Backup</network></GuestNicInfo></val>
    </propSet></objects></returnval>)",
                                  {"guest.net.ipAddress"});
  ASSERT_TRUE(nics.ok()) << nics.error().Text();
  ASSERT_EQ(nics->size(), 1u);
  // The property name itself has a dot, so the path has to be split after guest.net and not at the
  // first dot.
  EXPECT_THAT((*nics)[0].Strings("guest.net.ipAddress"), ::testing::ElementsAre("10.1.0.7", "fe80::7"));
  EXPECT_TRUE((*nics)[0].Strings("guest.net.network").empty());
  // The second item has no ipAddress and still counts: items stay even when nothing in them is
  // read.
  EXPECT_EQ((*nics)[0].Get("guest.net").Size(), 2u);
}

// A skipped field is looked at only for where it ends: its own start and end tags, the tags of
// the same name inside it, and the comments, CDATA sections and processing instructions that
// could hide such a tag, which must be well-formed. Anything else inside it is never read.
TEST(XmlReaderTest, SkippedContentMustEndWhereItShould) {
  const std::string head = R"(<objects><propSet><name>config</name><val xsi:type="HostConfigInfo"><network/>)";
  const std::string tail = "</val></propSet></objects>";
  // Used in both tables. The levels around it take the total beyond 200, which is refused when a
  // comment precedes it inside the skipped field and accepted when it stands there alone.
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += "<a>";
  for (int i = 0; i < 200; ++i) deep += "</a>";
  struct Case {
    // The text goes between head and tail, so an option left open meets the end tag of val next
    // and is reported as mismatched. With a nested option the inner one uses up the single end
    // tag, with the same result.
    std::string skipped, want;
  } cases[] = {
      {"<option></optionX>", "mismatched end tag"},
      {"<option></opt>", "mismatched end tag"},
      {"<option>", "mismatched end tag"},
      {"<option><option></option>", "mismatched end tag"},
      {"<option></option x>", "mismatched end tag"},
      {"<option x=\"1>", "unterminated attribute value"},
      {"<option x=\"1\"<a/>", "malformed start tag"},
      {"<option><!-- x </option>", "unterminated comment"},
      {"<option><![CDATA[ x </option>", "unterminated CDATA section"},
      {"<option><!DOCTYPE x></option>", "declarations are not accepted"},
      {"<option><?pi </option>", "unterminated processing instruction"},
      {"<option><!-- -->" + deep + "</option>", "nesting too deep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.skipped.substr(0, 60));
    auto got = ParseObjectContents(head + c.skipped + tail, {"config.network"});
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error().Text(), HasSubstr("invalid XML: " + c.want));
  }
  // Without the tail no foreign end tag follows, so here the input runs out and the reason is an
  // unclosed element.
  auto cut = ParseObjectContents(head + "<option><a></a>", {"config.network"});
  ASSERT_FALSE(cut.ok());
  EXPECT_THAT(cut.error().Text(), HasSubstr("invalid XML: unclosed element"));

  // A quoted > or /> must not end a tag, a nested option needs its own end tag, and optionX must
  // not be counted as an option.
  const std::string accepted[] = {
      "<option x='>' y=\"'\"><a/><!-- <b> --><?pi?><![CDATA[<c>]]></option >",
      "<option><option x='/>'><option/></option><optionX></optionX>option</option>",
      "<option><a></option>",           // unread content is not checked
      "<option>" + deep + "</option>",  // nor is its depth
  };
  for (const auto& skipped : accepted) {
    SCOPED_TRACE(skipped.substr(0, 60));
    // The field after the skipped one shows that reading resumes exactly where the skipped element
    // ends.
    auto fine = ParseObjectContents(head + skipped + "<vmotion><k>v</k></vmotion>" + tail,
                                    {"config.network", "config.vmotion"});
    ASSERT_TRUE(fine.ok()) << fine.error().Text();
    EXPECT_TRUE((*fine)[0].Has("config.network"));
    EXPECT_FALSE((*fine)[0].Has("config.option"));
    EXPECT_EQ((*fine)[0].String("config.vmotion.k"), "v");
  }
}

}  // namespace
}  // namespace vmwp::vsphere
