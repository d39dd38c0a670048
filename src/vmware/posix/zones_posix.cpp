// Time zones from the system's zoneinfo files, through the date library's database.
#include <date/date.h>
#include <date/tz.h>

#include <chrono>
#include <exception>

#include "vmware/zones.h"

namespace vmwp::vmware {

const Error ErrUnknownZone = Error::New("unknown time zone");

Result<Time> WallClockInZone(const std::string& name, const Time::Civil& c, int32_t nsec) {
  const date::time_zone* zone = nullptr;
  try {
    // locate_zone throws for a name missing from the database; the catch turns that into the same
    // null check.
    zone = date::locate_zone(name);
  } catch (const std::exception&) {
    zone = nullptr;
  }
  if (zone == nullptr) return ErrUnknownZone;
  try {
    using namespace std::chrono;
    date::local_time<nanoseconds> wall = date::local_days{date::year{c.year} / c.month / c.day} + hours{c.hour} +
                                         minutes{c.minute} + seconds{c.second} + nanoseconds{nsec};
    // A wall time that occurs twice when clocks go back resolves to the earlier instant instead of
    // throwing.
    date::sys_time<nanoseconds> utc = zone->to_sys(wall, date::choose::earliest);
    auto since = utc.time_since_epoch();
    // Rounding down keeps the nanoseconds non-negative before 1970: -0.5 s becomes -1 s plus
    // 500000000 ns.
    auto secs = floor<seconds>(since);
    return Time::FromUnix(secs.count(), static_cast<int32_t>((since - secs).count()));
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
}

}  // namespace vmwp::vmware
