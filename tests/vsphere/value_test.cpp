// URLs with credentials, the generic property tree read from vSphere XML, and SOAP answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/runtime/format.h"
#include "vsphere/client.h"
#include "vsphere/url.h"
#include "vsphere/value.h"

namespace vmwp::vsphere {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Returns the whole file from the VMWP_VSPHERE_TESTDATA directory. A file that cannot be opened
// gives an empty string, so a wrong name shows up as a failed check in the calling test.
std::string ReadTestdata(const std::string& name) {
  std::ifstream f(std::string(VMWP_VSPHERE_TESTDATA) + "/" + name);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// --- URLs ----------------------------------------------------------------------------------

TEST(UrlTest, CredentialsSurviveEscapingAndNeverShowInPrintedForms) {
  // The passwords hold characters that delimit parts of a URL, a "%rd" that is no valid escape,
  // and text outside ASCII; each would be misread or refused if it were written unescaped.
  struct Case {
    std::string user, password;
  } cases[] = {
      {"root", "plain"},
      {"DOMAIN\\admin", "pa/ss:w%rd@host"},
      {"user@vsphere.local", "#?[]& +=;,'\"<>"},
      {"ünï", "пароль"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    // SdkURL takes a bare host and port and supplies the https scheme and the /sdk path itself.
    auto u = SdkURL("10.0.0.5:8443", c.user, c.password);
    ASSERT_TRUE(u.ok()) << u.error().Text();
    EXPECT_EQ(u->Redacted(), "https://10.0.0.5:8443/sdk");
    // Formatting has to go through the redacted form for the %v, %s and %q verbs alike, since log
    // lines are built this way.
    EXPECT_EQ(Sprintf("%v", *u), "https://10.0.0.5:8443/sdk");
    EXPECT_EQ(Sprintf("%s|%q", *u, *u), "https://10.0.0.5:8443/sdk|\"https://10.0.0.5:8443/sdk\"");
    // The full form carries the escaped user-info and reads back to the same credentials.
    std::string full = u->WithUserInfo();
    // "plain" escapes to itself and so does appear in the full form; the check makes sense only
    // where escaping changes the password.
    if (EscapeUserInfo(c.password) != c.password) {
      EXPECT_THAT(full, Not(HasSubstr(c.password)));
    }
    auto back = ParseURL(full);
    ASSERT_TRUE(back.ok()) << back.error().Text();
    EXPECT_TRUE(back->HasUserInfo);
    EXPECT_EQ(back->User, c.user);
    EXPECT_EQ(back->Password, c.password);
    EXPECT_EQ(back->Host, "10.0.0.5:8443");
    EXPECT_EQ(back->Path, "/sdk");
    // Host keeps the port, while Hostname drops it.
    EXPECT_EQ(back->Hostname(), "10.0.0.5");
  }
}

TEST(UrlTest, BadInputIsRefusedWithoutEchoingIt) {
  // Stands in the user-info ahead of the faulty part, so an error message that quoted its input
  // would contain it.
  const std::string secret = "Secr3t-pass";
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"10.0.0.5/sdk", "missing scheme"},
      {"ftp://u:" + secret + "@10.0.0.5/sdk", "unsupported scheme"},
      {"https://u:" + secret + "%zz@10.0.0.5/sdk", "invalid URL escape"},
      {"https://u:" + secret + "@/sdk", "invalid host address"},
      {"https://u:" + secret + "@bad host/sdk", "invalid host address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto u = ParseURL(c.text);
    ASSERT_FALSE(u.ok());
    EXPECT_THAT(u.error().Text(), HasSubstr(c.want));
    EXPECT_THAT(u.error().Text(), Not(HasSubstr(secret)));
  }
  // SdkURL accepts a host with an optional port and nothing else: an empty text, a path,
  // user-info, a space, a query, a fragment or an unclosed bracket is refused.
  for (std::string addr : {"", "10.0.0.5/x", "a@b", "host name", "h?x", "h#x", "[fe80::1"}) {
    SCOPED_TRACE(addr);
    auto u = SdkURL(addr, "u", secret);
    ASSERT_FALSE(u.ok());
    // Compares the whole text, so the message cannot quote the address either.
    EXPECT_EQ(u.error().Text(), "invalid host address");
  }
  auto v6 = SdkURL("[fe80::1]:443", "u", "p");
  ASSERT_TRUE(v6.ok());
  // The brackets separate an IPv6 address from its port and are not part of the host name.
  EXPECT_EQ(v6->Hostname(), "fe80::1");
}

// --- Property tree -------------------------------------------------------------------------

constexpr const char* kHost = R"(<objects xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
  <obj type="HostSystem">host-21</obj>
  <propSet><name>summary</name><val xsi:type="HostListSummary">
    <config><name>esx01 &amp; co</name><port>443</port></config>
    <hardware><numCpuCores>16</numCpuCores><cpuMhz>2500</cpuMhz><memorySize>68719476736</memorySize></hardware>
    <runtime><powerState>poweredOn</powerState><bootTime>2024-01-31T10:15:00.5Z</bootTime><inMaintenanceMode>false</inMaintenanceMode></runtime>
    <quickStats><overallCpuUsage>-1</overallCpuUsage></quickStats>
  </val></propSet>
  <propSet><name>config.network</name><val xsi:type="HostNetworkInfo">
    <vnic><device>vmk0</device><portgroup>Management Network</portgroup>
      <spec><ip><ipAddress>10.0.0.5</ipAddress><ipV6Config><ipV6Address><ipAddress>fe80::1</ipAddress></ipV6Address><ipV6Address><ipAddress>fe80::2</ipAddress></ipV6Address></ipV6Config></ip><mac>00:50:56:aa:bb:01</mac></spec></vnic>
    <vnic><device>vmk1</device><portgroup>vMotion</portgroup><spec><ip><ipAddress>10.0.1.5</ipAddress></ip><mac>00:50:56:aa:bb:02</mac></spec></vnic>
    <consoleVnic><device>vswif0</device><spec><ip><ipAddress>10.0.2.5</ipAddress></ip></spec></consoleVnic>
  </val></propSet>
  <propSet><name>vm</name><val xsi:type="ArrayOfManagedObjectReference">
    <ManagedObjectReference type="VirtualMachine">vm-42</ManagedObjectReference>
    <ManagedObjectReference type="VirtualMachine">vm-43</ManagedObjectReference>
  </val></propSet>
  <propSet><name>datastore</name><val xsi:type="ArrayOfManagedObjectReference"/></propSet>
  <propSet><name>runtime.powerState</name><val xsi:type="HostSystemPowerState">poweredOn</val></propSet>
  <propSet><name>config.product</name><val xsi:type="AboutInfo"/></propSet>
  <propSet><name>parent</name><val xsi:type="ManagedObjectReference" type="ComputeResource">domain-s20</val></propSet>
  <propSet><name>guest.net</name><val xsi:type="ArrayOfGuestNicInfo">
    <GuestNicInfo><network>VM Network</network><ipAddress>10.1.0.7</ipAddress><ipAddress>fe80::7</ipAddress><connected>true</connected></GuestNicInfo>
    <GuestNicInfo><network>Backup</network><connected>false</connected></GuestNicInfo>
  </val></propSet>
  <missingSet><path>hardware</path><fault><fault xsi:type="NoPermission"><privilegeId>System.Read</privilegeId></fault><localizedMessage>Permission to perform this operation was denied.</localizedMessage></fault></missingSet>
</objects>)";

// Gives each test a freshly parsed copy of the one object in kHost. A change to that XML affects
// the counts, indexes and paths in all tests built on this fixture.
class HostObjectTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so the tests can use host without
  // checking it. The size is checked before the first element is taken.
  void SetUp() override {
    auto parsed = ParseObjectContents(kHost);
    ASSERT_TRUE(parsed.ok()) << parsed.error().Text();
    ASSERT_EQ(parsed->size(), 1u);
    host = (*parsed)[0];
  }
  ObjectContent host;
};

