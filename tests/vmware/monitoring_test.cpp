// Monitoring records and the monitoring reads of the vSphere service: the records' JSON, the
// counter table, the conversions of host-system objects, and the calls against recorded
// answers (what the performance query carries, the per-server counter list, the datastore
// list view).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "common/json/json.h"
#include "resourceModel/serverMonitoring/vmware/monitoring.h"
#include "vmware/monitoring/monitoring.h"
#include "vsphere/client.h"
#include "vsphere/fake_transport.h"

namespace vmwp::vmware {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using vmwp::testing::FakeTransport;
using vmwp::testing::SoapAnswer;
using vmwp::testing::SoapFault;
using vmwp::testing::XmlResponse;

// A property; `array_type` names the ArrayOf... wrapper of a list-valued property.
std::string Prop(const std::string& name, const std::string& inner, const std::string& array_type = "") {
  // Without array_type the value has no type attribute at all. With it the xsi prefix is used, so
  // an element further out has to declare that prefix, as HostObject does with kXsi.
  std::string type = array_type.empty() ? "" : " xsi:type=\"" + array_type + "\"";
  return "<propSet><name>" + name + "</name><val" + type + ">" + inner + "</val></propSet>";
}

// Starts with a blank because it is appended directly to the name of an opening tag.
constexpr const char* kXsi = " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"";

// One object as the property collector returns it. The props are inserted as they are, so an empty
// string gives an object of which nothing was read.
std::string Object(const std::string& type, const std::string& id, const std::string& props) {
  return "<objects><obj type=\"" + type + "\">" + id + "</obj>" + props + "</objects>";
}

vsphere::ObjectContent HostObject(const std::string& props, const std::string& id = "host-1",
                                  const std::vector<std::string>& read = {}) {
  // The wrapping element gives the parser a single root and declares the xsi prefix. "read" holds
  // the property paths that were asked for, and an empty list stands for whole properties. If
  // parsing fails, the EXPECT records it and the caller gets an empty object, so the test can go
  // on.
  auto got =
      vsphere::ParseObjectContents(std::string("<r") + kXsi + ">" + Object("HostSystem", id, props) + "</r>", read);
  EXPECT_TRUE(got.ok()) << got.error().Text();
  return got.ok() && !got->empty() ? (*got)[0] : vsphere::ObjectContent();
}

template <typename T>
std::string JSON(const T& v) {
  // Returns the marshalled text unparsed, so the tests below also fix the order of the keys and
  // which ones are left out.
  auto s = json::Marshal(v);
  EXPECT_TRUE(s.ok()) << s.error().Text();
  return s.ok() ? *s : std::string();
}

// --- records ----------------------------------------------------------------------------------

TEST(MonitoringRecords, KeysAndWhatIsLeftOutWhenEmpty) {
  // Fills the text fields and an untouched metrics part. The expected row shows the difference
  // between the two: empty lists disappear, but the metrics part is written in full with its
  // zeros.
  sm::HostData perf;
  perf.IsVCenter = true;
  perf.MonitoringGroupType = "VMWarePerformance";
  perf.HostName = "10.0.0.5";
  perf.IPAddress = "10.0.0.5";
  perf.UUID = "u-1";
  perf.RegID = "r-1";
  // Creates the part with default values. It is written once it exists, even if every figure is 0;
  // the record without it, in the first row, has no performanceMetrics key.
  perf.PerformanceMetrics.emplace();
  perf.Services = {};  // empty lists are left out

  sm::Event event;
  // Half a second and an offset of +01:00. Both must be in the JSON unchanged, although the field
  // name says UTC: the time is written in the zone it was given in, not converted.
  event.CreatedTimeUTC = *ParseRFC3339("2024-01-31T10:15:02.5+01:00");
  event.Message = "User a@b logged in";

  // The rows fix which empty values are written and which are not. A sensor keeps an empty
  // baseUnit but drops an empty type and reading. A datastore drops a capacity or free space of 0.
  // An event without a time still writes its zero time but drops the empty message.
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"nothing filled", JSON(sm::HostData{}), R"({"isVCenter":false})"},
      {"performance record",
       JSON(perf),
       R"({"isVCenter":true,"monitoringGroupType":"VMWarePerformance","hostName":"10.0.0.5","ipAddress":"10.0.0.5",)"
       R"("uuid":"u-1","regID":"r-1","performanceMetrics":{"netBytesRx":0,"netBytesTx":0,"cpuCoresNum":0,)"
       R"("cpuUtilization":0,"cpuTotalCapacity":0,"cpuReadySummation":0,"memoryUtilizationMB":0,)"
       R"("memoryActiveAverageMB":0,"memoryCompressedAverageMB":0,"memoryConsumedAverageMB":0,)"
       R"("memoryOverheadAverageMB":0,"memorySharedAverageMB":0,"memorySwapInAverageMB":0,)"
       R"("memorySwapOutAverageMB":0,"memorySwapUsedAverageMB":0,"memoryVmmemctlAverageMB":0,)"
       R"("memoryTotalCapacityMB":0,"memoryState":""}})"},
      {"service", JSON(sm::Service{"SSH", "TSM-SSH", "stopped"}),
       R"({"name":"SSH","description":"TSM-SSH","state":"stopped"})"},
      {"event in the server's zone", JSON(event),
       R"({"createdTimeUTC":"2024-01-31T10:15:02.5+01:00","message":"User a@b logged in"})"},
      {"event without time", JSON(sm::Event{}), R"({"createdTimeUTC":"0001-01-01T00:00:00Z"})"},
      {"storage sensor", JSON(sm::Sensor{"disk 0", "green", "", "", ""}),
       R"({"name":"disk 0","healthStatus":"green","baseUnit":""})"},
      {"numeric sensor", JSON(sm::Sensor{"Fan 1", "green", "fan", "4500", "RPM"}),
       R"({"name":"Fan 1","healthStatus":"green","type":"fan","currentReading":"4500","baseUnit":"RPM"})"},
      {"datastore without free space", JSON(sm::DataStore{"ds1", 1048576, 0, "VMFS", 0, ""}),
       R"({"name":"ds1","capacityMB":1048576,"type":"VMFS"})"},
      {"datastore in maintenance", JSON(sm::DataStore{"ds2", 0, 512, "", 0, "inMaintenance"}),
       R"({"name":"ds2","freeSpaceMB":512,"maintenanceMode":"inMaintenance"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// --- counters -----------------------------------------------------------------------------------

TEST(PerformanceCounters, TheThirteenCountersAndWhatTheyStore) {
  // The table maps a counter's name to a function that stores a value in the metrics record. The
  // version passed here matters for the memory state; the other tests of this group cover what is
  // stored.
  auto table = PerformanceMetricsMap(6.0);
  std::set<std::string> names;
  // Collecting the names into a set makes the comparison independent of the table's own order. It
  // fails for a missing counter as well as for an additional one.
  for (const auto& [name, setter] : table) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"cpu.ready.summation", "net.received.average", "net.transmitted.average",
                                          "mem.active.average", "mem.compressed.average", "mem.consumed.average",
                                          "mem.overhead.average", "mem.shared.average", "mem.swapin.average",
                                          "mem.swapout.average", "mem.swapused.average", "mem.vmmemctl.average",
                                          "mem.state.latest"}));

  using M = sm::PerformanceMetrics;
  // The field is given as a pointer to a member, so a single loop can check every setter. Memory
  // values are divided by 1024, with the fraction cut off toward zero: 1023 gives 0, -1 gives 0
  // and -2048 gives -2. A right shift would turn -1 into -1, so it could not replace the division.
  // The ready time and the two network figures are stored unchanged.
  struct Case {
    const char* counter;
    int64_t x;
    int64_t M::*field;
    int64_t want;
  } cases[] = {
      {"mem.active.average", 1048576, &M::MemoryActiveAverageMB, 1024},
      {"mem.active.average", 1023, &M::MemoryActiveAverageMB, 0},
      {"mem.active.average", -1, &M::MemoryActiveAverageMB, 0},
      {"mem.active.average", -2048, &M::MemoryActiveAverageMB, -2},
      {"mem.compressed.average", 4096, &M::MemoryCompressedAverageMB, 4},
      {"mem.consumed.average", 2048, &M::MemoryConsumedAverageMB, 2},
      {"mem.overhead.average", 3072, &M::MemoryOverheadAverageMB, 3},
      {"mem.shared.average", 5120, &M::MemorySharedAverageMB, 5},
      {"mem.swapin.average", 6144, &M::MemorySwapInAverageMB, 6},
      {"mem.swapout.average", 7168, &M::MemorySwapOutAverageMB, 7},
      {"mem.swapused.average", 8192, &M::MemorySwapUsedAverageMB, 8},
      {"mem.vmmemctl.average", 9216, &M::MemoryVmmemctlAverageMB, 9},
      {"cpu.ready.summation", 1500, &M::CPUReadySummation, 1500},
      {"net.received.average", 77, &M::NetBytesRx, 77},
      {"net.transmitted.average", 88, &M::NetBytesTx, 88},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.counter) + " " + std::to_string(c.x));
    M m;
    // at() throws if the table has no such counter, so a missing entry cannot pass silently with
    // the field at 0.
    table.at(c.counter)(m, c.x);
    EXPECT_EQ(m.*c.field, c.want);
    // Builds a record in which the one field is set and compares everything, so a setter that also
    // wrote to a neighbouring field would fail.
    M expected;
    expected.*c.field = c.want;
    EXPECT_EQ(m, expected) << "only its own field is set";
  }
}

