// Bootstrap: builds the long-lived components in one fixed order, hands each its dependencies
// through its constructor, and runs the plugin server's serving loop on the calling thread
// until shutdown. It is one of the three wiring points of the plugin; components do not know it.
#pragma once

#include <string>

#include "common/runtime/context.h"
#include "common/runtime/holder.h"
#include "config/config.h"

namespace vmwp::app {

using ContextHolder = Holder<Context>;
using CancelHolder = Holder<CancelFunc>;

// Builds and runs the plugin; returns when the serving loop has noticed the cancelled shutdown
// context. An unexpected fault inside is turned into the error "fatal error: <description>".
Error Bootstrap(const Context& shutdown, std::shared_ptr<const config::Config> cfg, CancelFunc cancel_shutdown,
                ContextHolder& reload_ctx, CancelHolder& reload_cancel, const std::string& tx);

}  // namespace vmwp::app
