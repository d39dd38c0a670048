#include "broadcast/collectors.h"

namespace vmwp::broadcast {

CollectorSet Collectors() {
  CollectorSet c;
  // No collector is part of this build yet.
  return c;
}

}  // namespace vmwp::broadcast
