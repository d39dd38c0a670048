// System-state and relation records from recorded host-system and virtual-machine objects:
// boot times in UTC through the host's zone, keys left out, the guests' endpoint identifiers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json/json.h"
#include "vmware/fixtures.h"
#include "vmware/relations/relations.h"
#include "vmware/systemstate/systemstate.h"

namespace vmwp::vmware {
namespace {

using testing::HostFixture;
using testing::Object;
using testing::ObjectXML;

// Builds host and virtual-machine objects from property XML, passes them to the record builders
// and compares the resulting JSON or single fields with exact text. Guest and Option assemble the
// virtual machines for both relation tests. Because the JSON is compared as one string, the order
// of the fields and the absence of keys are checked along with the values.
std::string JSON(const auto& v) {
  auto s = json::Marshal(v);
  EXPECT_TRUE(s.ok()) << s.error().Text();
  // After a failed marshal the empty string makes the caller's comparison fail too, instead of
  // reading a result that holds no value.
  return s.ok() ? *s : std::string();
}

// The clock reading counts as local time of the host's zone, despite its Z: 10:00:00Z with
// Asia/Kolkata loses 5:30 and gives 04:30:00Z. If either the zone or the reading is absent, the
// startup status is an empty object.
TEST(SystemStateRecord, BootTimeInUTCThroughTheHostsZone) {
  struct Case {
    const char* what;
    std::string zone, boot;  // empty: property absent
    std::string want;        // the record's JSON after "createdBy"
  };
  const Case cases[] = {
      {"UTC keeps the reading", "UTC", "2024-01-15T10:00:00.5Z", R"({"lastBootUpTimeUTC":"2024-01-15T10:00:00.5Z"})"},
      {"India is five and a half hours ahead", "Asia/Kolkata", "2024-01-15T10:00:00Z",
       R"({"lastBootUpTimeUTC":"2024-01-15T04:30:00Z"})"},
      {"Berlin in winter", "Europe/Berlin", "2024-01-15T10:00:00Z", R"({"lastBootUpTimeUTC":"2024-01-15T09:00:00Z"})"},
      {"an offset reading is given in UTC", "UTC", "2024-01-15T12:00:00+02:00",
       R"({"lastBootUpTimeUTC":"2024-01-15T10:00:00Z"})"},
      {"no boot time", "UTC", "", "{}"},
      {"no time information", "", "2024-01-15T10:00:00Z", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HostFixture f;
    f.timezone = c.zone;
    f.boot = c.boot;
    // A fixed creation time makes the text comparable: 1700000000 s plus 250000000 ns prints as
    // 22:13:20.25Z, without trailing zeros. The last argument does not appear in the expected
    // JSON.
    auto record = BuildSystemState(Object(f.XML()), Time::FromUnix(1700000000, 250000000), "tx-state");
    EXPECT_EQ(JSON(record), R"({"createTimeUTC":"2023-11-14T22:13:20.25Z","createdBy":"/agent/plugin/vmware",)"
                            R"("startupStatus":)" + c.want + "}");
  }
  // An empty host-system object gives the same empty startup status, and the envelope puts
  // "isVCenter" first.
  auto empty = BuildSystemState(vsphere::ObjectContent(), Time::FromUnix(0), "tx");
  EXPECT_EQ(JSON(parentData<ssm::SystemStateCollection>{false, empty}),
            R"({"isVCenter":false,"createTimeUTC":"1970-01-01T00:00:00Z","createdBy":"/agent/plugin/vmware",)"
            R"("startupStatus":{}})");
}

// A virtual machine read with the relation paths; `extra` is the inner XML of the
// config.extraConfig options.
vsphere::ObjectContent Guest(const std::string& ref, const std::string& name, const std::string& uuid,
                             const std::string& extra) {
  // An empty name or uuid leaves its property out, but config.extraConfig is added even when
  // `extra` is empty. Such a guest has an empty option array, which is a different case from an
  // object without properties.
  std::vector<testing::Prop> props;
  if (!name.empty()) props.push_back({"config.name", "xsd:string", name});
  if (!uuid.empty()) props.push_back({"config.instanceUuid", "xsd:string", uuid});
  props.push_back({"config.extraConfig", "ArrayOfOptionValue", extra});
  return Object(ObjectXML("VirtualMachine", ref, props));
}

// Key and value go into the XML unescaped, so callers must pass text that is already valid there.
std::string Option(const std::string& key, const std::string& value, const std::string& type = "xsd:string") {
  return "<OptionValue xsi:type=\"OptionValue\"><key>" + key + "</key><value xsi:type=\"" + type + "\">" + value +
         "</value></OptionValue>";
}

// The first option with exactly the right key decides, even when its value is unusable: a boolean
// followed by a string gives an empty identifier. Blanks are trimmed at the ends, so three blanks
// also give an empty one.
TEST(RelationRecord, GuestEndpointIdentifiers) {
  struct Case {
    const char* what;
    std::string options;
    std::string want;
  };
  const Case cases[] = {
      {"blanks around are removed", Option("guestinfo.MossgrindleID", "  123abc  "), "123abc"},
      {"tabs and line ends too", Option("guestinfo.MossgrindleID", "\t\n 9f8e-77 \r\n"), "9f8e-77"},
      {"inner blanks stay", Option("guestinfo.MossgrindleID", " a b "), "a b"},
      {"first of two wins", Option("guestinfo.MossgrindleID", "first") + Option("guestinfo.MossgrindleID", "second"),
       "first"},
      {"among other options", Option("govcsim", "TRUE") + Option("guestinfo.MossgrindleID", "ep-7"), "ep-7"},
      {"key compared exactly", Option("guestinfo.mossgrindleid", "lower") + Option("guestinfo.MossgrindleID ", "x"),
       ""},
      {"a value that is not a text", Option("guestinfo.MossgrindleID", "42", "xsd:int"), ""},
      {"a first value that is not a text hides a later one",
       Option("guestinfo.MossgrindleID", "true", "xsd:boolean") + Option("guestinfo.MossgrindleID", "later"), ""},
      {"only blanks", Option("guestinfo.MossgrindleID", "   "), ""},
      {"no option", Option("govcsim", "TRUE"), ""},
      {"no options at all", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vrm::Relation r = GuestRelation(Guest("vm-1", "web01", "5012-aa", c.options));
    EXPECT_EQ(r.EndpointID, c.want);
    EXPECT_EQ(r.Name, "web01");
    EXPECT_EQ(r.UniqueID, "5012-aa");
    EXPECT_EQ(r.RelationshipType, "Guest");
  }
  // A machine without configuration is a relation with only its type.
  EXPECT_EQ(JSON(GuestRelation(Object(ObjectXML("VirtualMachine", "vm-2", {})))), R"({"relationshipType":"Guest"})");
}

TEST(RelationRecord, HostWithItsGuestsInTheEnvelope) {
  // The object carries two different uuids. The expected uniqueId is 4c4c-hw, so the one under
  // hardware wins over the one in the summary.
  auto host = Object(ObjectXML(
      "HostSystem", "host-1",
      {{"summary", "HostListSummary", "<config><name>esx01</name></config><hardware><uuid>summary-uuid</uuid></hardware>"},
       {"hardware", "HostHardwareInfo", "<systemInfo><uuid>4c4c-hw</uuid></systemInfo>"}}));
  vrm::Relation r = HostRelation(host);
  // The test attaches the guests itself, and their order here is their order in "relatedTo". The
  // second guest has no identifier, so its "endpointId" key is missing rather than empty.
  r.RelatedTo = {GuestRelation(Guest("vm-1", "web01", "5012-aa", Option("guestinfo.MossgrindleID", " ep1 "))),
                 GuestRelation(Guest("vm-2", "db01", "5012-bb", ""))};
  EXPECT_EQ(JSON(parentData<vrm::Relation>{true, r}),
            R"({"isVCenter":true,"name":"esx01","uniqueId":"4c4c-hw","relationshipType":"Host","relatedTo":[)"
            R"({"name":"web01","endpointId":"ep1","uniqueId":"5012-aa","relationshipType":"Guest"},)"
            R"({"name":"db01","uniqueId":"5012-bb","relationshipType":"Guest"}]})");
  // A host running nothing has no "relatedTo".
  EXPECT_EQ(JSON(HostRelation(host)), R"({"name":"esx01","uniqueId":"4c4c-hw","relationshipType":"Host"})");
}

}  // namespace
}  // namespace vmwp::vmware
