// Host performance and generic performance counters: the conversions of samples, memory and
// datastores into the records, the records' JSON, the vSphere calls against recorded answers
// (what the queries carry, what is left behind on the server), the collectors' records when
// parts fail, and the counter configuration file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "common/json/json.h"
#include "support/fakes/capture_log.h"
#include "vmware/genericperformance/genericperformance.h"
#include "vmware/genericperformance/perf_cfg.h"
#include "vmware/performance/cpu/cpu.h"
#include "vmware/performance/memory/memory.h"
#include "vmware/performance/performance.h"
#include "vmware/performance/storage/storage.h"
#include "vsphere/client.h"
#include "vsphere/fake_transport.h"

namespace vmwp::vmware::performance {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using vmwp::testing::FakeTransport;
using vmwp::testing::SoapAnswer;
using vmwp::testing::SoapFault;
using vmwp::testing::XmlResponse;
namespace rp = resourceModel::performance;
namespace gen = resourceModel::performance::generic;

// The fixed collection time handed to the conversions. The expected JSON texts below spell out the
// same instant, so the number and those texts must change together.
const Time kNow = Time::FromUnix(1706695200);  // 2024-01-31T10:00:00Z

// Builds one property as the server sends it. The inner text goes in unescaped, so callers can
// pass nested elements. With an array_type the value carries an xsi:type attribute, and the
// enclosing document must then declare the xsi prefix, as Parse does.
std::string Prop(const std::string& name, const std::string& inner, const std::string& array_type = "") {
  std::string type = array_type.empty() ? "" : " xsi:type=\"" + array_type + "\"";
  return "<propSet><name>" + name + "</name><val" + type + ">" + inner + "</val></propSet>";
}
// Wraps already built properties into one managed object. Passing several Prop results joined
// together gives an object with several properties.
std::string Object(const std::string& type, const std::string& id, const std::string& props) {
  return "<objects><obj type=\"" + type + "\">" + id + "</obj>" + props + "</objects>";
}
// Runs the fragments through the client's own parser, so the conversions get objects of the shape
// a real answer gives. A parse failure is recorded as a test failure and an empty object is
// returned. ASSERT macros cannot be used here because the function returns a value.
vsphere::ObjectContent Parse(const std::string& type, const std::string& id, const std::string& props) {
  auto got = vsphere::ParseObjectContents(
      "<r xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">" + Object(type, id, props) + "</r>");
  EXPECT_TRUE(got.ok()) << got.error().Text();
  return got.ok() && !got->empty() ? (*got)[0] : vsphere::ObjectContent();
}
// The fixed id host-1 is also the entity that PerfAnswer reports and the one the expected query
// texts name. Changing it in one place breaks the match in the others.
vsphere::ObjectContent Host(const std::string& props) { return Parse("HostSystem", "host-1", props); }
// Only the address is filled in, because the collectors' log lines quote it and the tests look for
// it there.
model::Host ManagedAt(const std::string& address) {
  model::Host h;
  h.Address = address;
  return h;
}

// Marshals a record and parses it back, so a test can look at single keys without fixing the whole
// text. If marshalling fails, the failure is recorded and "null" is parsed, which avoids an
// exception from reading an empty text.
template <typename T>
nlohmann::json J(const T& v) {
  auto s = json::Marshal(v);
  EXPECT_TRUE(s.ok()) << s.error().Text();
  return nlohmann::json::parse(s.ok() ? *s : "null");
}

// The arguments that vary most come first, so their order differs from that of the MetricSeries
// members: name, unit, instance, values. With the default unit of percent a sample counts
// hundredths, so 2500 means 25 percent.
cpu::MetricSeries Series(std::string instance, std::vector<int64_t> values, std::string unit = "percent",
                         std::string name = "cpu.usage.none") {
  return cpu::MetricSeries{std::move(name), std::move(unit), std::move(instance), std::move(values)};
}

// --- conversions ------------------------------------------------------------------------------

TEST(ProcessorConversions, SeriesValueReadsTheSamplesAsOneNumber) {
  // Percent samples are divided by 100, so 1534 becomes 15.34, while other units pass through
  // unchanged. A value is read only when the series holds exactly one sample; none or two give 0
  // whatever the unit.
  struct Case {
    const char* name;
    cpu::MetricSeries s;
    double want;
  } cases[] = {
      {"hundredths of a percent", Series("", {1534}), 15.34},
      {"rounded to two decimals", Series("", {5}), 0.05},
      {"negative", Series("", {-150}), -1.5},
      {"other units as whole numbers", Series("", {42}, "kiloBytes"), 42},
      {"no sample", Series("", {}), 0},
      {"two samples are not one number", Series("", {1000, 2000}), 0},
      {"two samples of another unit", Series("", {1, 2}, "number"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(cpu::SeriesValue(c.s), c.want);
  }
}

TEST(ProcessorConversions, OverallAndPerCpuUtilisation) {
  auto got = cpu::calculateProcessorsPerformance(
      {Series("", {2500}), Series("0", {3000}), Series("1", {2017})}, kNow);
  ASSERT_EQ(got.size(), 1u);
  // The series with the empty instance name is the total and becomes the record's own metric: 2500
  // / 100 = 25. The named instances become cores.
  const rp::PerformanceProcessors& p = got[0];
  EXPECT_DOUBLE_EQ(p.Metric.PercentUtil, 25);
  ASSERT_EQ(p.CPUs.size(), 1u);
  // The named instances are all gathered under a single entry, cpu0, however many there are. Its
  // core count is the number of those instances, and its metric is the total's, the same as the
  // record's.
  const rp::PerformanceProcessor& cpu0 = p.CPUs[0];
  EXPECT_EQ(cpu0.Name, "cpu0");
  EXPECT_EQ(cpu0.NumOfCores, 2);
  EXPECT_EQ(cpu0.Metric, p.Metric);
  ASSERT_EQ(cpu0.Cores.size(), 2u);
  EXPECT_EQ(cpu0.Cores[0].Name, "core0");
  EXPECT_EQ(cpu0.Cores[0].Index, 0);
  EXPECT_DOUBLE_EQ(cpu0.Cores[0].Metric.PercentUtil, 30);
  EXPECT_EQ(cpu0.Cores[1].Name, "core1");
  EXPECT_EQ(cpu0.Cores[1].Index, 1);
  // 2017 hundredths give 20.17, so the fraction survives the conversion.
  EXPECT_DOUBLE_EQ(cpu0.Cores[1].Metric.PercentUtil, 20.17);

  // The aggregate over all instances ("*", as some servers answer) is a core whose index does
  // not read as a number; an instance sent after the total still counts as a core.
  auto star = cpu::calculateProcessorsPerformance({Series("*", {700}), Series("12", {100})}, kNow);
  // Both series have a name, so both are cores and neither supplies the total.
  ASSERT_EQ(star[0].CPUs[0].Cores.size(), 2u);
  EXPECT_EQ(star[0].CPUs[0].Cores[0].Name, "core*");
  EXPECT_EQ(star[0].CPUs[0].Cores[0].Index, 0);
  // The index is read from the instance name "12" and is not the position in the list, which would
  // be 1.
  EXPECT_EQ(star[0].CPUs[0].Cores[1].Index, 12);
  EXPECT_DOUBLE_EQ(star[0].Metric.PercentUtil, 0) << "no total was sent";

  // Without any series there is still one record with its cpu0 entry, so readers can index into
  // it. The core list is written as an empty array and not as null.
  auto none = cpu::calculateProcessorsPerformance({}, kNow);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(J(none[0])["cpus"][0]["cores"], nlohmann::json::array());
  EXPECT_EQ(J(none[0])["cpus"][0]["numOfCores"], 0);
}

TEST(MemoryConversions, PhysicalMemoryInBytes) {
  struct Case {
    const char* name;
    std::string props;
    bool present;
    // The usage arrives in MB and is reported in bytes: 16384 * 1048576 = 17179869184. Available
    // is the total minus that: 68719476736 - 17179869184 = 51539607552.
    int64_t total, inUse, available;
  } cases[] = {
      {"64 GiB with 16384 MB in use",
       Prop("hardware", "<memorySize>68719476736</memorySize>") +
           Prop("summary", "<quickStats><overallMemoryUsage>16384</overallMemoryUsage></quickStats>"),
       true, 68719476736, 17179869184, 51539607552},
      {"without summary nothing is in use", Prop("hardware", "<memorySize>1048576</memorySize>"), true, 1048576, 0,
       1048576},
      {"without hardware no record",
       Prop("summary", "<quickStats><overallMemoryUsage>16</overallMemoryUsage></quickStats>"), false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = memory::GetMemory(Host(c.props), kNow);
    // The total comes from the hardware property, so without it the result is an empty list and
    // not a record of zeros. A missing summary only leaves the usage at 0.
    if (!c.present) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].PhysicalTotalBytes, c.total);
    EXPECT_EQ(got[0].PhysicalInUseBytes, c.inUse);
    EXPECT_EQ(got[0].PhysicalAvailableBytes, c.available);
  }
}

TEST(StorageConversions, UsedSpaceNeverNegative) {
  struct Case {
    const char* name;
    std::string summary;
    // Used is capacity minus free space with a floor of 0: 100 - 30 = 70, but 100 - 120 gives 0
    // instead of -20. The reported free space stays 120 in that case, as the server sent it.
    int64_t total, free, used;
  } cases[] = {
      {"free below capacity", "<name>ds1</name><capacity>100</capacity><freeSpace>30</freeSpace>", 100, 30, 70},
      {"free above capacity", "<name>ds1</name><capacity>100</capacity><freeSpace>120</freeSpace>", 100, 120, 0},
      {"full", "<name>ds1</name><capacity>100</capacity><freeSpace>0</freeSpace>", 100, 0, 100},
      {"no summary", "", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The index 3 has no link to the data; it shows that the caller's index is taken over as
    // given. In the last case the summary property is present but has nothing in it, and the sizes
    // then read as 0.
    auto p = storage::Partition(Parse("Datastore", "ds-1", Prop("summary", c.summary)), 3, kNow);
    EXPECT_EQ(p.Index, 3);
    EXPECT_EQ(p.Metric.TotalSpaceBytes, c.total);
    EXPECT_EQ(p.Metric.FreeSpaceBytes, c.free);
    EXPECT_EQ(p.Metric.UsedSpaceBytes, c.used);
  }
}

// The whole record as the core reads it: every key written, lists never set as null.
TEST(PerformanceRecords, CollectionJSON) {
  rp::PerformanceCollection r;
  r.CreateTimeUTC = kNow;
  r.CreatedBy = rp::kCreatedBy;
  r.Name = r.Type = "performanceCollection";
  // One total and one core, so the expected text below holds numOfCores 1 and a single entry under
  // cores.
  r.Processors = cpu::calculateProcessorsPerformance({Series("", {2500}), Series("0", {3000})}, kNow);
  // 1 MB in use of 2097152 bytes leaves 1048576 both in use and available, the two figures
  // expected below.
  r.Memory = memory::GetMemory(
      Host(Prop("hardware", "<memorySize>2097152</memorySize>") +
           Prop("summary", "<quickStats><overallMemoryUsage>1</overallMemoryUsage></quickStats>")),
      kNow);
  // The nesting has three levels: the record's list of storages, the list inside each of them, and
  // the partitions. The middle level carries zero sizes of its own; the partition's 30, 70 and 100
  // are not added up into it.
  r.Storages = {storage::Storages(
      {storage::Partition(Parse("Datastore", "ds-1", Prop("summary", "<name>ds1</name><capacity>100</capacity>"
                                                                     "<freeSpace>30</freeSpace>")),
                          0, kNow)},
      kNow)};

  // T and ids are runs of keys that recur at several levels of the record. The comparison is on
  // the text, so the order of keys inside these pieces matters as much as their values.
  const std::string T = R"("createTimeUTC":"2024-01-31T10:00:00Z","createdBy":"/agent/plugin/vmware")";
  const std::string ids = R"("endpointID":"","partnerID":"","clientID":"","siteID":"")";
  // The value is passed as text because the form is checked too: 25 percent must be written as 25,
  // without a decimal point.
  auto cpuMetric = [](const std::string& util) {
    return R"({"numOfProcesses":0,"percentIOTime":0,"percentIdleTime":0,"percentInterruptTime":0,)"
           R"("percentSystemTime":0,"percentUserTime":0,"percentUtil":)" +
           util + R"(,"interruptsPerSec":0,"processorQueueLength":0})";
  };
  // Only the three size keys differ between the storage and its partition, and they sit just
  // before the last key. That is why they are passed in as a ready piece of JSON.
  auto diskMetric = [](const std::string& sizes) {
    return R"({"idleTime":0,"writeCompleted":0,"writeTimeMs":0,"avgDiskWriteQueueLength":0,"avgDiskSecPerWrite":0,)"
           R"("readCompleted":0,"readTimeMs":0,"avgDiskReadQueueLength":0,"avgDiskSecPerRead":0,)" +
           sizes + R"(,"diskTimeTotal":0})";
  };
  // The parts this test does not fill show their unset form: network, processes and pagingFiles
  // are null, and the paging file, which is an object and not a list, is written with empty names
  // and the zero time of year 1.
  const std::string want =
      "{" + T + R"(,"name":"performanceCollection","type":"performanceCollection",)" + ids +
      R"(,"processors":[{)" + T + R"(,"index":0,"name":"processors","type":"performanceProcessors",)" + ids +
      R"(,"metric":)" + cpuMetric("25") + R"(,"cpus":[{"cores":[{)" + T + R"(,"index":0,"name":"core0","metric":)" +
      cpuMetric("30") + R"(,"type":"performanceProcessorCore"}],)" + T +
      R"(,"index":0,"name":"cpu0","numOfCores":1,"metric":)" + cpuMetric("25") +
      R"(,"processorQueueLength":0,"type":"performanceProcessor"}]}],"memory":[{)" + T +
      R"(,"index":0,"name":"memory","type":"performanceMemory",)" + ids +
      R"(,"physicalTotalBytes":2097152,"physicalInUseBytes":1048576,"physicalAvailableBytes":1048576,)"
      R"("virtualTotalBytes":0,"virtualInUseBytes":0,"virtualAvailableBytes":0,"percentCommittedInUseBytes":0,)"
      R"("committedBytes":0,"freeSystemPageTableEntriesBytes":0,"poolNonPagedBytes":0,"pagesPerSecondBytes":0,)"
      R"("swapinPerSecondBytes":0,"swapoutPerSecondBytes":0,"pagesOutputPerSec":0,"memoryBuffersInBytes":0,)"
      R"("memoryCachedInBytes":0,"memorySharedInBytes":0}],"storages":[{)" + T + R"(,"name":"storage","type":"",)" +
      ids + R"(,"storages":[{)" + T + R"(,"index":0,"name":"","type":"performanceStorage","metric":)" +
      diskMetric(R"("freeSpaceBytes":0,"usedSpaceBytes":0,"totalSpaceBytes":0)") + R"(,"partitions":[{)" + T +
      R"(,"index":0,"name":"ds1","type":"performanceStoragePartition","fileSystem":"","mounted":false,)"
      R"("mountPoint":"","driveType":0,"metric":)" +
      diskMetric(R"("freeSpaceBytes":30,"usedSpaceBytes":70,"totalSpaceBytes":100)") +
      R"(}]}]}],"network":null,"processes":null,"pagingfile":{)" + ids +
      R"(,"name":"","createTimeUTC":"0001-01-01T00:00:00Z","createdBy":"","metric":{"percentUsage":0,)"
      R"("percentPeakUsage":0},"pagingFiles":null}})";
  auto got = json::Marshal(r);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, want);

  // What failed collections leave: empty processor and memory lists, no storages at all.
  rp::PerformanceCollection failed;
  // A default-constructed record stands for one in which no part could be collected.
  nlohmann::json f = J(failed);
  EXPECT_EQ(f["processors"], nlohmann::json::array());
  EXPECT_EQ(f["memory"], nlohmann::json::array());
  // The contains check has to come first. Indexing a non-const JSON object with a missing key
  // inserts a null, so is_null alone would also hold for a record that leaves the key out.
  EXPECT_TRUE(f.contains("storages") && f["storages"].is_null());
  // A storage built from no partitions is something else than no storage at all: the two outer
  // levels are there and only the innermost list is empty.
  EXPECT_EQ(J(storage::Storages({}, kNow))["storages"][0]["partitions"], nlohmann::json::array());
}

// --- generic counters -----------------------------------------------------------------------

model::PerformancePaths Entry(std::string object, std::string counter, std::string instance = "*") {
  model::PerformancePaths p;
  p.Type = "host";
  p.Path = model::Path{std::move(object), std::move(counter), std::move(instance), "int"};
  return p;
}

TEST(GenericCounters, SeriesGroupedByConfiguredObjectAndCounter) {
  // The order is deliberately mixed: cpu series stand before and after the mem one, cpu.ready
  // comes last, one series has no sample and the first has two. The expected results depend on
  // this order and on 99 being ignored.
  const std::vector<cpu::MetricSeries> series = {
      Series("", {2500, 99}, "percent", "cpu.usage.average"),
      Series("0", {3000}, "percent", "cpu.usage.average"),
      Series("", {4096}, "kiloBytes", "mem.active.average"),
      Series("1", {2017}, "percent", "cpu.usage.average"),
      Series("vmnic0", {}, "kiloBytesPerSecond", "net.usage.average"),
      Series("", {7}, "number", "cpu.ready.summation"),
  };
  // Builds an expected instance with the sample as sent. Unlike the processor record, generic
  // counters are not divided by 100, so 2500 stays 2500 although its unit is percent.
  auto inst = [](std::string name, int64_t v) { return gen::Instance{std::move(name), gen::Value{1, v, 0, ""}}; };
  // A series name is matched as object, a dot, then the counter, and the counter keeps its own
  // dot: "cpu.usage.average" belongs to object "cpu" and counter "usage.average". The second case
  // configures net first and cpu last, yet the result starts with cpu because the order follows
  // the series. The net series without a sample is still reported, with the value 0.
  struct Case {
    const char* name;
    std::vector<model::PerformancePaths> paths;
    std::vector<gen::Object> want;
  } cases[] = {
      {"one counter, every instance in server order, the first sample as sent",
       {Entry("cpu", "usage.average")},
       {{"cpu", {{"usage.average", {inst("", 2500), inst("0", 3000), inst("1", 2017)}, std::nullopt}}}}},
      {"objects in the order their first series came, counters under their object",
       {Entry("net", "usage.average"), Entry("mem", "active.average"), Entry("cpu", "ready.summation"),
        Entry("cpu", "usage.average")},
       {{"cpu",
         {{"usage.average", {inst("", 2500), inst("0", 3000), inst("1", 2017)}, std::nullopt},
          {"ready.summation", {inst("", 7)}, std::nullopt}}},
        {"mem", {{"active.average", {inst("", 4096)}, std::nullopt}}},
        {"net", {{"usage.average", {inst("vmnic0", 0)}, std::nullopt}}}}},
      {"entries without object or counter are ignored",
       {Entry("cpu", ""), Entry("", "usage.average")},
       {}},
      {"the lookup uses the name as written, white space included",
       {Entry(" cpu", "usage.average"), Entry("mem", "active.average ")},
       {}},
      {"a counter configured twice reports once", {Entry("mem", "active.average"), Entry("mem", "active.average")},
       {{"mem", {{"active.average", {inst("", 4096)}, std::nullopt}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole object list is compared, so order, instance names and values all count, and an
    // ignored entry must not leave an empty object behind.
    EXPECT_EQ(cpu::populateGenericMetrics(c.paths, series).Objects, c.want);
  }
}

TEST(GenericCounters, RecordJSONLeavesOutWhatIsEmpty) {
  gen::Performance p;
  p.CreateTimeUTC = kNow;
  // The first instance has the empty name of the total and the counter has no value of its own.
  // The expected text therefore has no name key for that instance and no key for the missing
  // value, while the zero members inside a value are written.
  p.Objects = {{"cpu", {{"usage.average", {{"", {1, 2500, 0, ""}}, {"0", {1, 3000, 0, ""}}}, std::nullopt}}}};
  auto got = json::Marshal(p);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got,
            R"({"createTimeUTC":"2024-01-31T10:00:00Z","object":[{"name":"cpu","counters":[{"name":"usage.average",)"
            R"("instances":[{"value":{"type":1,"valueInt64":2500,"valueFloat64":0,"valueString":""}},)"
            R"({"name":"0","value":{"type":1,"valueInt64":3000,"valueFloat64":0,"valueString":""}}]}]}]})");
  // A default record keeps only its time, even though that is the zero time. The object list is
  // left out completely and does not appear as null or an empty array.
  EXPECT_EQ(*json::Marshal(gen::Performance{}), R"({"createTimeUTC":"0001-01-01T00:00:00Z"})");
}

// --- calls against recorded answers -------------------------------------------------------------

struct Counter {
  // The number by which queries and sampled series refer to the counter. A Sampled entry is tied
  // to a name through it.
  int key;
  std::string name;  // group.name.rollup
  std::string unit;
};
// The counters the fake server knows unless a test replaces them. The expected query texts use
// these keys: 1 for cpu.usage.none, 2 for cpu.usage.average and 24 for mem.active.average.
const std::vector<Counter> kCounters = {
    {1, "cpu.usage.none", "percent"},
    {2, "cpu.usage.average", "percent"},
    {24, "mem.active.average", "kiloBytes"},
    {6, "cpu.ready.summation", "millisecond"},
};

// Writes the performance manager's counter list as the server would answer it. The server sends
// the three parts of a name separately, so each name is cut at its first and last dot. A name
// needs both dots for this to work.
std::string CounterList(const std::vector<Counter>& counters) {
  std::string items;
  for (const Counter& c : counters) {
    auto dot1 = c.name.find('.');
    auto dot2 = c.name.rfind('.');
    // For "cpu.usage.none" the dots are at 3 and 9: the group is the first 3 characters, the name
    // is the 9 - 3 - 1 = 5 characters from position 4, and the rollup is what follows position 9.
    items += "<PerfCounterInfo><key>" + std::to_string(c.key) + "</key><nameInfo><key>" +
             c.name.substr(dot1 + 1, dot2 - dot1 - 1) + "</key></nameInfo><groupInfo><key>" + c.name.substr(0, dot1) +
             "</key></groupInfo><unitInfo><key>" + c.unit + "</key></unitInfo><rollupType>" + c.name.substr(dot2 + 1) +
             "</rollupType><statsType>rate</statsType></PerfCounterInfo>";
  }
  return SoapAnswer("RetrievePropertiesEx",
                    "<returnval>" +
                        Object("PerformanceManager", "PerfMgr", Prop("perfCounter", items, "ArrayOfPerfCounterInfo")) +
                        "</returnval>");
}

// A QueryPerf answer for host-1: (counter id, instance, samples) per series.
struct Sampled {
  int key;
  std::string instance;
  std::vector<int64_t> values;
};
// The entity and the sampling time are the same in each answer; only the series vary. An empty
// list still gives an answer for the host, which differs from the answer without any returnval
// that one of the generic tests uses.
std::string PerfAnswer(const std::vector<Sampled>& series) {
  std::string inner =
      "<returnval xsi:type=\"PerfEntityMetric\"><entity type=\"HostSystem\">host-1</entity>"
      "<sampleInfo><timestamp>2024-01-31T10:00:00Z</timestamp><interval>20</interval></sampleInfo>";
  for (const Sampled& s : series) {
    // Two kinds of value element are nested here: the outer one, marked with its type, is the
    // series, and the plain ones inside it are its samples.
    inner += "<value xsi:type=\"PerfMetricIntSeries\"><id><counterId>" + std::to_string(s.key) +
             "</counterId><instance>" + s.instance + "</instance></id>";
    for (int64_t v : s.values) inner += "<value>" + std::to_string(v) + "</value>";
    inner += "</value>";
  }
  return SoapAnswer("QueryPerf", inner + "</returnval>");
}

class PerformanceCalls : public ::testing::Test {
 protected:
  // Sets up the fake server and connects to it. Tests that run several cases call this again after
  // putting a new FakeTransport in place, so that answers and request counts of one case do not
  // reach the next.
  void SetUp() override {
    fake->ServeLogin();
    fake->OnBody("CreateListView", SoapAnswer("CreateListView", "<returnval type=\"ListView\">session[1]lv-1</returnval>"));
    fake->OnBody("DestroyView", SoapAnswer("DestroyView", ""));
    // Property reads: the counter list of the performance manager, or one datastore.
    fake->On("RetrievePropertiesEx", [this](const vsphere::HttpRequest& r) -> Result<vsphere::HttpResponse> {
      // The handler reads the fixture's members when a request arrives and not when it is
      // registered, so a test can change counters, countersRefused or datastores after SetUp. The
      // angle brackets make the search match the complete id: ">ds-1<" is not found in a request
      // for ds-10.
      if (r.Body.find(">PerfMgr<") != std::string::npos) {
        if (countersRefused) return XmlResponse(SoapFault("Permission denied.", "NoPermission"), 500);
        return XmlResponse(CounterList(counters));
      }
      for (const auto& [id, summary] : datastores) {
        if (r.Body.find(">" + id + "<") == std::string::npos) continue;
        // An empty summary marks a datastore whose read fails, as happens when it is removed
        // between listing and reading.
        if (summary.empty()) return XmlResponse(SoapFault("The object has already been deleted.", "ManagedObjectNotFound"), 500);
        return XmlResponse(SoapAnswer("RetrievePropertiesEx", "<returnval>" +
                                                                  Object("Datastore", id, Prop("summary", summary)) +
                                                                  "</returnval>"));
      }
      // A read that no branch expects gets a fault instead of an empty answer, so an unplanned
      // request does not pass for an object without properties.
      return XmlResponse(SoapFault("unexpected read"), 500);
    });
    // Comes last because connecting already talks to the fake, which needs the login answers
    // registered above.
    conn = Connect();
  }

  // Records a failed connection and returns null, since a function with a return value cannot use
  // ASSERT. The tests therefore check conn before they dereference it.
  std::unique_ptr<vsphere::Client> Connect() {
    vsphere::Options o;
    o.Transport = fake;
    auto c = vsphere::Client::Connect(Context::Background(), "https://u:p@vc.example/sdk", o);
    EXPECT_TRUE(c.ok()) << c.error().Text();
    return c.ok() ? std::move(*c) : nullptr;
  }
  // Goes through all recorded requests and keeps the last one of the method. The result is empty
  // if the method was never called, so a HasSubstr check on it then fails.
  std::string LastBody(const std::string& method) const {
    std::string body;
    for (const auto& r : fake->Requests())
      if (vmwp::testing::SoapMethod(r.Body) == method) body = r.Body;
    return body;
  }
  // A host system with `ids` as its datastores and 64 GiB of memory.
  vsphere::ObjectContent HostWithDatastores(const std::vector<std::string>& ids) const {
    std::string refs;
    for (const auto& id : ids) refs += "<ManagedObjectReference type=\"Datastore\">" + id + "</ManagedObjectReference>";
    // There is no summary property, so the memory record made from this host reports nothing in
    // use.
    return Host(Prop("datastore", refs, "ArrayOfManagedObjectReference") +
                Prop("hardware", "<memorySize>68719476736</memorySize>"));
  }

  // Shared with the client through its options, so answers registered by a test after connecting
  // are still the ones the client gets, and its requests can be counted here.
  std::shared_ptr<FakeTransport> fake = std::make_shared<FakeTransport>();
  std::vector<Counter> counters = kCounters;
  bool countersRefused = false;
  std::vector<std::pair<std::string, std::string>> datastores;  // id, summary ("" : the read fails)
  std::unique_ptr<vsphere::Client> conn;
  // The first member goes to the code under test, the second holds the lines it wrote.
  std::pair<logger::Log*, std::shared_ptr<fakes::CaptureWriter>> log = fakes::CaptureLogger();
};

TEST_F(PerformanceCalls, ProcessorQuerySamplesTheHostOnTheRealTimeIntervalForEveryInstance) {
  fake->OnBody("QueryPerf", PerfAnswer({{1, "", {2500}}, {1, "0", {3000}}, {1, "1", {2017}}}));
  ASSERT_TRUE(conn);
  cpu::MetricsService met(*log.first);
  auto got = met.EntitiesMetrics(Context::Background(), *conn, Host(""));
  ASSERT_TRUE(got.ok()) << got.error().Text();

  // The query is compared as one connected piece of text, which fixes the order of the elements as
  // well as their values. The entity is the host's own id and the single counter is key 1,
  // cpu.usage.none.
  EXPECT_THAT(LastBody("QueryPerf"),
              HasSubstr("<querySpec><entity type=\"HostSystem\">host-1</entity><maxSample>1</maxSample>"
                        "<metricId><counterId>1</counterId><instance>*</instance></metricId>"
                        "<intervalId>20</intervalId></querySpec>"));
  // One request covers all instances; the cores are not asked for one by one.
  EXPECT_EQ(fake->Count("QueryPerf"), 1);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_DOUBLE_EQ((*got)[0].Metric.PercentUtil, 25);
  EXPECT_EQ((*got)[0].CPUs[0].NumOfCores, 2);
  EXPECT_DOUBLE_EQ((*got)[0].CPUs[0].Cores[1].Metric.PercentUtil, 20.17);
}

TEST_F(PerformanceCalls, ProcessorCounterUnknownOrQueryRefusedIsAnError) {
  struct Case {
    const char* name;
    std::vector<Counter> counters;
    bool refuseQuery;
    const char* error;
    // A counter missing from the server's list must be noticed before sampling, so the first case
    // expects no QueryPerf at all. The refused query is sent once and not repeated.
    int queries;
  } cases[] = {
      {"server without cpu.usage.none", {{2, "cpu.usage.average", "percent"}}, false,
       "counter \"cpu.usage.none\" not found", 0},
      {"query refused", kCounters, true, "A specified parameter was not correct", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Setting the counters after SetUp is early enough, because the handler looks at them only
    // when the counter list is requested.
    counters = c.counters;
    if (c.refuseQuery)
      fake->OnBody("QueryPerf", SoapFault("A specified parameter was not correct: querySpec.interval"), 500);
    ASSERT_TRUE(conn);
    cpu::MetricsService met(*log.first);
    auto got = met.EntitiesMetrics(Context::Background(), *conn, Host(""));
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error().Text(), HasSubstr(c.error));
    EXPECT_EQ(fake->Count("QueryPerf"), c.queries);
    // The next round's SetUp registers its answers on this fresh transport and connects through
    // it, so its QueryPerf count starts at 0 and the refusal does not carry over.
    fake = std::make_shared<FakeTransport>();
  }
}

TEST_F(PerformanceCalls, DatastoresReadInTheHostsOrderAndTheViewDestroyedOnEveryPath) {
  struct Case {
    const char* name;
    // In the first case the server's data lists ds-2 first while the host refers to ds-1 first.
    // The expected names follow the host's references.
    std::vector<std::pair<std::string, std::string>> datastores;
    std::vector<std::string> refs;
    const char* error;  // empty: success
    std::vector<std::string> names;
    // The number expected for both CreateListView and DestroyView. Equal counts show that a view
    // made for the reads is removed again, also when a read fails halfway.
    int views;
  } cases[] = {
      {"two datastores",
       {{"ds-2", "<name>two</name><capacity>100</capacity><freeSpace>120</freeSpace>"},
        {"ds-1", "<name>one</name><capacity>2000</capacity><freeSpace>500</freeSpace>"}},
       {"ds-1", "ds-2"},
       "",
       {"one", "two"},
       1},
      {"the second read fails", {{"ds-1", "<name>one</name>"}, {"ds-2", ""}}, {"ds-1", "ds-2"},
       "The object has already been deleted.", {}, 1},
      {"no datastore: no view", {}, {}, "", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake = std::make_shared<FakeTransport>();
    SetUp();
    datastores = c.datastores;
    ASSERT_TRUE(conn);
    storage::DatastoreService ds;
    auto host = HostWithDatastores(c.refs);
    auto got = ds.CollectDatastoreInfo(Context::Background(), *conn, host.Refs("datastore"));
    EXPECT_EQ(fake->Count("CreateListView"), c.views);
    EXPECT_EQ(fake->Count("DestroyView"), c.views);
    // The error is a C string, so this looks at its first character: an empty text means success
    // is expected.
    if (*c.error) {
      ASSERT_FALSE(got.ok());
      EXPECT_THAT(got.error().Text(), HasSubstr(c.error));
      // One failed read makes the whole result an error. The datastore read before it is not
      // returned, so there is nothing further to check.
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Text();
    ASSERT_EQ(got->size(), 1u);
    // Without any datastore the call still succeeds with one record, whose storage has an empty
    // partition list.
    const auto& partitions = (*got)[0].Storages.at(0).Partitions;
    std::vector<std::string> names;
    for (const auto& p : partitions) names.push_back(p.Name);
    EXPECT_EQ(names, c.names);
    // Partitions are numbered from 0 in the order of the host's references.
    for (size_t i = 0; i < partitions.size(); ++i) EXPECT_EQ(partitions[i].Index, static_cast<int64_t>(i));
    if (partitions.size() == 2) {
      // 2000 - 500 = 1500 for "one"; for "two" the free space of 120 exceeds the capacity of 100
      // and the result is 0.
      EXPECT_EQ(partitions[0].Metric.UsedSpaceBytes, 1500);
      EXPECT_EQ(partitions[1].Metric.UsedSpaceBytes, 0);
    }
  }
}

TEST_F(PerformanceCalls, CollectionRecordWithEveryPart) {
  fake->OnBody("QueryPerf", PerfAnswer({{1, "", {1534}}, {1, "0", {1534}}}));
  datastores = {{"ds-1", "<name>one</name><capacity>100</capacity><freeSpace>40</freeSpace>"}};
  ASSERT_TRUE(conn);
  // A named object declared before the collector, so it lives longer than the collector that is
  // given it.
  const auto host = HostWithDatastores({"ds-1"});
  fullPerformance collector(log.first);
  // Has to come before GetData, which takes no more than the transaction id: the connection, the
  // address used in log lines and the host system come in through this call.
  collector.SetAttribute(Context::Background(), *conn, ManagedAt("10.0.0.5"), host, {});
  const std::string text = *collector.GetData("tx-1").Marshal();
  nlohmann::json got = nlohmann::json::parse(text);

  EXPECT_THAT(text, ::testing::StartsWith(R"({"isVCenter":true,"createTimeUTC":)"))
      << "the envelope's member comes first, the record's members at the same level";
  EXPECT_EQ(got["isVCenter"], true);
  EXPECT_EQ(got["name"], "performanceCollection");
  EXPECT_EQ(got["processors"][0]["metric"]["percentUtil"], 15.34);
  EXPECT_EQ(got["memory"][0]["physicalTotalBytes"], 68719476736);
  // 100 - 40 = 60, which shows that the datastore went through the same conversion as in the
  // storage tests above.
  EXPECT_EQ(got["storages"][0]["storages"][0]["partitions"][0]["metric"]["usedSpaceBytes"], 60);
  EXPECT_THAT(got["createTimeUTC"].get<std::string>(), ::testing::EndsWith("Z"));
  // The collector takes its own time, so no exact value can be expected. What is checked is that
  // the time is in UTC form and is not the zero time of an unset record.
  EXPECT_NE(got["createTimeUTC"], "0001-01-01T00:00:00Z");
  EXPECT_FALSE(log.second->Has("Error in getting"));
}

TEST_F(PerformanceCalls, CollectionRecordWhenCountersAndDatastoresFail) {
  // Both remote parts are made to fail in one run: the counter list is refused and the datastore
  // read gets a fault. Neither failure may stop the other part or the record itself.
  countersRefused = true;
  datastores = {{"ds-1", ""}};
  ASSERT_TRUE(conn);
  const auto host = HostWithDatastores({"ds-1"});
  fullPerformance collector(log.first);
  collector.SetAttribute(Context::Background(), *conn, ManagedAt("10.0.0.5"), host, {});
  nlohmann::json got = nlohmann::json::parse(*collector.GetData("tx-2").Marshal());

  EXPECT_EQ(got["processors"], nlohmann::json::array());
  // A failed datastore read leaves null here, unlike a host without datastores, whose record has a
  // storage with an empty partition list.
  EXPECT_TRUE(got["storages"].is_null());
  EXPECT_EQ(got["memory"].size(), 1u) << "memory comes from the host system alone";
  // The view was created before the read failed, and it must not stay behind on the server.
  EXPECT_EQ(fake->Count("DestroyView"), 1);
  const std::string lines = log.second->All();
  EXPECT_THAT(lines, HasSubstr("Error in getting performance metrics ServerFaultCode: Permission denied. for host 10.0.0.5"));
  EXPECT_THAT(lines, HasSubstr("Error in getting Datastore storage metrics ServerFaultCode: The object has already "
                               "been deleted. for host 10.0.0.5"));
  // The transaction id given to GetData must appear in the log, so the lines can be tied to the
  // request they belong to.
  EXPECT_THAT(lines, HasSubstr("tx-2"));
}

// No host system matched the managed host: the collector runs on an empty object (every
// property absent) and still returns a record.
TEST_F(PerformanceCalls, CollectionRecordOfAnEmptyHostSystem) {
  // An empty object has no id to name as the entity, so the fake refuses the query the way a
  // server would.
  fake->OnBody("QueryPerf", SoapFault("A specified parameter was not correct: querySpec.entity"), 500);
  ASSERT_TRUE(conn);
  const vsphere::ObjectContent empty;
  fullPerformance collector(log.first);
  collector.SetAttribute(Context::Background(), *conn, ManagedAt("10.0.0.7"), empty, {});
  nlohmann::json got = nlohmann::json::parse(*collector.GetData("tx-5").Marshal());

  EXPECT_EQ(got["processors"], nlohmann::json::array());
  EXPECT_EQ(got["memory"], nlohmann::json::array());
  // Having no datastore references is not a failure: the storage is present with no partitions, no
  // view is created, and no storage error is logged. Only the processor part reports one.
  EXPECT_EQ(got["storages"][0]["storages"][0]["partitions"], nlohmann::json::array());
  EXPECT_EQ(fake->Count("CreateListView"), 0);
  EXPECT_TRUE(log.second->Has("Error in getting performance metrics"));
  EXPECT_FALSE(log.second->Has("Datastore storage metrics"));
}

TEST_F(PerformanceCalls, GenericCountersSampleKnownTrimmedNamesAndReportMatchingSeries) {
  // The answer also holds a series for key 1, cpu.usage.none, which the configuration names only
  // with a leading blank. It is there to show that such a series is received and still not
  // reported.
  fake->OnBody("QueryPerf", PerfAnswer({{2, "", {2500}}, {2, "0", {3000}}, {1, "", {1200}}, {24, "", {4096}}}));
  ASSERT_TRUE(conn);
  model::PerformanceCounterConfig cfg;
  cfg.PerformancePaths = {Entry("cpu", "usage.average"), Entry("mem", "bogus.average"), Entry(" cpu", "usage.none"),
                          Entry("mem", ""), Entry("mem", "active.average")};
  cpu::MetricsService met(*log.first);
  auto got = met.GenericEntitiesMetrics("tx-3", Context::Background(), *conn, Host(""), cfg);
  ASSERT_TRUE(got.ok()) << got.error().Text();

  // The keys 2, 1, 24 follow the order of the configuration and not that of the server's list. The
  // entry " cpu" leads to key 1 because names are trimmed for the lookup of the key.
  EXPECT_THAT(LastBody("QueryPerf"),
              HasSubstr("<querySpec><entity type=\"HostSystem\">host-1</entity><maxSample>1</maxSample>"
                        "<metricId><counterId>2</counterId><instance>*</instance></metricId>"
                        "<metricId><counterId>1</counterId><instance>*</instance></metricId>"
                        "<metricId><counterId>24</counterId><instance>*</instance></metricId>"
                        "<intervalId>20</intervalId></querySpec>"))
      << "the trimmed name is sampled, the unknown one and the one without counter are not";
  EXPECT_TRUE(log.second->Has("counter mem.bogus.average not a valid"));
  // One line only: the unknown name is logged, while the entry without a counter is skipped
  // silently.
  EXPECT_EQ(log.second->Count("not a valid"), 1);
  std::vector<std::string> objects;
  for (const auto& o : got->Objects) objects.push_back(o.Name);
  EXPECT_THAT(objects, ElementsAre("cpu", "mem")) << "\" cpu\" is sampled but its series are not reported";
  // Two cpu series names were answered, but only usage.average matches an entry as written, so cpu
  // has one counter. Its two instances are the total and "0".
  ASSERT_EQ(got->Objects[0].Counters.size(), 1u);
  EXPECT_EQ(got->Objects[0].Counters[0].Name, "usage.average");
  EXPECT_EQ(got->Objects[0].Counters[0].Instances.size(), 2u);
}

TEST_F(PerformanceCalls, GenericCountersWithoutAnswerOrKnownName) {
  model::PerformanceCounterConfig unknown;
  unknown.PerformancePaths = {Entry("disk", "nothing.average")};
  model::PerformanceCounterConfig known;
  known.PerformancePaths = {Entry("cpu", "usage.average")};
  struct Case {
    const char* name;
    // A reference to one of the two configurations above, which live until the end of the test and
    // so outlast the table.
    const model::PerformanceCounterConfig& cfg;
    std::string answer;  // QueryPerf; empty: a fault
    const char* error;   // empty: success without objects
    // With no known name the call ends in success without asking the server. In the other two
    // cases the query is sent once and its outcome is turned into an error.
    int queries;
  } cases[] = {
      {"only unknown names: nothing to sample", unknown, SoapAnswer("QueryPerf", ""), "", 0},
      {"an answer without the host", known, SoapAnswer("QueryPerf", ""),
       "error in fetching performance metrics series <nil>", 1},
      {"a refused query", known, "", "querySpec.interval", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake = std::make_shared<FakeTransport>();
    SetUp();
    if (c.answer.empty()) {
      fake->OnBody("QueryPerf", SoapFault("A specified parameter was not correct: querySpec.interval"), 500);
    } else {
      fake->OnBody("QueryPerf", c.answer);
    }
    ASSERT_TRUE(conn);
    cpu::MetricsService met(*log.first);
    auto got = met.GenericEntitiesMetrics("tx", Context::Background(), *conn, Host(""), c.cfg);
    EXPECT_EQ(fake->Count("QueryPerf"), c.queries);
    if (*c.error) {
      ASSERT_FALSE(got.ok());
      EXPECT_THAT(got.error().Text(), HasSubstr(c.error));
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_TRUE(got->Objects.empty());
    }
  }
}

TEST_F(PerformanceCalls, GenericCollectorRecord) {
  model::PerformanceCounterConfig cfg;
  cfg.PerformancePaths = {Entry("cpu", "usage.average")};
  struct Case {
    const char* name;
    std::string answer;  // empty: the query is refused
    bool objects;
  } cases[] = {
      {"sampled", PerfAnswer({{2, "", {2500}}, {2, "0", {3000}}}), true},
      {"query refused", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake = std::make_shared<FakeTransport>();
    SetUp();
    // A new log for each case, so the check for missing error lines sees only this round. It has
    // to be replaced before the collector is built, because the collector gets the logger in its
    // constructor.
    log = fakes::CaptureLogger();
    if (c.answer.empty()) {
      fake->OnBody("QueryPerf", SoapFault("A specified parameter was not correct: querySpec.interval"), 500);
    } else {
      fake->OnBody("QueryPerf", c.answer);
    }
    ASSERT_TRUE(conn);
    const auto host = Host("");
    genericperformance::fullGenaricPerformance collector(log.first);
    collector.SetAttribute(Context::Background(), *conn, ManagedAt("10.0.0.6"), host, cfg);
    const std::string text = *collector.GetData("tx-4").Marshal();
    nlohmann::json got = nlohmann::json::parse(text);
    EXPECT_THAT(text, ::testing::StartsWith(R"({"isVCenter":true,"createTimeUTC":)"));
    EXPECT_EQ(got["isVCenter"], true);
    // A missing key falls back to the zero time, so this single check fails both when the time is
    // absent and when it was never set.
    EXPECT_NE(got.value("createTimeUTC", "0001-01-01T00:00:00Z"), "0001-01-01T00:00:00Z");
    // These keys must not appear at all; an empty value for one of them would also fail the check.
    EXPECT_FALSE(got.contains("entity") || got.contains("oid") || got.contains("endpointID"));
    if (c.objects) {
      EXPECT_EQ(got["object"][0]["name"], "cpu");
      // Instances keep the server's order, so the second one is "0", and its sample is reported
      // unscaled as 3000.
      EXPECT_EQ(got["object"][0]["counters"][0]["instances"][1]["value"]["valueInt64"], 3000);
      EXPECT_FALSE(log.second->Has("Error in getting"));
    } else {
      // A refused query still gives a record with its time. The list of objects is left out, and
      // the reason is found only in the log.
      EXPECT_FALSE(got.contains("object"));
      EXPECT_TRUE(log.second->Has("Error in getting generic performance metrics ServerFaultCode: A specified "
                                  "parameter was not correct: querySpec.interval for host 10.0.0.6"));
    }
  }
}

// --- the counter configuration file ------------------------------------------------------------

class CounterConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time out of each other's directory.
    // Anything left there by an earlier run with the same id is removed before the directory is
    // made.
    dir_ = std::filesystem::path(::testing::TempDir()) / ("perfcfg-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void Write(const std::string& text) const {
    // The stream is a temporary, so the file is truncated, written and closed by the end of the
    // statement. A read that follows sees the complete new text and nothing of the old one.
    std::ofstream(dir_ / genericperformance::kPerfCounterConfigFile) << text;
  }
  std::filesystem::path dir_;
};

TEST_F(CounterConfigFile, ReadAfreshOnEveryCall) {
  // The same service is used for all steps. The step with the changed file can therefore only pass
  // if nothing is kept from the earlier read.
  genericperformance::PerfCfgService svc(dir_.string());
  EXPECT_EQ(svc.Path(), (dir_ / "vmware_perf_counter_cfg.json").string());

  // The steps build on each other in one directory and their order matters: "missing" must run
  // before anything is written, and "not a file" must be last, since it puts a directory where
  // Write would open the file.
  struct Step {
    const char* name;
    std::function<void()> prepare;
    const char* code;  // expected error code; empty: read
    std::vector<model::PerformancePaths> want;
  } steps[] = {
      {"missing", [] {}, "JSONFileNotFound", {}},
      {"keys in any case, unknown keys ignored",
       [&] {
         // The key names differ in case from those in the next step and mean the same. "unit" and
         // "other" are not known and are passed over without an error.
         Write(R"({"PerformancePaths":[{"type":"host","PATH":{"object":"cpu","Counter":"usage.average",)"
               R"("instance":"*","datatype":"int","unit":"x"}},{"path":{"object":"mem"}}],"other":1})");
       },
       "",
       {Entry("cpu", "usage.average"), [] {
          // The second entry gives only an object. Reading keeps it with its other members at
          // their defaults; ignoring entries without a counter is left to the code that uses the
          // configuration.
          model::PerformancePaths p;
          p.Path.Object = "mem";
          return p;
        }()}},
      {"a changed file is read as it is now",
       [&] { Write(R"({"performancePaths":[{"path":{"object":"disk","counter":"read.average"}}]})"); },
       "",
       {[] {
         model::PerformancePaths p;
         p.Path.Object = "disk";
         p.Path.Counter = "read.average";
         return p;
       }()}},
      {"not JSON", [&] { Write("{ performancePaths: "); }, "JSONFailedToDeserialize", {}},
      {"a value of the wrong type", [&] { Write(R"({"performancePaths":{"path":1}})"); }, "JSONFailedToDeserialize", {}},
      {"empty", [&] { Write(""); }, "JSONInvalidStream", {}},
      {"not a file",
       [&] {
         // The file from the previous step must go first, because a directory cannot be created
         // under a name that a file still has.
         std::filesystem::remove(dir_ / genericperformance::kPerfCounterConfigFile);
         std::filesystem::create_directory(dir_ / genericperformance::kPerfCounterConfigFile);
       },
       "JSONInvalidFilePathOrUnableToRead",
       {}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.prepare();
    auto got = svc.GetPerformanceCounterConfig();
    if (*s.code) {
      ASSERT_FALSE(got.ok());
      // The code tells the causes apart: a missing file, an unreadable one, an empty one and one
      // whose content does not fit each have their own. Broken JSON and a value of the wrong type
      // share one.
      EXPECT_EQ(got.error().GetErrorCode(), s.code);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Detailed();
    EXPECT_EQ(got->PerformancePaths, s.want);
  }
}

TEST(ExecutableDirectory, IsTheAbsoluteDirectoryOfTheRunningProgram) {
  const std::string dir = genericperformance::ExecutableDir();
  ASSERT_TRUE(std::filesystem::path(dir).is_absolute()) << dir;
  // Looks for the test program itself in the directory, so the name here must stay the same as the
  // name the program is built under.
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(dir) / "vmware_performance_test")) << dir;
  // The default service looks for its file beside the program and not in the current working
  // directory, so the place does not depend on where the program is started.
  EXPECT_EQ(genericperformance::GetPerformanceConfigService().Path(),
            (std::filesystem::path(dir) / "vmware_perf_counter_cfg.json").string());
}

}  // namespace
}  // namespace vmwp::vmware::performance