TEST(PerformanceCounters, MemoryStateTextByVersion) {
  // The same number means different things by version, because from 6.0 on "clear" takes the place
  // of 1 and moves the later states up by one. Number 2 is "hard" in 5.5 but "soft" in 7.0, and
  // "low" is 3 in 5.0 but 4 in 6.0. Numbers outside the list, negative ones included, give
  // "unknown". Version 5.7 gives "unknown" for 1, so the older list does not extend to everything
  // below 6.0.
  struct Case {
    double version;
    int64_t x;
    const char* want;
  } cases[] = {
      {6.0, 1, "clear"}, {5.0, 1, "soft"},   {5.5, 0, "high"},   {5.5, 2, "hard"},   {5.0, 3, "low"},
      {5.0, 4, "unknown"}, {6.0, 0, "high"}, {7.0, 2, "soft"},   {9.0, 3, "hard"},   {6.0, 4, "low"},
      {6.0, 5, "unknown"}, {6.0, -1, "unknown"}, {5.7, 1, "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.version) + " " + std::to_string(c.x));
    EXPECT_EQ(MemoryStateText(c.x, c.version), c.want);
    sm::PerformanceMetrics m;
    // Checks the same pairs through the table. The version is given when the table is built and
    // the setter receives just the number, so a table must not be used for a server of another
    // version.
    PerformanceMetricsMap(c.version).at("mem.state.latest")(m, c.x);
    EXPECT_EQ(m.MemoryState, c.want);
  }
}

// --- conversions ----------------------------------------------------------------------------------

std::string Summary(const std::string& hardware, const std::string& quick) {
  // Both parts are written even when an argument is empty. The row for a missing hardware part
  // therefore builds its property without this helper.
  return Prop("summary", "<hardware>" + hardware + "</hardware><quickStats>" + quick + "</quickStats>");
}

TEST(HostConversions, PerformanceFiguresFromTheSummary) {
  // The memory size is divided by 1048576 and cut off: 68719476736 gives 65536, and 1048575 gives
  // 0. The CPU capacity is MHz times cores, 2500 * 2 = 5000, calculated in 32 bits: 1073741824 * 5
  // = 5368709120, and less 4294967296 that leaves 1073741824. A missing part gives zeros for its
  // own figures, while the figures of the other part are still read.
  struct Case {
    const char* name;
    std::string props;
    int64_t cores, capacity, memoryMB, cpuUse, memUse;
  } cases[] = {
      {"64 GiB, 2 cores of 2500 MHz",
       Summary("<memorySize>68719476736</memorySize><cpuMhz>2500</cpuMhz><numCpuCores>2</numCpuCores>",
               "<overallCpuUsage>321</overallCpuUsage><overallMemoryUsage>4096</overallMemoryUsage>"),
       2, 5000, 65536, 321, 4096},
      {"less than one megabyte", Summary("<memorySize>1048575</memorySize>", ""), 0, 0, 0, 0, 0},
      {"capacity wraps in 32 bits",
       Summary("<cpuMhz>1073741824</cpuMhz><numCpuCores>5</numCpuCores>", ""), 5, 1073741824, 0, 0, 0},
      {"no hardware part", Prop("summary", "<quickStats><overallCpuUsage>7</overallCpuUsage></quickStats>"), 0, 0, 0,
       7, 0},
      {"nothing read", "", 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sm::PerformanceMetrics m = HostPerformance(HostObject(c.props));
    EXPECT_EQ(m.CPUCoresNum, c.cores);
    EXPECT_EQ(m.CPUTotalCapacity, c.capacity);
    EXPECT_EQ(m.MemoryTotalCapacityMB, c.memoryMB);
    EXPECT_EQ(m.CPUUtilization, c.cpuUse);
    EXPECT_EQ(m.MemoryUtilizationMB, c.memUse);
    // The summary has no source for the memory state or the averages, so they keep their defaults
    // here. ApplySamples fills them from the performance counters.
    EXPECT_EQ(m.MemoryState, "");
    EXPECT_EQ(m.MemoryActiveAverageMB, 0);
  }
}

TEST(HostConversions, SamplesStoreTheLastValueOfEachKnownCounter) {
  // Each entry is the counter name, its unit, the instance and the samples. The entries are
  // applied in list order, so the second network entry replaces the 10 of the first with 30; the
  // values are not added.
  EntityMetricSeries e;
  e.Series = {
      {"mem.active.average", "kiloBytes", "", {1024, 2048}},     // last value counts
      {"net.received.average", "kiloBytesPerSecond", "vmnic0", {10}},
      {"net.received.average", "kiloBytesPerSecond", "", {30}},  // a later instance wins
      {"mem.state.latest", "number", "", {}},                    // no sample: 0
      {"cpu.usage.average", "percent", "", {55}},                // not in the table
      {"", "", "", {99}},                                        // id the server did not list
  };
  sm::PerformanceMetrics m;
  // Version 7.0 decides the text for the memory state. The series without samples counts as 0,
  // which is "high", so an empty series still sets the field.
  ApplySamples(m, e, 7.0);
  // 2048 is the last memory sample and 2048 / 1024 = 2. The whole record is compared, so the 55 of
  // the counter outside the table and the 99 of the nameless one must not have been stored
  // anywhere.
  sm::PerformanceMetrics want;
  want.MemoryActiveAverageMB = 2;
  want.NetBytesRx = 30;
  want.MemoryState = "high";
  EXPECT_EQ(m, want);
}

TEST(HostConversions, ServicesOfTheHostConfiguration) {
  // The list is nested in an element of the same name, service inside service, and the conversion
  // has to go down both levels. The label becomes the name of the record, the key its description,
  // and the running flag is turned into "running" or "stopped".
  auto host = HostObject(Prop(
      "config", "<service><service><key>TSM-SSH</key><label>SSH</label><running>false</running></service>"
                "<service><key>ntpd</key><label>NTP Daemon</label><running>true</running></service></service>"));
  EXPECT_THAT(HostServices(host), ElementsAre(sm::Service{"SSH", "TSM-SSH", "stopped"},
                                              sm::Service{"NTP Daemon", "ntpd", "running"}));
  // A configuration without the service part, and below it a host without any configuration, both
  // give an empty list and no error.
  EXPECT_TRUE(HostServices(HostObject(Prop("config", "<product><name>x</name></product>"))).empty());
  EXPECT_TRUE(HostServices(HostObject("")).empty());
}

TEST(HostConversions, SensorsNumericThenStorageWithoutMemoryOrCpu) {
  // Two numeric sensors, one of them without a health state or unit, and one status entry each for
  // memory, CPU and storage. The labels differ from the keys in case, "Green" and "green", so the
  // result shows which of the two was taken. The unitModifier of -2 is there to show that the
  // reading is passed on as reported.
  const std::string runtime = Prop(
      "runtime",
      "<powerState>poweredOn</powerState><healthSystemRuntime><systemHealthInfo>"
      "<numericSensorInfo><name>Fan 1</name><healthState><label>Green</label><summary>ok</summary><key>green</key>"
      "</healthState><currentReading>4500</currentReading><unitModifier>-2</unitModifier><baseUnits>RPM</baseUnits>"
      "<sensorType>fan</sensorType></numericSensorInfo>"
      "<numericSensorInfo><name>Rollup</name><currentReading>0</currentReading><sensorType>system</sensorType>"
      "</numericSensorInfo>"
      "</systemHealthInfo><hardwareStatusInfo>"
      "<memoryStatusInfo><name>DIMM 1</name><status><key>green</key></status></memoryStatusInfo>"
      "<cpuStatusInfo><name>CPU 1</name><status><key>green</key></status></cpuStatusInfo>"
      "<storageStatusInfo><name>Disk 0</name><status><label>Yellow</label><key>yellow</key></status>"
      "</storageStatusInfo>"
      "</hardwareStatusInfo></healthSystemRuntime>");
  // Numeric sensors come first and storage follows; the memory and CPU entries are not converted.
  // The reading stays the text "4500" and is not scaled by the modifier. The fields a sensor does
  // not report become empty strings, so Rollup is kept even though it has no health state.
  std::vector<sm::Sensor> got = HostSensors(HostObject(runtime));
  EXPECT_THAT(got, ElementsAre(sm::Sensor{"Fan 1", "green", "fan", "4500", "RPM"},
                               sm::Sensor{"Rollup", "", "system", "0", ""},
                               sm::Sensor{"Disk 0", "yellow", "", "", ""}));
  // Reading only the parts of "runtime" the sensors come from gives the same sensors.
  EXPECT_EQ(HostSensors(HostObject(runtime, "host-1", {std::begin(kSensorPaths), std::end(kSensorPaths)})), got);
  // SensorsDump makes the list printable with "%#v". The text contains every field with its name,
  // including the empty ones, and puts quotes around the values.
  EXPECT_EQ(Sprintf("%#v", SensorsDump{got}),
            R"([]vmware.Sensor{vmware.Sensor{Name:"Fan 1", HealthStatus:"green", Type:"fan", CurrentReading:"4500", )"
            R"(BaseUnit:"RPM"}, vmware.Sensor{Name:"Rollup", HealthStatus:"", Type:"system", CurrentReading:"0", )"
            R"(BaseUnit:""}, vmware.Sensor{Name:"Disk 0", HealthStatus:"yellow", Type:"", CurrentReading:"", )"
            R"(BaseUnit:""}})");

  // The runtime was read here but has no health part, which gives an empty list just as a missing
  // property would.
  EXPECT_TRUE(HostSensors(HostObject(Prop("runtime", "<powerState>poweredOn</powerState>"))).empty());
  // An empty list is printed as a nil slice and not as a pair of empty braces.
  EXPECT_EQ(Sprintf("%#v", SensorsDump{{}}), "[]vmware.Sensor(nil)");
}

TEST(HostConversions, DatastoreSizesInMegabytes) {
  // The root needs no xsi declaration here, because Prop is called without an array type and so
  // writes no type attribute.
  auto got = vsphere::ParseObjectContents(
      "<r>" +
      Object("Datastore", "ds-1",
             Prop("summary", "<name>datastore1</name><capacity>1099511627776</capacity><freeSpace>536870912</freeSpace>"
                             "<type>VMFS</type><maintenanceMode>normal</maintenanceMode>")) +
      "</r>");
  ASSERT_TRUE(got.ok());
  // Bytes are divided by 1048576: 1099511627776 gives 1048576 MB and 536870912 gives 512 MB. The
  // maintenance mode is passed on as text, "normal" included.
  EXPECT_EQ(ConvertDatastore((*got)[0]), (sm::DataStore{"datastore1", 1048576, 512, "VMFS", 0, "normal"}));
}

TEST(HostConversions, EventKeepsTheServersZone) {
  // All nine decimals and the offset of -05:00 have to survive the conversion, so the time may be
  // neither rounded nor moved to UTC. The text also differs from the previous event's zone in
  // sign.
  auto v = vsphere::ParseValue(
      "<returnval><key>7</key><createdTime>2024-01-31T10:15:02.123456789-05:00</createdTime>"
      "<fullFormattedMessage>Host esx01 entered maintenance mode</fullFormattedMessage></returnval>");
  ASSERT_TRUE(v.ok());
  sm::Event e = ConvertEvent(*v);
  EXPECT_EQ(e.CreatedTimeUTC.RFC3339Nano(), "2024-01-31T10:15:02.123456789-05:00");
  EXPECT_EQ(e.Message, "Host esx01 entered maintenance mode");
  // The category is not filled from this event and stays empty.
  EXPECT_EQ(e.Category, "");
}

// --- calls against recorded answers -------------------------------------------------------------

// The perfCounter list of a server: the 13 monitored counters (ids 101..113) and one more.
std::string CounterList(bool without_memory_state = false) {
  // The position decides the id, counted from 101: the fourth name, mem.active.average, is 104,
  // and cpu.usage.average, which is not monitored, ends up as 114. The tests below rely on these
  // numbers, so a new name belongs at the end.
  const char* names[] = {"cpu.ready.summation",  "net.received.average", "net.transmitted.average",
                         "mem.active.average",   "mem.compressed.average", "mem.consumed.average",
                         "mem.overhead.average", "mem.shared.average",   "mem.swapin.average",
                         "mem.swapout.average",  "mem.swapused.average", "mem.vmmemctl.average",
                         "mem.state.latest",     "cpu.usage.average"};
  std::string items;
  int id = 101;
  for (std::string name : names) {
    // The id is taken before the skip, so leaving out the memory state leaves a gap at 113 and the
    // following counter keeps 114.
    int key = id++;
    if (without_memory_state && name == "mem.state.latest") continue;
    // The server describes a counter in three parts, so the name is cut at its first and last dot:
    // "mem.active.average" becomes group "mem", key "active" and rollup "average". The code under
    // test has to put them together again.
    auto dot1 = name.find('.');
    auto dot2 = name.rfind('.');
    items += "<PerfCounterInfo><key>" + std::to_string(key) + "</key><nameInfo><key>" +
             name.substr(dot1 + 1, dot2 - dot1 - 1) + "</key></nameInfo><groupInfo><key>" + name.substr(0, dot1) +
             "</key></groupInfo><unitInfo><key>kiloBytes</key></unitInfo><rollupType>" + name.substr(dot2 + 1) +
             "</rollupType><statsType>absolute</statsType></PerfCounterInfo>";
  }
  return SoapAnswer("RetrievePropertiesEx",
                    "<returnval>" + Object("PerformanceManager", "PerfMgr", Prop("perfCounter", items, "ArrayOfPerfCounterInfo")) +
                        "</returnval>");
}

// Each test gets its own transport and its own Monitoring object. The object lives for the whole
// test while connections come and go, which makes it possible to see what it keeps from one
// connection to the next.
class MonitoringCalls : public ::testing::Test {
 protected:
  // The login answers have to be in place before Connect is called, since connecting already sends
  // requests.
  void SetUp() override { fake->ServeLogin(); }

  std::unique_ptr<vsphere::Client> Connect() {
    // The client shares the transport with the fixture, so a test can change the answers and count
    // the requests after connecting. On failure the result is a null pointer, which callers check
    // before they use it.
    vsphere::Options o;
    o.Transport = fake;
    auto c = vsphere::Client::Connect(Context::Background(), "https://u:p@vc.example/sdk", o);
    EXPECT_TRUE(c.ok()) << c.error().Text();
    return c.ok() ? std::move(*c) : nullptr;
  }

  std::shared_ptr<FakeTransport> fake = std::make_shared<FakeTransport>();
  Monitoring monitoring;
};

TEST_F(MonitoringCalls, PerformanceQueryCarriesTheThirteenCounterIdsForEveryInstanceAndOneSample) {
  // This single answer serves the reading of the counter list; the ids in the query must come from
  // it.
  fake->OnBody("RetrievePropertiesEx", CounterList());
  fake->OnBody("QueryPerf",
               SoapAnswer("QueryPerf",
                          "<returnval xsi:type=\"PerfEntityMetric\"><entity type=\"HostSystem\">host-2</entity>"
                          "<sampleInfo><timestamp>2024-01-31T10:00:00Z</timestamp><interval>20</interval></sampleInfo>"
                          "<value xsi:type=\"PerfMetricIntSeries\"><id><counterId>104</counterId><instance></instance>"
                          "</id><value>2048</value></value>"
                          "<value xsi:type=\"PerfMetricIntSeries\"><id><counterId>999</counterId><instance>*</instance>"
                          "</id><value>1</value></value></returnval>"));
  auto conn = Connect();
  ASSERT_TRUE(conn);
  // Two hosts are asked about but the recorded answer has figures for host-2 alone, so the result
  // shows how a host without figures is treated.
  std::vector<vsphere::ObjectContent> hosts = {HostObject(""), HostObject("", "host-2")};
  auto got = monitoring.EntitiesMetrics(Context::Background(), *conn, hosts);
  ASSERT_TRUE(got.ok()) << got.error().Text();

  // Searches the recorded requests by their SOAP method, as the login and the counter list are
  // among them too.
  std::string body;
  for (const auto& r : fake->Requests()) {
    if (vmwp::testing::SoapMethod(r.Body) == "QueryPerf") body = r.Body;
  }
  // Builds the expected part with the ids 101 to 113 in ascending order, each with the instance
  // "*". The check compares text, so the order of the ids counts.
  std::string metrics;
  for (int id = 101; id <= 113; ++id) {
    metrics += "<metricId><counterId>" + std::to_string(id) + "</counterId><instance>*</instance></metricId>";
  }
  // The text runs from the first query into the beginning of the second, which shows that both
  // hosts are in the same request and in the order given.
  EXPECT_THAT(body, HasSubstr("<querySpec><entity type=\"HostSystem\">host-1</entity><maxSample>1</maxSample>" + metrics +
                              "<format>normal</format></querySpec><querySpec><entity type=\"HostSystem\">host-2"));
  // Counter 114 is on the server's list but not in the table, so it must not be asked for. The two
  // checks after it make sure that the query sets neither an interval nor a start time.
  EXPECT_THAT(body, Not(HasSubstr("<counterId>114</counterId>")));
  EXPECT_THAT(body, Not(HasSubstr("intervalId")));
  EXPECT_THAT(body, Not(HasSubstr("startTime")));

  // host-1 has no entry at all, not an empty one. The result therefore does not line up by index
  // with the hosts passed in and has to be matched by Entity.
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Entity, (vsphere::MoRef{"HostSystem", "host-2"}));
  ASSERT_EQ((*got)[0].Series.size(), 2u);
  EXPECT_EQ((*got)[0].Series[0].CounterName, "mem.active.average");
  EXPECT_EQ((*got)[0].Series[0].Unit, "kiloBytes");
  EXPECT_THAT((*got)[0].Series[0].Values, ElementsAre(2048));
  // The series of an id that is not on the list stays in the result. Its empty name is what makes
  // ApplySamples pass over it later.
  EXPECT_EQ((*got)[0].Series[1].CounterName, "") << "an id missing from the server's list has no name";
}

TEST_F(MonitoringCalls, CounterListIsReadOncePerServerAndAgainAfterARefusedQuery) {
  fake->OnBody("RetrievePropertiesEx", CounterList());
  // The handler below captures this flag by reference, so setting it changes the answers on
  // connections that already exist.
  std::atomic<bool> refuse{false};
  fake->On("QueryPerf", [&](const vsphere::HttpRequest&) -> Result<vsphere::HttpResponse> {
    if (refuse) return XmlResponse(SoapFault("A specified parameter was not correct: querySpec.metricId"), 500);
    return XmlResponse(SoapAnswer("QueryPerf", ""));
  });
  for (int i = 0; i < 3; ++i) {  // a new connection (login session) each time, as collections do
    auto conn = Connect();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(monitoring.EntitiesMetrics(Context::Background(), *conn, {HostObject("")}).ok());
  }
  // Three logins but one retrieval: the list is kept per server and not per session.
  EXPECT_EQ(fake->Count("RetrievePropertiesEx"), 1);
  EXPECT_EQ(monitoring.CachedServers(), 1u);

  // The refused query makes the kept list suspect, so it has to be read again. The count at the
  // end is 2, which means one more retrieval in total over the refused query and the one that
  // follows, not one for each.
  refuse = true;
  auto conn = Connect();
  auto failed = monitoring.EntitiesMetrics(Context::Background(), *conn, {HostObject("")});
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().Text(), HasSubstr("querySpec.metricId"));
  refuse = false;
  ASSERT_TRUE(monitoring.EntitiesMetrics(Context::Background(), *conn, {HostObject("")}).ok());
  EXPECT_EQ(fake->Count("RetrievePropertiesEx"), 2);
}