TEST_F(HostObjectTest, ReferencesPropertiesAndMissingSetAreRead) {
  EXPECT_EQ(host.Obj(), (MoRef{"HostSystem", "host-21"}));
  EXPECT_EQ(Sprintf("%v", host.Obj()), "HostSystem:host-21");
  // One entry per propSet, in document order; the missingSet is counted apart. A propSet added to
  // kHost changes this number and may shift index 7.
  ASSERT_EQ(host.Props().size(), 8u);
  EXPECT_EQ(host.Props()[0].Name, "summary");
  EXPECT_EQ(host.Props()[7].Name, "guest.net");
  ASSERT_EQ(host.Missing().size(), 1u);
  EXPECT_EQ(host.Missing()[0].Path, "hardware");
  // The type comes from the xsi:type of the inner fault element and the message from
  // localizedMessage beside it.
  EXPECT_EQ(host.Missing()[0].FaultType, "NoPermission");
  EXPECT_EQ(host.Missing()[0].Message, "Permission to perform this operation was denied.");
}

TEST_F(HostObjectTest, PathsReachIntoPropertiesListsAndRepeatedFields) {
  // "summary" names the returned property and "config.name" leads on inside its value. The text
  // comes back decoded, "&amp;" as "&".
  EXPECT_EQ(host.String("summary.config.name"), "esx01 & co");
  EXPECT_EQ(host.Int("summary.hardware.numCpuCores"), 16);
  // 68719476736 is 2 to the power of 36, so a result cut to 32 bits would fail here.
  EXPECT_EQ(host.Int("summary.hardware.memorySize"), 68719476736LL);
  EXPECT_EQ(host.Int("summary.quickStats.overallCpuUsage"), -1);
  EXPECT_FALSE(host.Bool("summary.runtime.inMaintenanceMode"));
  EXPECT_EQ(host.Timestamp("summary.runtime.bootTime").RFC3339Nano(), "2024-01-31T10:15:00.5Z");

  // Repeated fields are walked one by one, in document order.
  auto vnics = host.All("config.network.vnic");
  ASSERT_EQ(vnics.size(), 2u);
  EXPECT_EQ(vnics[0].String("device"), "vmk0");
  EXPECT_EQ(vnics[1].String("spec.mac"), "00:50:56:aa:bb:02");
  // The path branches at the repeated vnic and collects from both. The fe80 addresses are left out
  // because they sit deeper, under ipV6Config, and the consoleVnic address because that is a
  // different element.
  EXPECT_THAT(host.Strings("config.network.vnic.spec.ip.ipAddress"), ElementsAre("10.0.0.5", "10.0.1.5"));
  EXPECT_THAT(vnics[0].Strings("spec.ip.ipV6Config.ipV6Address.ipAddress"), ElementsAre("fe80::1", "fe80::2"));
  EXPECT_THAT(host.Strings("config.network.consoleVnic.spec.ip.ipAddress"), ElementsAre("10.0.2.5"));
  // Get gives the first match.
  EXPECT_EQ(host.String("config.network.vnic.device"), "vmk0");

  // ArrayOf wrappers are flattened: paths pass through their items.
  EXPECT_THAT(host.Strings("guest.net.network"), ElementsAre("VM Network", "Backup"));
  // Both addresses come from the first adapter; the second has none and adds nothing to the
  // result, not even an empty string.
  EXPECT_THAT(host.Strings("guest.net.ipAddress"), ElementsAre("10.1.0.7", "fe80::7"));
  // All on an array property returns its items, not the wrapper as one value.
  auto nics = host.All("guest.net");
  ASSERT_EQ(nics.size(), 2u);
  EXPECT_TRUE(nics[0].Bool("connected"));
  EXPECT_TRUE(nics[1].Strings("ipAddress").empty());

  // References keep type and value, as single properties and as list items.
  EXPECT_EQ(host.Ref("parent"), (MoRef{"ComputeResource", "domain-s20"}));
  // Each item must keep its own type attribute, because a reference is compared by type and value
  // together.
  EXPECT_THAT(host.Refs("vm"), ElementsAre(MoRef{"VirtualMachine", "vm-42"}, MoRef{"VirtualMachine", "vm-43"}));
}

