// The hosts-update request: the agent core tells the plugin that the data center's host list
// changed. The handler answers at once (204) and signals the hosts service from a task of its
// own, which waits until the service takes the signal. Requests coalesce: while a signal is
// waiting to be taken, further requests only mark that another is wanted, and the one task sends
// it after the first is taken (a request may arrive just after the service took the signal and
// read the list, so it cannot simply be dropped). A burst of any size costs one task and at most
// two rebuilds, never one thread per request.
#pragma once

#include "common/logger/logger.h"
#include <memory>

#include "common/protocol/message.h"
#include "common/runtime/context.h"
#include "common/runtime/tasks.h"
#include "common/runtime/thread_annotations.h"

namespace vmwp::listeners {

class handleHostsListener {
 public:
  // What the handlers of every connection share: whether a signal is on its way. The server owns
  // it for its whole life (handler objects are made per connection).
  struct Signalling {
    Mutex mu;
    bool busy GUARDED_BY(mu) = false;   // a task is sending a signal
    bool again GUARDED_BY(mu) = false;  // a request arrived while it was
  };

  // `tasks` owns the signalling tasks (it outlives every handler object); `ctx` ends a
  // signalling task that is still waiting at shutdown.
  handleHostsListener(Chan<bool> event, TaskGroup& tasks, Context ctx, logger::Log& log,
                      std::shared_ptr<Signalling> signalling)
      : event_(std::move(event)),
        signalling_(std::move(signalling)),
        tasks_(tasks),
        ctx_(std::move(ctx)),
        log_(log) {}

  Result<protocol::Response> HandleHostsListener(const protocol::Request& req);

 private:
  Chan<bool> event_;
  std::shared_ptr<Signalling> signalling_;
  TaskGroup& tasks_;
  Context ctx_;
  logger::Log& log_;
};

}  // namespace vmwp::listeners
