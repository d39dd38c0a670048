// The performance collection of one ESXi host: processor utilisation (overall and per logical
// CPU), physical memory and datastore space, in the record format the agent core reads for any
// managed machine. Members the host cannot fill (virtual memory, disk timings, network,
// processes, paging files) are part of the format and written as zero, empty or null.
//
// Every key of these records is always written: a list that was never set is null, an empty
// list [] (the members marked kEmptyArray are lists that are always set).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/json/json.h"
#include "common/runtime/timeutil.h"

namespace vmwp::resourceModel::performance {

// Value of "createdBy" in every record built by this plugin.
inline constexpr const char* kCreatedBy = "/agent/plugin/vmware";

// Used at three levels: the set of processors, one processor and one logical CPU each hold their
// own copy. Nothing here sums or averages one level into the next, so the code that fills the
// records sets each of them.
struct PerformanceProcessorMetric {
  int64_t NumOfProcesses = 0;
  // With floating-point members == is exact: values that differ in the last rounding step are
  // unequal, and a NaN makes a record unequal even to itself.
  double PercentIOTime = 0;
  double PercentIdleTime = 0;
  double PercentInterruptTime = 0;
  double PercentSystemTime = 0;
  double PercentUserTime = 0;
  double PercentUtil = 0;
  // A whole number, unlike the percentages above: assigning a double cuts the fraction, so 99.9
  // becomes 99.
  int64_t InterruptsPerSec = 0;
  double ProcessorQueueLength = 0;
  bool operator==(const PerformanceProcessorMetric&) const = default;
};
// The one name json::Field is enough where no entry has a flag; the tables with kEmptyArray bring
// in the whole namespace.
constexpr auto JsonFields(const PerformanceProcessorMetric*) {
  using json::Field;
  using R = PerformanceProcessorMetric;
  // No entry has a flag, so a default metric is written with all nine keys at zero. A zero in the
  // output therefore does not tell a measured zero from a value that could not be filled.
  return std::tuple{Field("numOfProcesses", &R::NumOfProcesses),
                    Field("percentIOTime", &R::PercentIOTime),
                    Field("percentIdleTime", &R::PercentIdleTime),
                    Field("percentInterruptTime", &R::PercentInterruptTime),
                    Field("percentSystemTime", &R::PercentSystemTime),
                    Field("percentUserTime", &R::PercentUserTime),
                    Field("percentUtil", &R::PercentUtil),
                    Field("interruptsPerSec", &R::InterruptsPerSec),
                    Field("processorQueueLength", &R::ProcessorQueueLength)};
}

// One logical CPU.
struct PerformanceProcessorCore {
  // Each level has its own timestamp, and the records do not copy it downwards. For a parent and
  // its children to agree, the same value must be set on each of them.
  Time CreateTimeUTC;
  std::string CreatedBy;
  // Starts at 0 and is written even then, so a record whose index was not set looks like the first
  // one.
  int64_t Index = 0;
  std::string Name;  // "core" and the instance ("core3")
  PerformanceProcessorMetric Metric;
  // A plain string without a default: unless it is set, the record goes out with "type":"". The
  // same holds for CreatedBy, since kCreatedBy is a constant to assign and not an initializer.
  std::string Type;  // "performanceProcessorCore"
  bool operator==(const PerformanceProcessorCore&) const = default;
};
constexpr auto JsonFields(const PerformanceProcessorCore*) {
  using json::Field;
  using R = PerformanceProcessorCore;
  return std::tuple{Field("createTimeUTC", &R::CreateTimeUTC), Field("createdBy", &R::CreatedBy),
                    Field("index", &R::Index),                 Field("name", &R::Name),
                    Field("metric", &R::Metric),               Field("type", &R::Type)};
}

// The host's processor package, holding every logical CPU.
struct PerformanceProcessor {
  // The cores are stored by value. Adding one can move the whole array, so a reference or pointer
  // to an earlier core must not be kept across an insertion that reallocates.
  std::vector<PerformanceProcessorCore> Cores;
  Time CreateTimeUTC;
  std::string CreatedBy;
  int64_t Index = 0;
  std::string Name;  // "cpu0"
  // Separate from Cores.size(), and nothing here ties the two together. Code that adds or drops a
  // core has to update this number too.
  int64_t NumOfCores = 0;
  PerformanceProcessorMetric Metric;
  // Metric has a member of the same name. This one becomes a key of the processor itself, the
  // other a key inside "metric"; setting one leaves the other at 0.
  double ProcessorQueueLength = 0;
  std::string Type;  // "performanceProcessor"
  bool operator==(const PerformanceProcessor&) const = default;
};
constexpr auto JsonFields(const PerformanceProcessor*) {
  using namespace json;
  using R = PerformanceProcessor;
  // With kEmptyArray a processor without cores gives "cores":[] and not null, so a reader can go
  // through the list without a null check.
  return std::tuple{Field("cores", &R::Cores, kEmptyArray),
                    Field("createTimeUTC", &R::CreateTimeUTC),
                    Field("createdBy", &R::CreatedBy),
                    Field("index", &R::Index),
                    Field("name", &R::Name),
                    Field("numOfCores", &R::NumOfCores),
                    Field("metric", &R::Metric),
                    Field("processorQueueLength", &R::ProcessorQueueLength),
                    Field("type", &R::Type)};
}

struct PerformanceProcessors {
  Time CreateTimeUTC;
  std::string CreatedBy;
  int64_t Index = 0;
  std::string Name;  // "processors"
  std::string Type;  // "performanceProcessors"
  // Written as "" until they are set, whereas the inventory records leave out empty ids. The
  // collection, its memory and storage records and the paging record have their own copies, so a
  // change of identity must reach each of them.
  std::string EndpointID, PartnerID, ClientID, SiteID;
  PerformanceProcessorMetric Metric;
  // One entry per package, with the logical CPUs one level further down: a host with 8 logical
  // CPUs has one entry here, "cpu0", whose Cores has 8 entries.
  std::vector<PerformanceProcessor> CPUs;
  bool operator==(const PerformanceProcessors&) const = default;
};
constexpr auto JsonFields(const PerformanceProcessors*) {
  using namespace json;
  using R = PerformanceProcessors;
  return std::tuple{Field("createTimeUTC", &R::CreateTimeUTC),
                    Field("createdBy", &R::CreatedBy),
                    Field("index", &R::Index),
                    Field("name", &R::Name),
                    Field("type", &R::Type),
                    Field("endpointID", &R::EndpointID),
                    Field("partnerID", &R::PartnerID),
                    Field("clientID", &R::ClientID),
                    Field("siteID", &R::SiteID),
                    Field("metric", &R::Metric),
                    Field("cpus", &R::CPUs, kEmptyArray)};
}

struct PerformanceMemory {
  Time CreateTimeUTC;
  std::string CreatedBy;
  int64_t Index = 0;
  std::string Name;  // "memory"
  std::string Type;  // "performanceMemory"
  std::string EndpointID, PartnerID, ClientID, SiteID;
  // Total, in use and available are three stored numbers, and the record does not check that they
  // fit together. With 64 GiB in total and 48 GiB in use, for example, the filling code has to
  // store 17179869184 bytes (16 GiB) as available itself.
  int64_t PhysicalTotalBytes = 0;
  int64_t PhysicalInUseBytes = 0;
  int64_t PhysicalAvailableBytes = 0;
  int64_t VirtualTotalBytes = 0;
  int64_t VirtualInUseBytes = 0;
  int64_t VirtualAvailableBytes = 0;
  // An integer, so a fractional percentage loses its fraction: 41.7 is stored as 41.
  int64_t PercentCommittedInUseBytes = 0;
  int64_t CommittedBytes = 0;
  int64_t FreeSystemPageTableEntriesBytes = 0;
  int64_t PoolNonPagedBytes = 0;
  int64_t PagesPerSecondBytes = 0;
  int64_t SwapinPerSecondBytes = 0;
  int64_t SwapoutPerSecondBytes = 0;
  int64_t PagesOutputPerSec = 0;
  int64_t MemoryBuffersInBytes = 0;
  int64_t MemoryCachedInBytes = 0;
  int64_t MemorySharedInBytes = 0;
  bool operator==(const PerformanceMemory&) const = default;
};
constexpr auto JsonFields(const PerformanceMemory*) {
  using json::Field;
  using R = PerformanceMemory;
  // A member that is declared above but not listed here still takes part in ==, yet it does not
  // reach the JSON, and the compiler does not report it. Change the struct and this table
  // together.
  return std::tuple{Field("createTimeUTC", &R::CreateTimeUTC),
                    Field("createdBy", &R::CreatedBy),
                    Field("index", &R::Index),
                    Field("name", &R::Name),
                    Field("type", &R::Type),
                    Field("endpointID", &R::EndpointID),
                    Field("partnerID", &R::PartnerID),
                    Field("clientID", &R::ClientID),
                    Field("siteID", &R::SiteID),
                    Field("physicalTotalBytes", &R::PhysicalTotalBytes),
                    Field("physicalInUseBytes", &R::PhysicalInUseBytes),
                    Field("physicalAvailableBytes", &R::PhysicalAvailableBytes),
                    Field("virtualTotalBytes", &R::VirtualTotalBytes),
                    Field("virtualInUseBytes", &R::VirtualInUseBytes),
                    Field("virtualAvailableBytes", &R::VirtualAvailableBytes),
                    Field("percentCommittedInUseBytes", &R::PercentCommittedInUseBytes),
                    Field("committedBytes", &R::CommittedBytes),
                    Field("freeSystemPageTableEntriesBytes", &R::FreeSystemPageTableEntriesBytes),
                    Field("poolNonPagedBytes", &R::PoolNonPagedBytes),
                    Field("pagesPerSecondBytes", &R::PagesPerSecondBytes),
                    Field("swapinPerSecondBytes", &R::SwapinPerSecondBytes),
                    Field("swapoutPerSecondBytes", &R::SwapoutPerSecondBytes),
                    Field("pagesOutputPerSec", &R::PagesOutputPerSec),
                    Field("memoryBuffersInBytes", &R::MemoryBuffersInBytes),
                    Field("memoryCachedInBytes", &R::MemoryCachedInBytes),
                    Field("memorySharedInBytes", &R::MemorySharedInBytes)};
}

// Used for a single datastore and also for the PerformanceStorage that holds the datastores. The
// two are separate copies, and totals are not derived from the partitions here.
struct PerformanceStorageMetric {
  double IdleTime = 0;
  int64_t WriteCompleted = 0;
  int64_t WriteTimeMs = 0;
  // Unsigned, next to signed counters. Mixing it with an int64_t in a comparison or sum converts
  // the signed side, so -1 turns into a huge number; cast first.
  uint64_t AvgDiskWriteQueueLength = 0;
  uint32_t AvgDiskSecPerWrite = 0;
  int64_t ReadCompleted = 0;
  int64_t ReadTimeMs = 0;
  uint64_t AvgDiskReadQueueLength = 0;
  uint32_t AvgDiskSecPerRead = 0;
  // The space figures are signed: a used value computed as total minus free shows up as negative
  // if free is the larger one, instead of wrapping round.
  int64_t FreeSpaceBytes = 0;
  int64_t UsedSpaceBytes = 0;
  int64_t TotalSpaceBytes = 0;
  double DiskTimeTotal = 0;
  bool operator==(const PerformanceStorageMetric&) const = default;
};
constexpr auto JsonFields(const PerformanceStorageMetric*) {
  using json::Field;
  using R = PerformanceStorageMetric;
  // Keys without a figure are written as 0 too, so a reader has to know which of them a host can
  // fill.
  return std::tuple{Field("idleTime", &R::IdleTime),
                    Field("writeCompleted", &R::WriteCompleted),
                    Field("writeTimeMs", &R::WriteTimeMs),
                    Field("avgDiskWriteQueueLength", &R::AvgDiskWriteQueueLength),
                    Field("avgDiskSecPerWrite", &R::AvgDiskSecPerWrite),
                    Field("readCompleted", &R::ReadCompleted),
                    Field("readTimeMs", &R::ReadTimeMs),
                    Field("avgDiskReadQueueLength", &R::AvgDiskReadQueueLength),
                    Field("avgDiskSecPerRead", &R::AvgDiskSecPerRead),
                    Field("freeSpaceBytes", &R::FreeSpaceBytes),
                    Field("usedSpaceBytes", &R::UsedSpaceBytes),
                    Field("totalSpaceBytes", &R::TotalSpaceBytes),
                    Field("diskTimeTotal", &R::DiskTimeTotal)};
}

// One datastore of the host.
struct PerformanceStoragePartition {
  Time CreateTimeUTC;
  std::string CreatedBy;
  // The third datastore gets 2. The first gets 0, which is still written because no key is dropped
  // here.
  int64_t Index = 0;  // position among the host's datastores, from 0
  std::string Name;   // datastore name
  std::string Type;   // "performanceStoragePartition"
  std::string FileSystem;
  bool Mounted = false;
  std::string MountPoint;
  uint32_t DriveType = 0;
  PerformanceStorageMetric Metric;
  bool operator==(const PerformanceStoragePartition&) const = default;
};
constexpr auto JsonFields(const PerformanceStoragePartition*) {
  using json::Field;
  using R = PerformanceStoragePartition;
  return std::tuple{Field("createTimeUTC", &R::CreateTimeUTC),
                    Field("createdBy", &R::CreatedBy),
                    Field("index", &R::Index),
                    Field("name", &R::Name),
                    Field("type", &R::Type),
                    Field("fileSystem", &R::FileSystem),
                    Field("mounted", &R::Mounted),
                    Field("mountPoint", &R::MountPoint),
                    Field("driveType", &R::DriveType),
                    Field("metric", &R::Metric)};
}

struct PerformanceStorage {
  Time CreateTimeUTC;
  std::string CreatedBy;
  int64_t Index = 0;
  std::string Name;
  std::string Type;  // "performanceStorage"
  PerformanceStorageMetric Metric;
  // One entry per datastore, so this list grows with the host's datastores, and each entry has its
  // own space figures in its Metric.
  std::vector<PerformanceStoragePartition> Partitions;
  bool operator==(const PerformanceStorage&) const = default;
};
constexpr auto JsonFields(const PerformanceStorage*) {
  using namespace json;
  using R = PerformanceStorage;
  // An empty Partitions gives [] and not null, as the cores of a processor do.
  return std::tuple{Field("createTimeUTC", &R::CreateTimeUTC),
                    Field("createdBy", &R::CreatedBy),
                    Field("index", &R::Index),
                    Field("name", &R::Name),
                    Field("type", &R::Type),
                    Field("metric", &R::Metric),
                    Field("partitions", &R::Partitions, kEmptyArray)};
}

// Has no Index and no Metric of its own, unlike PerformanceProcessors. The figures start one level
// down, in Storages, and go on to the datastores in their Partitions.
struct PerformanceStorages {
  Time CreateTimeUTC;
  std::string CreatedBy;
  std::string Name;  // "storage"
  // Goes out as "type":"", so a reader that sorts records by type cannot recognise this one and
  // has to use the name.
  std::string Type;  // empty
  std::string EndpointID, PartnerID, ClientID, SiteID;
  std::vector<PerformanceStorage> Storages;
  bool operator==(const PerformanceStorages&) const = default;
};
constexpr auto JsonFields(const PerformanceStorages*) {
  using namespace json;
  using R = PerformanceStorages;
  return std::tuple{Field("createTimeUTC", &R::CreateTimeUTC),
                    Field("createdBy", &R::CreatedBy),
                    Field("name", &R::Name),
                    Field("type", &R::Type),
                    Field("endpointID", &R::EndpointID),
                    Field("partnerID", &R::PartnerID),
                    Field("clientID", &R::ClientID),
                    Field("siteID", &R::SiteID),
                    Field("storages", &R::Storages, kEmptyArray)};
}

struct PagingMetric {
  // A float keeps about 7 significant digits, so a double stored here can change slightly and then
  // no longer equal its source.
  float PercentUsage = 0;
  float PercentPeakUsage = 0;
  bool operator==(const PagingMetric&) const = default;
};
constexpr auto JsonFields(const PagingMetric*) {
  using json::Field;
  return std::tuple{Field("percentUsage", &PagingMetric::PercentUsage),
                    Field("percentPeakUsage", &PagingMetric::PercentPeakUsage)};
}

// Paging files: part of the format, never filled for an ESXi host.
struct PagingFiles {
  std::string EndpointID, PartnerID, ClientID, SiteID;
  std::string Name;
  Time CreateTimeUTC;
  std::string CreatedBy;
  PagingMetric Metric;
  // The elements are json::RawMessage, so no record type for a single paging file is declared
  // here.
  std::vector<json::RawMessage> Files;
  bool operator==(const PagingFiles&) const = default;
};
constexpr auto JsonFields(const PagingFiles*) {
  using json::Field;
  using R = PagingFiles;
  // Files goes out as "pagingFiles", with no kEmptyArray, so an empty list is written as null. The
  // object around it is called "pagingfile" in the collection; the two spellings are different
  // keys at different levels.
  return std::tuple{Field("endpointID", &R::EndpointID), Field("partnerID", &R::PartnerID),
                    Field("clientID", &R::ClientID),     Field("siteID", &R::SiteID),
                    Field("name", &R::Name),             Field("createTimeUTC", &R::CreateTimeUTC),
                    Field("createdBy", &R::CreatedBy),   Field("metric", &R::Metric),
                    Field("pagingFiles", &R::Files)};
}

// The collection record. Processors and memory are always set (possibly to []); storages are
// null when the datastores could not be read; network and processes are never set (null).
struct PerformanceCollection {
  Time CreateTimeUTC;
  std::string CreatedBy;
  std::string Name;  // "performanceCollection"
  std::string Type;  // "performanceCollection"
  std::string EndpointID, PartnerID, ClientID, SiteID;
  // Processor figures are nested from here through CPUs and Cores down to a Metric at each level.
  // The memory list next to it is flat, with the figures directly in its entries.
  std::vector<PerformanceProcessors> Processors;
  std::vector<PerformanceMemory> Memory;
  // The optional separates two outcomes that a plain vector would merge: no value is written as
  // null, a set but empty vector as []. When the datastores were read and there were none, assign
  // an empty vector, not std::nullopt.
  std::optional<std::vector<PerformanceStorages>> Storages;
  // A plain vector cannot tell "not set" from "empty". Without kEmptyArray both come out as null,
  // and adding the flag would turn that into [].
  std::vector<json::RawMessage> Network;
  std::vector<json::RawMessage> Processes;
  // Held by value and not as an optional, so the collection contains this object even when nothing
  // in it was set: empty texts, a metric of zeros and "pagingFiles":null.
  PagingFiles PagingFile;
  bool operator==(const PerformanceCollection&) const = default;
};
constexpr auto JsonFields(const PerformanceCollection*) {
  using namespace json;
  using R = PerformanceCollection;
  // On "storages" the flag matters just for a vector that is set and empty; an optional without a
  // value is still written as null.
  return std::tuple{Field("createTimeUTC", &R::CreateTimeUTC),
                    Field("createdBy", &R::CreatedBy),
                    Field("name", &R::Name),
                    Field("type", &R::Type),
                    Field("endpointID", &R::EndpointID),
                    Field("partnerID", &R::PartnerID),
                    Field("clientID", &R::ClientID),
                    Field("siteID", &R::SiteID),
                    Field("processors", &R::Processors, kEmptyArray),
                    Field("memory", &R::Memory, kEmptyArray),
                    Field("storages", &R::Storages, kEmptyArray),
                    Field("network", &R::Network),
                    Field("processes", &R::Processes),
                    Field("pagingfile", &R::PagingFile)};
}

}  // namespace vmwp::resourceModel::performance
