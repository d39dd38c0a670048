// The hosts-update request: the agent core tells the plugin that the data center's host list
// changed. The handler answers at once (204) and signals the hosts service from a task of its
// own, which waits until the service takes the signal.
#pragma once

#include "common/logger/logger.h"
#include "common/protocol/message.h"
#include "common/runtime/context.h"
#include "common/runtime/tasks.h"

namespace vmwp::listeners {

class handleHostsListener {
 public:
  // `tasks` owns the signalling tasks (it outlives every handler object); `ctx` ends a
  // signalling task that is still waiting at shutdown.
  handleHostsListener(Chan<bool> event, TaskGroup& tasks, Context ctx, logger::Log& log)
      : event_(std::move(event)), tasks_(tasks), ctx_(std::move(ctx)), log_(log) {}

  Result<protocol::Response> HandleHostsListener(const protocol::Request& req);

 private:
  Chan<bool> event_;
  TaskGroup& tasks_;
  Context ctx_;
  logger::Log& log_;
};

}  // namespace vmwp::listeners
