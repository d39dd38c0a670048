// The host/guest relation record: an ESXi host as the parent and each of its virtual machines
// as a related item carrying the guest's platform endpoint identifier.
//
// Every member is left out when empty. The format also has partner, client, site and probe
// identifiers, which this plugin never fills and which therefore never appear; they are not
// declared here.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "common/json/json.h"

namespace vmwp::resourceModel::virtualization {

inline constexpr const char* kRelationshipHost = "Host";
inline constexpr const char* kRelationshipGuest = "Guest";

struct Relation {
  std::string Name;        // host: summary.config.name; guest: config.name
  std::string EndpointID;  // guests only
  std::string UniqueID;    // host: hardware.systemInfo.uuid; guest: config.instanceUuid
  std::string RelationshipType;
  std::vector<Relation> RelatedTo;  // the host's guests
  bool operator==(const Relation&) const = default;
};
constexpr auto JsonFields(const Relation*) {
  using namespace json;
  using R = Relation;
  return std::tuple{Field("name", &R::Name, kOmitEmpty), Field("endpointId", &R::EndpointID, kOmitEmpty),
                    Field("uniqueId", &R::UniqueID, kOmitEmpty),
                    Field("relationshipType", &R::RelationshipType, kOmitEmpty),
                    Field("relatedTo", &R::RelatedTo, kOmitEmpty)};
}

}  // namespace vmwp::resourceModel::virtualization
