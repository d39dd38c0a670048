// Console interrupts (SIGINT and SIGTERM here; Ctrl+C and Ctrl+Break on the agent's home system).
#pragma once

#include <utility>

#include "common/runtime/context.h"

namespace vmwp::app {

// A cancellable context that the next console interrupt cancels. One interrupt cancels every
// context handed out so far, which then stop listening; once nobody listens any more, a further
// interrupt gets the system's default handling, which ends the process.
std::pair<Context, CancelFunc> CancelHandler();

// Delivers an interrupt to the current listeners as if the system had sent one (tests).
void SimulateInterrupt();

}  // namespace vmwp::app