TEST_F(MonitoringCalls, ACounterUnknownToTheServerFailsTheQuery) {
  // The server's list is complete except for one monitored counter. The answer for the query is
  // set up all the same, so that a count of 0 below means the query was not sent and not that it
  // had no answer.
  fake->OnBody("RetrievePropertiesEx", CounterList(/*without_memory_state=*/true));
  fake->OnBody("QueryPerf", SoapAnswer("QueryPerf", ""));
  auto conn = Connect();
  ASSERT_TRUE(conn);
  auto got = monitoring.EntitiesMetrics(Context::Background(), *conn, {HostObject("")});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "performance counter \"mem.state.latest\" is not known to the server");
  // The missing counter is noticed while names are translated to ids, before anything is sent. The
  // incomplete list is not kept either, so a later call reads the list again.
  EXPECT_EQ(fake->Count("QueryPerf"), 0);
  EXPECT_EQ(monitoring.CachedServers(), 0u);
}

TEST_F(MonitoringCalls, DatastoresInTheHostsOrderAndTheListViewDestroyedOnEveryPath) {
  // The order of these references is the order the result must have.
  auto host = HostObject(Prop("datastore", "<ManagedObjectReference type=\"Datastore\">ds-1</ManagedObjectReference>"
                                           "<ManagedObjectReference type=\"Datastore\">ds-2</ManagedObjectReference>",
                              "ArrayOfManagedObjectReference"));
  const std::string ds1 = Object("Datastore", "ds-1", Prop("summary", "<name>one</name><capacity>1048576</capacity>"));
  const std::string ds2 = Object("Datastore", "ds-2", Prop("summary", "<name>two</name>"));
  // Each row provides its answer as a function, because the transport is created anew for every
  // row. The functions refer to ds1 and ds2, which therefore have to outlive the loop.
  struct Case {
    const char* name;
    std::function<Result<vsphere::HttpResponse>()> answer;
    const char* error;  // empty: success
  } cases[] = {
      {"server order differs from the host's",
       [&] { return Result<vsphere::HttpResponse>(XmlResponse(SoapAnswer("RetrievePropertiesEx", "<returnval>" + ds2 + ds1 + "</returnval>"))); },
       ""},
      {"retrieval refused",
       [&] { return Result<vsphere::HttpResponse>(XmlResponse(SoapFault("Permission to perform this operation was denied.", "NoPermission"), 500)); },
       "Permission to perform this operation was denied."},
      {"one datastore gone",
       [&] { return Result<vsphere::HttpResponse>(XmlResponse(SoapAnswer("RetrievePropertiesEx", "<returnval>" + ds1 + "</returnval>"))); },
       "datastore Datastore:ds-2: no summary returned"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh transport starts its request counts at 0, so each row can expect exactly one
    // DestroyView. It has to be replaced before Connect, which hands the current one to the
    // client, and it needs its login answers again because SetUp prepared just the first.
    fake = std::make_shared<FakeTransport>();
    fake->ServeLogin();
    fake->OnBody("CreateListView", SoapAnswer("CreateListView", "<returnval type=\"ListView\">session[1]lv-1</returnval>"));
    fake->OnBody("DestroyView", SoapAnswer("DestroyView", ""));
    fake->On("RetrievePropertiesEx", [&](const vsphere::HttpRequest&) { return c.answer(); });
    auto conn = Connect();
    ASSERT_TRUE(conn);
    auto got = monitoring.CollectDatastores(Context::Background(), *conn, host);
    // Checked before the rows divide into success and failure, so it holds for a refused retrieval
    // and an incomplete answer as well.
    EXPECT_EQ(fake->Count("DestroyView"), 1);
    // Tests the first character: an empty text means that the row expects success.
    if (*c.error) {
      ASSERT_FALSE(got.ok());
      EXPECT_THAT(got.error().Text(), HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Text();
    ASSERT_EQ(got->size(), 2u);
    // The server answered with ds-2 first, so the objects had to be put back into the host's
    // order. In the third row, with ds-2 missing from the answer, the whole call fails and the
    // object that did arrive is not returned.
    EXPECT_EQ(ConvertDatastore((*got)[0]).Name, "one");
    EXPECT_EQ(ConvertDatastore((*got)[1]).Name, "two");
    std::string create;
    for (const auto& r : fake->Requests()) {
      if (vmwp::testing::SoapMethod(r.Body) == "CreateListView") create = r.Body;
    }
    // The view has to be created with exactly the host's references, in their order, and not with
    // everything the server has.
    EXPECT_THAT(create, HasSubstr("<obj type=\"Datastore\">ds-1</obj><obj type=\"Datastore\">ds-2</obj>"));
  }
}

}  // namespace
}  // namespace vmwp::vmware
