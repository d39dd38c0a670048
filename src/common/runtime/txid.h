// Transaction identifiers: random version-4 UUIDs in their 36-character lower-case text form,
// made from the system's random source.
#pragma once

#include <string>

namespace vmwp {

std::string GetTransactionID();

}  // namespace vmwp
