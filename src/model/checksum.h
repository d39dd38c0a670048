// Records of the checksum file: per host address, one slot per monitoring group type holding the
// checksum of the last content sent and the time of that send.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/json/json.h"
#include "common/runtime/timeutil.h"

namespace vmwp::model {

// Monitoring group types.
inline constexpr std::string_view kGroupHostInfo = "VMWareHostInfo";
inline constexpr std::string_view kGroupServices = "VMWareServices";
inline constexpr std::string_view kGroupDatastore = "VMWareDatastore";
inline constexpr std::string_view kGroupEvent = "VMWareEvent";
inline constexpr std::string_view kGroupSensor = "VMWareSensor";
inline constexpr std::string_view kGroupPerformance = "VMWarePerformance";

// One slot: the checksum (32 lower-case hexadecimal digits, or empty) and the time it was sent.
struct ChecksumConfig {
  Time LastSnapshotSentAt;
  std::string Value;
  bool operator==(const ChecksumConfig&) const = default;
};

constexpr auto JsonFields(const ChecksumConfig*) {
  using json::Field;
  return std::tuple{Field("LastSnapshotSentAt", &ChecksumConfig::LastSnapshotSentAt),
                    Field("Value", &ChecksumConfig::Value)};
}

// The slots of one host address; an absent slot is left out of the file.
struct BroadCaster {
  std::optional<ChecksumConfig> Service;
  std::optional<ChecksumConfig> Datastore;
  std::optional<ChecksumConfig> Event;
  std::optional<ChecksumConfig> Sensor;
  std::optional<ChecksumConfig> Performance;
  std::optional<ChecksumConfig> HostInfo;
  bool operator==(const BroadCaster&) const = default;

  // The member holding the slot of `groupType`, or null for a type without a slot.
  std::optional<ChecksumConfig>* Slot(std::string_view groupType);
  const std::optional<ChecksumConfig>* Slot(std::string_view groupType) const;
  bool Empty() const { return !Service && !Datastore && !Event && !Sensor && !Performance && !HostInfo; }
};

constexpr auto JsonFields(const BroadCaster*) {
  using json::Field;
  using json::kOmitEmpty;
  return std::tuple{Field("VMWareServices", &BroadCaster::Service, kOmitEmpty),
                    Field("VMWareDatastore", &BroadCaster::Datastore, kOmitEmpty),
                    Field("VMWareEvent", &BroadCaster::Event, kOmitEmpty),
                    Field("VMWareSensor", &BroadCaster::Sensor, kOmitEmpty),
                    Field("VMWarePerformance", &BroadCaster::Performance, kOmitEmpty),
                    Field("VMWareHostInfo", &BroadCaster::HostInfo, kOmitEmpty)};
}

// The whole file: host address -> slots. An entry that is null in the file stays absent here.
struct ESxiHostDetailChecksumConfig {
  std::map<std::string, std::optional<BroadCaster>> EsxiHostDetailsMap;
  bool operator==(const ESxiHostDetailChecksumConfig&) const = default;
};

constexpr auto JsonFields(const ESxiHostDetailChecksumConfig*) {
  using json::Field;
  return std::tuple{Field("EsxiHostIP", &ESxiHostDetailChecksumConfig::EsxiHostDetailsMap)};
}

}  // namespace vmwp::model
