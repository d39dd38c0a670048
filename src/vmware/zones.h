// Time zones by their IANA names ("Europe/Berlin", "UTC"), as vSphere reports a host's zone.
// The zone database is the system's: the zoneinfo files on Unix-like systems; on Windows,
// which keeps its zones under names of its own, only the fixed-offset zones (see windows/).
#pragma once

#include <cstdint>
#include <string>

#include "common/runtime/error.h"
#include "common/runtime/result.h"
#include "common/runtime/timeutil.h"

namespace vmwp::vmware {

// The zone name is not in the database.
extern const Error ErrUnknownZone;

// The moment at which clocks in zone `name` show the wall-clock reading `wall` (plus `nsec`); in
// a gap or an overlap of daylight saving, the earliest such reading. ErrUnknownZone for a name
// the database does not know; another error when the reading cannot be converted.
Result<Time> WallClockInZone(const std::string& name, const Time::Civil& wall, int32_t nsec);

}  // namespace vmwp::vmware