TEST_F(HostObjectTest, AbsentAndEmptyStayDistinct) {
  // Size counts the items of a list or the fields of an object: 2 references under "vm", and 4 for
  // "summary" with config, hardware, runtime and quickStats. Scalars, references and absent values
  // give 0. Type is empty where the element carries no xsi:type.
  struct Case {
    std::string path;
    Kind kind;
    size_t size;
    std::string type;
  } cases[] = {
      {"vm", Kind::kList, 2, "ArrayOfManagedObjectReference"},
      {"datastore", Kind::kList, 0, "ArrayOfManagedObjectReference"},  // sent, empty
      {"network", Kind::kAbsent, 0, ""},                               // not sent
      {"config.product", Kind::kObject, 0, "AboutInfo"},               // empty data object
      {"config.product.name", Kind::kAbsent, 0, ""},
      {"config.service", Kind::kAbsent, 0, ""},                        // sibling of a returned path
      {"summary.runtime.powerState", Kind::kScalar, 0, ""},
      {"runtime.powerState", Kind::kScalar, 0, "HostSystemPowerState"},  // typed enumeration text
      {"parent", Kind::kRef, 0, "ManagedObjectReference"},
      {"summary", Kind::kObject, 4, "HostListSummary"},
      {"summary.config.name.more", Kind::kAbsent, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // "datastore" and "config.product" both arrive as empty elements, yet one must read as a list
    // and the other as an object. A step below a scalar, as in "summary.config.name.more", gives
    // an absent value and no error.
    Value v = host.Get(c.path);
    EXPECT_EQ(v.kind(), c.kind);
    EXPECT_EQ(v.Size(), c.size);
    EXPECT_EQ(v.Type(), c.type);
    // Has follows the kind and not the size, so it is true for the empty "datastore" list.
    EXPECT_EQ(host.Has(c.path), c.kind != Kind::kAbsent);
  }
  // An empty list and an absent one look the same through All; callers that must tell them apart
  // need Has or the kind.
  EXPECT_TRUE(host.All("datastore").empty());
  // Here the property name itself contains a dot, so the whole path has to match the name with
  // nothing left to look up inside.
  EXPECT_EQ(host.String("runtime.powerState"), "poweredOn");
}

TEST_F(HostObjectTest, TypedResultsNameThePathOnFailure) {
  // Each getter returns a different result type, so the lambdas reduce them to their Error to fit
  // one table. The path inside a lambda must be kept equal to the path field, which serves only
  // the trace.
  struct Case {
    std::string path;
    std::function<Error(const ObjectContent&)> get;
    std::string want;  // empty: success
  } cases[] = {
      {"summary.hardware.cpuMhz", [](const ObjectContent& o) { return o.GetInt("summary.hardware.cpuMhz").error(); }, ""},
      {"summary.config.name", [](const ObjectContent& o) { return o.GetInt("summary.config.name").error(); },
       "property \"summary.config.name\": \"esx01 & co\" is not a valid integer"},
      {"summary.config.nope", [](const ObjectContent& o) { return o.GetString("summary.config.nope").error(); },
       "property \"summary.config.nope\" is absent"},
      {"summary.config", [](const ObjectContent& o) { return o.GetString("summary.config").error(); },
       "property \"summary.config\" is not a simple value"},
      {"summary.runtime.powerState", [](const ObjectContent& o) { return o.GetBool("summary.runtime.powerState").error(); },
       "property \"summary.runtime.powerState\": \"poweredOn\" is not a valid boolean"},
      {"summary.runtime.bootTime", [](const ObjectContent& o) { return o.GetTime("summary.runtime.bootTime").error(); }, ""},
      {"summary.config.name", [](const ObjectContent& o) { return o.GetTime("summary.config.name").error(); },
       "property \"summary.config.name\": \"esx01 & co\" is not a valid date-time"},
      {"parent", [](const ObjectContent& o) { return o.GetRef("parent").error(); }, ""},
      {"summary.config.name", [](const ObjectContent& o) { return o.GetRef("summary.config.name").error(); },
       "property \"summary.config.name\" is not a managed object reference"},
  };
  for (const auto& c : cases) {
    // The expected text is part of the trace because "summary.config.name" occurs three times,
    // read as an integer, a time and a reference.
    SCOPED_TRACE(c.path + " -> " + c.want);
    Error err = c.get(host);
    // An Error converts to true when it holds a failure, so success is checked as false.
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      EXPECT_EQ(err.Text(), c.want);
    }
  }
  EXPECT_EQ(*host.GetInt("summary.hardware.cpuMhz"), 2500);
  // Int hides the mismatch that GetInt reports, so a caller cannot tell this 0 from a real one.
  EXPECT_EQ(host.Int("summary.config.name"), 0);  // default form: 0 on mismatch
}

