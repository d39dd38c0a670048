#include "app/bootstrap.h"

#include <exception>

#include "app/args.h"
#include "common/logger/logger.h"
#include "common/runtime/format.h"

namespace vmwp::app {

namespace {

Error Run(const Context& shutdown, std::shared_ptr<const config::Config> cfg, CancelFunc cancel_shutdown,
          ContextHolder& reload_ctx, CancelHolder& reload_cancel, const std::string& tx) {
  (void)cfg;
  (void)cancel_shutdown;
  (void)reload_ctx;
  (void)reload_cancel;
  (void)tx;
  // The components join here as they are built; until the plugin server serves the core's
  // requests the process simply runs until it is interrupted.
  shutdown.Wait();
  return {};
}

}  // namespace

Error Bootstrap(const Context& shutdown, std::shared_ptr<const config::Config> cfg, CancelFunc cancel_shutdown,
                ContextHolder& reload_ctx, CancelHolder& reload_cancel, const std::string& tx) {
  try {
    return Run(shutdown, std::move(cfg), std::move(cancel_shutdown), reload_ctx, reload_cancel, tx);
  } catch (const std::exception& ex) {
    return Errorf("fatal error: %s", ex.what());
  } catch (...) {
    return Error::New("fatal error: unknown fault");
  }
}

}  // namespace vmwp::app
