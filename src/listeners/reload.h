// The configuration-reload request: reads the configuration file again, reconfigures the
// logger, and restarts the broadcast loops under the new configuration.
//
// The restart cancels the current reload context (every loop ends at its next wait; a running
// broadcast finishes first), pauses two seconds, installs a fresh reload context and its
// cancel operation in the holders, and starts the loops again with a new common broadcaster.
// The answer is "CONFIG RELOAD SUCCESS". A configuration file that cannot be read is the
// handler's error (answered 500) and leaves the running loops alone; a logger that cannot be
// reconfigured is logged and the old one kept.
//
// The fresh reload context is a child of the shutdown context, so an orderly stop ends the
// restarted loops even if it never looks at the holder. When the shutdown context is cancelled
// during the pause, nothing is restarted.
//
// Runs on the serving thread; it holds the serving loop for the pause.
#pragma once

#include <functional>
#include <memory>

#include "broadcast/common_broadcaster.h"
#include "broadcast/scheduler.h"
#include "common/logger/logger.h"
#include "common/protocol/message.h"
#include "common/runtime/context.h"
#include "common/runtime/holder.h"
#include "config/config.h"
#include "hosts/service.h"
#include "util/agent/client.h"

namespace vmwp::listeners {

// The pause between ending the old loops and starting the new ones.
inline constexpr std::chrono::seconds kReloadPause{2};

struct ReloadDeps {
  Context ctxShutdown;                              // the shutdown context
  CancelFunc cancelShutdown;                        // its cancel operation (not called here)
  Holder<Context>* ctxReloadCfg = nullptr;          // the current reload context
  Holder<CancelFunc>* cancelForReloadCfg = nullptr; // its cancel operation
  agent::Client* agentClient = nullptr;
  hosts::Manager* hm = nullptr;
  logger::Log* log = nullptr;                       // the process logger
  Chan<bool> reloadEvent;
  // Starts the broadcast loops (the scheduler's start function).
  broadcast::StartFunc start;
  // A new common broadcaster for the configuration just read.
  std::function<std::shared_ptr<broadcast::BroadcasterSer>(std::shared_ptr<const config::Config>)>
      newCommonBroadcaster;
  // Reads the configuration file again and publishes it; default: config::Reload.
  std::function<Result<std::shared_ptr<const config::Config>>()> reloadConfig;
  // Reconfigures the process logger from a configuration; default: ReconfigureLogger.
  std::function<Result<logger::Log*>(const config::Config&)> updateLogger;
  Duration pause = kReloadPause;
};

// The process logger `log` reconfigured from `cfg` (level, maximum size, kept files), writing
// on to the same file under the same name.
Result<logger::Log*> ReconfigureLogger(logger::Log& log, const config::Config& cfg);

class ReloadConfig {
 public:
  explicit ReloadConfig(ReloadDeps deps);
  Result<protocol::Response> Handle(const protocol::Request& req);

 private:
  ReloadDeps d_;
};

}  // namespace vmwp::listeners