TEST_F(HostObjectTest, TheLongestReturnedPropertyAnswersAPath) {
  // "config.network" was returned as its own property; a deeper path is looked up inside it,
  // and values stay valid after the ObjectContent that produced them is gone.
  Value vnic;
  {
    ObjectContent copy = host;
    // Two vnic elements match, and Get keeps the first, vmk0.
    vnic = copy.Get("config.network.vnic");
  }
  EXPECT_EQ(vnic.String("device"), "vmk0");
  EXPECT_THAT(vnic.XML(), HasSubstr("<device>vmk0</device>"));
  // A default-constructed Value is an absent one: it can still be queried, writes no XML and
  // prints as "<nil>".
  EXPECT_EQ(Value().XML(), "");
  EXPECT_EQ(Sprintf("%v", Value()), "<nil>");
}

// Paths of any length: the first segments of a path are held apart from the rest.
TEST(ValueTest, LongPathsReachTheirEnd) {
  std::string open, close, path;
  // Builds eleven nested elements, b to l. Closing tags are put in front of the earlier ones so
  // that they mirror the opening order, and path becomes "b.c.d" and so on up to "l".
  for (char c = 'b'; c <= 'l'; ++c) {
    open += std::string("<") + c + ">";
    close = std::string("</") + c + ">" + close;
    path += path.empty() ? std::string(1, c) : std::string(".") + c;
  }
  // Paths start below the root, so "a" is not part of them. The two m elements at the bottom show
  // that repeated fields are still collected at full depth.
  auto v = ParseValue("<a>" + open + "<m>1</m><m>2</m>" + close + "</a>");
  ASSERT_TRUE(v.ok()) << v.error().Text();
  // Segments are one letter plus a dot, so a step of 2 drops one segment. cut runs from 0 to 18,
  // giving tails from "b.c" through "l.m" with 12 segments down to "k.l.m" with 3.
  for (size_t cut = 0; cut + 1 < path.size(); cut += 2) {
    const std::string tail = path.substr(cut) + ".m";  // 1 to 12 segments
    SCOPED_TRACE(tail);
    // The part before the cut is resolved first, without its trailing dot: for cut 2 the start is
    // Get("b") and the tail begins at c. At cut 0 there is no such part, so the root itself is
    // used.
    const Value from = cut == 0 ? *v : v->Get(path.substr(0, cut - 1));
    EXPECT_THAT(from.Strings(tail), ElementsAre("1", "2"));
  }
  EXPECT_TRUE(v->Strings(path + ".x").empty());
}

