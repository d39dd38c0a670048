// Generic performance counters of one ESXi host: the values of the vSphere counters an
// administrator configured, grouped by object (counter group) and counter, one value per
// counter instance.
//
// Keys are left out when empty, except the members marked "always" below.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/json/json.h"
#include "common/runtime/timeutil.h"

namespace vmwp::resourceModel::performance::generic {

// Value kinds of `Value::Type`.
inline constexpr int kValueInt64 = 1;

struct Value {
  int Type = 0;  // always written
  int64_t ValueInt64 = 0;   // always written
  double ValueFloat64 = 0;  // always written
  std::string ValueString;  // always written
  bool operator==(const Value&) const = default;
};
constexpr auto JsonFields(const Value*) {
  using json::Field;
  return std::tuple{Field("type", &Value::Type), Field("valueInt64", &Value::ValueInt64),
                    Field("valueFloat64", &Value::ValueFloat64), Field("valueString", &Value::ValueString)};
}

// One instance of a counter; the host-wide total has no name.
struct Instance {
  std::string Name;
  generic::Value Value;  // always written
  bool operator==(const Instance&) const = default;
};
constexpr auto JsonFields(const Instance*) {
  using namespace json;
  return std::tuple{Field("name", &Instance::Name, kOmitEmpty), Field("value", &Instance::Value)};
}

struct Counter {
  std::string Name;  // as configured ("usage.average")
  std::vector<Instance> Instances;
  std::optional<generic::Value> Value;  // not filled
  bool operator==(const Counter&) const = default;
};
constexpr auto JsonFields(const Counter*) {
  using namespace json;
  return std::tuple{Field("name", &Counter::Name, kOmitEmpty), Field("instances", &Counter::Instances, kOmitEmpty),
                    Field("value", &Counter::Value, kOmitEmpty)};
}

struct Object {
  std::string Name;  // as configured ("cpu")
  std::vector<Counter> Counters;
  bool operator==(const Object&) const = default;
};
constexpr auto JsonFields(const Object*) {
  using namespace json;
  return std::tuple{Field("name", &Object::Name, kOmitEmpty), Field("counters", &Object::Counters, kOmitEmpty)};
}

struct Entity {
  std::string InstanceID;
  std::string Name;
  bool operator==(const Entity&) const = default;
};
constexpr auto JsonFields(const Entity*) {
  using namespace json;
  return std::tuple{Field("instanceID", &Entity::InstanceID, kOmitEmpty), Field("name", &Entity::Name, kOmitEmpty)};
}

struct Performance {
  Time CreateTimeUTC;  // written even when never set
  std::string EndpointID, PartnerID, ClientID, SiteID;
  std::optional<generic::Entity> Entity;  // not filled
  std::vector<Object> Objects;
  std::vector<std::string> OID;  // not filled
  bool operator==(const Performance&) const = default;
};
constexpr auto JsonFields(const Performance*) {
  using namespace json;
  using R = Performance;
  return std::tuple{Field("createTimeUTC", &R::CreateTimeUTC),
                    Field("endpointID", &R::EndpointID, kOmitEmpty),
                    Field("partnerID", &R::PartnerID, kOmitEmpty),
                    Field("clientID", &R::ClientID, kOmitEmpty),
                    Field("siteID", &R::SiteID, kOmitEmpty),
                    Field("entity", &R::Entity, kOmitEmpty),
                    Field("object", &R::Objects, kOmitEmpty),
                    Field("oid", &R::OID, kOmitEmpty)};
}

}  // namespace vmwp::resourceModel::performance::generic
