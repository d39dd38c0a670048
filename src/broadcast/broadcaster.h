// One periodic job of the broadcast scheduler.
#pragma once

#include <string_view>

#include "common/runtime/context.h"
#include "common/runtime/error.h"
#include "util/agent/client.h"

namespace vmwp::broadcast {

class Broadcaster {
 public:
  virtual ~Broadcaster() = default;
  // Fetches this job's data and sends it to the agent core under transaction id `tx`. `ctx` is
  // the shutdown context. Failures of single messages are logged where they happen; only a
  // failure of the whole run is returned.
  virtual Error Broadcast(std::string_view tx, const Context& ctx, agent::Client& client) = 0;
};

}  // namespace vmwp::broadcast
