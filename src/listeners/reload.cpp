#include "listeners/reload.h"

#include "common/runtime/txid.h"
#include "listeners/response.h"
#include "platform/platform.h"

namespace vmwp::listeners {

namespace {
constexpr const char* kServiceName = "VMWARE-PLUGIN";
}

Result<logger::Log*> ReconfigureLogger(logger::Log& log, const config::Config& cfg) {
  logger::Config c = log.GetConfig();  // the name and the file chosen at start-up
  c.Level = cfg.LogLevel;
  c.MaxSize = static_cast<int>(cfg.LogMaxFileSize);
  c.MaxBackups = static_cast<int>(cfg.LogKeepOldFiles);
  c.MaxAge = 0;
  c.ServiceName = kServiceName;
  c.Dest = logger::Destination::File;
  return logger::Update(c);
}

ReloadConfig::ReloadConfig(ReloadDeps deps) : d_(std::move(deps)) {
  if (!d_.reloadConfig) d_.reloadConfig = [] { return config::Reload(); };
  if (!d_.updateLogger) {
    logger::Log* log = d_.log;
    d_.updateLogger = [log](const config::Config& cfg) { return ReconfigureLogger(*log, cfg); };
  }
}

Result<protocol::Response> ReloadConfig::Handle(const protocol::Request& req) {
  if (d_.ctxReloadCfg == nullptr || d_.cancelForReloadCfg == nullptr || d_.agentClient == nullptr) {
    return Error::New("no broadcast loops to reload");
  }
  logger::Log& log = *d_.log;
  const std::string tx = GetTransactionID();
  log.Info(tx, "In config reload handle");

  auto cfg = d_.reloadConfig();
  if (!cfg) return cfg.error();

  if (auto updated = d_.updateLogger(**cfg); !updated) {
    log.Error(tx, "Config-Reload", "Logger update failed %+v", updated.error());
  } else {
    vmwp::log::SetHandle(**updated);
    (*updated)->Info(tx, "Log Level Update Success");
  }

  if (CancelFunc cancel = d_.cancelForReloadCfg->Get(); cancel) cancel();
  if (d_.ctxShutdown.WaitFor(d_.pause)) {
    // Stopping: the loops stay ended.
    return CreateResponseBody(req, "CONFIG RELOAD SUCCESS", "", "", 200);
  }
  // The old loops have ended: what their threads held is garbage now, spread over the
  // allocator's arenas. Handed back, so that reloads do not add up in resident memory.
  platform::ReturnFreeMemory();
  auto [ctx, cancel] = WithCancel(d_.ctxShutdown);
  d_.ctxReloadCfg->Set(ctx);
  d_.cancelForReloadCfg->Set(cancel);
  if (d_.start) {
    d_.start(d_.ctxShutdown, *d_.agentClient, d_.newCommonBroadcaster ? d_.newCommonBroadcaster(*cfg) : nullptr,
             d_.hm, ctx, tx, d_.reloadEvent);
  }
  return CreateResponseBody(req, "CONFIG RELOAD SUCCESS", "", "", 200);
}

}  // namespace vmwp::listeners
