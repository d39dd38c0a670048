// Time zones on Windows. The system names its zones in words of its own ("W. Europe Standard
// Time") and ships no IANA database, so only the zones without rules are known here: "UTC",
// "GMT", "Etc/UTC", "Etc/GMT" and "Etc/GMT+N" / "Etc/GMT-N" (whose sign is inverted, as in the
// database: Etc/GMT-2 is two hours east of Greenwich). Any other name is ErrUnknownZone, which
// callers treat as they treat a name missing from the database.
#include <cstdlib>

#include "vmware/zones.h"

namespace vmwp::vmware {

const Error ErrUnknownZone = Error::New("unknown time zone");

namespace {

// Offset east of UTC in seconds; false for a name that is no fixed-offset zone.
bool FixedOffset(const std::string& name, int32_t& east) {
  if (name == "UTC" || name == "GMT" || name == "Etc/UTC" || name == "Etc/GMT" || name == "Etc/UCT" ||
      name == "Etc/Universal" || name == "Etc/Zulu" || name == "Etc/Greenwich") {
    east = 0;
    return true;
  }
  const std::string prefix = "Etc/GMT";
  if (name.size() < prefix.size() + 2 || name.compare(0, prefix.size(), prefix) != 0) return false;
  const char sign = name[prefix.size()];
  if (sign != '+' && sign != '-') return false;
  const std::string digits = name.substr(prefix.size() + 1);
  if (digits.empty() || digits.size() > 2 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  const int hours = std::atoi(digits.c_str());
  if ((sign == '+' && hours > 12) || (sign == '-' && hours > 14)) return false;
  east = (sign == '+' ? -hours : hours) * 3600;
  return true;
}

}  // namespace

Result<Time> WallClockInZone(const std::string& name, const Time::Civil& c, int32_t nsec) {
  int32_t east = 0;
  if (!FixedOffset(name, east)) return ErrUnknownZone;
  return Time::FromUnix(CivilToUnix(c.year, c.month, c.day, c.hour, c.minute, c.second) - east, nsec);
}

}  // namespace vmwp::vmware