TEST(ValueTest, TextIsDecodedAndWrittenBackEscaped) {
  // Mixes named entities, bare quotes, a numeric reference (&#x41; is "A") and a CDATA section.
  // The xsi prefix is not declared in this snippet, and the parser has to accept that.
  auto v = ParseValue(R"(<fullFormattedMessage xsi:type="xsd:string">a &lt;b&gt; &amp; "c" &#x41;<![CDATA[<raw>]]></fullFormattedMessage>)");
  ASSERT_TRUE(v.ok()) << v.error().Text();
  // The "xsd:" prefix is dropped from the type name, and XML() below writes the type without it.
  EXPECT_EQ(v->Type(), "string");
  EXPECT_TRUE(v->IsScalar());
  // Character data and CDATA sections join into one text.
  EXPECT_EQ(v->String(), "a <b> & \"c\" A<raw>");
  // The output is equal in meaning, not in bytes: the CDATA section comes back as escaped text and
  // the quotes as &quot;.
  EXPECT_EQ(v->XML(), "<fullFormattedMessage xsi:type=\"string\">a &lt;b&gt; &amp; &quot;c&quot; A&lt;raw&gt;</fullFormattedMessage>");
}

TEST(ValueTest, MalformedOrHostileXmlGivesErrorsNotCrashes) {
  std::string deep;
  // The 300 levels are closed properly, so depth is the one reason for refusal. The number has to
  // stay above the nesting limit of the parser.
  for (int i = 0; i < 300; ++i) deep += "<a>";
  deep += "x";
  for (int i = 0; i < 300; ++i) deep += "</a>";
  struct Case {
    std::string xml, want;
  } cases[] = {
      {"", "empty document"},
      {"not xml at all", "invalid XML"},
      {"<a><b></a>", "invalid XML"},
      {"<a>", "invalid XML"},
      {deep, "nesting too deep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto v = ParseValue(c.xml);
    ASSERT_FALSE(v.ok());
    EXPECT_THAT(v.error().Text(), HasSubstr(c.want));
  }
}

// --- Recorded answers ----------------------------------------------------------------------

TEST(SoapResponseTest, RecordedRetrievalPagesAreRead) {
  // The expected counts, names and token below belong to this recorded file and have to change
  // together with it.
  auto r = ParseSoapResponse(ReadTestdata("retrieve_page1.xml"));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ(r->Returns.size(), 1u);
  Value rv = r->First();
  EXPECT_EQ(rv.String("token"), "1");
  auto objs = rv.All("objects");
  ASSERT_EQ(objs.size(), 2u);
  // Takes the complete SOAP envelope here, while the fixture passes a bare objects element; both
  // forms must work.
  auto contents = ParseObjectContents(ReadTestdata("retrieve_page1.xml"));
  ASSERT_TRUE(contents.ok());
  ASSERT_EQ(contents->size(), 2u);
  const ObjectContent& h0 = (*contents)[0];
  EXPECT_EQ(h0.Obj().Value, "host-21");
  EXPECT_EQ(h0.String("summary.config.name"), "DC0_H0");
  EXPECT_EQ(h0.Get("summary.config.name").Type(), "string");  // XMLSchema-instance:type="xsd:string"
  EXPECT_EQ(h0.Refs("vm").size(), 2u);
  // The path may cross repeated elements; String then returns the first match.
  EXPECT_EQ(h0.String("config.network.vnic.spec.ip.ipAddress"), "127.0.0.1");
  EXPECT_EQ(h0.String("config.network.vnic.portgroup"), "Management Network");
}

TEST(SoapResponseTest, FaultsAndForeignAnswersBecomeErrors) {
  // `fault`: the fault type the error carries, which decisions use whatever language the text is in.
  struct Case {
    // want is a part of the error text; fault has to match exactly and is empty when the answer
    // names no fault type.
    std::string name, body, want, fault;
  } cases[] = {
      {"recorded lost session", ReadTestdata("fault_not_authenticated.xml"),
       "ServerFaultCode: The session is not authenticated.", "NotAuthenticated"},
      {"fault without text",
       R"(<soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"><soapenv:Body><soapenv:Fault><faultcode>soapenv:Server</faultcode><faultstring></faultstring><detail><InvalidLoginFault xmlns="urn:vim25" xsi:type="InvalidLogin"/></detail></soapenv:Fault></soapenv:Body></soapenv:Envelope>)",
       "Server: InvalidLogin", "InvalidLogin"},
      {"lost session in German, type by element name only",
       R"(<soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/"><soapenv:Body><soapenv:Fault><faultcode>ServerFaultCode</faultcode><faultstring>Die Sitzung ist nicht authentifiziert.</faultstring><detail><NotAuthenticatedFault xmlns="urn:vim25"/></detail></soapenv:Fault></soapenv:Body></soapenv:Envelope>)",
       "ServerFaultCode: Die Sitzung ist nicht authentifiziert.", "NotAuthenticated"},
      {"fault without detail",
       R"(<soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/"><soapenv:Body><soapenv:Fault><faultcode>ServerFaultCode</faultcode><faultstring>boom</faultstring></soapenv:Fault></soapenv:Body></soapenv:Envelope>)",
       "ServerFaultCode: boom", ""},
      {"html page", "<html><body><h1>503 Service Unavailable</h1></body></html>", "not a SOAP envelope", ""},
      {"envelope without body", R"(<Envelope xmlns="http://schemas.xmlsoap.org/soap/envelope/"/>)", "without body", ""},
      {"truncated", ReadTestdata("retrieve_page1.xml").substr(0, 700), "invalid XML", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a faultstring the fault type stands in for the text, and the code loses its prefix:
    // "Server: InvalidLogin". Without an xsi:type the type is taken from the element name, so
    // NotAuthenticatedFault gives "NotAuthenticated". The HTML page is well-formed XML and is
    // refused for its root element, while the recording cut at 700 bytes fails as XML.
    auto r = ParseSoapResponse(c.body);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text().find(c.want) != std::string::npos, true) << r.error().Text();
    EXPECT_EQ(r.error().Fault(), c.fault);
    // Both checks run for each case, so a predicate that also accepted another fault, or an error
    // without one, would be noticed.
    EXPECT_EQ(IsNotAuthenticated(r.error()), c.fault == "NotAuthenticated");
    EXPECT_EQ(IsInvalidLogin(r.error()), c.fault == "InvalidLogin");
  }
  // A body with no element under it (a method without result) is no error.
  auto empty = ParseSoapResponse(
      R"(<soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/"><soapenv:Body><DestroyViewResponse xmlns="urn:vim25"></DestroyViewResponse></soapenv:Body></soapenv:Envelope>)");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->Returns.empty());
  // First on an empty list of results returns an absent Value, so callers need not check Returns
  // beforehand.
  EXPECT_FALSE(empty->First().Present());
}

}  // namespace
}  // namespace vmwp::vsphere
