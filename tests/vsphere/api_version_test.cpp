// Reading version documents and the hand-built service-content request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vsphere/api_version.h"
#include "vsphere/fake_transport.h"

namespace vmwp::vsphere {
namespace {

// Checks two ways to learn a server's API version: from a version document, which gives a float
// taken from the first namespace, and from a service-content answer, which gives the full string.
// Doc builds the document around a given version and adds a prior version and a second namespace,
// whose numbers must not be picked up. Several error texts are compared in full, so their wording
// is fixed here.
std::string Doc(const std::string& version) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><namespaces version=\"1.0\"><namespace><name>urn:vim25</name>"
         "<version>" + version + "</version><priorVersions><version>6.0</version></priorVersions></namespace>"
         "<namespace><name>urn:other</name><version>1.0</version></namespace></namespaces>";
}

TEST(APIVersionDocumentTest, ReadsTheFirstNamespaceVersion) {
  struct Case {
    const char* what;
    std::string doc;
    float want;
  };
  // The text is cut to three characters before it is parsed: "6.7.3" becomes "6.7", and "10.0"
  // becomes "10.", which still reads as 10.
  const Case ok[] = {
      {"5.0", Doc("5.0"), 5.0f},
      {"9.0", Doc("9.0"), 9.0f},
      {"three characters of 6.7.3", Doc("6.7.3"), 6.7f},
      {"three characters of 7.0.3.0", Doc("7.0.3.0"), 7.0f},
      {"one character", Doc("6"), 6.0f},
      {"10.0 keeps its first three characters", Doc("10.0"), 10.0f},
      {"namespace prefixes are ignored",
       "<v:namespaces xmlns:v=\"urn:x\"><v:namespace><v:version>8.0.2</v:version></v:namespace></v:namespaces>", 8.0f},
  };
  for (const Case& c : ok) {
    SCOPED_TRACE(c.what);
    auto v = ParseAPIVersion(c.doc);
    ASSERT_TRUE(v.ok()) << v.error().Text();
    EXPECT_FLOAT_EQ(*v, c.want);
  }

  struct Bad {
    const char* what;
    std::string doc;
    std::string want_error;
  };
  // The parse errors quote the text after the cut, so "abc.1" is reported as "abc". An empty
  // document and one of blanks give the same EOF error.
  const Bad bad[] = {
      {"no namespace element", "<namespaces version=\"1.0\"></namespaces>",
       "no <namespace> elements are available in XML response"},
      {"empty version text", Doc(""), "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {"not a number", Doc("abc.1"), "strconv.ParseFloat: parsing \"abc\": invalid syntax"},
      {"empty document", "", "EOF"},
      {"text without elements", " \n ", "EOF"},
      {"another root element", "<html><body>login</body></html>", "expected element type <namespaces> but have <html>"},
  };
  for (const Bad& c : bad) {
    SCOPED_TRACE(c.what);
    auto v = ParseAPIVersion(c.doc);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().Text(), c.want_error);
  }
  auto broken = ParseAPIVersion("<namespaces><namespace>");
  ASSERT_FALSE(broken.ok());
  EXPECT_THAT(broken.error().Text(), ::testing::StartsWith("invalid XML: unclosed element"));
  // Entity declarations are refused, not expanded.
  auto doctype = ParseAPIVersion("<!DOCTYPE n [<!ENTITY v \"6.7\">]><namespaces><namespace><version>&v;</version>"
                                 "</namespace></namespaces>");
  // The document would be well-formed with a usable version if the entity were expanded, so this
  // failure comes from the declaration itself.
  ASSERT_FALSE(doctype.ok());
  EXPECT_THAT(doctype.error().Text(), ::testing::StartsWith("invalid XML: declarations are not accepted"));
}

TEST(ServiceContentRequestTest, WritesTheEnvelopeAndReadsTheAPIVersion) {
  // The request takes no arguments, so its whole text can be compared, namespaces and the fixed
  // ServiceInstance reference included.
  EXPECT_EQ(APIVersionRequestXML(),
            "<Envelope xmlns=\"http://schemas.xmlsoap.org/soap/envelope/\"><Body>"
            "<RetrieveServiceContent xmlns=\"urn:vim25\"><_this type=\"ServiceInstance\">ServiceInstance</_this>"
            "</RetrieveServiceContent></Body></Envelope>");

  const std::string answer =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><soapenv:Envelope "
      "xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"><soapenv:Body><RetrieveServiceContentResponse "
      "xmlns=\"urn:vim25\"><returnval><rootFolder type=\"Folder\">ha-folder-root</rootFolder><about>"
      "<name>VMware ESXi</name><version>7.0.3</version><apiType>HostAgent</apiType><apiVersion>7.0.3.0</apiVersion>"
      "</about></returnval></RetrieveServiceContentResponse></soapenv:Body></soapenv:Envelope>";
  auto v = ParseServiceContentAPIVersion(answer);
  ASSERT_TRUE(v.ok()) << v.error().Text();
  // The answer holds both version 7.0.3 and apiVersion 7.0.3.0. The second is returned, as text
  // and without the cut to three characters.
  EXPECT_EQ(*v, "7.0.3.0");
  auto recorded = ParseServiceContentAPIVersion(vmwp::testing::ReadTestdata("service_content_vcenter.xml"));
  ASSERT_TRUE(recorded.ok()) << recorded.error().Text();
  EXPECT_EQ(*recorded, "6.5");

  auto fault = ParseServiceContentAPIVersion(
      "<soapenv:Envelope xmlns:soapenv=\"x\"><soapenv:Body><soapenv:Fault><faultstring>no</faultstring>"
      "</soapenv:Fault></soapenv:Body></soapenv:Envelope>");
  // A fault envelope is well-formed, so the parser reports success with an empty string. A caller
  // therefore has to check for an empty version as well as for an error; the unclosed document
  // below gives a real error.
  ASSERT_TRUE(fault.ok());
  EXPECT_EQ(*fault, "") << "an answer without about/apiVersion gives the empty version";
  EXPECT_FALSE(ParseServiceContentAPIVersion("<html><body>").ok());
}

}  // namespace
}  // namespace vmwp::vsphere
