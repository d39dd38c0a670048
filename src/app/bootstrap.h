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

// Builds and runs the plugin; returns once the serving loop has ended (the shutdown context was
// cancelled by a shutdown request or an interrupt) and the run has been stopped: the shutdown and
// reload contexts cancelled, every vSphere session of the hosts service logged out, every task
// joined and every component released, within a few seconds even when a server does not
// answer. The same stop follows a failed start. An unexpected fault inside is turned into the
// error "fatal error: <description>".
Error Bootstrap(const Context& shutdown, std::shared_ptr<const config::Config> cfg, CancelFunc cancel_shutdown,
                ContextHolder& reload_ctx, CancelHolder& reload_cancel, const std::string& tx);

}  // namespace vmwp::app
