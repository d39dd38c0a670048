// The system-state record of one ESXi host: when it last booted.
//
// Every member is left out when empty. The format also has members for the endpoint's
// identity and its logged-on users, which this plugin never fills and which therefore never
// appear; they are not declared here.
#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "common/json/json.h"
#include "common/runtime/timeutil.h"

namespace vmwp::resourceModel::virtualization::systemState {

inline constexpr const char* kCreatedBy = "/agent/plugin/vmware";

struct StartupStatus {
  std::optional<Time> LastBootUpTimeUTC;  // absent when the host reports no boot time or zone
  bool operator==(const StartupStatus&) const = default;
};
constexpr auto JsonFields(const StartupStatus*) {
  using namespace json;
  return std::tuple{Field("lastBootUpTimeUTC", &StartupStatus::LastBootUpTimeUTC, kOmitEmpty)};
}

struct SystemStateCollection {
  Time CreateTimeUTC;
  std::string CreatedBy;
  systemState::StartupStatus StartupStatus;  // always written
  bool operator==(const SystemStateCollection&) const = default;
};
constexpr auto JsonFields(const SystemStateCollection*) {
  using namespace json;
  using R = SystemStateCollection;
  return std::tuple{Field("createTimeUTC", &R::CreateTimeUTC), Field("createdBy", &R::CreatedBy, kOmitEmpty),
                    Field("startupStatus", &R::StartupStatus)};
}

}  // namespace vmwp::resourceModel::virtualization::systemState
