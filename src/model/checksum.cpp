/*
 * Finds the slot of a monitoring group in a host's checksum record. Both Slot overloads share one
 * template, so const and mutable lookups use the same mapping.
 */
#include "model/checksum.h"

namespace vmwp::model {

namespace {

template <typename B>
auto* SlotOf(B& b, std::string_view g) {
  if (g == kGroupServices) return &b.Service;
  if (g == kGroupDatastore) return &b.Datastore;
  if (g == kGroupEvent) return &b.Event;
  if (g == kGroupSensor) return &b.Sensor;
  if (g == kGroupPerformance) return &b.Performance;
  if (g == kGroupHostInfo) return &b.HostInfo;
  // The cast gives null the pointer type of the other returns, which auto* deduction requires.
  return static_cast<decltype(&b.Service)>(nullptr);
}

}  // namespace

std::optional<ChecksumConfig>* BroadCaster::Slot(std::string_view groupType) { return SlotOf(*this, groupType); }
const std::optional<ChecksumConfig>* BroadCaster::Slot(std::string_view groupType) const {
  return SlotOf(*this, groupType);
}

}  // namespace vmwp::model
