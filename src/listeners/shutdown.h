// The shutdown request: answered with "STOP NOW"; the plugin server then cancels the shutdown
// context because the request came on the shutdown path (the handler itself does not stop
// anything, so the answer always goes out first).
#pragma once

#include "common/logger/logger.h"
#include "common/protocol/message.h"
#include "common/runtime/context.h"
#include "config/config.h"

namespace vmwp::listeners {

class Shutdown {
 public:
  Shutdown(config::Config cfg, logger::Log& logger, CancelFunc stop)
      : cfg_(std::move(cfg)), logger_(logger), stop_(std::move(stop)) {}

  Result<protocol::Response> Handle(const protocol::Request& req);

 private:
  config::Config cfg_;
  logger::Log& logger_;
  CancelFunc stop_;  // kept for the server's use; not called here
};

}  // namespace vmwp::listeners
